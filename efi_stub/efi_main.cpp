// efi_main: the block completed from the firmware, the image at its
// preferred address, the boot services left, the map converted, the stub's
// descriptor table loaded.
#include "efi_main.h"

#include "exit_boot.h"
#include "fw_display.h"
#include "fw_memory.h"
#include "map_to_e820.h"
#include "pci_roms.h"
#include "stub_platform.h"
#include "text.h"

namespace {

boot_parameter_block* failed(const char* message) {
    fw_print(message);
    fw_print("efi_main() failed!\n");
    return nullptr;
}

// The table's bytes are written only once the boot services are left.
void gdt_fill(uint64_t table) {
    auto* slots = reinterpret_cast<uint64_t*>(table);
    fill_bytes(slots, 0, stub_gdt_limit);
    slots[0x10 / 8] = stub_gdt_code;
    slots[0x18 / 8] = stub_gdt_data;
    slots[0x20 / 8] = stub_gdt_task;  // and 8 zero bytes: a 16-byte task descriptor
}

}  // namespace

boot_parameter_block* efi_main(firmware_context* context, boot_parameter_block* block) {
    if (!firmware_context_take(context)) return nullptr;
    firmware_context_fill();
    loader_header& header = block->header_copy;

    fw_display_fill(block);
    collect_pci_roms(block);

    gdt_pseudo_descriptor* gdt = nullptr;
    if (fw_invoke(context->AllocatePool, EfiLoaderData, sizeof(gdt_pseudo_descriptor), &gdt) != EFI_SUCCESS)
        return failed("Failed to alloc mem for gdt structure\n");
    gdt->limit = stub_gdt_limit;
    uint64_t table = 0;
    if (fw_alloc_low(gdt->limit, 8, &table) != EFI_SUCCESS) return failed("Failed to alloc mem for gdt\n");
    gdt->base = table;

    const uint64_t running_at = header.entry32_address;
    if (header.preferred_load_address != running_at) {
        uint64_t address = running_at;
        if (efi_relocate_kernel(&address, running_image_bytes(), header.load_footprint,
                                header.preferred_load_address, header.load_alignment) != EFI_SUCCESS)
            return failed("efi_relocate_kernel() failed!\n");
        header.preferred_load_address = running_at;
        header.entry32_address = uint32_t(address);
    }

    e820_overflow_room room{};
    if (!exit_boot(block, &room)) return failed("exit_boot() failed!\n");
    // The boot services are gone: nothing more is printed.
    if (!map_to_e820(block, room)) return nullptr;

    gdt_fill(table);
    cpu_load_gdt_interrupts_off(gdt);
    return block;
}
