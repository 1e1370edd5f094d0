// What the stub needs of the processor and of its own image beyond the
// firmware: the descriptor table load with interrupts off, and the place
// and length of the running image that the move copies. The image links
// stub_platform.cpp; the host tests link a fake.
#pragma once

#include <stdint.h>

struct gdt_pseudo_descriptor;

// CLI, then LGDT from the pseudo-descriptor; no segment register reloaded.
void cpu_load_gdt_interrupts_off(const gdt_pseudo_descriptor* descriptor);

// The run address of the protected-mode part's first byte, whole: the
// firmware may run the image above 4 GiB, where entry32_address cannot
// name it.
uint64_t running_image_address();

// Bytes of the protected-mode part from its first byte to its zero area:
// all that image_self_copy reads of a moved image.
uint64_t running_image_bytes();
