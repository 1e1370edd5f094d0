# Boot cases of the check before anything is written: everything from the
# output address to the end of the copy's page tables (the small image's
# load footprint from 0x1000000 up to {end16m}, which the runner reads from
# the image; about 0x1079000) must lie in one
# usable slot of the block's memory map and hold nothing the boot still
# needs; the run area is checked again where the randomisation put it.
# Otherwise the image halts with a message naming what is in the way, with
# or without randomisation (which finds no place in these maps, or keeps the
# output address), and on the 32-bit road without writing its page tables
# where there is no RAM.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(serial0 "earlyprintk=serial,ttyS0,115200")
  set(in_the_way "lies in the memory the kernel needs")
  set(not_usable "Memory the kernel needs is not usable RAM")
  # orvik_halts_with(VAR MESSAGE): the judges of a halt with MESSAGE.
  macro(orvik_halts_with var message)
    set(${var} --expect-halt "${message}" --expect "^${message}\r?$" --expect "^ -- System halted"
        --expect-not "ORVIK-TK" --expect-not "^Decompressing")
  endmacro()
  # name suffix | command line: a case with the randomisation off, then on.
  set(randomisation_off_and_on "|nokaslr ${serial0}" "_randomised|${serial0}")

  # --- the test loader: what it places in the image's way ---------------------
  # name | loader options | command line | message ("-": the boot goes on)
  set(in_the_way_cases
      "initrd_in_the_way|initrd_at=0x1040000|nokaslr ${serial0}|Initial RAM disk ${in_the_way}"
      "initrd_in_the_way_randomised|initrd_at=0x1040000|${serial0}|Initial RAM disk ${in_the_way}"
      "initrd_just_past|initrd_at={end16m}|nokaslr ${serial0}|-"
      "initrd_last_byte_in_the_way|initrd_at={end16m-1}|nokaslr ${serial0}|Initial RAM disk ${in_the_way}"
      "cmdline_in_the_way|cmdline_at=0x1070000|${serial0}|Command line ${in_the_way}"
      "block_in_the_way|block=0x1050000|nokaslr ${serial0}|Boot parameter block ${in_the_way}"
      "record_in_the_way|records=2 records_at=0x1060000|nokaslr ${serial0}|Setup record ${in_the_way}")
  foreach(mode 64 32)
    foreach(row ${in_the_way_cases})
      orvik_row("${row}" name opts cmdline message)
      if(message STREQUAL "-")
        set(judges --expect-field placed.base=0x1000000 --expect-field initrd.size=0x186a3
            --expect-field end.verdict=pass)
      else()
        orvik_halts_with(judges "${message}")
      endif()
      orvik_boot_test(${mode}_${name} IMAGE ${img} TIMEOUT 60
          ARGS --loader-args "mode=${mode} run=0x1000000 ${opts}" --cmdline "${cmdline}"
          --initrd ${ORVIK_BOOT_INITRD} ${judges})
    endforeach()
  endforeach()

  # --- too little memory: the map ends just below, or at, the footprint's end --
  # name | length of the map's one range from 1 MiB | message ("-": the boot goes on)
  set(memory_cases
      "map_short_by_a_page|{end16m-0x101000}|${not_usable}"
      "map_just_enough|{end16m-0x100000}|-")
  foreach(mode 64 32)
    foreach(row ${memory_cases})
      orvik_row("${row}" name length message)
      if(message STREQUAL "-")
        set(judges --expect-field placed.base=0x1000000 --expect-field end.verdict=pass)
      else()
        orvik_halts_with(judges "${message}")
      endif()
      orvik_boot_test(${mode}_${name} IMAGE ${img} TIMEOUT 60
          ARGS --loader-args "mode=${mode} run=0x1000000 e820=0x100000,${length}" --cmdline "${serial0}"
          ${judges})
    endforeach()
  endforeach()

  # --- QEMU's -kernel loader (SeaBIOS, the 32-bit road) -------------------------
  # 16.5 MiB: SeaBIOS's map ends below the footprint's end, so the image
  # halts (it used to write its page tables past the end of memory). 17 MiB
  # is the least in whole MiB that boots.
  orvik_halts_with(judges "${not_usable}")
  orvik_boot_test(bios_seabios_mem_16896k IMAGE ${img} TIMEOUT 60 ARGS --road kernel --memory 16896K
      --cmdline "nokaslr ${serial0}" ${judges})
  orvik_boot_test(bios_seabios_mem_17m IMAGE ${img} TIMEOUT 60 ARGS --road kernel --memory 17M
      --cmdline "nokaslr ${serial0}" --expect-field placed.base=0x1000000 --expect-field end.verdict=pass)

  # 20 MiB and an initial RAM disk of 3.5 MiB, which QEMU puts at the top of
  # memory, over the image's footprint: with the randomisation off or on
  # (the check comes before it, over all the memory from the output address).
  set(big_initrd ${ORVIK_BOOT_DATA_DIR}/initrd-3584k.bin)
  if(NOT EXISTS ${big_initrd})
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
        "import sys; open(sys.argv[1],'wb').write(bytes((i * 7 + 1) & 0xff for i in range(0x380000)))"
        ${big_initrd})
  endif()
  orvik_halts_with(judges "Initial RAM disk ${in_the_way}")
  foreach(row ${randomisation_off_and_on})
    orvik_row("${row}" suffix cmdline)
    orvik_boot_test(bios_seabios_initrd_in_the_way${suffix} IMAGE ${img} TIMEOUT 60 ARGS --road kernel --memory 20M
        --cmdline "${cmdline}" --initrd ${big_initrd} ${judges})
  endforeach()

  # --- the EFI test loader (handover road) --------------------------------------
  # The part in place at 32 MiB, the loader's initrd inside the memory it
  # took there for the image.
  if(TARGET test_loader_efi AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
    orvik_halts_with(judges "Initial RAM disk ${in_the_way}")
    foreach(row ${randomisation_off_and_on})
      orvik_row("${row}" suffix cmdline)
      orvik_boot_test(efi_initrd_in_the_way${suffix} EFI IMAGE ${img} TIMEOUT 90
          ARGS --loader-args "run=0x2000000 preferred=0x2000000 initrd_at=0x2040000 initrd_size=0x10000"
          --cmdline "${cmdline}" ${judges})
    endforeach()
  endif()
endif()
