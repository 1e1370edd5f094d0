# The boot cases. Each group is created only when the targets it needs are in
# the tree, so the suite stays green while the pieces land.

set(ORVIK_BOOT_IMAGE_SMALL ${CMAKE_BINARY_DIR}/image/orvik.img CACHE FILEPATH "image around the small test kernel")
set(ORVIK_BOOT_IMAGE_FULL ${CMAKE_BINARY_DIR}/image/orvik-full.img CACHE FILEPATH "image around the full-size test kernel")
set(ORVIK_BOOT_IMAGE_SMALL_TARGET orvik_image CACHE STRING "target that builds ORVIK_BOOT_IMAGE_SMALL")
set(ORVIK_BOOT_IMAGE_FULL_TARGET orvik_image_full CACHE STRING "target that builds ORVIK_BOOT_IMAGE_FULL")

set(serial0 "earlyprintk=serial,ttyS0,115200")
set(pass --expect-field end.verdict=pass)
# The kernel proper's entry state (both roads): flags cleared, data segments null.
set(entry_state --expect-field "entry.rflags&0x600=0" --expect-field entry.ds=0
                --expect-field entry.es=0 --expect-field entry.ss=0
                --expect-field entry.fs=0 --expect-field entry.gs=0)
# A boot that ran at the output address: no randomisation, no relocation.
macro(fixed_at base)
  list(APPEND case_args --expect-field placed.base=${base}
       --expect "KASLR disabled by cmdline" --expect-not "Performing relocations")
endmacro()
set(decompressor_lines --expect "early console in decompress_kernel"
    --expect "Decompressing Orvik\\.\\.\\. Parsing ELF\\.\\.\\. .*done\\."
    --expect "Booting the kernel\\.")

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})

  # --- 64-bit road: run addresses ------------------------------------------
  # name | loader options | expected base (output address)
  set(runs64
      "64_run_1m|run=0x100000|0x1000000"
      "64_run_16m|run=0x1000000|0x1000000"
      "64_run_17m|run=0x1100000|0x1200000"
      "64_run_2g|run=0x80000000|0x80000000")
  foreach(row ${runs64})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 opts)
    list(GET row 2 base)
    set(case_args)
    fixed_at(${base})
    orvik_boot_test(${name} IMAGE ${img} ARGS --loader-args "mode=64 ${opts} records=2"
        --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
        ${case_args} ${pass} ${entry_state} ${decompressor_lines} --expect-field entry.cs=0x20)
  endforeach()

  # No command line: counts as "nokaslr"; nothing on the serial port but the
  # test kernel's report.
  orvik_boot_test(64_no_cmdline IMAGE ${img} ARGS --loader-args "mode=64 run=0x1000000"
      --expect-field placed.base=0x1000000 --expect-field block.cmdline_addr=0
      --expect-not "Decompressing" ${pass})

  # loader_sentinel: the whole first sector copied (set) or the header only (clear).
  foreach(sentinel 0 1)
    orvik_boot_test(64_sentinel_${sentinel} IMAGE ${img}
        ARGS --loader-args "mode=64 run=0x1000000 sentinel=${sentinel} records=3"
        --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
        --expect-field placed.base=0x1000000 ${pass})
  endforeach()

  # --- serial consoles on COM1 and COM2, randomisation on -------------------
  # name | command line | port the decompressor writes to
  set(consoles
      "com1_earlyprintk|earlyprintk=serial,ttyS0,115200|1"
      "com1_console_uart|console=uart,io,0x3f8,115200|1"
      "com2_earlyprintk|earlyprintk=serial,ttyS1,115200|2"
      "com2_console_uart|console=uart,io,0x2f8,115200|2")
  foreach(row ${consoles})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 cmdline)
    list(GET row 2 port)
    if(port EQUAL 1)
      set(where ${decompressor_lines} --expect "KASLR using")
    else()
      set(where --expect-com2 "early console in decompress_kernel" --expect-com2 "KASLR using"
                --expect-com2 "Booting the kernel\\." --expect-not "Decompressing")
    endif()
    orvik_boot_test(${name} IMAGE ${img} ARGS --com2 --loader-args "mode=64 run=0x1000000"
        --cmdline "${cmdline}" --expect-field "placed.base%0x200000=0"
        --expect-field "placed.base>=0x1000000" ${where} ${pass})
  endforeach()

  # --- 32-bit road -----------------------------------------------------------
  # name | loader options | expected base | loader_flags the kernel sees
  set(runs32
      "32_run_1m|run=0x100000|0x1000000|0x1"
      "32_run_17m_unaligned|run=0x1100000|0x1200000|0x1"
      "32_run_2g|run=0x90000000|0x90000000|0x1"
      "32_preset|run=0x100000 preset=1|0x1000000|0x41")
  foreach(row ${runs32})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 opts)
    list(GET row 2 base)
    list(GET row 3 flags)
    set(case_args)
    fixed_at(${base})
    orvik_boot_test(${name} IMAGE ${img} ARGS --loader-args "mode=32 ${opts} records=1"
        --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
        ${case_args} ${pass} ${entry_state} ${decompressor_lines}
        --expect-field entry.cs=0x10 --expect-field block.loader_flags=${flags})
  endforeach()

  # Processors without long mode or SSE2: the 32-bit entry halts silently.
  foreach(row "no_long_mode|qemu32" "no_sse2|qemu64,-sse2")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 cpu)
    orvik_boot_test(32_${name} IMAGE ${img} ARGS --cpu ${cpu}
        --loader-args "mode=32 run=0x100000" --cmdline "${serial0}"
        --expect-halt --expect-silent)
  endforeach()
