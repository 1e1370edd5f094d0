// The relocation table: which fields of the kernel change when the image
// runs it somewhere other than its link address, found from the relocations
// the link kept (ld --emit-relocs).
#include <algorithm>
#include <cstdio>

#include "kernel_payload.h"
#include "hex_text.h"

namespace payload {
namespace {

// Set on sections that occupy memory at run time; only these move with the kernel.
constexpr uint64_t shf_alloc = 0x2;
constexpr uint16_t et_rel = 1;
// Section indexes from here up are special values, such as the one for absolute symbols, and not
// places in the section table.
constexpr uint16_t shn_loreserve = 0xff00;

// x86-64 relocation types.
enum : uint32_t {
    r_none = 0, r_64 = 1, r_pc32 = 2, r_got32 = 3, r_plt32 = 4, r_copy = 5, r_glob_dat = 6,
    r_jump_slot = 7, r_relative = 8, r_gotpcrel = 9, r_32 = 10, r_32s = 11, r_16 = 12, r_pc16 = 13,
    r_8 = 14, r_pc8 = 15, r_dtpmod64 = 16, r_dtpoff64 = 17, r_tpoff64 = 18, r_tlsgd = 19, r_tlsld = 20,
    r_dtpoff32 = 21, r_gottpoff = 22, r_tpoff32 = 23, r_pc64 = 24, r_gotoff64 = 25, r_gotpc32 = 26,
    r_got64 = 27, r_gotpcrel64 = 28, r_gotpc64 = 29, r_gotplt64 = 30, r_pltoff64 = 31, r_size32 = 32,
    r_size64 = 33, r_gotpc32_tlsdesc = 34, r_tlsdesc_call = 35, r_tlsdesc = 36, r_irelative = 37,
    r_relative64 = 38, r_gotpcrelx = 41, r_rex_gotpcrelx = 42,
};

// The type number is the index, so the two null entries for 39 and 40 must stay to keep 41 and 42
// in place. Returns null for a type without a name.
const char* type_name(uint32_t t) {
    static const char* const names[] = {
        "R_X86_64_NONE", "R_X86_64_64", "R_X86_64_PC32", "R_X86_64_GOT32", "R_X86_64_PLT32",
        "R_X86_64_COPY", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT", "R_X86_64_RELATIVE",
        "R_X86_64_GOTPCREL", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_PC16",
        "R_X86_64_8", "R_X86_64_PC8", "R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64", "R_X86_64_TPOFF64",
        "R_X86_64_TLSGD", "R_X86_64_TLSLD", "R_X86_64_DTPOFF32", "R_X86_64_GOTTPOFF",
        "R_X86_64_TPOFF32", "R_X86_64_PC64", "R_X86_64_GOTOFF64", "R_X86_64_GOTPC32",
        "R_X86_64_GOT64", "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC64", "R_X86_64_GOTPLT64",
        "R_X86_64_PLTOFF64", "R_X86_64_SIZE32", "R_X86_64_SIZE64", "R_X86_64_GOTPC32_TLSDESC",
        "R_X86_64_TLSDESC_CALL", "R_X86_64_TLSDESC", "R_X86_64_IRELATIVE", "R_X86_64_RELATIVE64",
        nullptr, nullptr, "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
    };
    if (t < sizeof names / sizeof names[0] && names[t]) return names[t];
    return nullptr;
}

std::string describe_type(uint32_t t) {
    if (const char* n = type_name(t)) return n;
    return "relocation type " + std::to_string(t);
}

// The list kinds say how a field follows a move by some distance: list32 and list64 hold absolute
// addresses, which grow by it, while inverse32 holds a distance to a fixed target, which shrinks
// by it.
enum class kind { nothing, list32, inverse32, list64, refuse };

// What a relocation of type t needs when the kernel moves, given whether its
// symbol moves with it.
kind classify(uint32_t t, bool symbol_moves) {
    switch (t) {
    case r_none:
    case r_size32:
    case r_size64:
        return kind::nothing;
    case r_64:
        return symbol_moves ? kind::list64 : kind::nothing;
    case r_32:
    case r_32s:
        return symbol_moves ? kind::list32 : kind::nothing;
    // An absolute address this narrow has no list in the table, so it is accepted only if the
    // symbol stays put.
    case r_16:
    case r_8:
        return symbol_moves ? kind::refuse : kind::nothing;
    case r_pc32:
    case r_plt32:
        // A PC-relative field is target minus place. With the addend left out, a field at 0x1000
        // for a fixed target 0x5000 holds 0x4000; if the kernel moves up by 0x1000, it must hold
        // 0x3000. If both ends move, the difference stays the same.
        return symbol_moves ? kind::nothing : kind::inverse32;
    case r_pc16:
    case r_pc8:
    case r_pc64:
        // Field and target move together, or the field moves away from a
        // fixed target: the table has no list for the latter at these widths.
        return symbol_moves ? kind::nothing : kind::refuse;
    default:
        // GOT, TLS and dynamic kinds, and anything unknown.
        return kind::refuse;
    }
}

// Size in bytes of the field, for the bounds checks. The default of 4 is right for the 32-bit
// types that get into a list; the 64-bit GOT and TLS types would get it too, but classify refuses
// them before this is called.
unsigned field_width(uint32_t t) {
    switch (t) {
    case r_64: case r_pc64: case r_size64: return 8;
    case r_16: case r_pc16: return 2;
    case r_8: case r_pc8: return 1;
    case r_none: return 0;
    default: return 4;
    }
}

size_t symbol_table_index(const std::vector<elf::section>& secs) {
    for (size_t i = 0; i < secs.size(); ++i)
        if (secs[i].type == elf::sht_symtab) return i;
    return secs.size();
}

// A symbol moves with the kernel when it is defined in a section that is
// loaded.
bool symbol_moves(const std::vector<elf::section>& secs, const elf::symbol& s) {
    return s.section_index != elf::shn_undef && s.section_index < shn_loreserve && s.section_index < secs.size() &&
           (secs[s.section_index].flags & shf_alloc);
}

// The relocation section's own facts, before its entries are read.
bool check_relocation_section(const elf::file& kernel, const elf::section& rela, size_t symtab_index,
                              std::string& error) {
    if (rela.link != symtab_index) {
        error = rela.name + ": does not use the symbol table";
        return false;
    }
    if (rela.offset > kernel.bytes.size() || rela.size > kernel.bytes.size() - rela.offset) {
        error = rela.name + ": lies outside the file";
        return false;
    }
    return true;
}

// The name a refusal gives the symbol: its own, its section's, or its index.
std::string symbol_label(const elf::file& kernel, uint32_t symbol_index) {
    const elf::symbol& sym = kernel.symbols[symbol_index];
    if (!sym.name.empty()) return sym.name;
    if (sym.section_index < kernel.sections.size()) return kernel.sections[sym.section_index].name;
    return "#" + std::to_string(symbol_index);
}

// The loadable segment whose file bytes hold the whole field, if any.
const elf::segment* segment_holding(const elf::file& kernel, uint64_t va, unsigned width) {
    for (const auto& s : kernel.segments)
        if (s.type == elf::pt_load && va >= s.vaddr && va - s.vaddr < s.filesz && s.filesz - (va - s.vaddr) >= width)
            return &s;
    return nullptr;
}

// A field the table will name: inside its section, expressible as a table
// entry, and where the image will look for it once the kernel is placed.
bool check_listed_field(const elf::file& kernel, const elf::section& target, uint64_t va, unsigned width,
                        const std::string& where, std::string& error) {
    if (va < target.addr || va - target.addr > target.size || target.size - (va - target.addr) < width) {
        error = where + ": field outside its section";
        return false;
    }
    if (uint64_t(int64_t(int32_t(uint32_t(va)))) != va) {
        error = where + ": address does not fit in a sign-extended 32-bit entry";
        return false;
    }
    if (uint32_t(va) == 0) {
        error = where + ": entry would be 0, the end mark";
        return false;
    }
    // The image finds the field at (va - link_virtual_address) from
    // where it placed the kernel; the segment must put it there.
    const elf::segment* seg = segment_holding(kernel, va, width);
    if (!seg) {
        error = where + ": field outside the file bytes of every loadable segment";
        return false;
    }
    if (seg->paddr - link_physical_address + (va - seg->vaddr) != va - link_virtual_address) {
        error = where + ": its segment is not linked with virtual " + hex(link_virtual_address) +
                " at physical " + hex(link_physical_address);
        return false;
    }
    return true;
}

// The entries of one relocation section that applies to loaded bytes, each
// into its list (virtual addresses: 32-bit, inverse 32-bit, 64-bit).
bool collect_section_fields(const elf::file& kernel, const elf::section& rela, const elf::section& target,
                            std::vector<uint64_t> lists[3], std::string& error) {
    for (const auto& r : kernel.relocations(rela)) {
        // In an executable r_offset is already the virtual address.
        uint64_t va = kernel.type == et_rel ? target.addr + r.offset : r.offset;
        std::string where = describe_type(r.type) + " at " + hex(va) + " in " + target.name;
        if (r.symbol_index >= kernel.symbols.size()) {
            error = where + ": symbol index " + std::to_string(r.symbol_index) + " out of range";
            return false;
        }
        kind k = classify(r.type, symbol_moves(kernel.sections, kernel.symbols[r.symbol_index]));
        if (k == kind::nothing) continue;
        if (k == kind::refuse) {
            error = where + " (symbol " + symbol_label(kernel, r.symbol_index) +
                    "): cannot be adjusted when the kernel moves";
            return false;
        }
        if (!check_listed_field(kernel, target, va, field_width(r.type), where, error)) return false;
        lists[k == kind::list32 ? 0 : k == kind::inverse32 ? 1 : 2].push_back(va);
    }
    return true;
}

// Sorts each list and refuses a field that two relocations name.
bool sort_and_check_unique(std::vector<uint64_t> lists[3], std::string& error) {
    std::vector<uint64_t> all;
    for (int i = 0; i < 3; ++i) {
        std::sort(lists[i].begin(), lists[i].end());
        all.insert(all.end(), lists[i].begin(), lists[i].end());
    }
    std::sort(all.begin(), all.end());
    if (auto dup = std::adjacent_find(all.begin(), all.end()); dup != all.end()) {
        error = "two relocations name the field at " + hex(*dup);
        return false;
    }
    return true;
}

}  // namespace

bool build_relocation_table(const elf::file& kernel, std::vector<uint32_t>& table_words, uint32_t counts[3],
                            std::string& error) {
    const auto& secs = kernel.sections;
    const size_t symtab_index = symbol_table_index(secs);
    bool any_rela = false;
    std::vector<uint64_t> lists[3];  // virtual addresses: 32-bit, inverse 32-bit, 64-bit
    for (const auto& rela : secs) {
        if (rela.type != elf::sht_rela) continue;
        any_rela = true;
        if (rela.info >= secs.size()) {
            error = rela.name + ": names no section to apply to";
            return false;
        }
        const elf::section& target = secs[rela.info];
        if (!(target.flags & shf_alloc)) continue;  // debug information and the like
        if (!check_relocation_section(kernel, rela, symtab_index, error) ||
            !collect_section_fields(kernel, rela, target, lists, error))
            return false;
    }
    if (!any_rela) {
        error = "the kernel has no relocation sections: link it with --emit-relocs";
        return false;
    }
    if (!sort_and_check_unique(lists, error)) return false;

    table_words.clear();
    table_words.reserve(lists[0].size() + lists[1].size() + lists[2].size() + 3);
    for (int list : {2, 1, 0}) {
        table_words.push_back(0);
        for (uint64_t va : lists[list]) table_words.push_back(uint32_t(va));
    }
    for (int i = 0; i < 3; ++i) counts[i] = uint32_t(lists[i].size());
    return true;
}

}  // namespace payload
