/*
 * Writes the records that let UEFI firmware load the boot image as a PE32+ program, into an image
 * the caller has already sized to the whole file. Sizes and addresses are derived from the setup
 * layout, the length of the protected-mode part and the memory footprint. Section addresses equal
 * file offsets, so the loaded layout mirrors the file, and .bss covers the memory past its end.
 */
#include "pe_coff.h"

#include <cstring>

#include "file_records.h"
#include "image_builder.h"
#include "layout_constants.h"

namespace image {

void write_pe_coff_headers(std::vector<uint8_t>& image, const setup_facts& setup, uint64_t pm_file_bytes,
                           uint64_t footprint, uint64_t pe_entry) {
    const uint32_t pm_file_offset = setup.pm_file_offset();
    const uint32_t reloc_block_offset = setup.reloc_block_offset();
    const uint64_t file_bytes = pm_file_offset + pm_file_bytes;
    image[0] = 'M';
    image[1] = 'Z';
    put(image, 0x3c, pe_header_offset);

    coff_file_header coff = {};
    // The literal has a fifth byte, its own terminator, which must not be copied.
    std::memcpy(coff.signature, "PE\0\0", 4);
    coff.machine = 0x8664;
    coff.number_of_sections = section_count;
    coff.number_of_symbols = 1;
    coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    coff.characteristics = 0x0206;  // executable, line numbers and debug data stripped
    put(image, pe_header_offset, coff);

    const uint32_t bss_start = static_cast<uint32_t>(file_bytes);
    // The subtraction is unsigned, so footprint must be at least file_bytes. A file of 0x5000
    // bytes with a footprint of 0x9000 gives a .bss of 0x4000 bytes at 0x5000.
    const uint32_t bss_size = static_cast<uint32_t>(footprint - file_bytes);
    pe32plus_optional_header opt = {};
    opt.magic = 0x20b;
    opt.major_linker_version = 0x02;
    opt.minor_linker_version = 0x14;
    opt.size_of_code = static_cast<uint32_t>(setup.sector_count * 512 + pm_file_bytes);
    opt.size_of_uninitialized_data = bss_size;
    // pe_entry counts from the start of the protected-mode part, so the part's file offset is
    // added.
    opt.address_of_entry_point = static_cast<uint32_t>(pm_file_offset + pe_entry);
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
    // The table ends at 0x1da; one more 40-byte row would end at 0x202 and break this bound.
    static_assert(headers_end <= 0x1ef);

    // Ten bytes are the 8-byte block header and one 2-byte entry; an entry of 0 is padding that
    // changes nothing.
    const dummy_reloc_block reloc = {reloc_block_offset + 0xa, 10, 0, {}};
    put(image, reloc_block_offset, reloc);
}

}  // namespace image
