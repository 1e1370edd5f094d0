# Boot cases of the load-address randomisation: the sources the processor
# offers (QEMU -cpu), the places chosen, and the ways it stays off.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(com1 "earlyprintk=serial,ttyS0,115200")
  set(randomised --expect-field "block.loader_flags&0x2=2" --expect-field "placed.base%0x200000=0"
      --expect-field "placed.base>=0x1000000" --expect-field "placed.base<0x40000000"
      --expect-field end.verdict=pass)

  # name | -cpu | sources named on the console
  set(sources
      "kaslr_rdrand_rdtsc|max|RDRAND RDTSC"
      "kaslr_rdrand_only|max,-tsc|RDRAND"
      "kaslr_rdtsc_only|qemu64,-rdrand|RDTSC"
      "kaslr_i8254|qemu64,-rdrand,-tsc|i8254")
  foreach(row ${sources})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 cpu)
    list(GET row 2 used)
    orvik_boot_test(${name} IMAGE ${img} ARGS --cpu ${cpu} --loader-args "mode=64 run=0x1000000"
        --cmdline "${com1}" --expect "KASLR using ${used}\\.\\.\\." ${randomised})
  endforeach()

  # A word that merely begins with the letters does not switch it off.
  orvik_boot_test(kaslr_nokaslrx IMAGE ${img} ARGS --loader-args "mode=32 run=0x100000"
      --cmdline "nokaslrx ${com1}" --expect "KASLR using" --expect-not "KASLR disabled" ${randomised})

  orvik_boot_test(kaslr_off_by_word IMAGE ${img} ARGS --loader-args "mode=64 run=0x1000000 records=2"
      --cmdline "quiet nokaslr ${com1}" --expect "KASLR disabled by cmdline\\.\\.\\."
      --expect-not "KASLR using" --expect-not "Performing relocations"
      --expect-field placed.base=0x1000000 --expect-field "block.loader_flags&0x2=0"
      --expect-field end.verdict=pass)

  # 17 MiB of RAM: nothing above the output address fits beside the copy.
  orvik_boot_test(kaslr_no_place IMAGE ${img} ARGS --memory 17M --loader-args "mode=64 run=0x1000000"
      --cmdline "${com1}" --expect "KASLR could not find suitable E820 region\\.\\.\\."
      --expect-not "Performing relocations" --expect-field placed.base=0x1000000
      --expect-field "block.loader_flags&0x2=2" --expect-field end.verdict=pass)

  # Many boots, many places (a few collisions among some 480 places are fine).
  add_test(NAME boot.kaslr_spread
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
              --runner ${ORVIK_BOOT_RUNNER} --boots 24 --min-distinct 16
              --name kaslr_spread --log-dir ${ORVIK_BOOT_LOG_DIR} --
              --loader $<TARGET_FILE:test_loader> --image ${img} --timeout 60
              --loader-args "mode=64 run=0x1000000" --cmdline "${com1}" ${randomised})
  set_tests_properties(boot.kaslr_spread PROPERTIES LABELS boot TIMEOUT 600)
endif()
