// exit_boot's sizing of the overflow record and its retries, over scripted
// firmware answers: a map of any length that may grow at any map read, map
// reads that fail or answer "too small", pool allocations that fail, and
// ExitBootServices refusing. Judged: it leaves at most after two offers;
// on success the key offered was the map's current one, firmware_info
// describes the map it was offered with, the record is large enough for
// that map (so that map_to_e820 over it must succeed) and no buffer but
// the map and the record is left allocated; on failure no map buffer is.
//
// Input: u16 descriptors at the start (up to 400), u8 ExitBootServices
// answers (bit 0: refuse the first offer; bits 0 and 1: both), then one byte
// per event, in the order they come: each map read (b % 8 == 0 fails it,
// == 1 answers "too small" whatever the size; b / 8 % 4 descriptors join the
// map first) and each pool allocation (0 refuses it). Events past the input
// succeed and change nothing.
#include <cstdlib>
#include <cstring>
#include <set>

#include "exit_boot.h"
#include "fake_firmware.h"
#include "fuzz_support.h"

namespace {

struct script {
    const uint8_t* at;
    size_t left;
    bool next(uint8_t* b) {
        if (!left) return false;
        *b = *at++;
        --left;
        return true;
    }
};

void grow(unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        const uint64_t start = fake_firmware.map.empty() ? 0x100000
                             : fake_firmware.map.back().start + fake_firmware.map.back().pages * 4096;
        fake_firmware.map.push_back({fake_firmware.map.size() % 2 ? 9u : 7u, start, 1});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fake_firmware_reset();
    grow((data[0] | data[1] << 8) % 401);
    const uint8_t refusals = data[2];
    script s{data + 3, size - 3};

    std::set<uint64_t> map_buffers;
    fake_firmware.on_get_memory_map = [&s, &map_buffers](uint64_t buffer) {
        if (buffer) map_buffers.insert(buffer);
        uint8_t b;
        if (!s.next(&b)) return;
        grow(b / 8 % 4);
        if (b % 8 == 0) fake_firmware.get_map_answers.push_back(EFI_INVALID_PARAMETER);
        if (b % 8 == 1) fake_firmware.get_map_answers.push_back(EFI_BUFFER_TOO_SMALL);
    };
    fake_firmware.pool_refuses = [&s](uint64_t) {
        uint8_t b;
        return s.next(&b) && b == 0;
    };
    // Refused offers first; after them the key decides (the stub's is always current).
    if (refusals & 1) fake_firmware.exit_answers.push_back(EFI_INVALID_PARAMETER);
    if ((refusals & 3) == 3) fake_firmware.exit_answers.push_back(EFI_INVALID_PARAMETER);

    boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    e820_overflow_room room{};
    const bool left = exit_boot(&block, &room);

    if (fake_firmware.exit_keys.size() > 2) fuzz::fuzz_failure("ExitBootServices offered more than twice");
    const uint64_t record = reinterpret_cast<uintptr_t>(room.record);
    if (left) {
        if (!fake_firmware.boot_services_ended) fuzz::fuzz_failure("success without the boot services ended");
        if (fake_firmware.exit_keys.back() != fake_firmware.map_key) fuzz::fuzz_failure("a stale key offered");
        const firmware_info& f = block.firmware;
        const uint64_t map = (uint64_t(f.memory_map_high) << 32) | f.memory_map_low;
        const uint64_t n = fake_firmware.map.size();
        if (f.memory_map_bytes != n * 48 || f.descriptor_size != 48 || f.loader_tag != 0x34364c45)
            fuzz::fuzz_failure("firmware_info does not describe the map offered");
        if (!fake_firmware.live_pools.count(map)) fuzz::fuzz_failure("the map buffer is not allocated");
        if (n > 128 && (!record || room.bytes < (n - 128) * 20 + 16 || !fake_firmware.live_pools.count(record)))
            fuzz::fuzz_failure("no record large enough for the map offered");
        if (fake_firmware.live_pools.size() != 1u + (record ? 1u : 0u)) fuzz::fuzz_failure("a buffer leaked");
        for (uint64_t p : fake_firmware.live_pools)
            if (p != map && map_buffers.count(p)) fuzz::fuzz_failure("an earlier map buffer left allocated");
        if (!map_to_e820(&block, room)) fuzz::fuzz_failure("the map it left with does not convert");
    } else {
        if (fake_firmware.boot_services_ended) fuzz::fuzz_failure("failure after the boot services ended");
        // The record may stay (nothing obtained is released on that road), no map buffer.
        for (uint64_t p : fake_firmware.live_pools)
            if (map_buffers.count(p)) fuzz::fuzz_failure("a map buffer left allocated after a failure");
        if (fake_firmware.live_pools.size() > 1) fuzz::fuzz_failure("more than the record left allocated");
    }
    fake_firmware_reset();
    return 0;
}
