/*
 * Builds the boot image in memory from a gzip payload and a prebuilt setup.bin. The payload is
 * written to a work folder and linked into the protected-mode part; the copy distance worked out
 * from the first link feeds the second, whose result must keep the same layout. Assembly then
 * checks the setup and the part, lays down the setup bytes, writes the headers over them, appends
 * the part and seals the file with a checksum. The checks come before the image buffer is filled,
 * because the header writers narrow 64-bit sizes to 32 bits. A failing step returns false with its
 * reason in the shared error string, and the steps after it do not run.
 */
#include "image_builder.h"
#include "hex_text.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "boot_parameter_block.h"
#include "file_records.h"
#include "layout_constants.h"
#include "pe_coff.h"

namespace image {
namespace {

// Tests the half-open range from..to, clipped to the vector, so positions past the end count as
// zero and a range wholly outside it passes.
bool all_zero(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    to = std::min(to, bytes.size());
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The protected-mode part must sit where the headers and the code say.
bool check_fixed_offsets(const pm_part& pm, std::string& error) {
    struct fixed {
        const char* what;
        uint64_t have, want;
    } fixed_offsets[] = {
        {"64-bit entry", pm.entry64, PM_ENTRY64_OFFSET},  {"PE entry", pm.pe_entry, PM_PE_ENTRY_OFFSET},
        {"self-copy", pm.self_copy, PM_SELF_COPY_OFFSET}, {"handover entry", pm.handover_entry, PM_HANDOVER64_OFFSET},
        {"payload", pm.payload_offset, PM_PAYLOAD_OFFSET},
    };
    // Stops at the first mismatch, so the message names one offset even when several have moved.
    for (const auto& f : fixed_offsets)
        if (f.have != f.want) {
            error = std::string("the part's ") + f.what + " lies at " + hex(f.have) + ", not " + hex(f.want);
            return false;
        }
    return true;
}

// The payload inside the part's file bytes, and those bytes (with the
// checksum) before its zero area, which ends within its memory.
bool check_part_contents(const pm_part& pm, uint64_t pm_file_bytes, std::string& error) {
    // This can wrap when the end lies before the start, but the first comparison below refuses
    // that case. The minimum of 18 is a gzip member's 10-byte fixed header plus its 8-byte
    // trailer.
    const uint64_t payload_bytes = pm.payload_end - pm.payload_offset;
    if (pm.payload_end < pm.payload_offset || pm.payload_end > pm.bytes.size() || payload_bytes < 18) {
        error = "the part holds no payload";
        return false;
    }
    // Requires file bytes <= zero area start <= zero area end <= memory extent. Since
    // pm_file_bytes already counts the checksum and the padding, those may not reach into the zero
    // area either.
    if (pm_file_bytes > pm.zero_area_start || pm.zero_area_start > pm.zero_area_end ||
        pm.zero_area_end > pm.pm_memory_extent) {
        error = "the part's file contents run into its zero area";
        return false;
    }
    return true;
}

// A distance strictly above the copied length keeps the source and the moved copy from
// overlapping. With a zero area starting at 0x5000, a distance of 0x5000 is refused and 0x6000
// passes.
bool check_copy_distance(const pm_part& pm, const image_facts& facts, std::string& error) {
    if (facts.copy_distance % 4096 != 0 || facts.copy_distance <= pm.zero_area_start) {
        error = "copy distance " + hex(facts.copy_distance) + " is not a page multiple above the copied length";
        return false;
    }
    return true;
}

// The footprint goes into a 32-bit field and must cover the file.
bool check_load_footprint(uint64_t footprint, uint64_t file_bytes, std::string& error) {
    // file_bytes counts the setup sectors too, so this asks for slightly more than the part alone
    // needs. Passing it also bounds the part and its payload below 4 GiB, which the 32-bit casts
    // in image_loader_header rely on.
    if (footprint > 0xFFFFFFFFu || file_bytes >= footprint) {
        error = "load footprint " + hex(footprint) + " does not fit the headers";
        return false;
    }
    return true;
}

loader_header image_loader_header(const setup_facts& setup, const pm_part& pm, uint64_t pm_file_bytes,
                                  uint64_t footprint) {
    // Fields not set below go out as zero. The finished record replaces the setup's own header
    // bytes entirely, so the sector count, version text offset and heap end must be carried over
    // from setup or they would be lost.
    loader_header h = {};
    h.setup_sector_count = uint8_t(setup.sector_count);
    h.root_readonly = 1;
    // Exact division: the caller has rounded pm_file_bytes up to a multiple of 16.
    h.protected_part_paragraphs = static_cast<uint32_t>(pm_file_bytes / 16);
    h.video_mode_request = 0xFFFF;
    h.boot_signature = 0xAA55;
    // The low byte is the short jump's opcode and the high byte its displacement, counted from
    // 0x202, the end of the two-byte instruction: 0x268 - 0x202 = 0x66.
    h.setup_jump = uint16_t(0xEB | (SETUP_ENTRY_OFFSET - 0x202) << 8);  // EB 66: jmp 0x268
    h.header_magic = header_magic_hdrs;
    h.protocol_version = boot_protocol_version;
    h.legacy_load_segment = 0x1000;
    h.version_text_offset = uint16_t(setup.version_text_offset);
    h.loader_flags = high_load_flag;
    h.realmode_area_bytes = 0x8000;
    h.entry32_address = DEFAULT_ENTRY32_ADDRESS;
    h.heap_end_offset = uint16_t(setup.heap_end_offset);
    h.initrd_address_ceiling = 0x7FFFFFFF;
    h.load_alignment = KERNEL_ALIGNMENT;
    h.is_relocatable = 1;
    h.alignment_floor_log2 = uint8_t(__builtin_ctz(KERNEL_ALIGNMENT));  // 21
    h.image_capabilities = entry64_present_flag | above_4g_ok_flag | handover64_present_flag;
    h.cmdline_limit = 0x7FF;
    h.payload_start = static_cast<uint32_t>(pm.payload_offset);
    h.payload_bytes = static_cast<uint32_t>(pm.payload_end - pm.payload_offset);
    h.preferred_load_address = LINK_LOAD_ADDRESS;
    h.load_footprint = static_cast<uint32_t>(footprint);
    // The boot protocol has a 64-bit loader add 0x200 to this field, so the entry's real offset is
    // stored less that amount.
    h.firmware_entry_offset = static_cast<uint32_t>(pm.handover_entry - 0x200);
    return h;
}

}  // namespace

// zlib inverts the register at the end, and the last XOR undoes that. Storing the raw register
// little-endian after the data makes the register over data and checksum together come out as 0.
// For no bytes at all the result is the initial value, 0xFFFFFFFF.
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

bool read_setup_facts(const std::vector<uint8_t>& setup_bin, setup_facts& facts, std::string& error) {
    // Reads a little-endian value, taking bytes past the end as zero. That lets the three facts be
    // read before the size check; a file too short for them is refused right after.
    const auto field = [&](size_t at, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width && at + i < setup_bin.size(); ++i) v |= uint32_t(setup_bin[at + i]) << (8 * i);
        return v;
    };
    facts.sector_count = field(offsetof(boot_parameter_block, header_copy.setup_sector_count), 1);
    facts.version_text_offset = field(offsetof(boot_parameter_block, header_copy.version_text_offset), 2);
    facts.heap_end_offset = field(offsetof(boot_parameter_block, header_copy.heap_end_offset), 2);
    // From here on the file is known to reach past the header fields at 0x1f1, 0x20e and 0x224, so
    // clearing them and reading the last four bytes stay in bounds.
    if (setup_bin.size() < SETUP_ENTRY_OFFSET + 4) {
        error = "setup.bin ends before its entry";
        return false;
    }
    // With 4 setup sectors the part starts at (4 + 1) * 512 = 2560 and the relocation block at
    // 2528, so setup.bin may hold at most 2528 bytes.
    if (facts.sector_count == 0 || setup_bin.size() > facts.reloc_block_offset()) {
        error = "setup.bin's " + std::to_string(setup_bin.size()) + " bytes overrun its " +
                std::to_string(facts.sector_count) + " sectors";
        return false;
    }
    // The headers go where the setup left zeros, its own three fields aside.
    const size_t header_fields[][2] = {{0x1f1, 1}, {0x20e, 2}, {0x224, 2}};
    // Works on a copy with the setup's own fields cleared, so any byte still non-zero in the
    // ranges below is code or data that the headers would overwrite.
    auto headers_image = setup_bin;
    for (const auto& f : header_fields) std::fill_n(headers_image.begin() + f[0], f[1], 0);
    if (!all_zero(headers_image, 0, 2) || !all_zero(headers_image, 0x3c, 0x40) ||
        !all_zero(headers_image, pe_header_offset, loader_header_offset + sizeof(loader_header))) {
        error = "setup.bin has bytes where the image headers go";
        return false;
    }
    if (field(setup_bin.size() - 4, 4) != setup_tail_signature) {
        error = "setup.bin does not end in the setup tail signature";
        return false;
    }
    const size_t text = size_t(facts.version_text_offset) + 0x200;
    // The window is 86 bytes, so a NUL right after 85 characters is still found. Not finding one
    // gives text_end, as does an offset beyond the file, and both are refused together below.
    const auto text_end = setup_bin.begin() + std::min(setup_bin.size(), text + version_text_limit + 1);
    const auto text_nul = text < setup_bin.size() ? std::find(setup_bin.begin() + text, text_end, 0) : text_end;
    if (text < SETUP_ENTRY_OFFSET || text_nul == text_end || text_nul == setup_bin.begin() + text) {
        error = "setup.bin has no version text of 1 to 85 characters at " + hex(text);
        return false;
    }
    if (facts.heap_end_offset < setup_bin.size()) {
        error = "setup.bin's heap end " + hex(facts.heap_end_offset) + " lies inside its bytes";
        return false;
    }
    return true;
}

bool assemble_image(const std::vector<uint8_t>& setup_bin, const pm_part& pm, const image_facts& facts,
                    std::vector<uint8_t>& image, std::string& error) {
    // The setup sectors: the setup's bytes with the headers written over
    // zeros it left for them.
    setup_facts setup;
    if (!read_setup_facts(setup_bin, setup, error)) return false;
    const uint32_t pm_file_offset = setup.pm_file_offset();

    // Four bytes for the checksum, then rounding up: a part of 1000 bytes gives 1004, then 1008.
    // The checksum takes the last four, and bytes 1000 to 1003 stay zero.
    const uint64_t pm_file_bytes = align_up(pm.bytes.size() + 4, 16);  // checksum included
    if (!check_fixed_offsets(pm, error) || !check_part_contents(pm, pm_file_bytes, error) ||
        !check_copy_distance(pm, facts, error))
        return false;
    const uint64_t footprint = facts.copy_distance + pm.pm_memory_extent;
    const uint64_t file_bytes = pm_file_offset + pm_file_bytes;
    if (!check_load_footprint(footprint, file_bytes, error)) return false;

    image.assign(file_bytes, 0);
    // Must precede the header writes, since the setup holds zeros where they go and copying it
    // later would wipe them.
    std::copy(setup_bin.begin(), setup_bin.end(), image.begin());
    write_pe_coff_headers(image, setup, pm_file_bytes, footprint, pm.pe_entry);

    image[0x1ef] = 0xFF;  // loader_sentinel position: non-zero in a block given the whole sector
    image[0x1f0] = 0xFF;
    put(image, loader_header_offset, image_loader_header(setup, pm, pm_file_bytes, footprint));

    std::copy(pm.bytes.begin(), pm.bytes.end(), image.begin() + pm_file_offset);
    // Has to be the last change to the image. Code that patches a finished image must recompute
    // it, as the short-setup mode of the faulty-image tool does.
    const uint32_t checksum = crc32_register(image.data(), image.size() - 4);
    put(image, image.size() - 4, checksum);
    return true;
}

bool build_image_from_payload(const payload::kernel_payload& p, const build_options& options,
                              std::vector<uint8_t>& image, build_report& report, std::string& error) {
    namespace fs = std::filesystem;
    // UINT64_MAX is the mark inplace_input_offset gives for a stream that does not inflate. Only
    // the mark is tested, so a payload damaged after its offset was measured still gets through,
    // which the corrupt-deflate test image depends on.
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
    // Removes the temporary folder on whichever return follows. An empty name means the caller
    // asked to keep the files, and then nothing is deleted.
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
                                                  pm.handoff_tables);
    pm_part final_pm;
    if (!link_pm(options, work, distance, p, final_pm, error)) return false;
    // The distance was computed from the first link's figures, so it holds for the second only if
    // these are unchanged.
    if (final_pm.zero_area_start != pm.zero_area_start || final_pm.pm_memory_extent != pm.pm_memory_extent ||
        final_pm.handoff_tables != pm.handoff_tables) {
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
    // How far the end of the moved payload lies beyond the unpacked size, both counted from the
    // same base. Distance 0x800000, payload offset 0x1000 and 0x300000 gzip bytes end at 0xB01000;
    // with 0xA00000 unpacked bytes the margin is 0x101000.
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
    // Closing flushes the buffered bytes, so it comes before the test: a failed open, write or
    // flush then all show up in the stream's state.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace image
