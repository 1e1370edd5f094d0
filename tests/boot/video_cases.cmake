# The setup's video mode selection on the BIOS road: QEMU's -kernel loader
# turns "vga=" into the header's video mode request (SeaBIOS, standard VGA).
# Each run fills the text screen at the setup's entry (--fill-screen-at:
# "fill row NN" at the end of rows 0-24), so the judges see that the screen
# from before a mode change came back, row for row, and that the rows past
# it are blank. The clocks follow the instruction count. Where no key is
# pressed, a microsecond an instruction: the prompt's 30 seconds pass in a
# fraction of a second. Where the monitor presses keys, a nanosecond an
# instruction: the 30 seconds then take a minute or more of the run (more
# on a loaded machine, where the guest runs slower), so the keys, pressed
# within seconds, always come first.

if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET})
  set(img ${ORVIK_BOOT_IMAGE_SMALL})
  # Under KVM the clock is real: a 30-second wait stays silent that long.
  set(video_base --road kernel --memory 512M --fill-screen-at 0x10200 --idle-timeout 60)
  set(video_run ${video_base} --virtual-clock 10)
  set(video_keys_run ${video_base} --virtual-clock 0)
  # QEMU's VGA BIOS: a colour VGA with 256 KiB (BX of int 10h AX=1200h).
  set(vga_adapter --expect-field screen.adapter=0x3 --expect-field fb.kind=1)
  set(prompt "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec")
  set(input "Enter a video mode or \"scan\" to scan for additional modes: ")

  # restored_rows(VAR ROWS): the 25 filled rows back, with the decompressor's
  # first line on row 2 (the cursor where the setup found it), and nothing
  # on the rows from 25 to ROWS - 1.
  function(restored_rows var rows)
    set(out --expect "^ORVIK-TK vga row=2 text=\"early console in decompress_kernel +fill row 02\"\\r?$")
    foreach(r RANGE 0 24)
      string(LENGTH "${r}" digits)
      set(nn "${r}")
      if(digits EQUAL 1)
        set(nn "0${r}")
      endif()
      list(APPEND out --expect "^ORVIK-TK vga row=${r} text=\".* fill row ${nn}\"\\r?$")
    endforeach()
    list(APPEND out --expect-not "^ORVIK-TK vga row=(2[5-9]|[3-9][0-9]) ")
    set(${var} ${out} PARENT_SCOPE)
  endfunction()

  # --- requests the setup applies without asking -----------------------------
  # name | vga= ("-": none) | request recorded | rows | character height |
  # the CRTC's vertical display end (low byte) and overflow bits 1 and 6
  # ("-": not judged). Bit 15 makes the end rows * height - 1: 399 (0x18F)
  # for 25 rows of 16 lines, 391 (0x187) for 28 of 14, where the BIOS's
  # font load keeps mode 3's 399.
  set(video_requests
      "normal|-|0xffff|25|16|-"
      "ext|ext|0xfffe|50|8|-"
      "mode_number|0x0f05|0xf05|30|16|-"
      "position_zero|0|0x0|25|16|-"
      "font_14|0x0f03|0xf03|28|14|0x8f"
      "recalculation|0x8f00|0x8f00|25|16|0x8f"
      "recalculation_14|0x8f03|0x8f03|28|14|0x87"
      "vesa_text|0x0203|0x203|25|16|-")
  foreach(row ${video_requests})
    orvik_row("${row}" name vga request rows height vde)
    set(crtc)
    if(NOT vde STREQUAL "-")
      set(crtc --expect-field crtc.vde=${vde} --expect-field "crtc.overflow&0x42=0x2")
    endif()
    set(cmdline "nokaslr ${serial0}")
    if(NOT vga STREQUAL "-")
      set(cmdline "vga=${vga} ${cmdline}")
    endif()
    restored_rows(restored ${rows})
    orvik_boot_test(bios_video_${name} IMAGE ${img} ARGS ${video_run} --cmdline "${cmdline}"
        --expect-field screen.mode=3 --expect-field screen.cols=80 --expect-field screen.rows=${rows}
        --expect-field screen.height=${height} --expect-field screen.request=${request} ${vga_adapter} ${crtc}
        ${restored} --expect-not "${not_on_com1}Undefined video mode" --expect-not "^Press <ENTER>" ${pass})
  endforeach()

  # --- a number with no mode, and one the adapter refuses: the message, the
  # prompt, and after the wait the screen as it is (nothing set, nothing
  # restored: the prompt stays on the screen) ----------------------------------
  foreach(row "undefined|0x0f0a|f0a" "refused|0x0250|250")
    orvik_row("${row}" name vga shown)
    orvik_boot_test(bios_video_${name} IMAGE ${img} ARGS ${video_run} --cmdline "vga=${vga} nokaslr ${serial0}"
        --expect "^Undefined video mode number: ${shown}\\r?$" --expect "^${prompt}\\r?$"
        --expect-field screen.rows=25 --expect-field screen.request=0xf04 ${vga_adapter}
        --expect "^ORVIK-TK vga row=[0-9]+ text=\"${prompt}[0-9]\"\\r?$"
        --expect "^ORVIK-TK vga row=[0-9]+ text=\"Undefined video mode number: ${shown} +fill row [0-9]+\"\\r?$"
        ${pass})
  endforeach()

  # --- vga=ask, driven through the monitor's keys ------------------------------
  set(menu_shown --expect "^${prompt}\\r?$" --expect "^Mode: Resolution:  Type: \\r?$"
      --expect "^0 F00   80x25      VGA   \\r?$" --expect "^6 F07   80x60      VGA   \\r?$"
      --expect "^${input}")
  # name | keys (RE=KEY, "~" between them) | request | rows | more judges
  # The input line as the screen shows it: the fill's tail may stay behind
  # what the editor echoes.
  set(at_input "(?m)additional modes:( +fill row [0-9]+)?$")
  set(fill_tail "( +fill row [0-9]+)?$")
  set(video_asks
      "menu_position|Press <ENTER>=ret~${at_input}=1~(?m)modes: 1${fill_tail}=ret|0x1|50|--expect~^${input}1\\r?$"
      "menu_letter|Press <ENTER>=ret~${at_input}=a~(?m)modes: a${fill_tail}=ret|0xa|25|--expect~^a 203   80x25      VESA  \\r?$"
      "menu_id|Press <ENTER>=ret~${at_input}=f~(?m)modes: f${fill_tail}=0~(?m)modes: f0${fill_tail}=6~(?m)modes: f06${fill_tail}=ret|0xf06|34|"
      "menu_scan|Press <ENTER>=ret~${at_input}=s~(?m)modes: s${fill_tail}=c~(?m)modes: sc${fill_tail}=a~(?m)modes: sca${fill_tail}=n~(?m)modes: scan${fill_tail}=ret~${at_input}=ret|0xf04|25|")
  foreach(row ${video_asks})
    orvik_row("${row}" name keys request rows more)
    orvik_cells(keys)
    orvik_cells(more)
    set(key_args)
    foreach(k ${keys})
      list(APPEND key_args --screen-key "${k}")
    endforeach()
    restored_rows(restored ${rows})
    orvik_boot_test(bios_video_ask_${name} IMAGE ${img} ARGS ${video_keys_run} ${key_args}
        --cmdline "vga=ask nokaslr ${serial0}" ${menu_shown} ${more}
        --expect-field screen.rows=${rows} --expect-field screen.request=${request} ${vga_adapter}
        ${restored} --expect-not "^ORVIK-TK vga row=.*(Press <ENTER>|Resolution:)" ${pass})
  endforeach()

  # Space, or no key for 30 seconds: the current mode; the prompt stays on
  # the screen, and the rows around it are those filled. The Space case's
  # own time-out (45 s) is shorter than the prompt's 30 seconds on its clock,
  # so that a Space taken for the prompt's time-out fails it.
  foreach(row "space|Press <ENTER>=spc" "time_out|-")
    orvik_row("${row}" name key)
    set(key_args ${video_run})
    if(NOT key STREQUAL "-")
      set(key_args ${video_keys_run} --timeout 45 --screen-key "${key}")
    endif()
    orvik_boot_test(bios_video_ask_${name} IMAGE ${img} ARGS ${key_args}
        --cmdline "vga=ask nokaslr ${serial0}" --expect "^${prompt}\\r?$" --expect-not "^Mode: Resolution:"
        --expect-field screen.rows=25 --expect-field screen.request=0xf04 ${vga_adapter}
        --expect "^ORVIK-TK vga row=2 text=\"${prompt}2\"\\r?$"
        --expect "^ORVIK-TK vga row=0 text=\" +fill row 00\"\\r?$" ${pass})
  endforeach()
endif()