endif()

if(TARGET ${ORVIK_BOOT_IMAGE_FULL_TARGET})
  orvik_boot_test(64_full_kernel IMAGE ${ORVIK_BOOT_IMAGE_FULL} TIMEOUT 300
      ARGS --loader-args "mode=64 run=0x100000" --cmdline "nokaslr ${serial0}"
      --initrd ${ORVIK_BOOT_INITRD} --expect-field placed.base=0x1000000
      ${decompressor_lines} ${pass})
  orvik_boot_test(32_full_kernel_randomised IMAGE ${ORVIK_BOOT_IMAGE_FULL} TIMEOUT 300
      ARGS --loader-args "mode=32 run=0x100000" --cmdline "${serial0}"
      --expect-field "placed.base%0x200000=0" --expect "KASLR using" ${pass})
endif()

# --- failures: a message, then a halt for good -----------------------------
# Images that orvik-faulty-image builds around the small test kernel:
# mode | expected message | command line
if(TARGET orvik-faulty-image AND TARGET test_kernel_small AND TARGET orvik_image_parts)
  set(faults
      "corrupt-deflate|uncompression error|nokaslr ${serial0}"
      "wrong-elf-magic|Kernel is not a valid ELF file|nokaslr ${serial0}"
      "relocation-out-of-range|relocation outside of kernel!|${serial0}")
  foreach(row ${faults})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 mode)
    list(GET row 1 message)
    list(GET row 2 cmdline)
    set(faulty ${ORVIK_BOOT_DATA_DIR}/faulty-${mode}.img)
    add_custom_command(OUTPUT ${faulty}
        COMMAND orvik-faulty-image --mode ${mode} --kernel $<TARGET_FILE:test_kernel_small>
                --output ${faulty} --parts ${CMAKE_BINARY_DIR}/image --ld ${ORVIK_LD}
        DEPENDS orvik-faulty-image orvik_image_parts test_kernel_small
        COMMENT "Faulty image: ${mode}")
    add_custom_target(boot_faulty_${mode} ALL DEPENDS ${faulty})
    # The relocation fault needs a moved kernel: randomisation on.
    orvik_boot_test(fault_${mode} IMAGE ${faulty}
        ARGS --loader-args "mode=64 run=0x1000000" --cmdline "${cmdline}"
        --expect-halt "${message}" --expect "System halted" --expect-not "ORVIK-TK")
  endforeach()
endif()
