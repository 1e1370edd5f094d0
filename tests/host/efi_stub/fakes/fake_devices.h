// The host tests' stand-in for the devices the firmware knows: handles
// with a Graphics Output, UGA Draw or PCI I/O protocol (and the console
// mark), found by LocateHandle and HandleProtocol with scripted answers.
// fake_firmware_reset() resets it and installs both services.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "uefi.h"

// Each protocol record comes first in its fake, so that the interface the
// stub gets is the fake's address.
struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};  // what QueryMode answers for mode.Mode
    EFI_STATUS query_answer = EFI_SUCCESS;
    std::vector<uint32_t> queried;  // the mode numbers asked for
};

struct fake_uga {
    EFI_UGA_DRAW_PROTOCOL protocol{};
    uint32_t width = 0, height = 0, depth = 16, refresh = 60;
    EFI_STATUS get_mode_answer = EFI_SUCCESS;
};

struct fake_pci {
    EFI_PCI_IO_PROTOCOL protocol{};
    uint16_t vendor = 0x8086, devid = 0x100e;
    uint64_t segment = 0, bus = 0, device = 3, function = 0;
    std::vector<uint8_t> rom;  // RomImage and RomSize, unless set apart
    EFI_STATUS attributes_answer = EFI_SUCCESS;
    EFI_STATUS vendor_answer = EFI_SUCCESS;
    EFI_STATUS devid_answer = EFI_SUCCESS;
    EFI_STATUS location_answer = EFI_SUCCESS;
};

struct fake_device {
    EFI_HANDLE handle = 0;
    bool has_gop = false, console = false, has_uga = false, has_pci = false;
    EFI_STATUS gop_lookup = EFI_SUCCESS, pci_lookup = EFI_SUCCESS;
    bool pci_null_interface = false;  // the PCI I/O lookup succeeds with a null interface
    fake_gop gop;
    fake_uga uga;
    fake_pci pci;
};

enum class fake_protocol { gop, uga, pci, other };

// LocateHandle's answers for one protocol; fake_unscripted: as the devices say.
constexpr EFI_STATUS fake_unscripted = ~0ull;
struct fake_locate {
    EFI_STATUS size_answer = fake_unscripted;  // the call without a buffer
    EFI_STATUS list_answer = fake_unscripted;  // the call with one
    std::vector<std::pair<uint64_t, bool>> calls;  // (size offered, buffer given)
};

struct fake_devices_state {
    std::deque<fake_device> devices;  // stable addresses
    fake_locate locate[3];            // by fake_protocol
    std::vector<std::pair<EFI_HANDLE, fake_protocol>> lookups;  // every HandleProtocol
};

extern fake_devices_state fake_devices;

void fake_devices_reset();
// A new device with the next handle value; its protocols still to be set.
fake_device& fake_device_add();
// Sets RomImage and RomSize from pci.rom (call after changing it).
void fake_pci_rom_set(fake_device& d);
// The HandleProtocol of the devices, for fakes that answer other handles first.
EFI_STATUS fake_devices_handle_protocol(uint64_t handle, uint64_t guid, uint64_t interface);
