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
