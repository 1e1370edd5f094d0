# Boot cases that stop the VM at an address through QEMU's gdbstub and read
# the processor there: what the 32-bit entry hands to the 64-bit entry. The
# kernel cannot see it, since the 64-bit body loads null data selectors.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(com1 "earlyprintk=serial,ttyS0,115200")

  # In long mode at run + 0x200, on the head's code selector, interrupts and
  # the direction flag off, the block in ESI, and the data selectors the
  # loader's own (0x28, preset) or the flat 0x18 that the entry loads.
  # name | loader options | break address | DS, ES, SS there | FS, GS there
  set(entries32
      "32_entry_preset_segments_kept|run=0x100000 preset=1|0x100200|0x28|0x28"
      "32_entry_flat_data_loaded|run=0x100000 own_data=1|0x100200|0x18|0x28")
  foreach(row ${entries32})
    orvik_row("${row}" name opts at sel sel_fs_gs)
    # The entry loads DS, ES and SS itself unless the loader preset them; it
    # never touches FS and GS.
    set(regs)
    foreach(seg ds es ss)
      list(APPEND regs --expect-break-reg ${seg}=${sel})
    endforeach()
    foreach(seg fs gs)
      list(APPEND regs --expect-break-reg ${seg}=${sel_fs_gs})
    endforeach()
    orvik_boot_test(${name} IMAGE ${img} TIMEOUT 60 ARGS --loader-args "mode=32 ${opts}"
        --cmdline "nokaslr ${com1}" --break-at ${at}
        --expect-break-reg rip=${at} --expect-break-reg cs=0x10 ${regs}
        --expect-break-reg "rsi&0xffffffff=@tl.block.addr" --expect-break-reg "eflags&0x600=0"
        --expect-break-reg "efer&0x500=0x500" --expect-field end.verdict=pass)
  endforeach()

  # The entry's own descriptor table and the identity map of the low 4 GiB it
  # built, high up: output 0x90000000, tables in the last six pages it claims.
  orvik_boot_test(32_entry_tables_high IMAGE ${img} TIMEOUT 60
      ARGS --loader-args "mode=32 run=0x90000000" --cmdline "nokaslr ${com1}"
      --break-at 0x90000200 --expect-break-tables --expect-break-reg cs=0x10
      --expect-field placed.base=0x90000000 --expect-field end.verdict=pass)
endif()
