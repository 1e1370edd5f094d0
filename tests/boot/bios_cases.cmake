# The BIOS road: the image handed to QEMU's own -kernel loader (SeaBIOS, and
# qboot), which enters the real-mode setup; the image booted as a raw disk
# (the boot sector's refusal); a setup loaded short (its signature check).
# In table cells, "~" separates runner options (";" would split the rows).

set(qboot_rom /usr/share/qemu/qboot.rom)
# firmware name | runner options | the setup's "debug" line on COM1 with a
# serial console: qboot's teletype writes each character to COM1 as well,
# so there the setup's line arrives twice over, interleaved.
set(firmwares "seabios||^early console in setup code")
if(EXISTS ${qboot_rom})
  list(APPEND firmwares "qboot|--bios~${qboot_rom}|^eeaarrllyy  ccoonnssoollee  iinn  sseettuupp  ccooddee")
endif()

# orvik_cells(VAR): a cell's "~"-separated options as a list.
macro(orvik_cells var)
  string(REPLACE "~" ";" ${var} "${${var}}")
endmacro()

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})

  # --- -append and -initrd, memory sizes, randomisation ----------------------
  # name | memory (MiB) | command line ("-": no -append) | with initrd | more options
  set(kernel_runs
      "fixed_initrd|256|nokaslr debug ${serial0}|1|--expect-field~placed.base=0x1000000~--expect~SETUP_LINE"
      "randomised|1024|${serial0}|0|--expect~^KASLR using~--expect-field~block.loader_flags&0x2=0x2"
      "no_append|512|-|0|--expect-field~block.cmdline=~--expect-not~^early console"
      "mem_64m|64|nokaslr ${serial0}|1|--expect-field~placed.base=0x1000000"
      "mem_3584m|3584|nokaslr ${serial0}|0|--expect-field~placed.base=0x1000000"
      "mem_4g|4096|nokaslr ${serial0}|0|--expect-field~placed.base=0x1000000"
      "mem_6g|6144|${serial0}|1|--expect~^KASLR using")
  foreach(fw ${firmwares})
    orvik_row("${fw}" fw_name fw_args setup_line)
    orvik_cells(fw_args)
    foreach(row ${kernel_runs})
      orvik_row("${row}" name mib cmdline with_initrd more)
      string(REPLACE "SETUP_LINE" "${setup_line}" more "${more}")
      orvik_cells(more)
      set(case_args)
      if(NOT cmdline STREQUAL "-")
        list(APPEND case_args --cmdline "${cmdline}")
      endif()
      if(with_initrd)
        list(APPEND case_args --initrd ${ORVIK_BOOT_INITRD} --expect-field initrd.size=0x186a3)
      endif()
      orvik_boot_test(bios_${fw_name}_${name} IMAGE ${img} ARGS --road kernel ${fw_args}
          --memory ${mib}M --expect-e820-ram ${mib} ${case_args} ${more} ${pass} ${entry_state})
    endforeach()
  endforeach()
endif()

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  # --- serial consoles: the setup's "debug" line and the decompressor's ------
  # name | command line | port the image writes to
  set(bios_consoles
      "com1_earlyprintk|debug earlyprintk=serial,ttyS0,115200|1"
      "com1_console_uart|debug console=uart,io,0x3f8,115200|1"
      "com2_earlyprintk|debug earlyprintk=serial,ttyS1,115200|2"
      "com2_console_uart|debug console=uart8250,io,0x2f8,115200n8|2")
  foreach(row ${bios_consoles})
    orvik_row("${row}" name cmdline port)
    if(port EQUAL 1)
      set(where --expect "^early console in setup code" ${decompressor_lines})
    else()
      set(where --expect-com2 "^early console in setup code" --expect-com2 "^early console in decompress_kernel"
                --expect-com2 "^Booting the kernel\\." --expect-not "${not_on_com1}early console")
    endif()
    orvik_boot_test(bios_${name} IMAGE ${img} ARGS --road kernel --com2 --memory 512M
        --cmdline "nokaslr ${cmdline}" --expect-field placed.base=0x1000000 ${where} ${pass})
  endforeach()

  # --- the state the setup hands to the 32-bit entry --------------------------
  # Stopped at the entry (0x100000): flat 32-bit segments, the setup's GDT
  # and an empty IDT, task register 0x20, no LDT, interrupts off, paging
  # off, EAX the entry's address, ESI the block the kernel is later handed,
  # the other registers zero. The screen there shows the "debug" notice.
  set(regs)
  foreach(seg ds es fs gs ss)
    list(APPEND regs --expect-break-reg ${seg}=0x18)
  endforeach()
  foreach(reg rbx rcx rdx rbp rdi)
    list(APPEND regs --expect-break-reg "${reg}&0xffffffff=0")
  endforeach()
  foreach(fw ${firmwares})
    orvik_row("${fw}" fw_name fw_args setup_line)
    orvik_cells(fw_args)
    set(screen)
    if(fw_name STREQUAL "seabios")
      set(screen --expect-screen "^early console in setup code$")
    endif()
    orvik_boot_test(bios_${fw_name}_entry32_state IMAGE ${img} TIMEOUT 60 ARGS --road kernel ${fw_args}
        --memory 512M --cmdline "debug nokaslr ${serial0}" --break-at 0x100000
        --expect-break-reg rip=0x100000 --expect-break-reg cs=0x10 ${regs}
        --expect-break-reg "rax&0xffffffff=0x100000" --expect-break-reg "rsi&0xffffffff=@entry.rsi"
        --expect-break-reg "eflags&0x200=0" --expect-break-reg "cr0&0x80000001=0x1"
        --expect-break-reg gdt_limit=0x27 --expect-break-reg "gdt_base<0x100000"
        --expect-break-reg idt_limit=0 --expect-break-reg idt_base=0
        --expect-break-reg tr=0x20 --expect-break-reg ldt=0 ${screen} ${pass})
  endforeach()

  # --- booted as a raw disk: the boot sector's refusal -------------------------
  # The text, one key through the monitor, and the BIOS bootstrap, which
  # boots the same disk again: the text comes a second time.
  orvik_boot_test(bios_disk_refusal IMAGE ${img} TIMEOUT 60 ARGS --road disk
      --screen-key "Remove disk and press any key to reboot\\.\\.\\.=ret"
      --screen-until "(?s)Use a boot loader\\..*Booting from Hard Disk.*Use a boot loader\\."
      --expect-screen "^Use a boot loader\\.\n\nRemove disk and press any key to reboot\\.\\.\\.$")
