// build_boot_block: the PE road's boot parameter block, made from the loaded
// image, its load options and the files they name.
#include "fw_memory.h"
#include "pe_road.h"
#include "text.h"

namespace {

// Makes a zeroed parameter block below 4 GiB, copies the header of the running image into it, then
// enters the converted command line and the loaded initrd files. The firmware context has to be
// taken and filled first, because the later firmware calls go through the addresses it holds. Once
// the block is allocated, a failing step gives its pages back and the result is null.
constexpr uint64_t block_area_bytes = 0x4000;  // the block and 12 KiB that stay zero
constexpr uint64_t header_copy_offset = 0x200;
constexpr uint64_t header_copy_bytes = 0x200;
constexpr uint64_t no_limit = ~0ull;

}  // namespace

boot_parameter_block* build_boot_block(firmware_context* context) {
    if (!firmware_context_take(context)) return nullptr;  // no console to say so
    firmware_context_fill();

    EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
    if (fw_invoke(context->HandleProtocol, context->ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image) !=
        EFI_SUCCESS) {
        fw_print("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return nullptr;
    }

    // The entry code reads the block through a 32-bit address.
    uint64_t area = 0;
    if (fw_alloc_low_below(block_area_bytes, 1, &area, four_gib) != EFI_SUCCESS) {
        fw_print("Failed to alloc lowmem for boot params\n");
        return nullptr;
    }
    auto* block = reinterpret_cast<boot_parameter_block*>(area);
    fill_bytes(block, 0, block_area_bytes);
    // The header sits at the same offset in image and block, so bytes 0x200 to 0x3ff land where
    // they came from. This has to follow the fill, which would wipe it, and precede the field
    // writes below, which it would overwrite.
    copy_forward(reinterpret_cast<uint8_t*>(block) + header_copy_offset,
                 reinterpret_cast<const uint8_t*>(image->ImageBase) + header_copy_offset, header_copy_bytes);
    loader_header& header = block->header_copy;
    header.root_readonly = 1;
    header.video_mode_request = 0xffff;
    header.boot_signature = 0xaa55;
    header.loader_kind = 0x21;

    int32_t cmdline_bytes = 0;
    const uint64_t cmdline = load_options_to_utf8(image, &cmdline_bytes);
    if (cmdline == 0) {
        fw_free_pages(block_area_bytes, area);
        return nullptr;
    }
    header.cmdline_address_low = uint32_t(cmdline);
    block->cmdline_address_high = uint32_t(cmdline >> 32);
    const char* text = reinterpret_cast<const char*>(uint64_t(header.cmdline_address_low));

    // Has to run before any file is read: "nochunk" changes read_chunk_bytes, which
    // load_cmdline_files uses for the size of each Read.
    efi_option_apply(text);

    uint64_t files = 0, files_bytes = 0;
    EFI_STATUS status = load_cmdline_files(image, text, "initrd=", header.initrd_address_ceiling, &files,
                                           &files_bytes);
    // Any failure leads here, not only a lack of memory below the ceiling. The failed call has
    // closed its files and freed its area, so the second one starts again from the text.
    if (status != EFI_SUCCESS && (header.image_capabilities & above_4g_ok_flag)) {
        fw_print("Trying to load files to higher address\n");
        status = load_cmdline_files(image, text, "initrd=", no_limit, &files, &files_bytes);
    }
    if (status != EFI_SUCCESS) {
        fw_free_pages(uint64_t(uint32_t(cmdline_bytes)), header.cmdline_address_low);
        fw_free_pages(block_area_bytes, area);
        return nullptr;
    }
    // Without an initrd option both values are still 0, and so are these four words. An area at
    // 0x120000000 is stored as low 0x20000000 and high 1.
    header.initrd_address_low = uint32_t(files);
    block->initrd_address_high = uint32_t(files >> 32);
    header.initrd_size_low = uint32_t(files_bytes);
    block->initrd_size_high = uint32_t(files_bytes >> 32);
    return block;
}
