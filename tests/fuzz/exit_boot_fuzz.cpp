// exit_boot's sizing of the overflow record and its retries, over scripted
// firmware answers: a map of any length that may grow at any map read, map
// reads that fail or answer "too small", pool allocations that fail, and
// ExitBootServices refusing. A model of exit_boot and of the map reader,
// fed the same answers, says which firmware calls must come in which order
// (sizes, buffers freed, keys offered), whether the stub must leave or fail,
// which buffers stay allocated, what firmware_info and the record must be;
// on success map_to_e820 over the map it left with must succeed. Since the
// model takes exit_boot's own steps, the fake alone judges too: at most two
// offers; on success the key current, the record large enough for the map
// offered, no earlier map buffer left; on failure no map buffer left.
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
#include <vector>

#include "exit_boot.h"
#include "fake_firmware.h"
#include "fuzz_support.h"
#include "fw_call_log.h"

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


// exit_boot and fw_memory_map written again from their rules, over the
// same script and the fake's rules: its map grows at a read before it answers,
// "too small" reports the map's size, and the key counts every pool
// allocation and release.
struct model {
    script s;
    uint64_t descriptors;
    uint8_t refusals;
    uint64_t key = 0x100;
    std::vector<fuzz::fw_call> calls;
    uint64_t pools = 0;
    std::set<uint64_t> live;
    unsigned offers = 0;
    // The outcome.
    bool left = false;
    uint64_t map = ~0ull, map_descriptors = 0, record = ~0ull, record_bytes = 0;

