// The unpacked payload (kernel ELF file, relocation table appended) through
// the ELF placement and the relocation step, at a move the input chooses.
//
// Input: byte 0 picks the place (0: the kernel stays where it was unpacked,
// 1-7: it moved by that many 2 MiB steps), byte 1 adds 4 KiB pages of run
// extent past the data; the rest is the unpacked data. The code is given
// exactly the output area and its own heap; a model of its own written from
// the rules (segments copied in table order, the three relocation lists
// read backwards from the end) says how the run must end.
#include <vector>

#include "fuzz_support.h"

namespace {

using fuzz::load32;
using fuzz::load64;

constexpr uint64_t link_address = 0x1000000;
constexpr uint64_t place_step = 0x200000;
constexpr uint8_t fill = 0xa5;  // what the output area holds past the data

struct verdict {
    std::string message;  // empty: success
    std::vector<uint8_t> memory;
};

// [start, start + n) inside [0, limit).
bool inside(uint64_t start, uint64_t n, uint64_t limit) { return start <= limit && n <= limit - start; }

verdict model(const uint8_t* data, uint64_t length, uint64_t area, uint64_t base, bool moved) {
    verdict v;
    v.memory.assign(area, fill);
    if (length) std::memcpy(v.memory.data(), data, length);
    uint8_t* m = v.memory.data();
    if (length < 64 || std::memcmp(data, "\x7f" "ELF", 4) != 0) return {"Kernel is not a valid ELF file", {}};
    uint64_t phoff = load64(data + 0x20);
    uint16_t phnum;
    std::memcpy(&phnum, data + 0x38, 2);
    uint64_t table = uint64_t(phnum) * 56;
    if (!inside(phoff, table, length)) return {"ELF program headers outside of kernel", {}};
    if (table >= 0x10000) return {"Failed to allocate space for phdrs", {}};  // the heap's last byte is never given
    std::vector<uint8_t> headers(data + phoff, data + phoff + table);
    for (unsigned i = 0; i < phnum; ++i) {
        const uint8_t* ph = headers.data() + 56 * i;
        if (load32(ph) != 1) continue;
        uint64_t offset = load64(ph + 8), paddr = load64(ph + 0x18), filesz = load64(ph + 0x20);
        if (!inside(offset, filesz, length)) return {"ELF segment outside of kernel", {}};
        if (paddr < link_address || !inside(paddr - link_address, filesz, area))
            return {"ELF segment destination outside of kernel", {}};
        if (paddr - link_address > offset) return {"ELF segment placed above its file bytes", {}};
        std::memmove(m + (paddr - link_address), m + offset, filesz);
    }
    if (!moved) return v;
    const uint64_t delta = base - link_address;
    static const char* const outside[3] = {"32-bit relocation outside of kernel!\n",
                                           "inverse 32-bit relocation outside of kernel!\n",
                                           "64-bit relocation outside of kernel!\n"};
    uint64_t at = length;
    for (int list = 0; list < 3; ++list) {
        const uint64_t width = list == 2 ? 8 : 4;
        for (;;) {
            if (at < 4) return {"Relocation table outside of kernel", {}};
            at -= 4;
            uint32_t entry = load32(m + at);
            if (entry == 0) break;
            // The entry is the low half of a kernel virtual address, sign
            // extended; virtual 0xffffffff81000000 is the kernel's first byte.
            int64_t field = int64_t(int32_t(entry)) + 0x7f000000ll;
            if (field < 0 || uint64_t(field) > length || length - uint64_t(field) < width) return {outside[list], {}};
            uint8_t* f = m + field;
            if (list == 0) {
                uint32_t x = load32(f) + uint32_t(delta);
                std::memcpy(f, &x, 4);
            } else if (list == 1) {
                uint32_t x = load32(f) - uint32_t(delta);
                std::memcpy(f, &x, 4);
            } else {
                uint64_t x = load64(f) + delta;
                std::memcpy(f, &x, 8);
            }
        }
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const unsigned step = input[0] % 8;
    const uint64_t length = size - 2;
    const uint8_t* data = input + 2;
    uint64_t area = ((length + 0xfff) & ~0xfffull) + uint64_t(input[1]) * 0x1000;
    if (area < length) area = length;

    fuzz::fixed_area& memory = fuzz::fixed_area::get();
    const uint64_t received = fuzz::fixed_area::base;
    uint8_t* output = memory.give(step * place_step, area);
    std::memset(output, fill, area);
    if (length) std::memcpy(output, data, length);
    const uint64_t base = reinterpret_cast<uint64_t>(output);
    const verdict want = model(data, length, area, base, base != received);

    bool halted = fuzz::place_and_relocate(output, length, area, received);
    std::string message = halted ? fuzz::halt_message() : std::string();
    if (halted && message.empty()) fuzz::fuzz_failure("halted without a message");
    if (message != want.message)
        fuzz::fuzz_failure("ended with \"" + message + "\", the model with \"" + want.message + "\"");
    if (!halted && std::memcmp(output, want.memory.data(), area) != 0)
        fuzz::fuzz_failure("placed or relocated bytes differ from the model");
    if (!halted && heap_live_count != 0) fuzz::fuzz_failure("the program-header buffer was not released");
    memory.take_back(output, area);
    return 0;
}
