// efi_main, the last routine of the stub on both UEFI roads, and the
// descriptor table it loads.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"
#include "descriptor_selectors.h"
#include "firmware_context.h"

// Completes the block, moves the image to its preferred address when it
// runs elsewhere, leaves the boot services, converts the memory map and
// loads the stub's descriptor table with interrupts off. Returns the block,
// or 0 after its messages.
extern "C" boot_parameter_block* efi_main(firmware_context* context, boot_parameter_block* block);

// The stub's descriptor table: 256 descriptors, three of them set.
constexpr uint16_t stub_gdt_limit = 0x800;
constexpr uint64_t stub_gdt_code = 0x00cf9a000000ffffull;  // at code_selector
constexpr uint64_t stub_gdt_data = 0x00cf92000000ffffull;  // at data_selector
constexpr uint64_t stub_gdt_task = 0x0080890000000000ull;  // at task_selector, 16 bytes

struct [[gnu::packed]] gdt_pseudo_descriptor {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(gdt_pseudo_descriptor) == 10);
