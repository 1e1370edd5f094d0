// efi_main, the last routine of the stub on both UEFI roads, and its steps.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"
#include "firmware_context.h"

// Completes the block, moves the image to its preferred address when it
// runs elsewhere, leaves the boot services, converts the memory map and
// loads the stub's descriptor table with interrupts off. Returns the block,
// or 0 after its messages.
extern "C" boot_parameter_block* efi_main(firmware_context* context, boot_parameter_block* block);

// The setup record of type 1 that carries the e820 slots beyond the 128 of
// the block, continuing them in map order.
struct [[gnu::packed]] e820_overflow_record {
    uint64_t next_record_address;
    uint32_t record_type;
    uint32_t record_payload_bytes;
    e820_slot overflow_slots[];
};
static_assert(sizeof(e820_overflow_record) == sizeof(setup_record));
static_assert(offsetof(e820_overflow_record, record_payload_bytes) == offsetof(setup_record, record_payload_bytes));

// The overflow record that exit_boot sized for the map it left the boot
// services with (none: null), and its allocated bytes.
struct e820_overflow_room {
    e820_overflow_record* record;
    uint64_t bytes;
};

// Reads the map (sizing the overflow record for it), fills firmware_info
// and calls ExitBootServices, once more after a refusal.
bool exit_boot(boot_parameter_block* block, e820_overflow_room* room);
// The map named by firmware_info as e820 slots, those beyond 128 in the
// overflow record; no firmware service is called.
bool map_to_e820(boot_parameter_block* block, const e820_overflow_room& room);

constexpr uint32_t efi_above_1m_kib = 0x8000;
constexpr uint32_t e820_overflow_record_type = 1;
constexpr uint64_t e820_overflow_record_bytes(uint64_t descriptors) {
    return (descriptors - e820_slot_capacity) * sizeof(e820_slot) + sizeof(e820_overflow_record);
}

// The stub's descriptor table: 256 descriptors, three of them set.
constexpr uint16_t stub_gdt_limit = 0x800;
constexpr uint64_t stub_gdt_code = 0x00cf9a000000ffffull;  // selector 0x10
constexpr uint64_t stub_gdt_data = 0x00cf92000000ffffull;  // selector 0x18
constexpr uint64_t stub_gdt_task = 0x0080890000000000ull;  // selector 0x20, 16 bytes

struct [[gnu::packed]] gdt_pseudo_descriptor {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(gdt_pseudo_descriptor) == 10);

// Steps that belong to the screen and PCI set-up.
void fw_display_fill(boot_parameter_block* block);
void collect_pci_roms(boot_parameter_block* block);
