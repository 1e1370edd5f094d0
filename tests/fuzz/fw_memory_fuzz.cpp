// The EFI stub's page allocators and the image move over arbitrary firmware
// maps: fw_alloc_high, fw_alloc_low_below (fw_alloc_low is it without a
// limit), fw_free_pages, fw_lowest_wb_base and efi_relocate_kernel, with any
// descriptor stride from 40 to 103 bytes (misaligned fields included), any
// sizes, alignments, limits and preferred addresses, a map read whose pool
// is refused, and AllocatePages refusing the places the input says. The fake
// grants a place only inside one conventional descriptor, as a firmware
// would. A model of the routines written from their rules, over the same
// map and answers, gives the firmware calls in order (pool sizes, map reads,
// the places and page counts asked for, the buffers freed), the status and
// the address; the image move's copy goes into the fixed area, where only
// the bytes of the new place that the image fills may be written, and its
// text must arrive whole.
//
// Input: u8 routine (% 5), u8 stride (40 + % 64), u8 flags (bit 0: refuse
// the first pool), u8 descriptors (% 48), u64 size, u8 alignment shift
// (1 << % 48, or 0 when >= 200), u64 limit, u64 preferred address, u32
// image size (the move), a refusal byte per AllocatePages (bit 0), then the
// descriptors: u8 type (7 when below 192), u64 start (below 2^52), u32 pages. For the
// move, starts and the preferred address lie in a window of the fixed area
// (an offset in pages), and the sizes are cut to what that window holds.
#include <vector>

#include "fuzz_support.h"
#include "fw_call_log.h"
#include "fw_memory.h"

namespace {

using fuzz::fw_call;

struct reader {
    const uint8_t* p;
    size_t left;
    uint64_t bytes(unsigned n) {
        uint64_t v = 0;
        for (unsigned k = 0; k < n && left; ++k, --left) v |= uint64_t(*p++) << (8 * k);
        return v;
    }
};

constexpr uint64_t image_offset = 0x100000;   // of the image to move, in the fixed area
constexpr uint64_t window_offset = 0x400000;  // of the conventional memory the move may take
constexpr uint64_t window_pages = 0x3000;     // 48 MiB

uint64_t page_count(uint64_t size) { return (((size - 1) | 0xfff) + 1) >> 12; }

// The routines' rules, over the map as the fake reports it.
struct model {
    std::vector<fake_descriptor> map;
    uint64_t stride;
    bool refuse_first_pool;
    std::vector<uint8_t> refusals;  // per AllocatePages
    std::vector<fw_call> calls;
    uint64_t pools = 0, page_requests = 0;

    bool pool(uint64_t size, uint64_t* number) {
        if (pools == 0 && refuse_first_pool) {
            calls.push_back({'A', {size, ~0ull}, EFI_OUT_OF_RESOURCES});
            ++pools;
            return false;
        }
        *number = pools++;
        calls.push_back({'A', {size, *number}, EFI_SUCCESS});
        return true;
    }
    void free_pool(uint64_t number) { calls.push_back({'F', {number, 0}, EFI_SUCCESS}); }
    // fw_memory_map: a buffer of 0x528 bytes, then the size reported plus 40.
    bool read_map(uint64_t* number) {
        uint64_t request = 0x528;
        for (;;) {
            if (!pool(request, number)) return false;
            const uint64_t needed = map.size() * stride;
            const bool small = request < needed;
            calls.push_back({'G', {request, 0}, small ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS});
            if (!small) return true;
            free_pool(*number);
            request = needed + 40;
        }
    }
    // The fake's AllocatePages: refused as the input says, or where no
    // conventional descriptor holds the whole block.
    bool pages_granted(uint64_t address, uint64_t pages) {
        const bool scripted = page_requests < refusals.size() && (refusals[page_requests] & 1);
        ++page_requests;
        const bool granted = !scripted && fake_grants(map, address, pages);
        calls.push_back({'P', {address, pages}, granted ? EFI_SUCCESS : EFI_NOT_FOUND});
        return granted;
    }
    static bool fake_grants(const std::vector<fake_descriptor>& map, uint64_t address, uint64_t pages) {
        if (pages > (~0ull >> 12)) return false;
        for (const fake_descriptor& d : map)
            if (d.type == EfiConventionalMemory && d.pages <= (~0ull >> 12) && address >= d.start &&
                address - d.start <= d.pages * 4096 && pages * 4096 <= d.pages * 4096 - (address - d.start))
                return true;
        return false;
    }
    static uint64_t effective(uint64_t alignment) { return alignment <= 0xfff ? 0x1000 : alignment; }

