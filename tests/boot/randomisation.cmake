# Boot cases of the load-address randomisation: the sources the processor
# offers (QEMU -cpu), the places chosen, and the ways it stays off.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET} AND TARGET test_kernel_small)
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(com1 "earlyprintk=serial,ttyS0,115200")
  # --expect-candidate: the base is one of the places the image may choose for
  # this kernel (its run extent from the ELF, or the unpacked size if larger).
  set(randomised --expect-field "block.loader_flags&0x2=2" --expect-field "placed.base%0x200000=0"
      --expect-field "placed.base>=0x1000000" --expect-field "placed.base<0x40000000"
      --expect-candidate $<TARGET_FILE:test_kernel_small> --expect-field end.verdict=pass)

  # name | -cpu | sources named on the console
  set(sources
      "kaslr_rdrand_rdtsc|max|RDRAND RDTSC"
      "kaslr_rdrand_only|max,-tsc|RDRAND"
      "kaslr_rdtsc_only|qemu64,-rdrand|RDTSC"
      "kaslr_i8254|qemu64,-rdrand,-tsc|i8254")
  foreach(row ${sources})
    orvik_row("${row}" name cpu used)
    orvik_boot_test(${name} IMAGE ${img} ARGS --cpu ${cpu} --loader-args "mode=64 run=0x1000000"
        --cmdline "${com1}" --expect "^KASLR using ${used}\\.\\.\\." ${randomised})
  endforeach()

  # A word that merely begins with the letters does not switch it off.
  orvik_boot_test(kaslr_nokaslrx IMAGE ${img} ARGS --loader-args "mode=32 run=0x100000"
      --cmdline "nokaslrx ${com1}" --expect "^KASLR using" --expect-not "^KASLR disabled" ${randomised})

  orvik_boot_test(kaslr_off_by_word IMAGE ${img} ARGS --loader-args "mode=64 run=0x1000000 records=2"
      --cmdline "quiet nokaslr ${com1}" --expect "^KASLR disabled by cmdline\\.\\.\\."
      --expect-not "^KASLR using" --expect-not "^(?!ORVIK-TK ).*Performing relocations"
      --expect-field placed.base=0x1000000 --expect-field "block.loader_flags&0x2=0"
      --expect-field end.verdict=pass)

  # 17 MiB of RAM: nothing above the output address fits beside the copy.
  orvik_boot_test(kaslr_no_place IMAGE ${img} ARGS --memory 17M --loader-args "mode=64 run=0x1000000"
      --cmdline "${com1}" --expect "^KASLR could not find suitable E820 region\\.\\.\\."
      --expect-not "^(?!ORVIK-TK ).*Performing relocations" --expect-field placed.base=0x1000000
      --expect-field "block.loader_flags&0x2=2" --expect-field end.verdict=pass)

  # Many boots, many places (a few collisions among some 480 places are fine).
  add_test(NAME boot.kaslr_spread
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
              --runner ${ORVIK_BOOT_RUNNER} --boots 24 --min-distinct 16
              --name kaslr_spread --log-dir ${ORVIK_BOOT_LOG_DIR} --
              --loader $<TARGET_FILE:test_loader> --image ${img} --timeout 60
              --loader-args "mode=64 run=0x1000000" --cmdline "${com1}" ${randomised})
  set_tests_properties(boot.kaslr_spread PROPERTIES LABELS boot TIMEOUT 600)

  # The same on the 32-bit road, with an initrd and setup records handed over.
  add_test(NAME boot.kaslr_spread_32
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
              --runner ${ORVIK_BOOT_RUNNER} --boots 24 --min-distinct 16
              --name kaslr_spread_32 --log-dir ${ORVIK_BOOT_LOG_DIR} --
              --loader $<TARGET_FILE:test_loader> --image ${img} --timeout 60
              --loader-args "mode=32 run=0x100000 records=2" --initrd ${ORVIK_BOOT_INITRD}
              --cmdline "${com1}" ${randomised})
  set_tests_properties(boot.kaslr_spread_32 PROPERTIES LABELS boot TIMEOUT 300)

  # What the boot still needs, put where the kernel could otherwise go. In
  # 48 MiB the places are 0x1200000 to 0x2e00000 (0x1000000 meets the copy);
  # the initrd (4 MiB + 3, from 0x1662000) covers three of the fifteen, the
  # records one and the command line one. Every base must miss them all, and
  # the initrd, records and command line arrive unchanged.
  set(ORVIK_BOOT_INITRD_LARGE ${ORVIK_BOOT_DATA_DIR}/initrd_large.bin)
  if(NOT EXISTS ${ORVIK_BOOT_INITRD_LARGE})
    # 32-byte lines naming their own offset: a moved or overwritten piece shows.
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
        "import sys; n=0x400003; d=b''.join(('initrd %08x orvik test data\\n' % o).encode()[:32].ljust(32, b'.') for o in range(0, n, 32)); open(sys.argv[1],'wb').write(d[:n])"
        ${ORVIK_BOOT_INITRD_LARGE})
  endif()
  add_test(NAME boot.kaslr_spread_avoid
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
              --runner ${ORVIK_BOOT_RUNNER} --boots 20 --min-distinct 5
              --name kaslr_spread_avoid --log-dir ${ORVIK_BOOT_LOG_DIR} --
              --loader $<TARGET_FILE:test_loader> --image ${img} --timeout 60 --memory 48M
              --loader-args "mode=64 run=0x1000000 initrd_at=0x1662000 records=3 records_at=0x2400000 cmdline_at=0x2c30000"
              --initrd ${ORVIK_BOOT_INITRD_LARGE} --cmdline "${com1}" ${randomised}
              --expect-field tl.initrd.addr=0x1662000 --expect-field tl.setup_record.0.addr=0x2400000
              --expect-field tl.cmdline.addr=0x2c30000)
  set_tests_properties(boot.kaslr_spread_avoid PROPERTIES LABELS boot TIMEOUT 300)
endif()

# The full-size kernel: its 14 MiB extent leaves fewer places, and none may
# run into the top of the first GiB or into what the loader handed over.
if(TARGET ${ORVIK_BOOT_IMAGE_FULL_TARGET} AND TARGET test_kernel_full)
  add_test(NAME boot.kaslr_spread_full
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
              --runner ${ORVIK_BOOT_RUNNER} --boots 16 --min-distinct 10
              --name kaslr_spread_full --log-dir ${ORVIK_BOOT_LOG_DIR} --
              --loader $<TARGET_FILE:test_loader> --image ${ORVIK_BOOT_IMAGE_FULL} --timeout 60
              --loader-args "mode=64 run=0x1000000 records=2" --initrd ${ORVIK_BOOT_INITRD}
              --cmdline "earlyprintk=serial,ttyS0,115200"
              --expect-field "block.loader_flags&0x2=2"
              --expect-candidate $<TARGET_FILE:test_kernel_full> --expect-field end.verdict=pass)
  set_tests_properties(boot.kaslr_spread_full PROPERTIES LABELS boot TIMEOUT 300)
endif()
