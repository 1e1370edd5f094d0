// PCI option ROM records: every ROM image a PCI I/O protocol exposes,
// copied before the boot services end, so that the kernel finds it after.
#include "pci_roms.h"

#include "firmware_context.h"
#include "fw_handles.h"
#include "setup_record_list.h"
#include "text.h"
#include "uefi.h"

namespace {

// The record's copy of the device's ROM and what identifies the device;
// false (after its message, for some causes) when the device is left out.
bool pci_rom_record_fill(uint64_t pci_io, pci_rom_record** out) {
    firmware_context* c = firmware_context_get();
    auto* io = reinterpret_cast<const EFI_PCI_IO_PROTOCOL*>(pci_io);
    uint64_t attributes = 0;
    if (fw_invoke(io->Attributes, pci_io, EfiPciIoAttributeOperationGet, 0, &attributes) != EFI_SUCCESS)
        return false;
    const uint64_t rom_size = io->RomSize;
    if (io->RomImage == 0 || rom_size == 0) return false;
    // The record's length field holds 32 bits: a larger ROM cannot be
    // described (and its allocation size could wrap).
    if (rom_size > UINT32_MAX - pci_rom_fields_bytes) return false;

    uint64_t address = 0;
    if (fw_invoke(c->AllocatePool, EfiLoaderData, rom_size + sizeof(pci_rom_record), &address) != EFI_SUCCESS) {
        fw_print("Failed to alloc mem for rom\n");
        return false;
    }
    auto* rom = reinterpret_cast<pci_rom_record*>(address);
    rom->record_type = pci_rom_record_type;
    rom->record_payload_bytes = uint32_t(rom_size + pci_rom_fields_bytes);
    rom->next_record_address = 0;
    rom->rom_length = rom_size;

    uint16_t vendor = 0, devid = 0;
    if (fw_invoke(io->Pci.Read, pci_io, EfiPciIoWidthUint16, 0, 1, &vendor) != EFI_SUCCESS) {
        fw_print("Failed to read rom->vendor\n");
        fw_invoke(c->FreePool, address);
        return false;
    }
    rom->vendor = vendor;
    if (fw_invoke(io->Pci.Read, pci_io, EfiPciIoWidthUint16, 2, 1, &devid) != EFI_SUCCESS) {
        fw_print("Failed to read rom->devid\n");
        fw_invoke(c->FreePool, address);
        return false;
    }
    rom->devid = devid;
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    if (fw_invoke(io->GetLocation, pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        fw_invoke(c->FreePool, address);
        return false;
    }
    rom->pci_segment = segment;
    rom->pci_bus = bus;
    rom->pci_device = device;
    rom->pci_function = function;
    copy_forward(rom->rom_image, reinterpret_cast<const void*>(io->RomImage), rom_size);
    *out = rom;
    return true;
}

}  // namespace

void collect_pci_roms(boot_parameter_block* block) {
    firmware_context* c = firmware_context_get();
    handle_list pci_handle;
    switch (fw_locate_handles(&EFI_PCI_IO_PROTOCOL_GUID, &pci_handle)) {
    case handle_lookup::listed: break;
    case handle_lookup::no_memory: fw_print("Failed to alloc mem for pci_handle\n"); return;
    default: return;  // no device has the protocol, or the firmware would not list them
    }
    // The list's end is looked for only once there is a record to link:
    // until then the loader's list is not read, so that a damaged head
    // (which may point at unmapped memory) faults in the decompressor,
    // under its own report, rather than here under the firmware's. A list
    // that does not end gets nothing appended; the decompressor refuses it
    // with its own message.
    setup_record* last = nullptr;
    bool end_found = false;
    loader_header& header = block->header_copy;
    for (uint64_t i = 0; i < pci_handle.count; ++i) {
        uint64_t pci_io = 0;
        if (fw_invoke(c->HandleProtocol, pci_handle.handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) !=
                EFI_SUCCESS ||
            pci_io == 0)
            continue;
        pci_rom_record* rom = nullptr;
        if (!pci_rom_record_fill(pci_io, &rom)) continue;
        if (!end_found && !setup_record_list_last(header.setup_record_head, &last)) {
            fw_invoke(c->FreePool, reinterpret_cast<uintptr_t>(rom));
            break;
        }
        end_found = true;
        const uint64_t address = reinterpret_cast<uintptr_t>(rom);
        if (last) last->next_record_address = address;
        else header.setup_record_head = address;
        last = reinterpret_cast<setup_record*>(rom);
    }
    fw_invoke(c->FreePool, pci_handle.handles);
}
