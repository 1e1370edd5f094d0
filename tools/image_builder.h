// Assembly of the boot image: the setup sectors, the MS-DOS/PE32+ headers,
// the loader header, the linked protected-mode part with its payload and
// the checksum trailer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"
#include "kernel_payload.h"
#include "layout_constants.h"

namespace image {

constexpr uint32_t pm_file_offset = PM_FILE_OFFSET;
constexpr uint32_t version_text_file_offset = SETUP_VERSION_TEXT_OFFSET;
constexpr uint32_t version_text_limit = 85;  // characters, NUL not counted
constexpr uint32_t setup_signature_offset = SETUP_TAIL_SIGNATURE_OFFSET;
constexpr uint32_t setup_tail_signature = SETUP_TAIL_SIGNATURE;
constexpr uint32_t reloc_block_offset = SETUP_RELOC_BLOCK_OFFSET;

// The linked protected-mode part: its file contents from pm offset 0 (no
// padding, no checksum) and the link values the headers need.
struct pm_part {
    std::vector<uint8_t> bytes;
    uint64_t payload_offset = 0, payload_end = 0;
    uint64_t entry64 = 0, pe_entry = 0, self_copy = 0, handover_entry = 0;
    uint64_t zero_area_start = 0;  // = the copied length
    uint64_t zero_area_end = 0, stack_top = 0, pm_memory_extent = 0;
};

// Reads a linked pm.elf: loadable segments into flat bytes, symbols into
// values.
bool read_pm_part(const elf::file& pm_elf, pm_part& out, std::string& error);

// The least copy distance for the layout (see image_builder.cpp).
uint64_t least_copy_distance(uint64_t copied_length, uint64_t payload_offset, uint64_t payload_bytes,
                             uint64_t unpacked_size, uint64_t inplace_input_offset, uint64_t run_extent,
                             uint64_t pm_memory_extent);

struct image_facts {
    uint64_t unpacked_size = 0, run_extent = 0, copy_distance = 0;
};

// Writes the whole file from setup.bin and the part linked with
// facts.copy_distance. Refuses layouts the headers cannot describe.
bool assemble_image(const std::vector<uint8_t>& setup_bin, const pm_part& pm, const image_facts& facts,
                    std::vector<uint8_t>& image, std::string& error);

// The CRC-32 register (reflected 0xEDB88320, initial all ones) over the
// bytes, without the final inversion.
uint32_t crc32_register(const uint8_t* data, size_t length);

struct build_options {
    std::string parts_dir;   // pm_parts.o, pm.ld (preprocessed), setup.bin
    std::string ld = "ld";
    std::string keep_temps;  // empty: a temporary folder, removed afterwards
};

struct build_report {
    uint64_t payload_bytes = 0, unpacked_size = 0, run_extent = 0;
    uint64_t copied_length = 0, copy_distance = 0, margin = 0;
    uint64_t pm_memory_extent = 0, load_footprint = 0, file_size = 0;
};

// Links the part around the given payload (twice: once to learn the
// copied length, once with the final copy distance) and assembles the
// image. The payload's facts are taken as they stand, so a test can hand
// in a deliberately broken one.
bool build_image_from_payload(const payload::kernel_payload& p, const build_options& options,
                              std::vector<uint8_t>& image, build_report& report, std::string& error);

// make_kernel_payload, then build_image_from_payload.
bool build_image(const elf::file& kernel, const build_options& options, std::vector<uint8_t>& image,
                 build_report& report, std::string& error);

// The parts folder of the build that compiled this library.
std::string default_parts_dir();

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace image
