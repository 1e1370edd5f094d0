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
# zlib's inflater is the only C code of the part (its inner loop is ours:
# decompressor/inflate_fast.cpp).
set(ORVIK_PM_C_FLAGS -std=gnu11)

# Real-mode setup: 16-bit code with 32-bit operands (-m16), for the i386
# baseline, freestanding C++20 as above; arguments in EAX, EDX and ECX
# (-mregparm=3), the convention of the setup's hand-written routines; no
# SSE/MMX/x87 code; not position independent (the setup runs at offsets of
# its own segment); data at its ABI alignment (-malign-data=abi), not padded
# to 32 bytes, which the setup's sectors have no room for.
set(ORVIK_RM_COMMON_FLAGS
    -m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2 -malign-data=abi -Os -g0
    -ffreestanding -nostdlib -nostdinc
    -isystem ${ORVIK_COMPILER_INCLUDE}
    -fno-pic -fno-pie
    -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2 -mno-80387
    -fno-stack-protector -fno-stack-check -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-common -ffunction-sections -fdata-sections
    -Wall -Wextra)
set(ORVIK_RM_CXX_FLAGS ${ORVIK_PM_CXX_FLAGS})
