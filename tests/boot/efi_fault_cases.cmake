# Boot cases of the UEFI roads that the other roads have too: damage that
# ends in a message and a halt (a processor exception under the
# decompressor's interrupt table, whose gates name the firmware's code
# selector, or a setup record list that does not end), a non-maskable
# interrupt while unpacking, an image that the firmware runs above 4 GiB,
# and randomised bases judged as on the loader roads. The handover road
# goes through the EFI test loader, the PE road through QEMU's -kernel.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET} AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(serial0 "earlyprintk=serial,ttyS0,115200")
  set(exception "Processor exception: vector")
  set(hex16 "0x[0-9a-f]{16}")

  # A damaged setup_record_head (above the identity map, not canonical), or
  # a list that never ends. The handover road's block comes from the test
  # loader; the PE road's from the image file, whose header the stub copies
  # (the loop: a record that QEMU writes at 48 MiB, which names itself).
  # No display: the stub walks the list itself when it has an option ROM
  # record to append (the standard VGA's), and a fault there, with the boot
  # services still running, is the firmware's to report; without a ROM the
  # damaged head reaches the decompressor, whose report these cases judge.
  # name | handover loader options | PE road options | line
  set(damaged_heads
      "record_head_above_map|records=1 record_head=0x10000000000|--pe-record-head 0x10000000000|${exception} 0x0e, error code ${hex16}, RIP ${hex16}"
      "record_head_not_canonical|records=1 record_head=0x8000000000000000|--pe-record-head 0x8000000000000000|${exception} 0x0d, error code ${hex16}, RIP ${hex16}"
      "records_loop_back|records=3 record_loop=1|--pe-record-head 0x3000000 --plant-record 0x3000000|Setup record list does not end")
  foreach(row ${damaged_heads})
    orvik_row("${row}" name loader_opts pe_opts line)
    string(REGEX REPLACE ", .*" "" first_words "${line}")
    set(judge --vga none --cmdline "${serial0}" --expect-halt "${first_words}" --expect "^${line}\r?$"
        --expect "^ -- System halted" --expect-not "ORVIK-TK")
    if(TARGET test_loader_efi)
      orvik_boot_test(efi_${name} EFI IMAGE ${img} TIMEOUT 120
          ARGS --loader-args "run=0x2000000 preferred=0x2000000 ${loader_opts}" ${judge})
    endif()
    separate_arguments(pe_args UNIX_COMMAND "${pe_opts}")
    orvik_boot_test(pe_${name} IMAGE ${img} TIMEOUT 120 ARGS --road pe --pe-start kernel ${pe_args} ${judge})
  endforeach()

  # Randomised bases: each one a place the randomisation may choose, worked
  # out from where the part ran into the 64-bit entry, clear of what the
  # stub and the loader handed over (block, command line, initrd, records,
  # firmware map, descriptor table). 1 GiB: the firmware's own allocations
  # lie among the places. On the handover road the part runs at 512 MiB, so
  # that half of the usable places lie below the output address.
  if(TARGET test_kernel_small)
    set(randomised --memory 1G --cmdline "${serial0}" --expect "^KASLR using"
        --expect-field "block.loader_flags&0x2=2"
        --expect-candidate $<TARGET_FILE:test_kernel_small> --expect-field end.verdict=pass)
    set(pe_spread --road pe --pe-start kernel --initrd ${ORVIK_BOOT_INITRD})
    set(efi_spread --efi-loader ${ORVIK_EFI_LOADER} --loader-args "run=0x20000000 preferred=0x20000000 records=2")
    foreach(road pe efi)
      if(road STREQUAL "efi" AND NOT TARGET test_loader_efi)
        continue()
      endif()
      add_test(NAME boot.kaslr_spread_${road}
          COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
                  --runner ${ORVIK_BOOT_RUNNER} --boots 8 --min-distinct 5
                  --name kaslr_spread_${road} --log-dir ${ORVIK_BOOT_LOG_DIR} --
                  --image ${img} --timeout 100 ${${road}_spread} ${randomised})
      set_tests_properties(boot.kaslr_spread_${road} PROPERTIES LABELS boot TIMEOUT 600)
    endforeach()
  endif()
endif()

if(TARGET ${ORVIK_BOOT_IMAGE_FULL_TARGET} AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
  set(img ${ORVIK_BOOT_IMAGE_FULL})
  set(serial0 "earlyprintk=serial,ttyS0,115200")

  # A non-maskable interrupt while the full-size kernel is unpacked: its
  # return reloads the firmware's code selector from the stub's table, and
  # the boot goes on to the kernel.
  set(nmi --cmdline "nokaslr ${serial0}" --nmi-after "^Decompressing Orvik\\.\\.\\. "
      --expect-not "Processor exception" --expect-field "placed.base%0x200000=0" --expect-field end.verdict=pass)
  if(TARGET test_loader_efi)
    orvik_boot_test(efi_nmi_while_unpacking EFI IMAGE ${img} TIMEOUT 300
        ARGS --loader-args "run=0x2000000 preferred=0x2000000" ${nmi})
  endif()
  orvik_boot_test(pe_nmi_while_unpacking IMAGE ${img} TIMEOUT 300 ARGS --road pe --pe-start kernel ${nmi})

  # With 68 MiB of the 1 GiB below 4 GiB, OVMF finds no room there for the
  # full-size image and runs it above 4 GiB; the stub moves it from there
  # to a place below 4 GiB and boots (preferred_load_address keeps the
  # whole old address). With 64 MiB there is no such place either: the
  # move fails with its messages.
  set(high_layout --road pe --pe-start kernel --memory 1G --cmdline "nokaslr ${serial0}")
  orvik_boot_test(pe_run_above_4g IMAGE ${img} TIMEOUT 240 ARGS ${high_layout} --max-ram-below-4g 68M
      --expect-field "block.preferred>=0x100000000" --expect-field "block.entry32%0x200000=0"
      --expect-field "block.entry32<0x4400000" --expect-field "placed.base%0x200000=0"
      --expect-field end.verdict=pass --expect-not "efi_main\\(\\) failed")
  orvik_boot_test(pe_run_above_4g_no_room_below IMAGE ${img} TIMEOUT 240 ARGS ${high_layout} --max-ram-below-4g 64M
      --expect "EFI stub: ERROR: Failed to allocate usable memory for kernel\\.\\r\\nefi_relocate_kernel\\(\\) failed!\\r\\nefi_main\\(\\) failed!\\r\\n"
      --expect-halt "efi_main() failed!" --halt-interrupts-on --expect-not "ORVIK-TK")
endif()
