/*
 * Answers LocateHandle and HandleProtocol from a table of scripted devices, using host functions
 * of six 64-bit words that the call gate can call alike. A lookup hands out the address of a
 * protocol record inside a device, and the functions stored in that record get this address back
 * as self and cast it to the enclosing fake. Everything shares the global fake_devices, which
 * holds both the scripted answers and the record of calls. The reset writes two entries into the
 * boot services table, so it has to run after that table is replaced, and devices are added after
 * the reset.
 */
#include "fake_devices.h"

#include <cstring>

#include "fake_firmware.h"

fake_devices_state fake_devices;

namespace {

using word = uint64_t;

template <class F>
word address_of(F* f) {
    return reinterpret_cast<uintptr_t>(f);
}

// The word is the address of a 16-byte GUID, compared by content, so a caller's own copy matches.
// The console mark's GUID ends up as other, like an unknown one; the handle lookup tests for it
// separately.
fake_protocol protocol_of(word guid) {
    auto same = [&](const EFI_GUID& g) { return std::memcmp(reinterpret_cast<const void*>(guid), &g, 16) == 0; };
    if (same(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) return fake_protocol::gop;
    if (same(EFI_UGA_DRAW_PROTOCOL_GUID)) return fake_protocol::uga;
    if (same(EFI_PCI_IO_PROTOCOL_GUID)) return fake_protocol::pci;
    return fake_protocol::other;
}

// For other the last comparison is false, so no device offers it.
bool offers(const fake_device& d, fake_protocol p) {
    return p == fake_protocol::gop ? d.has_gop : p == fake_protocol::uga ? d.has_uga : p == fake_protocol::pci && d.has_pci;
}

EFI_STATUS locate_handle(word search, word guid, word key, word size_in_out, word buffer, word) {
    const fake_protocol p = protocol_of(guid);
    auto* size = reinterpret_cast<word*>(size_in_out);
    if (p == fake_protocol::other) return EFI_NOT_FOUND;
    // The array has three entries and other would be index 3, so the return above must come first.
    fake_locate& l = fake_devices.locate[int(p)];
    // Recorded before the arguments are judged, so refused calls show up too.
    l.calls.emplace_back(*size, buffer != 0);
    if (search != ByProtocol || key != 0) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> handles;
    for (const fake_device& d : fake_devices.devices)
        if (offers(d, p)) handles.push_back(d.handle);
    const EFI_STATUS scripted = buffer ? l.list_answer : l.size_answer;
    const word needed = handles.size() * sizeof(EFI_HANDLE);
    // A scripted answer replaces the work: no handle is written, and the size changes only for
    // EFI_BUFFER_TOO_SMALL, where it is the true need of the devices.
    if (scripted != fake_unscripted) {
        if (scripted == EFI_BUFFER_TOO_SMALL) *size = needed;
        return scripted;
    }
    if (handles.empty()) return EFI_NOT_FOUND;
    // The usual two calls: with two matching devices, a null buffer gets the size 16 and
    // EFI_BUFFER_TOO_SMALL, and a second call offering 16 bytes gets both handles. A null buffer
    // is refused whatever size comes with it.
    if (*size < needed || buffer == 0) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(reinterpret_cast<void*>(buffer), handles.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS handle_protocol(word handle, word guid, word interface, word, word, word) {
    return fake_devices_handle_protocol(handle, guid, interface);
}

EFI_STATUS query_mode(word self, word mode, word size_out, word info_out, word, word) {
    auto& g = *reinterpret_cast<fake_gop*>(self);
    g.queried.push_back(uint32_t(mode));
    if (g.query_answer != EFI_SUCCESS) return g.query_answer;
    // Only the current mode has information. With the defaults of fake_device_add, mode 2 is
    // answered, while 0, 1 and 3 are refused though still listed in queried.
    if (mode != g.mode.Mode) return EFI_INVALID_PARAMETER;
    *reinterpret_cast<word*>(size_out) = sizeof g.info;
    *reinterpret_cast<word*>(info_out) = reinterpret_cast<uintptr_t>(&g.info);
    return EFI_SUCCESS;
}

EFI_STATUS get_mode(word self, word w, word h, word depth, word refresh, word) {
    auto& u = *reinterpret_cast<fake_uga*>(self);
    if (u.get_mode_answer != EFI_SUCCESS) return u.get_mode_answer;
    *reinterpret_cast<uint32_t*>(w) = u.width;
    *reinterpret_cast<uint32_t*>(h) = u.height;
    *reinterpret_cast<uint32_t*>(depth) = u.depth;
    *reinterpret_cast<uint32_t*>(refresh) = u.refresh;
    return EFI_SUCCESS;
}

EFI_STATUS pci_read(word self, word width, word offset, word count, word buffer, word) {
    auto& p = *reinterpret_cast<fake_pci*>(self);
    // Only a single 16-bit read is served, at offset 0 for the vendor or 2 for the device id, each
    // with its own scripted failure. Reading both at once as 32 bits is refused.
    if (width != EfiPciIoWidthUint16 || count != 1) return EFI_INVALID_PARAMETER;
    if (offset == 0) {
        if (p.vendor_answer != EFI_SUCCESS) return p.vendor_answer;
        std::memcpy(reinterpret_cast<void*>(buffer), &p.vendor, 2);
    } else if (offset == 2) {
        if (p.devid_answer != EFI_SUCCESS) return p.devid_answer;
        std::memcpy(reinterpret_cast<void*>(buffer), &p.devid, 2);
    } else {
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

EFI_STATUS attributes(word self, word operation, word, word result, word, word) {
    auto& p = *reinterpret_cast<fake_pci*>(self);
    if (operation != EfiPciIoAttributeOperationGet || result == 0) return EFI_INVALID_PARAMETER;
    if (p.attributes_answer != EFI_SUCCESS) return p.attributes_answer;
    *reinterpret_cast<word*>(result) = 0x1f;
    return EFI_SUCCESS;
}

EFI_STATUS get_location(word self, word s, word b, word d, word f, word) {
    auto& p = *reinterpret_cast<fake_pci*>(self);
    // A failure leaves all four outputs untouched.
    if (p.location_answer != EFI_SUCCESS) return p.location_answer;
    *reinterpret_cast<word*>(s) = p.segment;
    *reinterpret_cast<word*>(b) = p.bus;
    *reinterpret_cast<word*>(d) = p.device;
    *reinterpret_cast<word*>(f) = p.function;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fake_devices_handle_protocol(uint64_t handle, uint64_t guid, uint64_t interface) {
    auto* out = reinterpret_cast<word*>(interface);
    static const EFI_GUID console_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
    const bool console = std::memcmp(reinterpret_cast<const void*>(guid), &console_guid, 16) == 0;
    const fake_protocol p = protocol_of(guid);
    for (fake_device& d : fake_devices.devices) {
        if (d.handle != handle) continue;
        // Noted only when the handle belongs to a device; a console lookup is noted as other.
        fake_devices.lookups.emplace_back(handle, p);
        if (console) {
            if (!d.console) return EFI_UNSUPPORTED;
            *out = 0xc0c0;  // some interface; nobody reads it
            return EFI_SUCCESS;
        }
        // This also turns away other, so the last branch below can only be PCI I/O.
        if (!offers(d, p)) return EFI_UNSUPPORTED;
        if (p == fake_protocol::gop) {
            if (d.gop_lookup != EFI_SUCCESS) return d.gop_lookup;
            *out = reinterpret_cast<uintptr_t>(&d.gop);
        } else if (p == fake_protocol::uga) {
            *out = reinterpret_cast<uintptr_t>(&d.uga);
        } else {
            if (d.pci_lookup != EFI_SUCCESS) return d.pci_lookup;
            *out = d.pci_null_interface ? 0 : reinterpret_cast<uintptr_t>(&d.pci);
        }
        return EFI_SUCCESS;
    }
    // An unknown handle gets the same status as a missing protocol, but leaves no entry in
    // lookups.
    return EFI_UNSUPPORTED;
}

void fake_devices_reset() {
    fake_devices = fake_devices_state{};
    fake_firmware.boot_services.LocateHandle = address_of(locate_handle);
    fake_firmware.boot_services.HandleProtocol = address_of(handle_protocol);
}

fake_device& fake_device_add() {
    fake_device& d = fake_devices.devices.emplace_back();
    // The size already counts the new device: the first handle is 0xd010, the second 0xd020.
    d.handle = 0xd000 + 0x10 * fake_devices.devices.size();
    d.gop.protocol.QueryMode = address_of(query_mode);
    // Points into this very device, so a copied fake_device would still refer to the original's
    // mode. The returned reference stays valid as more devices are added, because a deque does not
    // move its elements when it grows at the end.
    d.gop.protocol.Mode = reinterpret_cast<uintptr_t>(&d.gop.mode);
    d.gop.mode.MaxMode = 4;
    d.gop.mode.Mode = 2;
    d.uga.protocol.GetMode = address_of(get_mode);
    d.pci.protocol.Pci.Read = address_of(pci_read);
    d.pci.protocol.Attributes = address_of(attributes);
    d.pci.protocol.GetLocation = address_of(get_location);
    return d;
}

void fake_pci_rom_set(fake_device& d) {
    // The record keeps a raw pointer into the vector, which a later resize can leave dangling.
    d.pci.protocol.RomImage = d.pci.rom.empty() ? 0 : reinterpret_cast<uintptr_t>(d.pci.rom.data());
    d.pci.protocol.RomSize = d.pci.rom.size();
}
