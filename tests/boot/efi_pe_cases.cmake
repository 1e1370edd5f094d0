# The UEFI PE road: OVMF starts the image itself as an EFI application, as
# the default boot file of a FAT volume, from its built-in shell with a
# command line, and through QEMU's -kernel; under Secure Boot signed with
# the snake-oil key of Debian's ovmf package. The stub's messages reach COM1
# through the firmware console. Whenever the test kernel reports the
# firmware map, the runner judges e820 slots and firmware_info against it.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET} AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  set(serial0 "earlyprintk=serial,ttyS0,115200")
  set(pe_pass --road pe --expect-field end.verdict=pass --expect-field block.loader_sentinel=0
      --expect-not "efi_main\\(\\) failed")

  # Two files for the shell's "initrd=" options; the second one is above
  # 1 MiB, so it comes in two reads.
  set(pe_first ${ORVIK_BOOT_DATA_DIR}/pe_first.bin)
  set(pe_second ${ORVIK_BOOT_DATA_DIR}/pe_second.bin)
  if(NOT EXISTS ${pe_second})
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
        "import random,sys; r=random.Random(1405); [open(p,'wb').write(bytes(r.randrange(256) for _ in range(n))) for p,n in ((sys.argv[1],4099),(sys.argv[2],1500001))]"
        ${pe_first} ${pe_second})
  endif()

  # The default boot file, no load options: the command line exists and is
  # empty, so the randomisation runs. The image ran where OVMF loaded it
  # (not at the header's 0x100000) until efi_main moved it.
  orvik_boot_test(pe_default_boot_file IMAGE ${img} ARGS --pe-start boot
      --expect-field "block.loader_flags&0x2=0x2" --expect-field block.cmdline_addr!=0
      --expect-field "block.preferred>0x100000" --expect-field "block.preferred%0x1000=0"
      --expect-field initrd.size=0 ${pe_pass})

  # From the shell: its path, then the command line; two files named with a
  # slash and with two, read back to back.
  orvik_boot_test(pe_shell_two_initrd_files IMAGE ${img} TIMEOUT 240 ARGS --pe-start shell
      --cmdline "nokaslr ${serial0} initrd=/boot/first.bin initrd=//second.bin"
      --pe-file boot/first.bin=${pe_first} --pe-file second.bin=${pe_second}
      --pe-initrd-file ${pe_first} --pe-initrd-file ${pe_second}
      --expect-field placed.base=@block.entry32 --expect-field "initrd.addr%0x1000=0"
      --expect-field "initrd.addr<0x80000000" ${pe_pass})

  # QEMU's -kernel, -append and -initrd through OVMF, which adds
  # " initrd=initrd" and serves that file from a volume of its own. OVMF
  # holds the preferred 16 MiB: the part moves to the first free place at
  # or above it, and without randomisation the kernel runs there.
  orvik_boot_test(pe_qemu_kernel_initrd IMAGE ${img} ARGS --pe-start kernel
      --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
      --expect-field "block.entry32>=0x1000000" --expect-field placed.base=@block.entry32 ${pe_pass})

  # The screen record and the PCI option ROM records (efi_cases.cmake): the
  # standard VGA as the firmware set it up, another resolution, no display,
  # and a network card's ROM after the VGA's.
  # The judge reads the screen at the kernel's entry: OVMF's boot-services
  # data reaches 21 MiB, so the part moves to 22 MiB and the kernel runs there.
  set(pe_kernel --pe-start kernel --cmdline "nokaslr ${serial0}")
  set(pe_fb_judge --break-at 0x1600000 --expect-field block.entry32=0x1600000 --expect-fb)
  orvik_boot_test(pe_screen_std_vga IMAGE ${img} ARGS ${pe_kernel} ${pe_fb_judge}
      --expect-field fb.kind=0x70 ${pe_pass})
  orvik_boot_test(pe_screen_second_resolution IMAGE ${img} ARGS ${pe_kernel} ${pe_fb_judge}
      --vga none --device VGA,xres=800,yres=600 --expect-field fb.width=800 --expect-field fb.height=600 ${pe_pass})
  orvik_boot_test(pe_screen_none IMAGE ${img} ARGS ${pe_kernel} --vga none
      --expect-field fb.nonzero=0 --expect-not "ORVIK-TK setup_record" ${pe_pass})
  if(EXISTS /usr/lib/ipxe/qemu/efi-e1000.rom)
    orvik_boot_test(pe_pci_rom_nic IMAGE ${img} ARGS ${pe_kernel}
        --device e1000,romfile=/usr/lib/ipxe/qemu/efi-e1000.rom --expect-field setup_record.count_lines=2
        --expect-field setup_record.0.vendor=0x1234 --expect-field setup_record.1.vendor=0x8086 ${pe_pass})
  endif()

  # A named file that is not there (its leading slash stepped over): the messages, the second try without a
  # ceiling, the messages again, and a halt with the firmware's interrupt flag.
  set(missing "Failed to open file: missing\\.bin\\r\\n")
  orvik_boot_test(pe_missing_initrd_file IMAGE ${img} TIMEOUT 240 ARGS --road pe --pe-start shell
      --cmdline "${serial0} initrd=/missing.bin"
      --expect "${missing}Trying to load files to higher address\\r\\n${missing}"
      --expect-halt "Trying to load files to higher address" --halt-interrupts-on
      --expect-not "ORVIK-TK")

  # binutils reads the image as a PE32+ EFI application with the layout's
  # sections, and a signer finds nothing to mend; with sbsign at hand the
  # signed file differs only where a signer writes.
  find_program(ORVIK_SBSIGN sbsign)
  set(sign_check)
  if(ORVIK_SBSIGN AND EXISTS /usr/share/ovmf/PkKek-1-snakeoil.key)
    set(sign_check --sign)
  endif()
  foreach(image_file ${img} ${ORVIK_BOOT_IMAGE_FULL})
    get_filename_component(image_name ${image_file} NAME_WE)
    add_test(NAME pe_layout.${image_name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/pe_layout_check.py ${image_file} ${sign_check})
    set_tests_properties(pe_layout.${image_name} PROPERTIES LABELS image)
  endforeach()

  # Secure Boot with the snake-oil key: signed, the image boots (and
  # sbverify accepts it); unsigned or changed after signing, the firmware
  # refuses it. (q35 keeps RAM above 2 GiB beyond 4 GiB: 2 GiB keeps the map whole below.)
  if(EXISTS /usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd AND EXISTS /usr/share/ovmf/PkKek-1-snakeoil.key)
    if(ORVIK_SBSIGN)
      # This firmware keeps ACPI NVS memory from 8 MiB to 23 MiB, over the
      # preferred place 16 MiB, and free memory below it: the move takes the
      # first place from 16 MiB up (24 MiB), where the 64-bit entry runs the
      # part, and the randomised base is judged from there.
      orvik_boot_test(pe_secure_boot_signed IMAGE ${img} ARGS --pe-start boot --secure-boot --sign
          --memory 2G --expect-not "Access Denied" --expect-field "block.entry32>=0x1000000"
          --expect-field "block.entry32%0x200000=0" --expect-candidate $<TARGET_FILE:test_kernel_small> ${pe_pass})
      set(refused --road pe --pe-start boot --secure-boot --memory 2G
          --serial-until "No bootable option" --expect "Boot0001 .*: Access Denied" --expect-not "ORVIK-TK")
      orvik_boot_test(pe_secure_boot_unsigned IMAGE ${img} ARGS ${refused})
      # One bit of the payload, well inside ".text".
      orvik_boot_test(pe_secure_boot_tampered IMAGE ${img} ARGS ${refused} --sign --tamper 0x5000)
      # The signed file on the other roads: QEMU's -kernel through SeaBIOS,
      # the test loader's 64-bit entry, and the handover road through the
      # EFI test loader.
      orvik_boot_test(pe_signed_bios_kernel IMAGE ${img} ARGS --road kernel --sign
          --cmdline "nokaslr ${serial0}" --expect-field end.verdict=pass --expect-field placed.base=0x1000000)
      orvik_boot_test(pe_signed_loader_64 IMAGE ${img} ARGS --sign --loader-args "mode=64 run=0x1000000"
          --cmdline "nokaslr ${serial0}" --initrd ${ORVIK_BOOT_INITRD}
          --expect-field end.verdict=pass --expect-field placed.base=0x1000000)
      if(TARGET test_loader_efi)
        orvik_boot_test(pe_signed_handover EFI IMAGE ${img} ARGS --sign
            --loader-args "run=0x2000000 preferred=0x2000000" --cmdline "nokaslr ${serial0}"
            --expect-field end.verdict=pass --expect-field placed.base=0x2000000)
      endif()
    endif()
  endif()
endif()
