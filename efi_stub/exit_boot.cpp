// Leaving the boot services with a map whose overflow record is already
// allocated.
#include "exit_boot.h"

#include "firmware_context.h"
#include "fw_memory.h"

namespace {

// Gets the memory map, makes room for the e820 slots that the block can't hold, and leaves the
// boot services with the key of that map. Allocating or freeing pool memory can change the map and
// make its key stale, so once the record is large enough, nothing but plain stores to the block
// comes between reading the map and ExitBootServices. The map buffer is kept on success, because
// the block's firmware_info names it for the later conversion.
void firmware_info_fill(boot_parameter_block* block, uint64_t map, uint64_t map_size,
                        uint64_t descriptor_size, uint32_t version) {
    firmware_info& info = block->firmware;
    info.loader_tag = loader_tag_el64;
    info.system_table_low = uint32_t(current_systab);
    info.system_table_high = uint32_t(current_systab >> 32);
    info.descriptor_size = uint32_t(descriptor_size);
    info.descriptor_version = version;
    info.memory_map_low = uint32_t(map);
    info.memory_map_high = uint32_t(map >> 32);
    info.memory_map_bytes = uint32_t(map_size);
}

}  // namespace

bool exit_boot(boot_parameter_block* block, e820_overflow_room* room) {
    firmware_context* c = firmware_context_get();
    uint64_t record = 0, record_bytes = 0, sized_for = 0;
    bool refused_once = false;
    for (;;) {
        uint64_t map = 0, map_size = 0, descriptor_size = 0, key = 0;
        uint32_t version = 0;
        if (fw_memory_map(&map, &map_size, &descriptor_size, &version, &key) != EFI_SUCCESS) return false;
        const uint64_t n = descriptor_size ? map_size / descriptor_size : 0;
        // With 130 descriptors and 128 slots in the block, the record gets room for two. If the
        // next map has 131, the record is freed and sized again; if it has 130 or fewer, the loop
        // goes on to the exit.
        if (n > sized_for && n > e820_slot_capacity) {
            // A new record changes the map: read it again afterwards.
            if (record) fw_invoke(c->FreePool, record);
            record = 0;
            const uint64_t bytes = e820_overflow_record_bytes(n);
            if (fw_invoke(c->AllocatePool, EfiLoaderData, bytes, &record) != EFI_SUCCESS) {
                fw_invoke(c->FreePool, map);
                return false;
            }
            record_bytes = bytes;
            sized_for = n;
            fw_invoke(c->FreePool, map);
            continue;
        }
        firmware_info_fill(block, map, map_size, descriptor_size, version);
        if (fw_invoke(c->ExitBootServices, c->ImageHandle, key) == EFI_SUCCESS) {
            room->record = reinterpret_cast<e820_overflow_record*>(record);
            room->bytes = record_bytes;
            return true;
        }
        // A refusal means that this key can't be used, so the map is dropped and read afresh. A
        // second refusal is final.
        fw_invoke(c->FreePool, map);
        if (refused_once) return false;
        refused_once = true;
        sized_for = n;
    }
}
