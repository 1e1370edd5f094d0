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

constexpr uint32_t version_text_limit = 85;  // characters, NUL not counted
constexpr uint32_t setup_tail_signature = SETUP_TAIL_SIGNATURE;

// The header values that the setup's link decides, as setup.bin carries them
// in its loader-header bytes; its tail signature is its last word.
struct setup_facts {
    uint32_t sector_count = 0;          // setup sectors after the boot sector
    uint32_t version_text_offset = 0;   // file offset of the version text - 0x200
    uint32_t heap_end_offset = 0;       // end of setup_bss
    uint32_t pm_file_offset() const { return (sector_count + 1) * 512; }
    // The PE base-relocation block: the last 32 bytes of the setup sectors.
    uint32_t reloc_block_offset() const { return pm_file_offset() - 0x20; }
};

// Reads and checks them. Refuses a setup that overruns its sectors, lacks the
// signature or the version text, or puts its heap inside its own bytes.
bool read_setup_facts(const std::vector<uint8_t>& setup_bin, setup_facts& facts, std::string& error);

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
