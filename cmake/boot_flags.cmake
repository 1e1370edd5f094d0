# Compiler flags of the boot code.
#
# Protected-mode part: 64-bit freestanding C++20 (and C for zlib), position
# independent, no SSE/MMX/x87 code, no red zone, no stack protector, no
# exceptions, RTTI, standard library or global constructors.
set(ORVIK_PM_COMMON_FLAGS
    -m64 -O2 -g0
    -ffreestanding -nostdlib -nostdinc
    -isystem ${ORVIK_COMPILER_INCLUDE}
    -fPIE -fvisibility=hidden
    -mno-red-zone -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2 -mno-80387
    -fno-stack-protector -fno-stack-check -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-common -ffunction-sections -fdata-sections
    -Wall -Wextra)
set(ORVIK_PM_CXX_FLAGS
    -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# zlib's inflater is the only C code of the part. Its hot loop is one long
# dependency chain through the bit buffer; without SSE registers to spill
# to, GCC's generic scheduling of it ran about 25% slower on the build
# machine (an Intel Xeon) than its Zen model's (scripts/bench.sh). Tuning
# only: the instruction set stays baseline x86-64.
set(ORVIK_PM_ZLIB_FLAGS -mtune=znver1)
set(ORVIK_PM_C_FLAGS -std=gnu11 ${ORVIK_PM_ZLIB_FLAGS})
# inflate_fast (about 1.5 KiB) holds the decode loop where nearly all the
# unpacking time goes. Under QEMU's TCG a branch into another 4 KiB page is
# not chained to the next translated block but looked up each time, so a
# loop straddling a page boundary ran 40-50% slower, and where the boundary
# fell moved with the payload's size (the code follows it in the part).
# Starting the function on a 2 KiB boundary keeps it within one page;
# only inffast.c gets it (orvik_zlib_source_properties).
set(ORVIK_ZLIB_FAST_FLAGS -falign-functions=2048)

# Real-mode setup: 16-bit code with 32-bit operands (-m16), for the i386
# baseline, freestanding C++20 as above; arguments in EAX, EDX and ECX
# (-mregparm=3), the convention of the setup's hand-written routines; no
# SSE/MMX/x87 code; not position independent (the setup runs at offsets of
# its own segment).
set(ORVIK_RM_COMMON_FLAGS
    -m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2 -Os -g0
    -ffreestanding -nostdlib -nostdinc
    -isystem ${ORVIK_COMPILER_INCLUDE}
    -fno-pic -fno-pie
    -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2 -mno-80387
    -fno-stack-protector -fno-stack-check -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-common -ffunction-sections -fdata-sections
    -Wall -Wextra)
set(ORVIK_RM_CXX_FLAGS ${ORVIK_PM_CXX_FLAGS})
