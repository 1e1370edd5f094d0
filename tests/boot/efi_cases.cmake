# The UEFI handover road: OVMF starts the EFI test loader from a FAT volume;
# it reads the image there, places the protected-mode part, fills a block
# and calls the handover entry. Whenever the test kernel reports the
# firmware map, the runner judges e820 slots, overflow record and
# firmware_info against it. In OVMF the image's preferred 16 MiB is firmware
# memory until the boot services end, so the cases that need a free
# preferred place name their own (preferred=).

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET} AND TARGET test_loader_efi AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(serial0 "earlyprintk=serial,ttyS0,115200")
  # The stub's table, as the kernel finds it loaded: its three descriptors
  # (ten non-zero bytes) and, at the firmware's code selector that the
  # kernel is entered with, the firmware's 64-bit ring-0 code descriptor
  # (OVMF's 0x00af9b000000ffff: four more), everything else zero, though
  # the loader filled the free low memory with a pattern first.
  set(stub_gdt --expect-field gdt.limit=0x800 --expect-field gdt.d10=0x00cf9a000000ffff
      --expect-field gdt.d18=0x00cf92000000ffff --expect-field gdt.d20=0x0080890000000000
      --expect-field gdt.d28=0 --expect-field "gdt.dcs&0x0060f80000000000=0x0020980000000000"
      --expect-field gdt.nonzero=14)
  # The loader's text-screen record is cleared: the decompressor writes to no screen.
  set(no_screen --expect-field screen.mode=0 --expect-field screen.cols=0 --expect-field screen.rows=0)
  set(efi_pass --expect-field end.verdict=pass ${no_screen} ${decompressor_lines}
      --expect-not "efi_main\\(\\) failed")

  # name | loader options | entry32_address and preferred_load_address at the kernel | base
  set(efi_runs
      # In place: nothing moves.
      # (sti_after_exit: OVMF itself leaves interrupts off after ExitBootServices.)
      "efi_in_place|run=0x2000000 preferred=0x2000000 fill_low=0x2000000 sti_after_exit=1|0x2000000|0x2000000|0x2000000"
      # Moved to the free preferred place; the loader's records stay first.
      "efi_moved_preferred|run=0x30000000 preferred=0x2000000 records=2|0x2000000|0x30000000|0x2000000"
      # More than 128 slots: the overflow record comes after the loader's.
      "efi_e820_overflow|run=0x2000000 preferred=0x2000000 records=1 fragment=220|0x2000000|0x2000000|0x2000000")
  foreach(row ${efi_runs})
    orvik_row("${row}" name opts entry32 preferred base)
    set(extra)
    if(name STREQUAL "efi_in_place")
      # At image_self_copy: interrupts off, the stub's table loaded, the block in RSI.
      math(EXPR self_copy "${entry32} + 0x2a0" OUTPUT_FORMAT HEXADECIMAL)
      set(extra --break-at ${self_copy} --expect-break-reg "eflags&0x200=0"
          --expect-break-reg gdt_limit=0x800 --expect-break-reg gdt_base=@gdt.base
          --expect-break-reg rsi=@tl.block.addr ${stub_gdt})
    endif()
    if(name STREQUAL "efi_e820_overflow")
      list(APPEND extra --expect-field e820.count=128)
    endif()
    orvik_boot_test(${name} EFI IMAGE ${img} ARGS --loader-args "${opts}"
        --cmdline "nokaslr ${serial0}" --expect-field block.entry32=${entry32}
        --expect-field block.preferred=${preferred} --expect-field placed.base=${base}
        ${extra} ${efi_pass})
  endforeach()

  # The preferred 16 MiB is taken: the first place in map order with the
  # kernel alignment at 16 MiB or above (OVMF has free memory lower down),
  # the lowest the 64-bit entry runs the part from; the kernel runs there.
  orvik_boot_test(efi_moved_fallback EFI IMAGE ${img} ARGS --loader-args "run=0x30000000"
      --cmdline "nokaslr ${serial0}" --expect-field block.preferred=0x30000000
      --expect-field "block.entry32%0x200000=0" --expect-field "block.entry32>=0x1000000"
      --expect-field placed.base=@block.entry32 ${efi_pass})

  # The screen record and the PCI option ROM records. At the kernel's entry
  # (16 MiB above the image's run address, so nothing runs there before)
  # the judge reads the standard VGA's memory BAR and the mode the firmware
  # left in its display registers from QEMU's monitor; every run judges the
  # ROM records against QEMU's devices with a ROM and their ROM files
  # (efi_devices.py).
  set(kernel_at --loader-args "run=0x30000000 preferred=0x2000000" --cmdline "nokaslr ${serial0}")
  set(fb_judge --break-at 0x2000000 --expect-fb)
  set(ipxe /usr/lib/ipxe/qemu)
  # The standard VGA as the firmware set it up, and its own ROM.
  orvik_boot_test(efi_screen_std_vga EFI IMAGE ${img} ARGS ${kernel_at} ${fb_judge}
      --expect-field fb.kind=0x70 --expect-field setup_record.count_lines=1
      --expect-field setup_record.0.vendor=0x1234 ${efi_pass})
  # Another resolution moves the record with it.
  orvik_boot_test(efi_screen_second_resolution EFI IMAGE ${img} ARGS ${kernel_at} ${fb_judge}
      --vga none --device VGA,xres=1024,yres=768
      --expect-field fb.width=1024 --expect-field fb.height=768 ${efi_pass})
  # No display: the record is 64 zero bytes, and no device has a ROM.
  orvik_boot_test(efi_screen_none EFI IMAGE ${img} ARGS ${kernel_at} --vga none
      --expect-field fb.nonzero=0 --expect-not "ORVIK-TK setup_record" ${efi_pass})
  if(EXISTS ${ipxe}/efi-e1000.rom AND EXISTS ${ipxe}/efi-rtl8139.rom)
    # A network card with iPXE's EFI ROM: one record, the ROM file's bytes.
    orvik_boot_test(efi_pci_rom_nic EFI IMAGE ${img} ARGS ${kernel_at} --vga none
        --device e1000,romfile=${ipxe}/efi-e1000.rom --expect-field setup_record.count_lines=1
        --expect-field setup_record.0.vendor=0x8086 --expect-field setup_record.0.devid=0x100e ${efi_pass})
    # Two cards, given in the other order: records in the firmware's order.
    orvik_boot_test(efi_pci_roms_two_in_firmware_order EFI IMAGE ${img} ARGS ${kernel_at} --vga none
        --device e1000,addr=5,romfile=${ipxe}/efi-e1000.rom --device rtl8139,addr=4,romfile=${ipxe}/efi-rtl8139.rom
        --expect-field setup_record.count_lines=2 --expect-field setup_record.0.device=4
        --expect-field setup_record.1.device=5 ${efi_pass})
    # The loader's two records first, then the VGA's ROM and the card's.
    orvik_boot_test(efi_pci_roms_after_loader_records EFI IMAGE ${img}
        ARGS --loader-args "run=0x30000000 preferred=0x2000000 records=2" --cmdline "nokaslr ${serial0}"
        --device e1000,romfile=${ipxe}/efi-e1000.rom --expect-field setup_record.count_lines=4
        --expect-field setup_record.2.type=3 --expect-field setup_record.3.vendor=0x8086 ${efi_pass})
  endif()

  # A block above 4 GiB: the entry code reads it and hands it on by its full
  # address; the test kernel, which maps only the low 4 GiB, can just say so.
  orvik_boot_test(efi_block_above_4g EFI IMAGE ${img} ARGS --memory 6G
      --loader-args "run=0x2000000 preferred=0x2000000 block_at=0x140000000"
      --cmdline "nokaslr ${serial0}" --expect-exit 35 --expect "^ORVIK-TK block unmapped"
      --expect-field entry.rsi=0x140000000 --expect-field placed.base=0x2000000
      --expect-field end.reason=block ${decompressor_lines})

  # No place for the image anywhere below 4 GiB: the stub's messages on the
  # firmware console (which OVMF copies to COM1), then a halt with the
  # firmware's interrupt flag.
  orvik_boot_test(efi_no_place_for_move EFI IMAGE ${img}
      ARGS --loader-args "run=0x30000000 footprint=0xf0000000" --cmdline "nokaslr ${serial0}"
      --expect "EFI stub: ERROR: Failed to allocate usable memory for kernel\\.\\r\\nefi_relocate_kernel\\(\\) failed!\\r\\nefi_main\\(\\) failed!\\r\\n"
      --expect-halt "efi_main() failed!" --halt-interrupts-on --expect-not "ORVIK-TK")
endif()
