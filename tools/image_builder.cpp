#include "image_builder.h"
#include "hex_text.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "boot_parameter_block.h"
#include "layout_constants.h"

extern char** environ;

namespace image {
namespace {

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// --- MS-DOS stub and PE32+ records, as the file holds them --------------
constexpr uint32_t pe_header_offset = 0x82;  // e_lfanew

struct [[gnu::packed]] coff_file_header {
    uint8_t signature[4];  // "PE\0\0"
    uint16_t machine;
    uint16_t number_of_sections;
    uint32_t time_date_stamp;
    uint32_t pointer_to_symbol_table;
    uint32_t number_of_symbols;
    uint16_t size_of_optional_header;
    uint16_t characteristics;
};
static_assert(sizeof(coff_file_header) == 0x18);

struct [[gnu::packed]] data_directory {
    uint32_t address, size;
};

struct [[gnu::packed]] pe32plus_optional_header {
    uint16_t magic;
    uint8_t major_linker_version, minor_linker_version;
    uint32_t size_of_code, size_of_initialized_data, size_of_uninitialized_data;
    uint32_t address_of_entry_point, base_of_code;
    uint64_t image_base;
    uint32_t section_alignment, file_alignment;
    uint16_t os_version[2], image_version[2], subsystem_version[2];
    uint32_t win32_version;
    uint32_t size_of_image, size_of_headers, checksum;
    uint16_t subsystem, dll_characteristics;
    uint64_t stack_reserve, stack_commit, heap_reserve, heap_commit;
    uint32_t loader_flags, number_of_rva_and_sizes;
    data_directory directories[6];
};
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 0xaa - 0x9a);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 0xd2 - 0x9a);
static_assert(offsetof(pe32plus_optional_header, subsystem) == 0xde - 0x9a);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 0x106 - 0x9a);

struct [[gnu::packed]] section_row {
    char name[8];
    uint32_t virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data;
    uint32_t pointer_to_relocations, pointer_to_line_numbers;
    uint16_t number_of_relocations, number_of_line_numbers;
    uint32_t characteristics;
};
static_assert(sizeof(section_row) == 40);

constexpr uint32_t optional_header_offset = pe_header_offset + sizeof(coff_file_header);  // 0x9a
constexpr uint32_t section_table_offset = optional_header_offset + sizeof(pe32plus_optional_header);
static_assert(section_table_offset == 0x13a);
constexpr uint32_t section_count = 4;
constexpr uint32_t headers_end = section_table_offset + section_count * sizeof(section_row);  // 0x1da

constexpr uint32_t scn_code_exec_read_16 = 0x60500020;
constexpr uint32_t scn_reloc = 0x42100040;
constexpr uint32_t scn_bss = 0xc8000080;

// The base-relocation block at 0x3fe0: one no-op entry, no directory
// points at it.
struct [[gnu::packed]] dummy_reloc_block {
    uint32_t page_address, size_of_block;
    uint16_t entry;
    uint8_t zero[22];
};
static_assert(sizeof(dummy_reloc_block) == 0x20);

template <typename T>
void put(std::vector<uint8_t>& image, size_t offset, const T& record) {
    std::memcpy(image.data() + offset, &record, sizeof record);
}

bool all_zero(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    to = std::min(to, bytes.size());
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// --- running ld -------------------------------------------------------
bool run_program(const std::vector<std::string>& args, std::string& error) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        error = "cannot run " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "waiting for " + args[0] + " failed";
            return false;
        }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = args[0] + " failed (link of the protected-mode part)";
        return false;
    }
    return true;
}

