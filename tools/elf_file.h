// A small reader of ELF64 little-endian files for the host tools: headers,
// program headers, sections, symbols and relocation sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elf {

constexpr uint16_t machine_x86_64 = 62;
constexpr uint32_t pt_load = 1, pt_note = 4;
constexpr uint32_t sht_symtab = 2, sht_rela = 4, sht_nobits = 8;
constexpr uint16_t shn_undef = 0, shn_abs = 0xfff1;

struct segment {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t entsize;
};

struct symbol {
    std::string name;
    uint64_t value, size;
    uint16_t section_index;
    uint8_t info;
};

struct relocation {
    uint64_t offset;       // within the section it applies to
    uint32_t type;
    uint32_t symbol_index;
    int64_t addend;
};

struct file {
    std::vector<uint8_t> bytes;
    uint8_t elf_class = 0, data_encoding = 0;
    uint16_t type = 0, machine = 0;
    uint64_t entry = 0, phoff = 0, shoff = 0;
    uint16_t phnum = 0, shnum = 0;
    std::vector<segment> segments;
    std::vector<section> sections;
    std::vector<symbol> symbols;  // of the first SHT_SYMTAB, index 0 included

    const section* find_section(const std::string& name) const;
    const symbol* find_symbol(const std::string& name) const;
    // The entries of one SHT_RELA section.
    std::vector<relocation> relocations(const section& rela) const;
};

// Parses an ELF64 little-endian file. On failure returns nothing and says why.
std::optional<file> parse(std::vector<uint8_t> bytes, std::string& error);

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error);

}  // namespace elf
