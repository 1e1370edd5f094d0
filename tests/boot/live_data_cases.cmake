# Boot cases of the randomisation against what the kernel is handed: the
# block lies inside the only place the map leaves for the kernel, so that
# place must be refused (or the kernel is unpacked over the block). The
# judge (--expect-candidate) also checks every randomised boot against the
# block, the firmware memory map and the entry's descriptor table.

set(com1 "earlyprintk=serial,ttyS0,115200")

# The 64-bit road: the loader's map is the image's own 2 MiB at the output
# address (where the running copy leaves no place) and one usable range
# with the block at 0x20010000. 2 MiB of it: the only place, 0x20000000,
# holds the block and the boot stays at the output address. 4 MiB: the
# place above it is taken.
if(TARGET ${ORVIK_BOOT_IMAGE_SMALL_TARGET} AND TARGET test_kernel_small)
  set(block64 "mode=64 run=0x1000000 block=0x20010000 e820=0x1000000,0x200000")
  orvik_boot_test(kaslr_block_only_place_64 IMAGE ${ORVIK_BOOT_IMAGE_SMALL} ARGS
      --loader-args "${block64} e820=0x20000000,0x200000" --cmdline "${com1}"
      --expect "^KASLR could not find suitable E820 region\\.\\.\\." --expect-not "^KASLR using"
      --expect-field placed.base=0x1000000 --expect-field entry.rsi=0x20010000
      --expect-field "block.loader_flags&0x2=2"
      --expect-field end.verdict=pass)
  orvik_boot_test(kaslr_block_beside_place_64 IMAGE ${ORVIK_BOOT_IMAGE_SMALL} ARGS
      --loader-args "${block64} e820=0x20000000,0x400000" --cmdline "${com1}"
      --expect "^KASLR using" --expect-field placed.base=0x20200000 --expect-field entry.rsi=0x20010000
      --expect-field "block.loader_flags&0x2=2"
      --expect-candidate $<TARGET_FILE:test_kernel_small> --expect-field end.verdict=pass)
endif()

# The handover road: with 82 MiB OVMF leaves the full-size kernel one place
# above the running copy, 0x2e00000, and the loader's block (taken from the
# top of free memory) lies inside it; the command line is moved out of the
# way (cmdline_at), so only the block stands in the way. The premise is
# checked: a firmware that lays its memory out otherwise fails the case
# rather than passing it for another reason.
if(TARGET ${ORVIK_BOOT_IMAGE_FULL_TARGET} AND TARGET test_loader_efi AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
  orvik_boot_test(efi_block_only_place EFI IMAGE ${ORVIK_BOOT_IMAGE_FULL} ARGS --memory 82M
      --loader-args "run=0x2000000 preferred=0x2000000 cmdline_at=0x700000" --cmdline "${com1}"
      --expect "^KASLR could not find suitable E820 region\\.\\.\\." --expect-not "^KASLR using"
      --expect-field placed.base=0x2000000 --expect-field "entry.rsi>=0x2e00000"
      --expect-field "entry.rsi<0x3b9f000" --expect-field entry.rsi=@tl.block.addr
      --expect-field tl.cmdline.addr=0x700000 --expect-field "e820.5.base=0x900000"
      --expect-field "e820.5.length=0x33a0000" --expect-field "block.loader_flags&0x2=2"
      --expect-field firmware.tag=0x34364c45 --expect-field end.verdict=pass)
endif()
