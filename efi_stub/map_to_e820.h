// The firmware memory map as e820 slots, once the boot services are left:
// the first 128 in the block, the rest in a setup record of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_parameter_block.h"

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

// The map named by firmware_info as e820 slots, those beyond 128 in the
// overflow record; no firmware service is called.
bool map_to_e820(boot_parameter_block* block, const e820_overflow_room& room);

constexpr uint32_t efi_above_1m_kib = 0x8000;
constexpr uint32_t e820_overflow_record_type = 1;
constexpr uint64_t e820_overflow_record_bytes(uint64_t descriptors) {
    return (descriptors - e820_slot_capacity) * sizeof(e820_slot) + sizeof(e820_overflow_record);
}
