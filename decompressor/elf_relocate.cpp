// When the kernel was moved from the address it was received at, adjusts
// the fields named by the relocation table appended after its ELF file.
#include "elf_relocate.h"

#include "decompressor.h"

namespace {

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t load64(const uint8_t* p) { return load32(p) | uint64_t(load32(p + 4)) << 32; }
void store64(uint8_t* p, uint64_t v) {
    store32(p, uint32_t(v));
    store32(p + 4, uint32_t(v >> 32));
}

}  // namespace

void relocation_table_apply(uint8_t* output, uint64_t received_output, uint64_t output_length) {
    uint64_t base = reinterpret_cast<uint64_t>(output);
    if (base == received_output) return;

    uint64_t delta = base - link_load_address;
    console_write("Performing relocations... ");
    // Entries are the low halves of kernel virtual addresses; virtual
    // KERNEL_VIRTUAL_ADDRESS (0xffffffff81000000) is physical link_load_address.
    uint64_t map = delta + (link_load_address - KERNEL_VIRTUAL_ADDRESS);

    // The lists in reading order: 32-bit fields increased, 32-bit fields
    // decreased, 64-bit fields increased. No table of pointers here: the
    // image fixes up no absolute addresses in its data.
    uint64_t position = output_length;
    for (unsigned l = 0; l < 3; ++l) {
        uint64_t width = l == 2 ? 8 : 4;
        for (;;) {
            // The walk itself must stay inside the data.
            if (position < 4) fatal_halt("Relocation table outside of kernel");
            position -= 4;
            uint32_t entry = load32(output + position);
            if (entry == 0) break;
            uint64_t a = uint64_t(int64_t(int32_t(entry))) + map;
            if (a < base || output_length < width || a - base > output_length - width) {
                if (l == 0) fatal_halt("32-bit relocation outside of kernel!\n");
                if (l == 1) fatal_halt("inverse 32-bit relocation outside of kernel!\n");
                fatal_halt("64-bit relocation outside of kernel!\n");
            }
            uint8_t* field = output + (a - base);
            if (l == 0)
                store32(field, load32(field) + uint32_t(delta));
            else if (l == 1)
                store32(field, load32(field) - uint32_t(delta));
            else
                store64(field, load64(field) + delta);
        }
    }
}
