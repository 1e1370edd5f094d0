#include "kernel_payload.h"
#include "hex_text.h"
#include "layout_constants.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace payload {
namespace {

// make_kernel_payload compresses the table through a byte pointer, so the byte order of the
// machine running this tool ends up in the payload.
static_assert(std::endian::native == std::endian::little, "table words are copied as they lie");

constexpr uint64_t page = 4096;
// The image's size fields are 32 bits wide.
constexpr uint64_t size_limit = 0xffffffffull;
// The decompressor copies the program-header table into its heap, which it
// has all to itself by then; an allocation may not reach the heap's last byte.
constexpr uint64_t program_header_bytes = 56;
constexpr uint64_t program_header_table_limit = DECOMPRESSOR_HEAP_BYTES - 1;

bool check_kernel_class(const elf::file& kernel, std::string& error) {
    if (kernel.elf_class != 2 || kernel.data_encoding != 1 || kernel.machine != elf::machine_x86_64) {
        error = "the kernel is not an ELF64 little-endian x86-64 file";
        return false;
    }
    return true;
}

bool check_program_header_table_fits_heap(const elf::file& kernel, std::string& error) {
    const uint64_t table_bytes = uint64_t(kernel.phnum) * program_header_bytes;
    if (table_bytes > program_header_table_limit) {
        error = "the kernel's program-header table (" + std::to_string(table_bytes) +
                " bytes) does not fit the decompressor's heap: at most " +
                std::to_string(program_header_table_limit) + " bytes (" +
                std::to_string(program_header_table_limit / program_header_bytes) + " program headers)";
        return false;
    }
    return true;
}

// The first loadable segment starts the kernel: at the link address, with
// the entry on its first byte.
bool check_first_loadable_segment(const elf::file& kernel, const elf::segment& s, std::string& error) {
    if (s.paddr != link_physical_address) {
        error = "the kernel is not linked for physical " + hex(link_physical_address) +
                ": its first loadable segment is at " + hex(s.paddr);
        return false;
    }
    if (kernel.entry != s.vaddr) {
        error = "the kernel's entry " + hex(kernel.entry) +
                " is not the first byte of its first loadable segment (" + hex(s.vaddr) + ")";
        return false;
    }
    return true;
}

uint64_t segment_memory_bytes(const elf::segment& s) { return s.memsz > s.filesz ? s.memsz : s.filesz; }

// One loadable segment on its own: its destination (offset from the link
// address) and its bytes in the file. On success gives the destination.
bool check_segment_destination(const elf::segment& s, const std::string& which, uint64_t file_size,
                               uint64_t& dest, std::string& error) {
    if (s.paddr < link_physical_address) {
        error = which + " lies below physical " + hex(link_physical_address) + " (at " + hex(s.paddr) + ")";
        return false;
    }
    dest = s.paddr - link_physical_address;
    // The image copies segments downwards in place, in table order.
    if (dest > s.offset) {
        error = which + " would move upwards: its destination offset " + hex(dest) +
                " is above its file offset " + hex(s.offset);
        return false;
    }
    if (s.offset > file_size || s.filesz > file_size - s.offset) {
        error = which + " has bytes outside the file";
        return false;
    }
    const uint64_t size = segment_memory_bytes(s);
    if (size > size_limit || dest > size_limit - size) {
        error = which + " has its destination outside the run extent (offset " + hex(dest) + ", " +
                hex(size) + " bytes)";
        return false;
    }
    return true;
}

// Segment i, at dest, against the loadable segments after it in the table:
// no shared destination, and no later segment's file bytes overwritten
// before they are placed.
bool check_against_later_segments(const elf::file& kernel, size_t i, const std::string& which, uint64_t dest,
                                  std::string& error) {
    const elf::segment& s = kernel.segments[i];
    const uint64_t size = segment_memory_bytes(s);
    for (size_t j = i + 1; j < kernel.segments.size(); ++j) {
        const auto& later = kernel.segments[j];
        if (later.type != elf::pt_load) continue;
        // Two segments for the same memory: the later copy would win unseen.
        const uint64_t later_size = segment_memory_bytes(later);
        const uint64_t later_dest = later.paddr - link_physical_address;
        if (later.paddr >= link_physical_address && later_dest <= size_limit && later_size <= size_limit &&
            size != 0 && later_size != 0 && dest < later_dest + later_size && later_dest < dest + size) {
            error = which + " and segment " + std::to_string(j) + " have overlapping destinations (offsets " +
                    hex(dest) + " and " + hex(later_dest) + ")";
            return false;
        }
        if (s.filesz == 0 || later.filesz == 0) continue;
        if (dest < later.offset + later.filesz && later.offset < dest + s.filesz) {
            error = which + " is copied over the bytes of segment " + std::to_string(j) +
                    " before they are placed";
            return false;
        }
    }
    return true;
}

}  // namespace

bool check_kernel_segments(const elf::file& kernel, uint64_t& run_extent, std::string& error) {
    if (!check_kernel_class(kernel, error) || !check_program_header_table_fits_heap(kernel, error)) return false;
    const uint64_t file_size = kernel.bytes.size();
    bool first = true;
    uint64_t extent = 0;
    for (size_t i = 0; i < kernel.segments.size(); ++i) {
        const auto& s = kernel.segments[i];
        if (s.type != elf::pt_load) continue;
        std::string which = "segment " + std::to_string(i);
        if (first && !check_first_loadable_segment(kernel, s, error)) return false;
        first = false;
        uint64_t dest = 0;
        if (!check_segment_destination(s, which, file_size, dest, error)) return false;
        extent = std::max(extent, dest + segment_memory_bytes(s));
        if (!check_against_later_segments(kernel, i, which, dest, error)) return false;
    }
    if (first) {
        error = "the kernel has no loadable segment";
        return false;
    }
    run_extent = (extent + page - 1) & ~(page - 1);
    return true;
}

bool make_kernel_payload(const elf::file& kernel, kernel_payload& out, std::string& error) {
    uint64_t run_extent = 0;
    if (!check_kernel_segments(kernel, run_extent, error)) return false;
    std::vector<uint32_t> table;
    uint32_t counts[3] = {};
    if (!build_relocation_table(kernel, table, counts, error)) return false;

    const uint64_t table_bytes = table.size() * 4;
    // Also keeps the total within the 32-bit length that gzip_member_of writes in the trailer.
    if (kernel.bytes.size() + table_bytes > size_limit) {
        error = "the kernel and its relocation table exceed 4 GiB";
        return false;
    }

    // The ELF file with the table appended, compressed without joining them first.
    out.gzip = gzip_member_of({{kernel.bytes.data(), kernel.bytes.size()},
                               {reinterpret_cast<const uint8_t*>(table.data()), table_bytes}},
                              &out.inplace_input_offset);
    // The table begins at elf_bytes in the unpacked data: 1000 bytes of ELF file and 5 table words
    // make unpacked_size 1020.
    out.elf_bytes = kernel.bytes.size();
    out.unpacked_size = kernel.bytes.size() + table_bytes;
    out.run_extent = run_extent;
    out.list32_count = counts[0];
    out.inverse32_count = counts[1];
    out.list64_count = counts[2];
    if (out.inplace_input_offset == UINT64_MAX) {
        error = "the compressed kernel does not inflate";
        return false;
    }
    return true;
}

}  // namespace payload
