# The setup's processor check on the BIOS road (QEMU's -kernel loader on
# SeaBIOS): a processor the kernel cannot run is refused with the reason and
# the closing line on COM1, then the setup halts; processors that have
# what the kernel needs see none of it and boot.

set(cpu_refusal "Unable to boot - please use a kernel appropriate for your CPU.")
set(cpu_level "This kernel requires an x86-64 CPU, but only detected an")
set(cpu_features "This kernel requires the following features not present on the CPU:")

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})

  # name | -cpu | the lines on COM1, "~" between them (the closing line follows)
  # qemu64 is family 15 and names itself AuthenticAMD: its SSE2 is missing
  # after the AMD unlock too.
  set(refused
      "no_long_mode_family6|qemu32|${cpu_level} i686 CPU."
      "no_long_mode_family15|qemu64,-lm|${cpu_level} i686 CPU."
      "no_long_mode_family4|486|${cpu_level} i486 CPU."
      "no_sse2_amd|qemu64,-sse2|${cpu_features}~sse2 "
      "no_sse2_intel|qemu64,vendor=GenuineIntel,-sse2|${cpu_features}~sse2 "
      "no_cx8_cmov|qemu64,vendor=GenuineIntel,-cx8,-cmov|${cpu_features}~cx8 cmov ")
  foreach(row ${refused})
    orvik_row("${row}" name cpu lines)
    # Exactly these lines, from the start of one, each ended by CR LF.
    set(rx "^${lines}~${cpu_refusal}")
    string(REPLACE "." "\\." rx "${rx}")
    string(REPLACE "~" "\\r\\n" rx "${rx}")
    orvik_boot_test(bios_cpu_refused_${name} IMAGE ${img} ARGS --road kernel --cpu ${cpu}
        --cmdline "nokaslr ${serial0}" --halt-interrupts-on --expect-halt "${cpu_refusal}"
        --expect "${rx}\\r$" --expect-not "^Decompressing")
  endforeach()

  # name | -cpu
  set(accepted "amd|qemu64" "intel|qemu64,vendor=GenuineIntel")
  foreach(row ${accepted})
    orvik_row("${row}" name cpu)
    orvik_boot_test(bios_cpu_accepted_${name} IMAGE ${img} ARGS --road kernel --cpu ${cpu}
        --cmdline "nokaslr ${serial0}" --expect-not "This kernel requires"
        --expect-not "Unable to boot" --expect-field placed.base=0x1000000 ${pass})
  endforeach()
endif()