bool link_pm(const build_options& options, const std::string& work, uint64_t copy_distance,
             const payload::kernel_payload& p, pm_part& out, std::string& error) {
    const std::string elf_path = work + "/pm.elf";
    std::vector<std::string> args = {
        options.ld, "-m", "elf_x86_64", "-pie", "--no-dynamic-linker", "-z", "noexecstack", "-z", "norelro",
        "--no-warn-rwx-segments", "--build-id=none", "-T", options.parts_dir + "/pm.ld", "-o", elf_path,
        "--defsym", "image_copy_distance=" + hex(copy_distance),
        "--defsym", "image_payload_bytes=" + hex(p.gzip.size()),
        "--defsym", "image_unpacked_size=" + hex(p.unpacked_size),
        "--defsym", "image_run_extent=" + hex(p.run_extent),
        options.parts_dir + "/pm_parts.o",
        // The gzip member as a raw input file; pm.ld places it by this name.
        "-b", "binary", work + "/payload.bin"};
    if (!run_program(args, error)) return false;
    auto bytes = elf::read_file(elf_path, error);
    if (!bytes) return false;
    auto f = elf::parse(std::move(*bytes), error);
    if (!f) return false;
    return read_pm_part(*f, out, error);
}

}  // namespace

uint32_t crc32_register(const uint8_t* data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {  // zlib takes uInt lengths
        uInt chunk = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        crc = crc32(crc, data, chunk);
        data += chunk;
        length -= chunk;
    }
    return static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
}

bool read_pm_part(const elf::file& pm_elf, pm_part& out, std::string& error) {
    out = pm_part{};
    uint64_t end = 0;
    for (const auto& s : pm_elf.segments)
        if (s.type == elf::pt_load) end = std::max(end, s.vaddr + s.filesz);
    if (end == 0 || end > 0x40000000) {
        error = "pm.elf has no loadable contents, or too many";
        return false;
    }
    out.bytes.assign(end, 0);
    for (const auto& s : pm_elf.segments) {
        if (s.type != elf::pt_load || s.filesz == 0) continue;
        if (s.offset + s.filesz > pm_elf.bytes.size()) {
            error = "pm.elf: a segment lies outside the file";
            return false;
        }
        std::copy_n(pm_elf.bytes.begin() + s.offset, s.filesz, out.bytes.begin() + s.vaddr);
    }
    struct wanted {
        const char* name;
        uint64_t* value;
    } symbols[] = {
        {"image_payload", &out.payload_offset},     {"image_payload_end", &out.payload_end},
        {"long_mode_entry_64", &out.entry64},       {"pe_image_entry", &out.pe_entry},
        {"image_self_copy", &out.self_copy},        {"handover_entry_64", &out.handover_entry},
        {"zero_area_start", &out.zero_area_start},  {"zero_area_end", &out.zero_area_end},
        {"decompressor_stack_top", &out.stack_top}, {"pm_memory_extent", &out.pm_memory_extent},
    };
    for (auto& w : symbols) {
        const elf::symbol* s = pm_elf.find_symbol(w.name);
        if (!s) {
            error = std::string("pm.elf lacks the symbol ") + w.name;
            return false;
        }
        *w.value = s->value;
    }
    return true;
}

// The copy lies copy_distance above the output address and the kernel is
// unpacked upwards from the output address. The distance must:
//  (a) exceed the copied length, so that the backward copy never reads a
//      word it has already overwritten (the ranges do not overlap);
//  (b) put the end of the copy's compressed data above the end of the
//      unpacked data, so that the unpacked data and the later ELF moves
//      and relocations never reach the running code, heap or stack behind
//      the payload;
//  (c) start the compressed data at least inplace_input_offset above the
//      output address, so that the inflater, writing upwards over the
//      consumed front of its input, never overtakes input still unread;
//  (d) make the load footprint (distance + pm_memory_extent) cover the
//      kernel's run extent, or the kernel's uninitialised data would run
//      past the memory a loader reserved for the image.
// It is a multiple of 4096 because the page tables sit at a page-aligned
// offset of the copy. Smallest wins: it is the image's memory cost.
uint64_t least_copy_distance(uint64_t copied_length, uint64_t payload_offset, uint64_t payload_bytes,
                             uint64_t unpacked_size, uint64_t inplace_input_offset, uint64_t run_extent,
                             uint64_t pm_memory_extent) {
    uint64_t d = copied_length + 1;                                                      // (a)
    const uint64_t payload_end = payload_offset + payload_bytes;
    if (unpacked_size >= payload_end) d = std::max(d, unpacked_size - payload_end + 1);  // (b)
    if (inplace_input_offset > payload_offset) d = std::max(d, inplace_input_offset - payload_offset);  // (c)
    if (run_extent > pm_memory_extent) d = std::max(d, run_extent - pm_memory_extent);  // (d)
    return align_up(d, 4096);
}