    EFI_STATUS alloc_high(uint64_t size, uint64_t alignment, uint64_t limit, uint64_t* address) {
        uint64_t buffer;
        if (!read_map(&buffer)) return EFI_OUT_OF_RESOURCES;
        const uint64_t pages = page_count(size), mask = ~(effective(alignment) - 1);
        for (;;) {
            uint64_t best = 0;
            for (const fake_descriptor& d : map) {
                if (d.type != EfiConventionalMemory || d.pages < pages) continue;
                uint64_t end = d.start + d.pages * 4096;
                if (end > limit) end = limit;
                if (d.start + size > end) continue;
                const uint64_t place = (end - size) & mask;
                if (place == 0 || place < d.start || place <= best) continue;
                best = place;
            }
            if (best == 0) {
                free_pool(buffer);
                return EFI_NOT_FOUND;
            }
            if (pages_granted(best, pages)) {
                *address = best;
                free_pool(buffer);
                return EFI_SUCCESS;
            }
            limit = best;
        }
    }
    EFI_STATUS alloc_low(uint64_t size, uint64_t alignment, uint64_t limit, uint64_t* address, uint64_t floor = 0) {
        uint64_t buffer;
        if (!read_map(&buffer)) return EFI_OUT_OF_RESOURCES;
        const uint64_t pages = page_count(size), bits = effective(alignment) - 1;
        for (const fake_descriptor& d : map) {
            if (d.type != EfiConventionalMemory || d.pages < pages) continue;
            const uint64_t from = d.start < floor ? floor : d.start;
            const uint64_t place = ((from == 0 ? 7 : from - 1) | bits) + 1;
            if (place + size > d.start + d.pages * 4096 || place + size > limit) continue;
            if (pages_granted(place, pages)) {
                *address = place;
                free_pool(buffer);
                return EFI_SUCCESS;
            }
        }
        free_pool(buffer);
        return EFI_NOT_FOUND;
    }
    void free_pages(uint64_t size, uint64_t address) {
        if (size) calls.push_back({'R', {address, page_count(size)}, EFI_SUCCESS});
    }
    uint64_t lowest_wb() {
        uint64_t buffer;
        if (!read_map(&buffer)) return ~0ull;
        uint64_t lowest = ~0ull;
        for (const fake_descriptor& d : map)
            if ((d.attribute & EFI_MEMORY_WB) && d.start < lowest) lowest = d.start;
        free_pool(buffer);
        return lowest;
    }
    // The move ends below 4 GiB: the preferred place is asked for only when
    // it does, the first fitting place from 16 MiB up to 4 GiB otherwise.
    EFI_STATUS relocate(uint64_t* address, uint64_t image, uint64_t allocation, uint64_t preferred,
                        uint64_t alignment, bool* message) {
        if (image == 0 || allocation == 0 || image > allocation) return EFI_INVALID_PARAMETER;
        const uint64_t four_gib = 1ull << 32;
        const bool reachable = preferred < four_gib && allocation <= four_gib - preferred;
        if (reachable && pages_granted(preferred, page_count(allocation))) {
            *address = preferred;
            return EFI_SUCCESS;
        }
        const EFI_STATUS status = alloc_low(allocation, alignment, four_gib, address, 0x1000000);
        *message = status != EFI_SUCCESS;
        return status;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    reader in{data, size};
    const unsigned routine = unsigned(in.bytes(1) % 5);
    const uint64_t stride = 40 + in.bytes(1) % 64;
    const bool refuse_first_pool = in.bytes(1) & 1;
    const unsigned count = unsigned(in.bytes(1) % 48);
    uint64_t bytes = in.bytes(8);
    const uint64_t shift = in.bytes(1);
    const uint64_t alignment = shift >= 200 ? 0 : 1ull << (shift % 48);
    const uint64_t limit = in.bytes(8);
    uint64_t preferred = in.bytes(8);
    uint64_t image = in.bytes(4);
    std::vector<uint8_t> refusals(in.bytes(1) % 8);
    for (uint8_t& r : refusals) r = uint8_t(in.bytes(1));

    fuzz::fixed_area& area = fuzz::fixed_area::get();
    const bool move = routine == 4;
    const uint64_t window = reinterpret_cast<uintptr_t>(area.at(window_offset));
    std::vector<fake_descriptor> map;
    for (unsigned k = 0; k < count; ++k) {
        const uint8_t t = uint8_t(in.bytes(1));
        fake_descriptor d{t < 192 ? uint32_t(EfiConventionalMemory) : uint32_t(t % 16), in.bytes(8), in.bytes(4),
                          t & 1 ? EFI_MEMORY_WB : 0};
        d.start &= (1ull << 52) - 1;  // no range wraps past 2^64 (a firmware's never does)
        if (move) {  // inside the window
            d.start = window + (d.start % window_pages) * 4096;
            d.pages %= window_pages - (d.start - window) / 4096 + 1;
        }
        map.push_back(d);
    }
    if (move) {
        bytes %= window_pages * 4096 + 1;  // the allocation
        image = bytes ? image % (bytes + 1) : image % 2;
        if (image > 0x10000) image = 0x10000;
        if (!(preferred >> 63)) preferred = window + preferred % (window_pages * 4096);  // else far away
    }

    fake_firmware_reset();
    fake_firmware.map = map;
    fake_firmware.descriptor_size = stride;
    fuzz::fw_call_log& log = fuzz::fw_call_log::get();
    log.install();
    unsigned pools = 0, page_calls = 0;
    fake_firmware.pool_refuses = [&](uint64_t) { return pools++ == 0 && refuse_first_pool; };
    std::vector<std::pair<uint8_t*, uint64_t>> given;
    fake_firmware.pages_refuse = [&](uint64_t address, uint64_t pages) {
        const bool scripted = page_calls < refusals.size() && (refusals[page_calls] & 1);
        ++page_calls;
        if (scripted || !model::fake_grants(map, address, pages)) return true;
        if (move) {  // the bytes the image fills, no more
            given.emplace_back(area.give(address - fuzz::fixed_area::base, image), image);
        }
        return false;
    };
    model m{map, stride, refuse_first_pool, refusals};

    EFI_STATUS have = 0, want = 0;
    uint64_t have_address = 0x5a5a, want_address = 0x5a5a;
    bool message = false;
    uint8_t* source = nullptr;
    switch (routine) {
        case 0:
            // Of 0 pages (0 bytes, or so many that the count wraps) every refused
            // place is tried again for ever; no caller asks for either.
            bytes = bytes % (1ull << 48) + 1;
            want = m.alloc_high(bytes, alignment, limit, &want_address);
            have = fw_alloc_high(bytes, alignment, &have_address, limit);
            break;
        case 1:
            want = m.alloc_low(bytes, alignment, limit, &want_address);
            have = fw_alloc_low_below(bytes, alignment, &have_address, limit);
            break;
        case 2:
            m.free_pages(bytes, limit);
            fw_free_pages(bytes, limit);
            break;
        case 3:
            want_address = m.lowest_wb();
            have_address = fw_lowest_wb_base();
            break;
        case 4: {
            source = area.give(image_offset, image);
            for (uint64_t k = 0; k < image; ++k) source[k] = uint8_t(k * 7 + (k >> 12));
            const uint64_t from = reinterpret_cast<uintptr_t>(source);
            want_address = have_address = from;
            want = m.relocate(&want_address, image, bytes, preferred, alignment, &message);
            have = efi_relocate_kernel(&have_address, image, bytes, preferred, alignment);
            break;
        }
    }

    // The console's text is judged below, whatever the calls that wrote it.
    std::vector<fw_call> calls;
    for (const fw_call& c : log.calls)
        if (c.service != 'O') calls.push_back(c);
    const std::string differs = fuzz::first_difference(calls, m.calls);
    if (!differs.empty()) fuzz::fuzz_failure("firmware calls differ from the model's at " + differs);
    if (have != want) fuzz::fuzz_failure("status " + std::to_string(have) + ", the model's " + std::to_string(want));
    if ((routine <= 1 && want == EFI_SUCCESS) || routine >= 3)
        if (have_address != want_address) fuzz::fuzz_failure("the address");
    if (!fake_firmware.live_pools.empty()) fuzz::fuzz_failure("a map buffer left allocated");
    const std::string said = message ? "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n" : "";
    if (fake_firmware.console_text != said) fuzz::fuzz_failure("the console: " + fake_firmware.console_text);
    if (move) {
        if (want == EFI_SUCCESS) {
            const auto* to = reinterpret_cast<const uint8_t*>(have_address);
            for (uint64_t k = 0; k < image; ++k)
                if (to[k] != uint8_t(k * 7 + (k >> 12))) fuzz::fuzz_failure("the image's copy");
        }
        for (uint64_t k = 0; k < image; ++k)
            if (source[k] != uint8_t(k * 7 + (k >> 12))) fuzz::fuzz_failure("the image itself changed");
        area.take_back(source, image);
        for (auto& [p, n] : given) area.take_back(p, n);
    }
    return 0;
}
