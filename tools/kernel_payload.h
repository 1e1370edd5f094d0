// The kernel payload: the kernel ELF file, its relocation table appended, as
// one gzip member; and how far above the output area that member must start
// so that the image can inflate it in place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "elf_file.h"
#include "layout_constants.h"

namespace payload {

constexpr uint64_t link_physical_address = LINK_LOAD_ADDRESS;
// The kernel's mapping: this virtual address holds physical 0x1000000.
constexpr uint64_t link_virtual_address = KERNEL_VIRTUAL_ADDRESS;

struct kernel_payload {
    std::vector<uint8_t> gzip;          // the gzip member
    uint64_t elf_bytes = 0;             // length of the ELF file part
    uint64_t unpacked_size = 0;         // ELF + relocation table
    uint64_t run_extent = 0;            // memory the kernel needs from its start, 4 KiB aligned
    uint64_t inplace_input_offset = 0;  // see inplace_input_offset() below
    uint32_t list32_count = 0, inverse32_count = 0, list64_count = 0;
};

// Checks the kernel, builds the relocation table, appends it, gzips.
// false + message on refusal.
bool make_kernel_payload(const elf::file& kernel, kernel_payload& out, std::string& error);

// The checks of make_kernel_payload on the program headers alone; on success
// gives the run extent.
bool check_kernel_segments(const elf::file& kernel, uint64_t& run_extent, std::string& error);

// The relocation table in file order: 0, 64-bit entries, 0, inverse 32-bit
// entries, 0, 32-bit entries; each list ascending. counts[0] = 32-bit,
// counts[1] = inverse 32-bit, counts[2] = 64-bit entries.
bool build_relocation_table(const elf::file& kernel, std::vector<uint32_t>& table_words, uint32_t counts[3],
                            std::string& error);

// One gzip member: level 9, FLG 0, MTIME 0, XFL 2, OS 3, CRC32 + ISIZE trailer.
// With inplace_offset, also what inplace_input_offset() gives for it, measured
// while the member is made.
std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& data, uint64_t* inplace_offset = nullptr);
// The same for data given in pieces, as if they were one.
struct byte_span {
    const uint8_t* data;
    size_t size;
};
std::vector<uint8_t> gzip_member_of(std::initializer_list<byte_span> pieces, uint64_t* inplace_offset = nullptr);

// A distance D from the output address O to the member's first byte such
// that inflating the member in place (output written upwards from O, input
// read upwards from O + D + header) never overwrites input that is still to
// be read: the least such distance and a margin of 64 bytes, overestimated
// by at most 1 KiB and a few bytes (the step the inflation is measured in).
// UINT64_MAX when the member does not inflate.
uint64_t inplace_input_offset(const std::vector<uint8_t>& gzip);

}  // namespace payload
