// map_to_e820 over arbitrary firmware memory maps: any descriptor size and
// byte count, any contents, an overflow record of any size (or none) and
// a few of the loader's records in front of it. The map and the record are
// heap buffers of exactly their size, so any read or write past them is a
// sanitizer report. The result is judged against a model of the conversion
// written here: the slots, the count, the overflow record and the list.
//
// Input: u16 descriptor size (any: the fields of a stride that is not a
// multiple of 8 lie misaligned), u32 map byte count (cut to what follows),
// u8 overflow room (0 none, 1 as exit_boot sizes it for this map, else
// that size less or more a few slots), u8 loader records (0-3), the map.
#include <cstring>
#include <vector>

#include "map_to_e820.h"
#include "fuzz_support.h"

namespace {

struct slot {
    uint64_t base, length;
    uint32_t type;
};

const uint32_t range_type_of[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};

struct model {
    std::vector<slot> slots;
    uint64_t created_129th_at = 0;  // descriptor index that opened slot 129
};

model convert(const uint8_t* map, uint32_t descriptors, uint32_t stride) {
    model m;
    for (uint32_t i = 0; i < descriptors; ++i) {
        const uint8_t* d = map + uint64_t(i) * stride;
        const uint32_t type = fuzz::load32(d);
        if (type >= 15) continue;
        const uint64_t start = fuzz::load64(d + 8), length = fuzz::load64(d + 24) << 12;
        const uint32_t t = range_type_of[type];
        if (!m.slots.empty() && m.slots.back().type == t && m.slots.back().base + m.slots.back().length == start) {
            m.slots.back().length += length;
            continue;
        }
        if (m.slots.size() == 128) m.created_129th_at = i;
        m.slots.push_back({start, length, t});
    }
    return m;
}

bool same(const e820_slot& have, const slot& want) {
    return have.range_base == want.base && have.range_length == want.length && have.range_type == want.type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint16_t stride = uint16_t(data[0] | data[1] << 8);
    uint32_t map_bytes = fuzz::load32(data + 2);
    const uint8_t room_kind = data[6], loader_records = data[7] % 4;
    data += 8;
    size -= 8;
    if (map_bytes > size) map_bytes = uint32_t(size);

    std::vector<uint8_t>* map = new std::vector<uint8_t>(data, data + map_bytes);
    const uint32_t descriptors = stride ? map_bytes / stride : 0;

    boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    const uint64_t at = reinterpret_cast<uintptr_t>(map->data());
    block.firmware.descriptor_size = stride;
    block.firmware.memory_map_bytes = map_bytes;
    block.firmware.memory_map_low = uint32_t(at);
    block.firmware.memory_map_high = uint32_t(at >> 32);

    setup_record records[3] = {};
    for (unsigned k = 0; k < loader_records; ++k) {
        if (k == 0) block.header_copy.setup_record_head = reinterpret_cast<uintptr_t>(&records[0]);
        else records[k - 1].next_record_address = reinterpret_cast<uintptr_t>(&records[k]);
    }

    e820_overflow_room room{};
    std::vector<uint8_t>* room_bytes = nullptr;
    if (room_kind != 0 && descriptors > 128) {
        int64_t slots = int64_t(descriptors) - 128;
        if (room_kind != 1) slots += int64_t(room_kind % 8) - 4;
        if (slots >= 0) {
            room_bytes = new std::vector<uint8_t>(uint64_t(slots) * 20 + 16, 0xdd);
            room = {reinterpret_cast<e820_overflow_record*>(room_bytes->data()), room_bytes->size()};
        }
    }

    const bool converted = map_to_e820(&block, room);

    if (block.above_1m_kib != 0x8000) fuzz::fuzz_failure("above_1m_kib not set");
    if (stride < 40) {
        if (converted) fuzz::fuzz_failure("converted a map of descriptors shorter than a descriptor");
    } else {
        const model m = convert(map->data(), descriptors, stride);
        const bool room_enough = m.slots.size() <= 128 ||
                                 (room.record && room.bytes >= (descriptors - m.created_129th_at) * 20 + 16);
        if (converted != room_enough) fuzz::fuzz_failure("conversion result differs from the model");
        if (converted) {
            const size_t in_block = m.slots.size() < 128 ? m.slots.size() : 128;
            if (block.e820_slot_count != in_block) fuzz::fuzz_failure("slot count");
            for (size_t i = 0; i < in_block; ++i)
                if (!same(block.e820_slots[i], m.slots[i])) fuzz::fuzz_failure("a slot of the block");
            const uint64_t after = loader_records ? records[loader_records - 1].next_record_address
                                                  : block.header_copy.setup_record_head;
            if (m.slots.size() > 128) {
                if (after != reinterpret_cast<uintptr_t>(room.record)) fuzz::fuzz_failure("record not at the list's end");
                if (room.record->next_record_address != 0 || room.record->record_type != 1 ||
                    room.record->record_payload_bytes != (m.slots.size() - 128) * 20)
                    fuzz::fuzz_failure("overflow record header");
                for (size_t i = 128; i < m.slots.size(); ++i) {
                    e820_slot s;
                    std::memcpy(&s, room_bytes->data() + 16 + (i - 128) * 20, sizeof s);
                    if (!same(s, m.slots[i])) fuzz::fuzz_failure("an overflow slot");
                }
            } else if (after != 0) {
                fuzz::fuzz_failure("a record linked without overflow");
            }
        }
    }
    delete map;
    delete room_bytes;
    return 0;
}
