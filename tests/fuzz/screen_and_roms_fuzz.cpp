// fw_display_fill and collect_pci_roms over scripted firmware answers: up
// to seven devices with any mix of Graphics Output (with the console mark),
// UGA Draw and PCI I/O, failing lookups, mode queries, reads and locations,
// any resolution, pixel format and colour masks, ROMs of any size (one that
// cannot be described among them), LocateHandle answers, refused pool
// allocations and loader records in front (a list that loops among them).
// Judged against a model written here: the 64 bytes of the screen record,
// the messages, the records appended (fields and ROM copy) and that every
// buffer but the records is released once.
//
// Input: u8 devices (low 3 bits) and LocateHandle faults (bit 3 the
// Graphics Output size query succeeds, bit 4 it fails, bits 5-7 the second
// call fails for Graphics Output, UGA Draw, PCI I/O); u8 loader records
// (low 2 bits; bit 2 the last points back to the first); 12 bytes per
// device (below); then one byte per pool allocation, in the order they
// come (0 refuses it; allocations past the input succeed).
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "fake_firmware.h"
#include "fuzz_support.h"
#include "fw_display.h"
#include "pci_roms.h"

namespace {

// One device's 12 bytes: d[0] protocols (bit 0 Graphics Output, 1 console,
// 2 UGA Draw, 3 PCI I/O, 4 its Graphics Output lookup fails, 5 its PCI
// I/O lookup fails, 6 the PCI I/O interface is null); d[1] bit 0 QueryMode
// fails, bit 1 GetMode fails, bits 2-4 the pixel format (above 3: unknown);
// d[2..6] width and height (17 bits each, from d[4]'s two low bits); d[7..10]
// the four masks; d[11] bit 1 Attributes fails, bit 2 the vendor read, bit 3
// the device read, bit 4 GetLocation, bits 5-7 the ROM (0 none, 1 an image
// of size 0, 7 a size the record's length cannot hold, else 37 * n bytes).
struct device_input {
    uint8_t d[12];
    bool gop() const { return d[0] & 1; }
    bool console() const { return d[0] & 2; }
    bool uga() const { return d[0] & 4; }
    bool pci() const { return d[0] & 8; }
    bool gop_lookup_fails() const { return d[0] & 16; }
    bool pci_lookup_fails() const { return d[0] & 32; }
    bool pci_null() const { return d[0] & 64; }
    bool query_fails() const { return d[1] & 1; }
    bool get_mode_fails() const { return d[1] & 2; }
    uint32_t format() const { return (d[1] >> 2) & 7; }
    uint32_t width() const { return d[2] | d[3] << 8 | (d[4] & 1u) << 16; }
    uint32_t height() const { return d[5] | d[6] << 8 | (d[4] & 2u) << 15; }
    uint32_t mask(int k) const { return uint32_t(d[7 + k]) << (d[7 + (k + 1) % 4] % 25); }
    unsigned rom_class() const { return d[11] >> 5; }
};

constexpr uint64_t unfit_rom = 0xffffffffull - 0x2f;  // + 0x30 does not fit 32 bits

struct script {
    const uint8_t* at;
    size_t left;
    bool refuses() {
        if (!left) return false;
        --left;
        return *at++ == 0;
    }
};

// The model's layout of a Graphics Output mode.
void model_layout(uint8_t* r, uint32_t ppsl, const uint32_t masks[4], uint32_t format, uint16_t width) {
    auto put16 = [&](unsigned o, uint32_t v) { r[o] = uint8_t(v), r[o + 1] = uint8_t(v >> 8); };
    uint8_t colours[8] = {};
    uint32_t depth, line;
    if (format == 0 || format == 1) {
        const uint8_t rgb[8] = {8, 0, 8, 8, 8, 16, 8, 24}, bgr[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        std::memcpy(colours, format == 0 ? rgb : bgr, 8);
        depth = 32, line = ppsl * 4;
    } else if (format == 2) {
        depth = 0;
        for (int k = 0; k < 4; ++k) {
            uint32_t m = masks[k], shift = 0, bits = 0;
            if (m) {
                while (!(m >> shift & 1)) ++shift;
                while (shift + bits < 32 && (m >> (shift + bits) & 1)) ++bits;
            }
            colours[2 * k] = uint8_t(bits), colours[2 * k + 1] = uint8_t(shift);
            depth += bits;
        }
        line = uint32_t(uint64_t(ppsl) * depth) / 8;
    } else {
        depth = 4, line = width / 2;
    }
    put16(0x16, depth);
    put16(0x24, line);
    std::memcpy(r + 0x26, colours, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned device_count = data[0] & 7;
    const uint8_t faults = data[0], records = data[1];
    if (size < 2 + 12 * device_count) return 0;
    std::vector<device_input> in(device_count);
    for (unsigned i = 0; i < device_count; ++i) std::memcpy(in[i].d, data + 2 + 12 * i, 12);
    script pool{data + 2 + 12 * device_count, size - 2 - 12 * device_count};

    fake_firmware_reset();
    std::vector<std::vector<uint8_t>> roms(device_count);
    for (unsigned i = 0; i < device_count; ++i) {
        const device_input& x = in[i];
        fake_device& d = fake_device_add();
        d.has_gop = x.gop(), d.console = x.console(), d.has_uga = x.uga(), d.has_pci = x.pci();
        d.gop_lookup = x.gop_lookup_fails() ? EFI_UNSUPPORTED : EFI_SUCCESS;
        d.pci_lookup = x.pci_lookup_fails() ? EFI_UNSUPPORTED : EFI_SUCCESS;
        d.pci_null_interface = x.pci_null();
        d.gop.query_answer = x.query_fails() ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        d.gop.info = {0, x.width(), x.height(), x.format(), {x.mask(0), x.mask(1), x.mask(2), x.mask(3)},
                      x.width() + x.d[7] % 8};
        d.gop.mode.FrameBufferBase = 0x80000000ull * x.d[8] + 0x1000 * x.d[9];
        d.uga.width = x.width(), d.uga.height = x.height();
        d.uga.get_mode_answer = x.get_mode_fails() ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        d.pci.attributes_answer = x.d[11] & 2 ? EFI_UNSUPPORTED : EFI_SUCCESS;
        d.pci.vendor_answer = x.d[11] & 4 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        d.pci.devid_answer = x.d[11] & 8 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        d.pci.location_answer = x.d[11] & 16 ? EFI_UNSUPPORTED : EFI_SUCCESS;
        d.pci.vendor = uint16_t(0x1000 + i), d.pci.devid = uint16_t(x.d[2] | x.d[5] << 8);
        d.pci.bus = x.d[3], d.pci.device = i, d.pci.function = x.d[6] % 8, d.pci.segment = x.d[7] % 2;
        const unsigned rom = x.rom_class();
        d.pci.rom.assign(rom >= 2 && rom <= 6 ? 37 * rom + x.d[10] : 4, 0);
        for (size_t k = 0; k < d.pci.rom.size(); ++k) d.pci.rom[k] = uint8_t(k * 31 + i);
        fake_pci_rom_set(d);
        if (rom == 0) d.pci.protocol.RomImage = 0;
        if (rom == 1) d.pci.protocol.RomSize = 0;
        if (rom == 7) d.pci.protocol.RomSize = unfit_rom;
        roms[i] = d.pci.rom;
    }
    fake_locate* locate = fake_devices.locate;
    if (faults & 8) locate[int(fake_protocol::gop)].size_answer = EFI_SUCCESS;
    else if (faults & 16) locate[int(fake_protocol::gop)].size_answer = EFI_UNSUPPORTED;
    if (faults & 32) locate[int(fake_protocol::gop)].list_answer = EFI_DEVICE_ERROR;
    if (faults & 64) locate[int(fake_protocol::uga)].list_answer = EFI_DEVICE_ERROR;
    if (faults & 128) locate[int(fake_protocol::pci)].list_answer = EFI_DEVICE_ERROR;
    std::vector<uint64_t> allocations;
    fake_firmware.pool_refuses = [&](uint64_t bytes) {
        if (bytes >= 0x100000000ull) fuzz::fuzz_failure("a record for a ROM the length field cannot hold");
        allocations.push_back(bytes);
        return pool.refuses();
    };

    boot_parameter_block block;
    std::memset(&block, 0xa5, sizeof block);
    const unsigned loader_count = records & 3;
    const bool loops = loader_count && (records & 4);
    std::vector<setup_record> loader(loader_count);
    for (unsigned k = 0; k < loader_count; ++k)
        loader[k] = {k + 1 < loader_count ? reinterpret_cast<uintptr_t>(&loader[k + 1]) : 0, 1, 0};
    if (loops) loader.back().next_record_address = reinterpret_cast<uintptr_t>(&loader[0]);
    block.header_copy.setup_record_head = loader_count ? reinterpret_cast<uintptr_t>(&loader[0]) : 0;

    fw_display_fill(&block);
    collect_pci_roms(&block);

    // --- the model, in the order the steps ask for pool memory
    script model_pool{data + 2 + 12 * device_count, size - 2 - 12 * device_count};
    auto count = [&](bool (device_input::*has)() const) {
        return unsigned(std::count_if(in.begin(), in.end(), [&](const device_input& x) { return (x.*has)(); }));
    };
    uint8_t want[64] = {};
    auto put16 = [&](unsigned o, uint32_t v) { want[o] = uint8_t(v), want[o + 1] = uint8_t(v >> 8); };
    auto put32 = [&](unsigned o, uint32_t v) { put16(o, v), put16(o + 2, v >> 16); };
    bool uga = true;
    if (faults & 8) {
        uga = false;
    } else if (!(faults & 16) && count(&device_input::gop) && !model_pool.refuses() && !(faults & 32)) {
        int taken = -1;
        for (unsigned i = 0; i < device_count; ++i) {
            const device_input& x = in[i];
            if (!x.gop() || x.gop_lookup_fails() || x.query_fails()) continue;
            if (taken >= 0 && !x.console()) continue;
            taken = int(i);
            if (x.console()) break;
        }
        if (taken >= 0) {
            const device_input& x = in[taken];
            const fake_device& d = fake_devices.devices[taken];
            want[0x0f] = 0x70;
            put16(0x12, x.width()), put16(0x14, x.height());
            put32(0x18, uint32_t(d.gop.mode.FrameBufferBase));
            const uint32_t masks[4] = {x.mask(0), x.mask(1), x.mask(2), x.mask(3)};
            model_layout(want, d.gop.info.PixelsPerScanLine, masks, x.format(), uint16_t(x.width()));
            put32(0x1c, uint32_t(want[0x24] | want[0x25] << 8) * uint16_t(x.height()));
            put16(0x32, 1);
            put32(0x36, 1);
            uga = false;
        }
    }
    if (uga && count(&device_input::uga) && !model_pool.refuses() && !(faults & 64)) {
        int taken = -1;
        for (unsigned i = 0; i < device_count; ++i) {
            const device_input& x = in[i];
            if (!x.uga() || x.get_mode_fails()) continue;
            const bool pci_io = x.pci() && !x.pci_lookup_fails() && !x.pci_null();
            if (taken >= 0 && !pci_io) continue;
            taken = int(i);
            if (pci_io) break;
        }
        if (taken >= 0 && (in[taken].width() || in[taken].height())) {
            want[0x0f] = 0x70;
            put16(0x12, in[taken].width()), put16(0x14, in[taken].height()), put16(0x16, 32);
            const uint8_t colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
            std::memcpy(want + 0x26, colours, 8);
        }
    }
    std::string console;
    std::vector<unsigned> recorded;
    if (count(&device_input::pci)) {
        if (model_pool.refuses()) {
            console += "Failed to alloc mem for pci_handle\r\n";
        } else if (!(faults & 128)) {
            for (unsigned i = 0; i < device_count; ++i) {
                const device_input& x = in[i];
                const unsigned rom = x.rom_class();
                if (!x.pci() || x.pci_lookup_fails() || x.pci_null() || x.d[11] & 2 || rom < 2 || rom == 7) continue;
                if (model_pool.refuses()) console += "Failed to alloc mem for rom\r\n";
                else if (x.d[11] & 4) console += "Failed to read rom->vendor\r\n";
                else if (x.d[11] & 8) console += "Failed to read rom->devid\r\n";
                else if (!(x.d[11] & 16)) {
                    // The list's end is looked for with the first record
                    // to link; a list that does not end takes none.
                    if (loops) break;
                    recorded.push_back(i);
                }
            }
        }
    }

    // --- the verdict
    if (std::memcmp(&block.screen, want, 64) != 0) fuzz::fuzz_failure("the screen record differs from the model's");
    if (fake_firmware.console_text != console)
        fuzz::fuzz_failure("messages \"" + fake_firmware.console_text + "\", the model says \"" + console + "\"");
    std::vector<const pci_rom_record*> list;
    uint64_t at = block.header_copy.setup_record_head;
    for (unsigned k = 0; k < loader_count; ++k) {
        if (at != reinterpret_cast<uintptr_t>(&loader[k])) fuzz::fuzz_failure("the loader's records changed");
        at = loader[k].next_record_address;
    }
    if (!loops)
        for (; at != 0 && list.size() <= device_count; at = list.back()->next_record_address)
            list.push_back(reinterpret_cast<const pci_rom_record*>(at));
    if (list.size() != recorded.size()) fuzz::fuzz_failure("the records appended differ from the model's");
    std::set<uint64_t> linked;
    for (size_t k = 0; k < list.size(); ++k) {
        const pci_rom_record* r = list[k];
        const fake_device& d = fake_devices.devices[recorded[k]];
        const std::vector<uint8_t>& rom = roms[recorded[k]];
        if (r->record_type != 3 || r->record_payload_bytes != rom.size() + 0x30 || r->rom_length != rom.size() ||
            r->vendor != d.pci.vendor || r->devid != d.pci.devid || r->pci_segment != d.pci.segment ||
            r->pci_bus != d.pci.bus || r->pci_device != d.pci.device || r->pci_function != d.pci.function ||
            std::memcmp(r->rom_image, rom.data(), rom.size()) != 0)
            fuzz::fuzz_failure("record " + std::to_string(k) + " differs from its device");
        linked.insert(reinterpret_cast<uintptr_t>(r));
    }
    if (fake_firmware.live_pools != linked) fuzz::fuzz_failure("a buffer other than the records is left");
    const std::set<uint64_t> freed(fake_firmware.freed_pools.begin(), fake_firmware.freed_pools.end());
    if (freed.size() != fake_firmware.freed_pools.size()) fuzz::fuzz_failure("a buffer released twice");
    for (uint64_t p : fake_firmware.live_pools) std::free(reinterpret_cast<void*>(p));
    fake_firmware.live_pools.clear();
    return 0;
}
