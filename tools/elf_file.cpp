#include "elf_file.h"

#include <cstring>
#include <fstream>

namespace elf {
namespace {

// Copying with memcpy means the offset needs no alignment. The first test keeps the subtraction
// from going below zero. On failure out keeps its old value.
template <typename T>
bool read_at(const std::vector<uint8_t>& b, uint64_t offset, T& out) {
    if (offset > b.size() || b.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, b.data() + offset, sizeof(T));
    return true;
}

// Compares size with what is left after offset, because offset + size could wrap around. An empty
// range right at the end counts as inside.
bool inside(const std::vector<uint8_t>& b, uint64_t offset, uint64_t size) {
    return offset <= b.size() && size <= b.size() - offset;
}

std::string string_at(const std::vector<uint8_t>& b, const section& strtab, uint32_t index) {
    // A bad index or a table outside the file gives an empty name, not an error.
    if (index >= strtab.size || !inside(b, strtab.offset, strtab.size)) return {};
    const char* start = reinterpret_cast<const char*>(b.data() + strtab.offset + index);
    // Bounds the search for the NUL, so an unterminated last name is cut at the table's end.
    size_t limit = strtab.size - index;
    return std::string(start, strnlen(start, limit));
}

// The file header's table geometry that parse needs beyond what file keeps.
struct table_geometry {
    uint16_t phentsize = 0, shentsize = 0, shstrndx = 0;
};

bool read_file_header(file& f, table_geometry& g, std::string& error) {
    const auto& b = f.bytes;
    if (b.size() < 64 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) {
        error = "not an ELF file";
        return false;
    }
    f.elf_class = b[4];
    f.data_encoding = b[5];
    if (f.elf_class != 2 || f.data_encoding != 1) {
        error = "not a 64-bit little-endian ELF file";
        return false;
    }
    read_at(b, 0x10, f.type);
    read_at(b, 0x12, f.machine);
    read_at(b, 0x18, f.entry);
    read_at(b, 0x20, f.phoff);
    read_at(b, 0x28, f.shoff);
    read_at(b, 0x36, g.phentsize);
    read_at(b, 0x38, f.phnum);
    read_at(b, 0x3a, g.shentsize);
    read_at(b, 0x3c, f.shnum);
    read_at(b, 0x3e, g.shstrndx);
    return true;
}

bool read_program_headers(file& f, const table_geometry& g, std::string& error) {
    const auto& b = f.bytes;
    if (g.phentsize != 56 || !inside(b, f.phoff, uint64_t(f.phnum) * 56)) {
        error = "program header table lies outside the file";
        return false;
    }
    for (unsigned i = 0; i < f.phnum; ++i) {
        uint64_t o = f.phoff + i * 56ull;
        segment s;
        read_at(b, o, s.type);
        read_at(b, o + 4, s.flags);
        read_at(b, o + 8, s.offset);
        read_at(b, o + 16, s.vaddr);
        read_at(b, o + 24, s.paddr);
        read_at(b, o + 32, s.filesz);
        read_at(b, o + 40, s.memsz);
        read_at(b, o + 48, s.align);
        f.segments.push_back(s);
    }
    return true;
}

// The section headers, named from the section-name table when the header
// names one that exists.
bool read_section_headers(file& f, const table_geometry& g, std::string& error) {
    const auto& b = f.bytes;
    if (g.shentsize != 64 || !inside(b, f.shoff, uint64_t(f.shnum) * 64)) {
        error = "section header table lies outside the file";
        return false;
    }
    std::vector<uint32_t> name_index(f.shnum);
    for (unsigned i = 0; i < f.shnum; ++i) {
        uint64_t o = f.shoff + i * 64ull;
        section s{};
        read_at(b, o, name_index[i]);
        read_at(b, o + 4, s.type);
        read_at(b, o + 8, s.flags);
        read_at(b, o + 16, s.addr);
        read_at(b, o + 24, s.offset);
        read_at(b, o + 32, s.size);
        read_at(b, o + 40, s.link);
        read_at(b, o + 44, s.info);
        read_at(b, o + 56, s.entsize);
        f.sections.push_back(s);
    }
    if (g.shstrndx < f.shnum)
        for (unsigned i = 0; i < f.shnum; ++i) f.sections[i].name = string_at(b, f.sections[g.shstrndx], name_index[i]);
    return true;
}

// The symbols of the first SHT_SYMTAB section, if there is one.
bool read_first_symbol_table(file& f, std::string& error) {
    const auto& b = f.bytes;
    for (auto& s : f.sections) {
        if (s.type != sht_symtab) continue;
        if (s.link >= f.sections.size() || !inside(b, s.offset, s.size)) {
            error = "symbol table lies outside the file";
            return false;
        }
        const section& strtab = f.sections[s.link];
        for (uint64_t o = s.offset; o + 24 <= s.offset + s.size; o += 24) {
            uint32_t name = 0;
            symbol sym{};
            read_at(b, o, name);
            read_at(b, o + 4, sym.info);
            read_at(b, o + 6, sym.section_index);
            read_at(b, o + 8, sym.value);
            read_at(b, o + 16, sym.size);
            sym.name = string_at(b, strtab, name);
            f.symbols.push_back(sym);
        }
        break;
    }
    return true;
}

}  // namespace

const section* file::find_section(const std::string& name) const {
    for (auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

// Undefined entries are skipped, so a mere reference does not hide a definition further on.
// Returns null if there is none.
const symbol* file::find_symbol(const std::string& name) const {
    for (auto& s : symbols)
        if (s.name == name && s.section_index != shn_undef) return &s;
    return nullptr;
}

std::vector<relocation> file::relocations(const section& rela) const {
    std::vector<relocation> out;
    // Another section type, or a range outside the file, gives the same empty list as a section
    // without entries.
    if (rela.type != sht_rela || !inside(bytes, rela.offset, rela.size)) return out;
    // Entries are 24 bytes; a shorter rest at the end is ignored.
    for (uint64_t off = rela.offset; off + 24 <= rela.offset + rela.size; off += 24) {
        uint64_t r_offset = 0, r_info = 0;
        int64_t r_addend = 0;
        read_at(bytes, off, r_offset);
        read_at(bytes, off + 8, r_info);
        read_at(bytes, off + 16, r_addend);
        // The low half of r_info is the type and the high half the symbol index:
        // 0x0000000500000002 is type 2, symbol 5.
        out.push_back({r_offset, uint32_t(r_info & 0xffffffff), uint32_t(r_info >> 32), r_addend});
    }
    return out;
}

std::optional<file> parse(std::vector<uint8_t> bytes, std::string& error) {
    file f;
    f.bytes = std::move(bytes);
    table_geometry g;
    if (!read_file_header(f, g, error)) return std::nullopt;
    if (f.phnum && !read_program_headers(f, g, error)) return std::nullopt;
    if (f.shnum && !(read_section_headers(f, g, error) && read_first_symbol_table(f, error))) return std::nullopt;
    return f;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error) {
    // Opened at its end, so that tellg gives the size; seekg must go back to the start before the
    // read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    // In one read: a byte-wise stream copy of a kernel-sized file is slow.
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    // A short read counts as a failure. An empty file passes with no bytes, and parse then refuses
    // it.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace elf
