// The MS-DOS stub and PE32+ records of the image's first sector, as the
// file holds them, and their writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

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

// The base-relocation block in the last 32 bytes of the setup sectors: one
// no-op entry, no directory points at it.
struct [[gnu::packed]] dummy_reloc_block {
    uint32_t page_address, size_of_block;
    uint16_t entry;
    uint8_t zero[22];
};
static_assert(sizeof(dummy_reloc_block) == 0x20);

// Writes the "MZ" word, the PE/COFF header, the optional header, the section
// table and the base-relocation block into image (already sized to the
// file: setup.pm_file_offset() + pm_file_bytes). footprint is the memory the
// image needs from its load address; pe_entry the PE entry's offset in the part.
struct setup_facts;
void write_pe_coff_headers(std::vector<uint8_t>& image, const setup_facts& setup, uint64_t pm_file_bytes,
                           uint64_t footprint, uint64_t pe_entry);

}  // namespace image
