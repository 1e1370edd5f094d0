// The firmware memory map that firmware_info names, as e820 slots: the
// first 128 in the block, the rest in the overflow record.
#include "map_to_e820.h"

#include "fw_memory.h"
#include "setup_record_list.h"
#include "uefi.h"

namespace {

// range_type of each UEFI memory type; types above 14 give no slot.
constexpr uint8_t range_type_of[EfiPersistentMemory + 1] = {
    AddressRangeReserved,          // EfiReservedMemoryType
    AddressRangeMemory,            // EfiLoaderCode
    AddressRangeMemory,            // EfiLoaderData
    AddressRangeMemory,            // EfiBootServicesCode
    AddressRangeMemory,            // EfiBootServicesData
    AddressRangeReserved,          // EfiRuntimeServicesCode
    AddressRangeReserved,          // EfiRuntimeServicesData
    AddressRangeMemory,            // EfiConventionalMemory
    AddressRangeUnusable,          // EfiUnusableMemory
    AddressRangeACPI,              // EfiACPIReclaimMemory
    AddressRangeNVS,               // EfiACPIMemoryNVS
    AddressRangeReserved,          // EfiMemoryMappedIO
    AddressRangeReserved,          // EfiMemoryMappedIOPortSpace
    AddressRangeReserved,          // EfiPalCode
    AddressRangePersistentMemory,  // EfiPersistentMemory
};

// False when the list does not end: the record stays unlinked.
bool append_record(boot_parameter_block* block, e820_overflow_record* record) {
    const uint64_t address = reinterpret_cast<uintptr_t>(record);
    setup_record* last = nullptr;
    if (!setup_record_list_last(block->header_copy.setup_record_head, &last)) return false;
    if (last) last->next_record_address = address;
    else block->header_copy.setup_record_head = address;
    return true;
}

}  // namespace

bool map_to_e820(boot_parameter_block* block, const e820_overflow_room& room) {
    block->above_1m_kib = efi_above_1m_kib;
    const firmware_info& info = block->firmware;
    // A descriptor shorter than the record would be read past its end.
    if (info.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
    const uint64_t map = (uint64_t(info.memory_map_high) << 32) | info.memory_map_low;
    const uint32_t n = info.memory_map_bytes / info.descriptor_size;

    uint32_t written = 0;
    e820_slot* last = nullptr;
    e820_slot* cursor = block->e820_slots;
    for (uint32_t i = 0; i < n; ++i) {
        const EFI_MEMORY_DESCRIPTOR d = fw_map_descriptor(map, info.descriptor_size, i);
        if (d.Type > EfiPersistentMemory) continue;
        const uint32_t type = range_type_of[d.Type];
        const uint64_t length = d.NumberOfPages << 12;
        if (last && last->range_type == type && last->range_base + last->range_length == d.PhysicalStart) {
            last->range_length += length;
            continue;
        }
        if (written == e820_slot_capacity) {
            // Room for every descriptor still to come, or the map is not
            // the one the record was sized for.
            if (!room.record || room.bytes < e820_overflow_record_bytes(e820_slot_capacity + (n - i))) return false;
            cursor = room.record->overflow_slots;
        }
        cursor->range_base = d.PhysicalStart;
        cursor->range_length = length;
        cursor->range_type = type;
        last = cursor++;
        ++written;
    }

    if (written > e820_slot_capacity) {
        room.record->next_record_address = 0;
        room.record->record_type = e820_overflow_record_type;
        room.record->record_payload_bytes = (written - e820_slot_capacity) * sizeof(e820_slot);
        // A list that does not end fails the conversion: the slots beyond
        // the 128th would reach the kernel nowhere.
        if (!append_record(block, room.record)) return false;
        block->e820_slot_count = e820_slot_capacity;
    } else {
        block->e820_slot_count = uint8_t(written);
    }
    return true;
}
