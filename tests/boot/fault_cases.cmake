# Boot cases of damage the image must survive with a word: a processor
# exception from the first C++ code to the kernel's entry prints one line
# (vector, error code, RIP) and halts for good instead of resetting the
# machine, and a setup record list that does not end halts with its own
# message. Also: the memory the image claims holds the test loader's pattern
# when the image starts, so that its clears are seen to happen.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(serial0 "earlyprintk=serial,ttyS0,115200")
  set(exception "Processor exception: vector")
  set(hex16 "0x[0-9a-f]{16}")

  # A loader's block with setup_record_head damaged (a bit of its high half
  # flipped: above the identity map, or not canonical), or a record that
  # points back to itself; the randomisation walks the list. The third
  # field is the line expected; the halt follows it.
  # name | loader options | line
  set(damaged_blocks
      "record_head_above_map|records=1 record_head=0x10000000000|${exception} 0x0e, error code ${hex16}, RIP ${hex16}"
      "record_head_not_canonical|records=1 record_head=0x8000000000000000|${exception} 0x0d, error code ${hex16}, RIP ${hex16}"
      "record_points_to_itself|records=1 record_loop=1|Setup record list does not end"
      "records_loop_back|records=3 record_loop=1|Setup record list does not end")
  foreach(mode 64 32)
    foreach(row ${damaged_blocks})
      orvik_row("${row}" name opts line)
      string(REGEX REPLACE ", .*" "" first_words "${line}")
      orvik_boot_test(${mode}_${name} IMAGE ${img} TIMEOUT 60
          ARGS --loader-args "mode=${mode} run=0x1000000 ${opts}" --cmdline "${serial0}"
          --expect-halt "${first_words}" --expect "^${line}\r?$" --expect "^ -- System halted"
          --expect-not "ORVIK-TK")
    endforeach()
  endforeach()

  # A memory map that names RAM the 64-bit loader never mapped: usable from
  # 512 MiB to 1 GiB (and the image's own 2 MiB at 16 MiB, where the running
  # copy leaves no place), mapped only below 256 MiB. Every randomised place
  # lies there, and the inflater's first write into it faults.
  orvik_boot_test(64_output_unmapped IMAGE ${img} TIMEOUT 60
      ARGS --loader-args "mode=64 run=0x1000000 e820=0x1000000,0x200000 e820=0x20000000,0x20000000 map_limit=0x10000000"
      --cmdline "${serial0}" --expect "^Decompressing Orvik\\.\\.\\. "
      --expect-halt "${exception} 0x0e" --expect "${exception} 0x0e, error code 0x0000000000000002, RIP ${hex16}\r?$"
      --expect-not "ORVIK-TK")

  # The clears over the loader's pattern: the whole load footprint from the
  # output address holds it at the jump (the part itself aside, which the
  # loader copies in afterwards). Without the 64-bit entry's zero-area clear
  # the decompressor starts on the pattern's heap pointers and counts;
  # without the 32-bit entry's page-table clear the tables keep pattern
  # words in the entries' high halves and the unused entries.
  orvik_boot_test(64_zero_area_over_pattern IMAGE ${img} TIMEOUT 60
      ARGS --loader-args "mode=64 run=0x1000000" --cmdline "nokaslr ${serial0}"
      --expect-field "tl.fill.size=@tl.image.footprint" --expect-field tl.fill.addr=0x1000000
      --expect-field placed.base=0x1000000 --expect-field end.verdict=pass)
  orvik_boot_test(32_page_tables_over_pattern IMAGE ${img} TIMEOUT 60
      ARGS --loader-args "mode=32 run=0x1000000" --cmdline "nokaslr ${serial0}"
      --expect-field "tl.fill.size=@tl.image.footprint" --break-at 0x1000200 --expect-break-tables
      --expect-field end.verdict=pass)
endif()

# A non-maskable interrupt while the full-size kernel is being unpacked
# reports no fault of the image's: the boot goes on to the kernel.
if(TARGET ${ORVIK_BOOT_IMAGE_FULL_TARGET})
  foreach(mode 64 32)
    orvik_boot_test(${mode}_nmi_while_unpacking IMAGE ${ORVIK_BOOT_IMAGE_FULL} TIMEOUT 300
        ARGS --loader-args "mode=${mode} run=0x1000000" --cmdline "nokaslr earlyprintk=serial,ttyS0,115200"
        --nmi-after "^Decompressing Orvik\\.\\.\\. " --expect-not "Processor exception"
        --expect-field placed.base=0x1000000 --expect-field end.verdict=pass)
  endforeach()
endif()
