// The PCI option ROMs the firmware holds, each copied with the identity and
// location of its device into a setup record at the end of the block's
// list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_parameter_block.h"

// A setup record of type 3: one pool allocation of rom_length + 0x40 bytes.
struct [[gnu::packed]] pci_rom_record {
    uint64_t next_record_address;
    uint32_t record_type;
    uint32_t record_payload_bytes;  // rom_length + 0x30
    uint16_t vendor;                // configuration space offset 0
    uint16_t devid;                 // configuration space offset 2
    uint8_t reserved_14[4];         // not written
    uint64_t rom_length;
    uint64_t pci_segment;
    uint64_t pci_bus;
    uint64_t pci_device;
    uint64_t pci_function;
    uint8_t rom_image[];
};
static_assert(sizeof(pci_rom_record) == 0x40);
static_assert(offsetof(pci_rom_record, vendor) == 0x10);
static_assert(offsetof(pci_rom_record, rom_length) == 0x18);
static_assert(offsetof(pci_rom_record, pci_function) == 0x38);
static_assert(offsetof(pci_rom_record, record_payload_bytes) == offsetof(setup_record, record_payload_bytes));

constexpr uint32_t pci_rom_record_type = 3;
// The fields after the record header, counted in record_payload_bytes.
constexpr uint32_t pci_rom_fields_bytes = sizeof(pci_rom_record) - sizeof(setup_record);

// One record for each device whose PCI I/O protocol holds a ROM image, in
// the firmware's handle order, after the records already in the list. A
// device that cannot be recorded is left out; nothing ends the boot here.
void collect_pci_roms(boot_parameter_block* block);