bool assemble_image(const std::vector<uint8_t>& setup_bin, const pm_part& pm, const image_facts& facts,
                    std::vector<uint8_t>& image, std::string& error) {
    // The setup sectors: the setup's bytes with the headers written over
    // zeros it left for them.
    if (setup_bin.size() > reloc_block_offset) {
        error = "setup.bin is longer than " + hex(reloc_block_offset) + " bytes";
        return false;
    }
    if (!all_zero(setup_bin, 0, 2) || !all_zero(setup_bin, 0x3c, 0x40) ||
        !all_zero(setup_bin, pe_header_offset, loader_header_offset + sizeof(loader_header))) {
        error = "setup.bin has bytes where the image headers go";
        return false;
    }
    uint32_t signature = 0;
    if (setup_bin.size() >= setup_signature_offset + 4)
        std::memcpy(&signature, setup_bin.data() + setup_signature_offset, 4);
    if (signature != setup_tail_signature) {
        error = "setup.bin lacks the setup tail signature at " + hex(setup_signature_offset);
        return false;
    }
    const auto text_begin = setup_bin.begin() + version_text_file_offset;
    const auto text_nul = std::find(text_begin, text_begin + version_text_limit + 1, 0);
    if (text_nul == text_begin || text_nul == text_begin + version_text_limit + 1) {
        error = "setup.bin has no version text of 1 to 85 characters at " + hex(version_text_file_offset);
        return false;
    }

    // The protected-mode part must sit where the headers and the code say.
    struct fixed {
        const char* what;
        uint64_t have, want;
    } fixed_offsets[] = {
        {"64-bit entry", pm.entry64, PM_ENTRY64_OFFSET},  {"PE entry", pm.pe_entry, PM_PE_ENTRY_OFFSET},
        {"self-copy", pm.self_copy, PM_SELF_COPY_OFFSET}, {"handover entry", pm.handover_entry, PM_HANDOVER64_OFFSET},
        {"payload", pm.payload_offset, PM_PAYLOAD_OFFSET},
    };
    for (const auto& f : fixed_offsets)
        if (f.have != f.want) {
            error = std::string("the part's ") + f.what + " lies at " + hex(f.have) + ", not " + hex(f.want);
            return false;
        }
    const uint64_t payload_bytes = pm.payload_end - pm.payload_offset;
    const uint64_t pm_file_bytes = align_up(pm.bytes.size() + 4, 16);  // checksum included
    if (pm.payload_end < pm.payload_offset || pm.payload_end > pm.bytes.size() || payload_bytes < 18) {
        error = "the part holds no payload";
        return false;
    }
    if (pm_file_bytes > pm.zero_area_start || pm.zero_area_start > pm.zero_area_end ||
        pm.zero_area_end > pm.pm_memory_extent) {
        error = "the part's file contents run into its zero area";
        return false;
    }
    if (facts.copy_distance % 4096 != 0 || facts.copy_distance <= pm.zero_area_start) {
        error = "copy distance " + hex(facts.copy_distance) + " is not a page multiple above the copied length";
        return false;
    }
    const uint64_t footprint = facts.copy_distance + pm.pm_memory_extent;
    const uint64_t file_bytes = pm_file_offset + pm_file_bytes;
    if (footprint > 0xFFFFFFFFu || file_bytes >= footprint) {
        error = "load footprint " + hex(footprint) + " does not fit the headers";
        return false;
    }

    image.assign(file_bytes, 0);
    std::copy(setup_bin.begin(), setup_bin.end(), image.begin());
    image[0] = 'M';
    image[1] = 'Z';
    put(image, 0x3c, pe_header_offset);

    coff_file_header coff = {};
    std::memcpy(coff.signature, "PE\0\0", 4);
    coff.machine = 0x8664;
    coff.number_of_sections = section_count;
    coff.number_of_symbols = 1;
    coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    coff.characteristics = 0x0206;  // executable, line numbers and debug data stripped
    put(image, pe_header_offset, coff);

    const uint32_t bss_start = static_cast<uint32_t>(file_bytes);
    const uint32_t bss_size = static_cast<uint32_t>(footprint - file_bytes);
    pe32plus_optional_header opt = {};
    opt.magic = 0x20b;
    opt.major_linker_version = 0x02;
    opt.minor_linker_version = 0x14;
    opt.size_of_code = static_cast<uint32_t>(SETUP_SECTOR_COUNT * 512 + pm_file_bytes);
    opt.size_of_uninitialized_data = bss_size;
    opt.address_of_entry_point = static_cast<uint32_t>(pm_file_offset + pm.pe_entry);
    opt.base_of_code = 0x200;
    opt.section_alignment = KERNEL_ALIGNMENT;
    opt.file_alignment = 0x20;
    opt.size_of_image = static_cast<uint32_t>(footprint);
    opt.size_of_headers = 0x200;
    opt.subsystem = 10;  // EFI application
    opt.number_of_rva_and_sizes = 6;
    put(image, optional_header_offset, opt);

    const section_row rows[section_count] = {
        {".setup", reloc_block_offset - 0x200, 0x200, reloc_block_offset - 0x200, 0x200, 0, 0, 0, 0,
         scn_code_exec_read_16},
        {".reloc", 0x20, reloc_block_offset, 0x20, reloc_block_offset, 0, 0, 0, 0, scn_reloc},
        {".text", static_cast<uint32_t>(pm_file_bytes), pm_file_offset, static_cast<uint32_t>(pm_file_bytes),
         pm_file_offset, 0, 0, 0, 0, scn_code_exec_read_16},
        {".bss", bss_size, bss_start, 0, 0, 0, 0, 0, 0, scn_bss},
    };
    for (uint32_t i = 0; i < section_count; ++i) put(image, section_table_offset + i * sizeof(section_row), rows[i]);
    static_assert(headers_end <= 0x1ef);

    image[0x1ef] = 0xFF;  // loader_sentinel position: non-zero in a block given the whole sector
    image[0x1f0] = 0xFF;

    loader_header h = {};
    h.setup_sector_count = SETUP_SECTOR_COUNT;
    h.root_readonly = 1;
    h.protected_part_paragraphs = static_cast<uint32_t>(pm_file_bytes / 16);
    h.video_mode_request = 0xFFFF;
    h.boot_signature = 0xAA55;
    h.setup_jump = 0x66EB;  // EB 66: jmp 0x268
    h.header_magic = header_magic_hdrs;
    h.protocol_version = boot_protocol_version;
    h.legacy_load_segment = 0x1000;
    h.version_text_offset = version_text_file_offset - 0x200;
    h.loader_flags = high_load_flag;
    h.realmode_area_bytes = 0x8000;
    h.entry32_address = DEFAULT_ENTRY32_ADDRESS;
    h.heap_end_offset = 0x5120;
    h.initrd_address_ceiling = 0x7FFFFFFF;
    h.load_alignment = KERNEL_ALIGNMENT;
    h.is_relocatable = 1;
    h.alignment_floor_log2 = 21;
    h.image_capabilities = entry64_present_flag | above_4g_ok_flag | handover64_present_flag;
    h.cmdline_limit = 0x7FF;
    h.payload_start = static_cast<uint32_t>(pm.payload_offset);
    h.payload_bytes = static_cast<uint32_t>(payload_bytes);
    h.preferred_load_address = LINK_LOAD_ADDRESS;
    h.load_footprint = static_cast<uint32_t>(footprint);
    h.firmware_entry_offset = static_cast<uint32_t>(pm.handover_entry - 0x200);
    put(image, loader_header_offset, h);

    const dummy_reloc_block reloc = {0x3fea, 10, 0, {}};
    put(image, reloc_block_offset, reloc);

    std::copy(pm.bytes.begin(), pm.bytes.end(), image.begin() + pm_file_offset);
    const uint32_t checksum = crc32_register(image.data(), image.size() - 4);
    put(image, image.size() - 4, checksum);
    return true;
}

