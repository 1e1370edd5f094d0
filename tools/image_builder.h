// Assembly of the boot image: the setup sectors, the MS-DOS/PE32+ headers,
// the loader header, the linked protected-mode part with its payload and
// the checksum trailer. Its pieces: pe_coff.h (the PE/COFF records and
// their writer), pm_link.h (the link of the part), image_layout.h (the
// layout maths).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"
#include "image_layout.h"
#include "kernel_payload.h"
#include "layout_constants.h"
#include "pm_link.h"

namespace image {

constexpr uint32_t pm_file_offset = PM_FILE_OFFSET;
constexpr uint32_t version_text_file_offset = SETUP_VERSION_TEXT_OFFSET;
constexpr uint32_t version_text_limit = 85;  // characters, NUL not counted
constexpr uint32_t setup_signature_offset = SETUP_TAIL_SIGNATURE_OFFSET;
constexpr uint32_t setup_tail_signature = SETUP_TAIL_SIGNATURE;
constexpr uint32_t reloc_block_offset = SETUP_RELOC_BLOCK_OFFSET;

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