    bool pool(uint64_t size, uint64_t* number) {
        uint8_t b;
        if (s.next(&b) && b == 0) {
            calls.push_back({'A', {size, ~0ull}, EFI_OUT_OF_RESOURCES});
            ++pools;
            return false;
        }
        *number = pools++;
        calls.push_back({'A', {size, *number}, EFI_SUCCESS});
        live.insert(*number);
        ++key;
        return true;
    }
    void free(uint64_t number) {
        calls.push_back({'F', {number, 0}, EFI_SUCCESS});
        live.erase(number);
        ++key;
    }
    bool read_map(uint64_t* buffer, uint64_t* n, uint64_t* offered_key) {
        uint64_t request = 0x500 + 40;
        for (;;) {
            uint64_t b;
            if (!pool(request, &b)) return false;
            EFI_STATUS answer = EFI_SUCCESS;
            uint8_t e;
            if (s.next(&e)) {
                descriptors += e / 8 % 4;
                if (e % 8 == 0) answer = EFI_INVALID_PARAMETER;
                if (e % 8 == 1) answer = EFI_BUFFER_TOO_SMALL;
            }
            const uint64_t needed = descriptors * 48;
            if (answer == EFI_SUCCESS && request < needed) answer = EFI_BUFFER_TOO_SMALL;
            calls.push_back({'G', {request, 0}, answer});
            if (answer == EFI_BUFFER_TOO_SMALL) {
                free(b);
                request = needed + 40;
                continue;
            }
            if (answer != EFI_SUCCESS) {
                free(b);
                return false;
            }
            *buffer = b;
            *n = descriptors;
            *offered_key = key;
            return true;
        }
    }
    void run(uint64_t handle) {
        uint64_t sized_for = 0;
        bool refused_once = false;
        for (;;) {
            uint64_t buffer, n, offered;
            if (!read_map(&buffer, &n, &offered)) return;
            if (n > sized_for && n > 128) {
                if (record != ~0ull) free(record);
                record = ~0ull;
                const uint64_t bytes = (n - 128) * 20 + 16;
                uint64_t r;
                if (!pool(bytes, &r)) {
                    free(buffer);
                    return;
                }
                record = r;
                record_bytes = bytes;
                sized_for = n;
                free(buffer);
                continue;
            }
            ++offers;
            const bool refused = (offers == 1 && (refusals & 1)) || (offers == 2 && (refusals & 3) == 3) ||
                                 offered != key;
            calls.push_back({'E', {offered, handle}, refused ? EFI_INVALID_PARAMETER : EFI_SUCCESS});
            if (!refused) {
                left = true;
                map = buffer;
                map_descriptors = n;
                return;
            }
            free(buffer);
            if (refused_once) return;
            refused_once = true;
            sized_for = n;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fake_firmware_reset();
    fuzz::fw_call_log& log = fuzz::fw_call_log::get();
    log.install();
    const unsigned first = (data[0] | data[1] << 8) % 401;
    grow(first);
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
    // Refused offers first; after them the key decides.
    if (refusals & 1) fake_firmware.exit_answers.push_back(EFI_INVALID_PARAMETER);
    if ((refusals & 3) == 3) fake_firmware.exit_answers.push_back(EFI_INVALID_PARAMETER);

    model m{script{data + 3, size - 3}, first, refusals};
    m.run(fake_firmware.context.ImageHandle);

    boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    e820_overflow_room room{};
    const bool left = exit_boot(&block, &room);

    const std::string differs = fuzz::first_difference(log.calls, m.calls);
    if (!differs.empty()) fuzz::fuzz_failure("firmware calls differ from the model's at " + differs);
    if (left != m.left) fuzz::fuzz_failure(left ? "left although the model fails" : "failed although the model leaves");
    if (fake_firmware.boot_services_ended != left) fuzz::fuzz_failure("boot services ended, or not, against the result");
    std::set<uint64_t> want_live;
    for (uint64_t k : m.live) want_live.insert(log.buffers.at(k));
    if (fake_firmware.live_pools != want_live) fuzz::fuzz_failure("buffers left allocated");
    if (left) {
        const firmware_info& f = block.firmware;
        const uint64_t map = (uint64_t(f.memory_map_high) << 32) | f.memory_map_low;
        const uint64_t systab = reinterpret_cast<uintptr_t>(&fake_firmware.system_table);
        if (map != log.buffers.at(m.map) || f.memory_map_bytes != m.map_descriptors * 48 || f.descriptor_size != 48 ||
            f.descriptor_version != 1 || f.loader_tag != 0x34364c45 || f.system_table_low != uint32_t(systab) ||
            f.system_table_high != uint32_t(systab >> 32))
            fuzz::fuzz_failure("firmware_info does not describe the map offered");
        const uint64_t record = reinterpret_cast<uintptr_t>(room.record);
        if (record != (m.record == ~0ull ? 0 : log.buffers.at(m.record)) || (record && room.bytes != m.record_bytes))
            fuzz::fuzz_failure("the overflow record handed on");
        if (!map_to_e820(&block, room)) fuzz::fuzz_failure("the map it left with does not convert");
    }

    // The model takes exit_boot's own steps; what follows holds whatever
    // the steps, judged from the fake alone.
    if (fake_firmware.exit_keys.size() > 2) fuzz::fuzz_failure("ExitBootServices offered more than twice");
    const uint64_t record = reinterpret_cast<uintptr_t>(room.record);
    if (left) {
        if (fake_firmware.exit_keys.back() != fake_firmware.map_key) fuzz::fuzz_failure("a stale key offered");
        const firmware_info& f = block.firmware;
        const uint64_t map = (uint64_t(f.memory_map_high) << 32) | f.memory_map_low;
        const uint64_t n = fake_firmware.map.size();
        if (f.memory_map_bytes != n * 48) fuzz::fuzz_failure("firmware_info does not describe the current map");
        if (n > 128 && (!record || room.bytes < (n - 128) * 20 + 16 || !fake_firmware.live_pools.count(record)))
            fuzz::fuzz_failure("no record large enough for the map offered");
        for (uint64_t p : fake_firmware.live_pools)
            if (p != map && map_buffers.count(p)) fuzz::fuzz_failure("an earlier map buffer left allocated");
    } else {
        for (uint64_t p : fake_firmware.live_pools)
            if (map_buffers.count(p)) fuzz::fuzz_failure("a map buffer left allocated after a failure");
        if (fake_firmware.live_pools.size() > 1) fuzz::fuzz_failure("more than the record left allocated");
    }
    fake_firmware_reset();
    return 0;
}