bool build_image_from_payload(const payload::kernel_payload& p, const build_options& options,
                              std::vector<uint8_t>& image, build_report& report, std::string& error) {
    namespace fs = std::filesystem;
    if (p.gzip.empty() || p.inplace_input_offset == UINT64_MAX) {
        error = "the payload does not inflate";
        return false;
    }
    auto setup = elf::read_file(options.parts_dir + "/setup.bin", error);
    if (!setup) return false;

    std::string work;
    if (!options.keep_temps.empty()) {
        std::error_code ec;
        fs::create_directories(options.keep_temps, ec);
        work = options.keep_temps;
    } else {
        std::string pattern = (fs::temp_directory_path() / "orvik-mkimage-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            error = "cannot make a temporary folder";
            return false;
        }
        work = pattern;
    }
    struct cleanup {
        std::string dir;
        ~cleanup() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } remove_work{options.keep_temps.empty() ? work : std::string()};

    if (!write_file(work + "/payload.bin", p.gzip, error)) return false;

    // First link: the layout does not depend on the copy distance, so any
    // value shows the copied length and the memory extent.
    pm_part pm;
    if (!link_pm(options, work, 0, p, pm, error)) return false;
    const uint64_t distance = least_copy_distance(pm.zero_area_start, pm.payload_offset, p.gzip.size(),
                                                  p.unpacked_size, p.inplace_input_offset, p.run_extent,
                                                  pm.pm_memory_extent);
    pm_part final_pm;
    if (!link_pm(options, work, distance, p, final_pm, error)) return false;
    if (final_pm.zero_area_start != pm.zero_area_start || final_pm.pm_memory_extent != pm.pm_memory_extent) {
        error = "the part's layout changed with the copy distance";
        return false;
    }
    if (!std::equal(p.gzip.begin(), p.gzip.end(), final_pm.bytes.begin() + final_pm.payload_offset)) {
        error = "the linked part does not hold the payload";
        return false;
    }
    const image_facts facts = {p.unpacked_size, p.run_extent, distance};
    if (!assemble_image(*setup, final_pm, facts, image, error)) return false;
    if (!options.keep_temps.empty() && !write_file(work + "/image.bin", image, error)) return false;

    report.payload_bytes = p.gzip.size();
    report.unpacked_size = p.unpacked_size;
    report.run_extent = p.run_extent;
    report.copied_length = final_pm.zero_area_start;
    report.copy_distance = distance;
    report.margin = distance + final_pm.payload_offset + p.gzip.size() - p.unpacked_size;
    report.pm_memory_extent = final_pm.pm_memory_extent;
    report.load_footprint = distance + final_pm.pm_memory_extent;
    report.file_size = image.size();
    return true;
}

bool build_image(const elf::file& kernel, const build_options& options, std::vector<uint8_t>& image,
                 build_report& report, std::string& error) {
    payload::kernel_payload p;
    if (!payload::make_kernel_payload(kernel, p, error)) return false;
    return build_image_from_payload(p, options, image, report, error);
}

std::string default_parts_dir() {
#ifdef ORVIK_DEFAULT_PARTS_DIR
    return ORVIK_DEFAULT_PARTS_DIR;
#else
    return ".";
#endif
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace image
