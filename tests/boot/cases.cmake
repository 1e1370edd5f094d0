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
# The decompressor's messages are matched at the start of a line: the test
# kernel's vga lines repeat the screen's text on COM1 after "ORVIK-TK ".
set(not_on_com1 "^(?!ORVIK-TK ).*")
# A boot that ran at the output address: no randomisation, no relocation.
macro(fixed_at base)
  list(APPEND case_args --expect-field placed.base=${base}
       --expect "^KASLR disabled by cmdline" --expect-not "${not_on_com1}Performing relocations")
endmacro()
set(decompressor_lines --expect "^early console in decompress_kernel"
    --expect "^Decompressing Orvik\\.\\.\\. Parsing ELF\\.\\.\\. .*done\\."
    --expect "^Booting the kernel\\.")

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
    orvik_row("${row}" name opts base)
    set(case_args)
    fixed_at(${base})
    orvik_boot_test(${name} IMAGE ${img} ARGS --loader-args "mode=64 ${opts} records=2"
        --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
        ${case_args} ${pass} ${entry_state} ${decompressor_lines} --expect-field entry.cs=0x20)
  endforeach()

  # No command line: counts as "nokaslr"; nothing on the serial port but the
  # test kernel's report.
  # The screen still shows the decompressor's lines, the randomisation off among them.
  orvik_boot_test(64_no_cmdline IMAGE ${img} ARGS --loader-args "mode=64 run=0x1000000"
      --expect-field placed.base=0x1000000 --expect-field block.cmdline_addr=0
      --expect-field "block.loader_flags&0x2=0"
      --expect "^ORVIK-TK vga row=[0-9]+ text=\"KASLR disabled by cmdline\\.\\.\\.\"\r?$"
      --expect-not "${not_on_com1}Decompressing" ${pass})

  # loader_sentinel: the whole first sector copied (set) or the header only
  # (clear); fill_unused puts a non-zero pattern into the five ranges that a
  # set sentinel has cleared (the loader's address high halves aside).
  # scrub.nonzero counts the non-zero bytes of 0x0c0-0x1bf, 0x1eb-0x1f0,
  # 0x268-0x28f, 0xcd0-0xcff and 0xeec-0xfff at the kernel.
  # name | loader options | scrub.nonzero
  set(sentinels
      "64_sentinel_0|sentinel=0|0,0,0,0,0"
      "64_sentinel_1|sentinel=1|0,0,0,0,0"
      "64_sentinel_1_filled|sentinel=1 fill_unused=1|0,0,0,0,0"
      # Left alone: all of the pattern (the high halves are 0, so is the sentinel).
      "64_sentinel_0_filled|sentinel=0 fill_unused=1|244,5,40,48,276")
  foreach(row ${sentinels})
    orvik_row("${row}" name opts nonzero)
    orvik_boot_test(${name} IMAGE ${img}
        ARGS --loader-args "mode=64 run=0x1000000 ${opts} records=3"
        --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
        --expect-field placed.base=0x1000000 --expect-field block.loader_sentinel=0
        --expect-field scrub.nonzero=${nonzero} ${pass})
  endforeach()

  # --- VGA text screen -------------------------------------------------------
  # Each vga line is one non-blank row of the screen, as the kernel found it.
  macro(vga_row row text)
    list(APPEND case_args --expect "^ORVIK-TK vga row=${row} text=\"${text}\"\\r?$")
  endmacro()
  set(decompressing "Decompressing Orvik\\\\.\\\\.\\\\. Parsing ELF\\\\.\\\\.\\\\. done\\\\.")
  set(booting "Booting the kernel\\\\.")

  # The cursor as the BIOS left it: SeaBIOS's banner and "Booting from ROM..."
  # fill rows 0-1, so the text starts on row 2; "KASLR disabled by
  # cmdline...", the blank line before "Decompressing" and the closing line
  # feed put the cursor at column 0 of row 7, under "Booting the kernel.".
  set(case_args)
  vga_row(2 "early console in decompress_kernel")
  vga_row(5 "${decompressing}")
  vga_row(6 "${booting}")
  orvik_boot_test(64_vga_text IMAGE ${img} ARGS --loader-args "mode=64 run=0x1000000"
      --cmdline "nokaslr ${serial0}" ${case_args}
      --expect-field screen.cursor_col=0 --expect-field screen.cursor_row=7 ${pass})

  # Starting on the last row: every line feed scrolls, and so does the
  # wrap after column 79; the closing line feed leaves row 24 blank with the
  # cursor on it. From column 60, six scrolls in all push the first text
  # from row 24 to row 18.
  # name | cursor | row of the first text | row of "Decompressing"
  set(vga_scrolls "64_vga_scroll|0,24|19|22" "64_vga_wrap_scroll|60,24|18|22")
  foreach(row ${vga_scrolls})
    orvik_row("${row}" name cursor first decomp)
    math(EXPR boot_row "${decomp} + 1")
    set(case_args)
    if(cursor STREQUAL "0,24")
      vga_row(${first} "early console in decompress_kernel")
    else()
      vga_row(${first} " {60}early console in dec")
      math(EXPR next "${first} + 1")
      vga_row(${next} "ompress_kernel")
    endif()
    vga_row(${decomp} "${decompressing}")
    vga_row(${boot_row} "${booting}")
    orvik_boot_test(${name} IMAGE ${img} ARGS --loader-args "mode=64 run=0x1000000 cursor=${cursor}"
        --cmdline "nokaslr ${serial0}" ${case_args} --expect-not "^ORVIK-TK vga row=24 "
        --expect-field screen.cursor_col=0 --expect-field screen.cursor_row=24 ${pass})
  endforeach()

  # --- serial consoles on COM1 and COM2, randomisation on -------------------
  # name | command line | port the decompressor writes to
  set(consoles
      "com1_earlyprintk|earlyprintk=serial,ttyS0,115200|1"
      "com1_console_uart|console=uart,io,0x3f8,115200|1"
      "com2_earlyprintk|earlyprintk=serial,ttyS1,115200|2"
      "com2_console_uart|console=uart,io,0x2f8,115200|2")
  foreach(row ${consoles})
    orvik_row("${row}" name cmdline port)
    if(port EQUAL 1)
      set(where ${decompressor_lines} --expect "^KASLR using")
    else()
      set(where --expect-com2 "early console in decompress_kernel" --expect-com2 "KASLR using"
                --expect-com2 "Booting the kernel\\." --expect-not "${not_on_com1}Decompressing")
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
    orvik_row("${row}" name opts base flags)
    set(case_args)
    fixed_at(${base})
    orvik_boot_test(${name} IMAGE ${img} ARGS --loader-args "mode=32 ${opts} records=1"
        --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
        ${case_args} ${pass} ${entry_state} ${decompressor_lines}
        --expect-field entry.cs=0x10 --expect-field block.loader_flags=${flags})
  endforeach()

  # Intel's miscellaneous-enable register: the loader sets bit 34 (it hides
  # execute-disable) and only the 32-bit entry's check clears it, on family 6
  # from model 0xD and on any later family. Model 26 is 0xA with extended
  # model 1: a check on the low model bits alone would miss it.
  # name | -cpu | loader mode | bit 34 at the kernel
  set(intel GenuineIntel)
  set(misc_enables
      "32_misc_enable_family6_model26|qemu64,vendor=${intel},family=6,model=26|32|clear"
      "32_misc_enable_family6_model13|qemu64,vendor=${intel},family=6,model=13|32|clear"
      "32_misc_enable_family6_model12|qemu64,vendor=${intel},family=6,model=12|32|set"
      "32_misc_enable_family15|qemu64,vendor=${intel},family=15,model=1|32|clear"
      "64_misc_enable_family6_model26|qemu64,vendor=${intel},family=6,model=26|64|set")
  foreach(row ${misc_enables})
    orvik_row("${row}" name cpu mode bit34)
    if(bit34 STREQUAL "clear")
      set(want --expect-field "msr.misc_enable&0x400000000=0")
    else()
      set(want --expect-field "msr.misc_enable=@tl.misc_enable.value")
    endif()
    orvik_boot_test(${name} IMAGE ${img} ARGS --cpu ${cpu}
        --loader-args "mode=${mode} run=0x100000 misc_enable34=1" --cmdline "nokaslr ${serial0}"
        --expect-field "tl.misc_enable.value&0x400000000=0x400000000" ${want} ${pass})
  endforeach()

  # The 32-bit entry's processor check: a processor without long mode, without
  # one of the eight leaf-1 features it needs, or without the extended leaf
  # halts silently; the same image on processors that have them boots.
  # name | -cpu
  set(refused_cpus
      "no_long_mode|qemu32"        "no_lm|qemu64,-lm"
      "no_x87|qemu64,-fpu"         "no_msr|qemu64,-msr"
      "no_pae|qemu64,-pae"         "no_cx8|qemu64,-cx8"
      "no_cmov|qemu64,-cmov"       "no_fxsr|qemu64,-fxsr"
      "no_sse|qemu64,-sse"         "no_sse2|qemu64,-sse2"
      "no_extended_leaf|qemu64,xlevel=0x80000000"
      "no_leaf1|qemu64,level=0")
  foreach(row ${refused_cpus})
    orvik_row("${row}" name cpu)
    orvik_boot_test(32_${name} IMAGE ${img} ARGS --cpu ${cpu}
        --loader-args "mode=32 run=0x100000" --cmdline "${serial0}"
        --expect-halt --expect-silent)
  endforeach()
  foreach(row "amd|qemu64,vendor=AuthenticAMD" "intel|qemu64,vendor=GenuineIntel")
    orvik_row("${row}" name cpu)
    orvik_boot_test(32_accepted_${name} IMAGE ${img} ARGS --cpu ${cpu}
        --loader-args "mode=32 run=0x100000" --cmdline "nokaslr ${serial0}"
        --expect-field placed.base=0x1000000 ${pass})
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
    orvik_row("${row}" mode message cmdline)
    set(faulty ${ORVIK_BOOT_DATA_DIR}/faulty-${mode}.img)
    add_custom_command(OUTPUT ${faulty}
        COMMAND orvik-faulty-image --mode ${mode} --kernel $<TARGET_FILE:test_kernel_small>
                --output ${faulty} --parts ${CMAKE_BINARY_DIR}/image --ld ${ORVIK_LD}
        DEPENDS orvik-faulty-image orvik_image_parts ${ORVIK_IMAGE_PARTS} test_kernel_small
        COMMENT "Faulty image: ${mode}")
    add_custom_target(boot_faulty_${mode} ALL DEPENDS ${faulty})
    # The relocation fault needs a moved kernel: randomisation on.
    orvik_boot_test(fault_${mode} IMAGE ${faulty}
        ARGS --loader-args "mode=64 run=0x1000000" --cmdline "${cmdline}"
        --expect-halt "${message}" --expect "System halted" --expect-not "ORVIK-TK")
  endforeach()
endif()
