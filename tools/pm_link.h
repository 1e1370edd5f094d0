// The link of the protected-mode part around one payload, and what the
// image assembly reads back from the linked part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"
#include "kernel_payload.h"

namespace image {

struct build_options {
    std::string parts_dir;   // pm_parts.o, pm.ld (preprocessed), setup.bin
    std::string ld = "ld";
    std::string keep_temps;  // empty: a temporary folder, removed afterwards
};

// The linked protected-mode part: its file contents from pm offset 0 (no
// padding, no checksum) and the link values the headers need.
struct pm_part {
    std::vector<uint8_t> bytes;
    uint64_t payload_offset = 0, payload_end = 0;
    uint64_t entry64 = 0, pe_entry = 0, self_copy = 0, handover_entry = 0;
    uint64_t zero_area_start = 0;  // = the copied length
    uint64_t zero_area_end = 0, stack_top = 0, pm_memory_extent = 0;
    uint64_t handoff_tables = 0;  // from here on: what the kernel proper is entered with
};

// Reads a linked pm.elf: loadable segments into flat bytes, symbols into
// values.
bool read_pm_part(const elf::file& pm_elf, pm_part& out, std::string& error);

// Links pm_parts.o with pm.ld from the parts folder around the payload
// (written to work/payload.bin), with the copy distance as given, into
// work/pm.elf, and reads the result.
bool link_pm(const build_options& options, const std::string& work, uint64_t copy_distance,
             const payload::kernel_payload& p, pm_part& out, std::string& error);

}  // namespace image
