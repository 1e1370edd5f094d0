// efi_main: the block completed from the firmware, the image at its
// preferred address, the boot services left, the map converted, the stub's
// descriptor table loaded.
#include "efi_main.h"

#include "exit_boot.h"
#include "fw_display.h"
#include "fw_memory.h"
#include "map_to_e820.h"
#include "pci_roms.h"
#include "platform.h"
#include "stub_platform.h"
#include "text.h"

namespace {

boot_parameter_block* failed(const char* message) {
    fw_print(message);
    fw_print("efi_main() failed!\n");
    return nullptr;
}

// The table's bytes are written only once the boot services are left.
//
// Besides its three descriptors the table carries, at the firmware's own
// selector, the firmware's descriptor of the code segment in force (the
// 64-bit segment this code runs on), copied from the firmware's table just
// before the stub's replaces it. Nothing reloads CS: the kernel proper is
// entered with the firmware's selector, and the decompressor's interrupt
// gates name that selector too (the one in force when it fills them).
// Without the copy that selector would name an empty descriptor of this
// table, and the first exception or the return from a non-maskable
// interrupt would fault again, and again: a reset. A selector that falls on
// one of the stub's own descriptors, or outside this table, is left alone.
void gdt_fill(uint64_t table) {
    auto* slots = reinterpret_cast<uint64_t*>(table);
    fill_bytes(slots, 0, stub_gdt_limit);
    slots[code_selector / 8] = stub_gdt_code;
    slots[data_selector / 8] = stub_gdt_data;
    slots[task_selector / 8] = stub_gdt_task;  // and 8 zero bytes: a 16-byte task descriptor

    const uint16_t selector = cpu_code_selector();
    const uint16_t at = selector & ~uint16_t(7);
    const descriptor_table_register firmware = cpu_read_global_table();
    const bool in_global_table = (selector & 4) == 0;
    const bool ours = at == 0 || (at >= code_selector && at <= task_selector + 8);  // 16-byte task slot
    if (in_global_table && !ours && at + 7u <= firmware.limit && at + 8u <= stub_gdt_limit)
        copy_forward(&slots[at / 8], reinterpret_cast<const void*>(firmware.base + at), 8);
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

    // The move starts from where the part really runs, by its whole
    // address: on the PE road the firmware may have loaded the image above
    // 4 GiB, of which entry32_address holds only the low half. The new
    // place lies below 4 GiB (efi_relocate_kernel), so entry32_address
    // names it whole.
    const uint64_t running_at = running_image_address();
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