endif()

# --- a setup loaded short: no tail signature ----------------------------------
# The header names one or two setup sectors, so a loader loads the entry but
# not the signature: BEL and the message, then the halt loop (interrupts on).
# With one sector, everything the check and its message run must lie in it.
# SeaBIOS shows it on the screen; qboot's teletype also copies it to COM1,
# where the BEL shows.
if(TARGET orvik-faulty-image AND TARGET test_kernel_small AND TARGET orvik_image_parts)
  string(ASCII 7 bel)
  set(no_signature "No setup signature found...")
  foreach(sectors 1 2)
    set(short ${ORVIK_BOOT_DATA_DIR}/faulty-short-setup-${sectors}.img)
    add_custom_command(OUTPUT ${short}
        COMMAND orvik-faulty-image --mode short-setup --setup-sectors ${sectors}
                --kernel $<TARGET_FILE:test_kernel_small>
                --output ${short} --parts ${CMAKE_BINARY_DIR}/image --ld ${ORVIK_LD}
        DEPENDS orvik-faulty-image orvik_image_parts ${ORVIK_IMAGE_PARTS} test_kernel_small
        COMMENT "Faulty image: short-setup, ${sectors} sectors")
    add_custom_target(boot_faulty_short_setup_${sectors} ALL DEPENDS ${short})
    # The refusal looks the same whatever the count, so the file's own
    # setup_sector_count (byte 0x1f1) is checked to be the one asked for.
    add_test(NAME image.short_setup_${sectors}_sectors
        COMMAND ${Python3_EXECUTABLE} -c
                "import sys; n = open(sys.argv[1], 'rb').read()[0x1f1]; sys.exit(n != int(sys.argv[2]))"
                ${short} ${sectors})
    set_tests_properties(image.short_setup_${sectors}_sectors PROPERTIES LABELS image)
    orvik_boot_test(bios_seabios_short_setup_${sectors} IMAGE ${short} TIMEOUT 60 ARGS --road kernel
        --cmdline "debug ${serial0}" --expect-halt "${no_signature}" --halt-interrupts-on
        --expect-screen "^${no_signature}$" --expect-not "early console")
    if(EXISTS ${qboot_rom})
      orvik_boot_test(bios_qboot_short_setup_${sectors} IMAGE ${short} TIMEOUT 60 ARGS --road kernel
          --bios ${qboot_rom} --cmdline "debug ${serial0}" --expect-halt "${bel}${no_signature}"
          --halt-interrupts-on --expect "^${bel}No setup signature found\\.\\.\\.\r?$"
          --expect-not "early console")
    endif()
  endforeach()
endif()

# The full-size kernel on this road, randomised.
if(TARGET ${ORVIK_BOOT_IMAGE_FULL_TARGET})
  orvik_boot_test(bios_seabios_full_kernel IMAGE ${ORVIK_BOOT_IMAGE_FULL} TIMEOUT 300 ARGS --road kernel
      --memory 1024M --expect-e820-ram 1024 --cmdline "${serial0}" --initrd ${ORVIK_BOOT_INITRD}
      --expect "^KASLR using" --expect-field "placed.base%0x200000=0" ${decompressor_lines} ${pass})
endif()
