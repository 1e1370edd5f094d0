// Places the unpacked kernel's ELF load segments at their link-relative
// addresses.
#include "decompressor.h"
#include "text.h"

namespace {

struct [[gnu::packed]] elf64_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);

struct [[gnu::packed]] elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);

constexpr uint32_t pt_load = 1;

// [start, start + size) inside [0, limit), without overflow.
bool span_inside(uint64_t start, uint64_t size, uint64_t limit) { return start <= limit && size <= limit - start; }

}  // namespace

void elf_segments_place(uint8_t* output, uint64_t output_length, uint64_t output_area) {
    // Taken out first: placing the first segment overwrites the start of the data.
    elf64_header header;
    if (output_length < sizeof header) fatal_halt("Kernel is not a valid ELF file");
    copy_forward(&header, output, sizeof header);
    if (header.e_ident[0] != 0x7f || header.e_ident[1] != 'E' || header.e_ident[2] != 'L' || header.e_ident[3] != 'F')
        fatal_halt("Kernel is not a valid ELF file");

    console_write("Parsing ELF... ");

    uint64_t table_bytes = uint64_t(header.e_phnum) * sizeof(elf64_program_header);
    if (!span_inside(header.e_phoff, table_bytes, output_length)) fatal_halt("ELF program headers outside of kernel");
    auto* table = static_cast<elf64_program_header*>(bump_alloc(int32_t(table_bytes)));
    if (!table) fatal_halt("Failed to allocate space for phdrs");
    copy_forward(table, output + header.e_phoff, table_bytes);

    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const elf64_program_header& ph = table[i];
        if (ph.p_type != pt_load) continue;
        if (!span_inside(ph.p_offset, ph.p_filesz, output_length)) fatal_halt("ELF segment outside of kernel");
        uint64_t destination = ph.p_paddr - link_load_address;
        if (ph.p_paddr < link_load_address || !span_inside(destination, ph.p_filesz, output_area))
            fatal_halt("ELF segment destination outside of kernel");
        // An ascending copy is only safe when the bytes move down (or stay).
        if (destination > ph.p_offset) fatal_halt("ELF segment placed above its file bytes");
        copy_forward(output + destination, output + ph.p_offset, ph.p_filesz);
    }

    bump_release(table);
}
