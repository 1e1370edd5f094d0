// The real side of the EFI stub's platform layer (stub_platform.h).
#include "stub_platform.h"

#include "efi_main.h"

// Link-layout symbols of the protected-mode part, reached relative to the
// instruction pointer.
extern "C" char pm_base[], zero_area_start[];

void cpu_load_gdt_interrupts_off(const gdt_pseudo_descriptor* descriptor) {
    asm volatile("cli; lgdt %0" : : "m"(*descriptor) : "memory");
}

uint64_t running_image_address() { return reinterpret_cast<uint64_t>(pm_base); }

uint64_t running_image_bytes() { return uint64_t(zero_area_start - pm_base); }
