# Boot cases of the image's memory layout at its edges: randomised places
# against the running copy, the tables the kernel is entered with against the
# kernel's own memory, and the self-copy as a way in.

set(com1 "earlyprintk=serial,ttyS0,115200")

# The copy distance of this kernel lets the 2 MiB boundary above the output
# address fall on the copy's zero area and page tables (past its stack). In
# 21 MiB of RAM output + 2 MiB is the only place of the kernel's size, so it
# must be refused: the boot stays at the output address, on either road.
if(TARGET test_kernel_copy_edge AND TARGET orvik_image_parts)
  set(edge_img ${CMAKE_BINARY_DIR}/image/orvik-copy-edge.img)
  orvik_add_image(orvik_image_copy_edge test_kernel_copy_edge ${edge_img})
  foreach(mode 64 32)
    orvik_boot_test(kaslr_copy_edge_${mode} IMAGE ${edge_img} ARGS --memory 21M
        --loader-args "mode=${mode} run=0x100000" --cmdline "${com1}"
        --expect "^KASLR could not find suitable E820 region\\.\\.\\." --expect-not "^KASLR using"
        --expect-field placed.base=0x1000000 --expect-field "block.loader_flags&0x2=2"
        --expect-copy-over 0x200000 --expect-field tables.clear=1 --expect-field end.verdict=pass)
  endforeach()
  # With room to spare the places lie clear of the copy (the judge reads the
  # copy's extent from the image itself).
  add_test(NAME boot.kaslr_copy_edge_spread
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/spread_boots.py
              --runner ${ORVIK_BOOT_RUNNER} --boots 8 --min-distinct 3
              --name kaslr_copy_edge_spread --log-dir ${ORVIK_BOOT_LOG_DIR} --
              --loader $<TARGET_FILE:test_loader> --image ${edge_img} --timeout 60 --memory 40M
              --loader-args "mode=32 run=0x100000" --cmdline "${com1}"
              --expect-candidate $<TARGET_FILE:test_kernel_copy_edge> --expect-field end.verdict=pass)
  set_tests_properties(boot.kaslr_copy_edge_spread PROPERTIES LABELS boot TIMEOUT 300)
endif()

# The 32-bit road's page tables and descriptor table against the kernel's
# memory (the kernel's tables line, judged by the kernel from its own link
# layout). large_bss: the run extent sets the copy distance. run=0x1000000:
# the loaded part lies where the kernel goes, with the descriptor table the
# 32-bit entry loaded.
if(TARGET test_kernel_large_bss AND TARGET orvik_image_parts AND TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(bss_img ${CMAKE_BINARY_DIR}/image/orvik-large-bss.img)
  orvik_add_image(orvik_image_large_bss test_kernel_large_bss ${bss_img})
  # name | image | loader options | command line
  set(tables
      "tables_large_bss_32|${bss_img}|mode=32 run=0x100000|nokaslr ${com1}"
      "tables_large_bss_32_run_16m|${bss_img}|mode=32 run=0x1000000|nokaslr ${com1}"
      "tables_large_bss_64|${bss_img}|mode=64 run=0x1000000|nokaslr ${com1}"
      "tables_32_run_16m|${ORVIK_BOOT_IMAGE_SMALL}|mode=32 run=0x1000000|nokaslr ${com1}")
  foreach(row ${tables})
    orvik_row("${row}" name image opts cmdline)
    orvik_boot_test(${name} IMAGE ${image} ARGS --loader-args "${opts}" --cmdline "${cmdline}"
        --expect-field placed.base=0x1000000 --expect-field tables.clear=1 --expect-field end.verdict=pass)
  endforeach()
  orvik_boot_test(tables_large_bss_32_randomised IMAGE ${bss_img} ARGS
      --loader-args "mode=32 run=0x100000" --cmdline "${com1}" --expect "^KASLR using"
      --expect-candidate $<TARGET_FILE:test_kernel_large_bss> --expect-field tables.clear=1
      --expect-field end.verdict=pass)
endif()

# A way in at the self-copy (pm offset 0x2a0, where the EFI stub enters)
# behaves as the 64-bit entry does.
if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  foreach(row "64_entry_self_copy_fixed|nokaslr ${com1}|placed.base=0x1000000"
              "64_entry_self_copy_randomised|${com1}|block.loader_flags&0x2=2")
    orvik_row("${row}" name cmdline field)
    orvik_boot_test(${name} IMAGE ${ORVIK_BOOT_IMAGE_SMALL} ARGS
        --loader-args "mode=64 run=0x1000000 entry64=0x2a0 records=2" --cmdline "${cmdline}"
        --initrd ${ORVIK_BOOT_INITRD} --expect "^ORVIK-TL jump mode=64 entry=0x10002a0 "
        --expect "^early console in decompress_kernel" --expect "^Booting the kernel\\."
        --expect-field "${field}" --expect-field entry.cs=0x20 --expect-field "entry.rflags&0x600=0"
        --expect-field entry.ds=0 --expect-field entry.ss=0 --expect-field end.verdict=pass)
  endforeach()
endif()
