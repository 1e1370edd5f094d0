/*
 * Models a CGA, EGA or VGA adapter that the code under test reaches in two ways: int 10h calls and
 * port accesses. Both work on the registers and modes in fake_video, and mode or font changes also
 * update the BIOS data area and the text cells in fake_real_mode.memory. fake_video_reset connects
 * the model by installing its handlers in fake_real_mode and fake_machine. It needs the memory
 * that fake_setup_reset sizes, so it comes second.
 */
#include "fake_video.h"

#include <cstring>
#include <stdexcept>

#include "backends.h"
#include "fake_bios.h"
#include "fake_platform.h"

fake_video_state fake_video;

namespace {

// The backend table as the image's initialised data holds it: the probes
// change it, so each test starts from this copy.
video_backend_record initial_backend_table[video_backend_count];
// Runs during static initialisation, before a test body can let a probe change the table. The bool
// gives the copying lambda a place to run.
const bool initial_backend_table_saved = [] {
    std::memcpy(initial_backend_table, video_backend_table, sizeof initial_backend_table);
    return true;
}();

// Takes a linear address directly, so the A20 state plays no part here; at() throws if the memory
// has not been sized yet.
uint8_t& bda8(uint32_t linear) { return fake_real_mode.memory.at(linear); }
void bda16(uint32_t linear, uint16_t v) {
    bda8(linear) = uint8_t(v);
    bda8(linear + 1) = uint8_t(v >> 8);
}

// Bit 0 of the miscellaneous output register moves the CRTC: 0x67 puts it at 0x3D4, 0x66 at 0x3B4.
uint16_t crtc_port() { return (fake_video.misc_output & 1) ? 0x3D4 : 0x3B4; }

void crtc_store(uint8_t index, uint8_t value) {
    if (index >= sizeof fake_video.crtc) return;
    // Bit 7 of register 0x11 write-protects registers 0 to 7, and a mode set leaves it on (0x8E).
    // Code has to clear it before changing the timing. A protected write is counted and stays out
    // of crtc_writes; writing 0x00 to register 7 holding 0x1F leaves 0x0F.
    if (index <= 7 && (fake_video.crtc[0x11] & 0x80)) {
        ++fake_video.crtc_protected_writes;
        // Only the line compare bit of the overflow register stays writable.
        if (index == 7) fake_video.crtc[7] = uint8_t((fake_video.crtc[7] & ~0x10) | (value & 0x10));
        return;
    }
    fake_video.crtc[index] = value;
    fake_video.crtc_writes.emplace_back(index, value);
}

// The register values a BIOS mode set leaves: an 80x25 text mode's
// 400-line (or 350-line) timing, registers 0-7 write-protected.
void registers_for_mode(uint8_t mode, const fake_bios_mode& m) {
    auto& v = fake_video;
    v.misc_output = mode == 7 ? 0x66 : 0x67;
    std::memset(v.crtc, 0, sizeof v.crtc);
    v.crtc[0x06] = 0xBF;
    v.crtc[0x07] = 0x1F;
    v.crtc[0x09] = 0x4F;
    v.crtc[0x10] = 0x9C;
    v.crtc[0x11] = 0x8E;
    v.crtc[0x12] = 0x8F;
    v.crtc[0x15] = 0x96;
    v.crtc[0x16] = 0xB9;
    v.crtc[0x0F] = 0;  // cursor at the top left
    std::memset(v.attribute, 0, sizeof v.attribute);
    // Bit 0 here, as in graphics register 6 below, is set for graphics and clear for text, so code
    // can ask the registers which kind of mode is on.
    v.attribute[0x10] = m.graphics ? 0x01 : 0x0C;
    v.attribute_flip_flop_data = false;
    std::memset(v.graphics, 0, sizeof v.graphics);
    v.graphics[6] = m.graphics ? 0x05 : 0x0E;
}

void bios_data_for_text(uint16_t columns, uint16_t rows, uint8_t height) {
    bda16(0x44A, columns);
    if (fake_video.adapter != fake_adapter::cga) {  // a CGA BIOS keeps neither
        // The data area holds the last row's number, not the count: 25 rows are stored as 24.
        bda8(0x484) = uint8_t(rows - 1);
        bda16(0x485, height);
    }
}

void mode_set(uint8_t al) {
    auto& v = fake_video;
    // Logged before the mode is looked up, so a refused mode appears here too, with bit 7 as the
    // caller gave it.
    v.mode_sets.push_back(al);
    const uint8_t mode = al & 0x7F;
    auto it = v.modes.find(mode);
    if (it == v.modes.end()) return;  // the adapter refuses: nothing changes
    v.mode = mode;
    v.vbe_mode = -1;
    // A scan line choice made through AH=12h BL=30h waits in next_scan_lines and takes effect only
    // here.
    v.scan_lines = v.next_scan_lines;
    registers_for_mode(mode, it->second);
    // Bit 7 of AL asks to keep video memory: 0x83 sets mode 3 without clearing. Otherwise text
    // cells become 0x0720, a space with attribute 07, and graphics memory becomes 0.
    if (!(al & 0x80)) {
        const uint32_t base = mode == 7 ? 0xB0000 : 0xB8000;
        for (uint32_t at = base; at < base + 0x8000; at += 2) bda16(at, it->second.graphics ? 0 : 0x0720);
    }
    bda8(0x449) = mode;
    // Comes after registers_for_mode, because crtc_port reads the miscellaneous output value set
    // there.
    bda16(0x463, crtc_port());
    v.cursor_row = v.cursor_column = 0;
    bda16(0x450, 0);
    v.cursor_shape = 0x0607;
    // The standard text modes fill the scan lines with 25 rows; any other
    // mode keeps the size it was made with.
    const bool standard_text = !it->second.graphics && mode <= 7;
    // The character height follows from the scan lines: 400 / 25 = 16, 350 / 25 = 14, 200 / 25 =
    // 8.
    bios_data_for_text(it->second.columns, it->second.rows,
                       standard_text ? uint8_t(v.scan_lines / 25) : uint8_t(16));
}

// AX=1111h / 1112h BL=0: a ROM character set of 14 or 8 lines: the rows
// follow from the scan lines of the text mode.
void font_load(uint8_t height) {
    // Integer division drops a partial row: 400 lines give 50 rows of 8 or 28 of 14, and 350 lines
    // give 43 rows of 8.
    const uint16_t rows = uint16_t(fake_video.scan_lines / height);
    bios_data_for_text(uint16_t(bda8(0x44A) | bda8(0x44B) << 8), rows, height);
}

template <class Record>
Record* vbe_buffer(const int_reg_frame& r, Record& setup_record) {
    // A host pointer does not fit ES:DI, so the call is checked for the setup's DS and the low 16
    // bits of the record's host address, and the answer goes to the record itself. On a mismatch
    // the caller returns with AX unchanged, which does not read as success.
    if (r.es != fake_real_mode.ds || r.di != uint16_t(reinterpret_cast<uintptr_t>(&setup_record))) {
        ++fake_video.misplaced_buffers;
        return nullptr;
    }
    return &setup_record;
}

void vbe_call(int_reg_frame& r) {
    auto& v = fake_video;
    // AL = 4Fh says the function is supported, AH = 01h that this call failed.
    const uint16_t failed = 0x014F;
    switch (r.al) {
        case 0x00: {
            if (!v.vbe_present) return;  // no VBE BIOS: AX stays 0x4F00
            VbeInfoBlock* b = vbe_buffer(r, vbe_info_block);
            if (!b) return;
            std::memcpy(b->VbeSignature, v.vbe_signature, 4);
            b->VbeVersion = v.vbe_version;
            b->VideoModePtr = {v.mode_list_offset, v.mode_list_segment};
            // The list goes into the fake's linear memory, where the code under test finds it
            // through the segment and offset in VideoModePtr.
            uint32_t at = uint32_t(v.mode_list_segment) * 16 + v.mode_list_offset;
            for (uint16_t m : v.vbe_mode_list) {
                bda16(at, m);
                at += 2;
            }
            // Leaving the terminator out lets a test check that the walk over the list stops by
            // itself.
            if (v.vbe_list_terminated) bda16(at, 0xFFFF);
            r.ax = vbe_call_ok;
            return;
        }
        case 0x01: {
            v.vbe_info_calls.push_back(r.cx);
            // A walk that never ends would hang the test: fail it instead.
            if (v.vbe_info_calls.size() > 100000) throw std::runtime_error("4F01h asked without end");
            if (!v.vbe_present) return;
            ModeInfoBlock* b = vbe_buffer(r, mode_info_block);
            if (!b) return;
            const auto* bytes = reinterpret_cast<const uint8_t*>(b);
            // Checks that the caller cleared the record before asking. The break keeps this to one
            // count per call, however many bytes are stale.
            for (size_t i = 0; i < sizeof *b; ++i)
                if (bytes[i] != 0) {
                    ++v.mode_info_not_zeroed;
                    break;
                }
            auto it = v.vbe_modes.find(r.cx);
            if (it == v.vbe_modes.end()) {
                r.ax = failed;
                return;
            }
            b->ModeAttributes = it->second.attributes;
            b->XResolution = it->second.x_resolution;
            b->YResolution = it->second.y_resolution;
            b->BitsPerPixel = (it->second.attributes & 0x10) ? 8 : 4;
            r.ax = vbe_call_ok;
            return;
        }
        case 0x02: {
            v.vbe_set_calls.push_back(r.bx);
            if (!v.vbe_present) return;
            // Bits 14 and 15 of BX are request flags, not part of the mode number: 0x8109 looks up
            // mode 0x109.
            auto it = v.vbe_modes.find(r.bx & 0x3FFF);
            if (it == v.vbe_modes.end() || !it->second.settable) {
                r.ax = failed;
                return;
            }
            v.vbe_mode = it->first;
            // 0x7F stands for any mode other than 7, so the colour CRTC ports are chosen. The
            // resolution is taken as columns and rows of text.
            registers_for_mode(0x7F, {it->second.x_resolution, it->second.y_resolution, false});
            bios_data_for_text(it->second.x_resolution, it->second.y_resolution, 16);
            r.ax = vbe_call_ok;
            return;
        }
        default: return;
    }
}

uint8_t port_read(uint16_t port) {
    auto& v = fake_video;
    const uint16_t p = crtc_port();
    // The CRTC ports are compared first because they move with misc_output and so cannot be case
    // labels. An index outside the modelled registers reads as 0xFF.
    if (port == p + 1) return v.crtc_index < sizeof v.crtc ? v.crtc[v.crtc_index] : 0xFF;
    if (port == p) return v.crtc_index;
    switch (port) {
        case 0x3CC: return v.misc_output;
        case 0x3C1: return v.attribute_index < sizeof v.attribute ? v.attribute[v.attribute_index] : 0xFF;
        case 0x3CE: return v.graphics_index;
        case 0x3CF: return v.graphics_index < sizeof v.graphics ? v.graphics[v.graphics_index] : 0xFF;
        // Reading the input status register resets the attribute flip-flop, so the next write to
        // 0x3C0 is taken as an index.
        case 0x3BA:
        case 0x3DA: v.attribute_flip_flop_data = false; return 0;
        default: {
            // port_in8 skips port_values once a handler is set, so the lookup is repeated here for
            // ports outside the adapter.
            auto it = fake_machine.port_values.find(port);
            return it == fake_machine.port_values.end() ? 0 : it->second;
        }
    }
}

void port_write(uint16_t port, uint8_t value) {
    auto& v = fake_video;
    const uint16_t p = crtc_port();
    if (port == p) {
        v.crtc_index = value;
    } else if (port == p + 1) {
        crtc_store(v.crtc_index, value);
    } else if (port == 0x3C2) {
        v.misc_output = value;
    } else if (port == 0x3C0) {
        // Port 0x3C0 takes index and data in turn, and the flip-flop toggles on each write. The
        // index keeps five bits: 0x30 selects register 0x10.
        if (v.attribute_flip_flop_data) {
            if (v.attribute_index < sizeof v.attribute) v.attribute[v.attribute_index] = value;
        } else {
            v.attribute_index = value & 0x1F;
        }
        v.attribute_flip_flop_data = !v.attribute_flip_flop_data;
    } else if (port == 0x3CE) {
        v.graphics_index = value;
    } else if (port == 0x3CF) {
        if (v.graphics_index < sizeof v.graphics) v.graphics[v.graphics_index] = value;
    }
}

}  // namespace

// Leaves fake_video at its defaults and installs no handlers; a test that wants an adapter calls
// fake_video_reset afterwards.
void fake_video_setup_state_reset() {
    std::memcpy(video_backend_table, initial_backend_table, sizeof initial_backend_table);
    std::memset(&vbe_info_block, 0, sizeof vbe_info_block);
    std::memset(&mode_info_block, 0, sizeof mode_info_block);
    std::memset(&video_bios_output, 0, sizeof video_bios_output);
    fake_video = fake_video_state{};
}

void fake_video_reset(fake_adapter adapter) {
    fake_video = fake_video_state{};
    auto& v = fake_video;
    v.active = true;
    v.adapter = adapter;
    v.scan_lines = v.next_scan_lines = adapter == fake_adapter::vga ? 400 : adapter == fake_adapter::ega ? 350 : 200;
    for (uint8_t m : {0, 1}) v.modes[m] = {40, 25, false};
    for (uint8_t m : {2, 3, 7}) v.modes[m] = {80, 25, false};
    for (uint8_t m : {4, 5}) v.modes[m] = {40, 25, true};
    v.modes[6] = {80, 25, true};
    if (adapter != fake_adapter::cga)
        for (uint8_t m : {0x0D, 0x0E, 0x0F, 0x10}) v.modes[m] = {80, 25, true};
    if (adapter == fake_adapter::vga)
        for (uint8_t m : {0x11, 0x12, 0x13}) v.modes[m] = {80, 30, true};
    fake_real_mode.bios = [](uint8_t vector, int_reg_frame& r) { fake_video_bios(vector, r); };
    fake_machine.port_read_handler = port_read;
    fake_machine.port_write_handler = port_write;
    // Starts the adapter in 80x25 text through the normal path, which needs the mode table and
    // scan lines set above. The log is then cleared so a test sees only the mode sets of the code
    // it runs.
    mode_set(3);
    v.mode_sets.clear();
}

uint16_t fake_video_cell(unsigned row, unsigned column, unsigned columns) {
    const uint32_t at = (fake_video.mode == 7 ? 0xB0000u : 0xB8000u) + (row * columns + column) * 2;
    return uint16_t(bda8(at) | bda8(at + 1) << 8);
}

bool fake_video_bios(uint8_t vector, int_reg_frame& r) {
    if (vector != 0x10) return false;
    auto& v = fake_video;
    switch (r.ah) {
        case 0x00: mode_set(r.al); return true;
        case 0x01: v.cursor_shape = r.cx; return true;
        case 0x02:
            v.cursor_row = r.dh;
            v.cursor_column = r.dl;
            // The data area keeps the cursor's column in the low byte at 0x450 and its row at
            // 0x451, matching what AH=03h returns in DL and DH.
            bda8(0x450) = r.dl;
            bda8(0x451) = r.dh;
            return true;
        case 0x03:
            r.dh = v.cursor_row;
            r.dl = v.cursor_column;
            r.cx = v.cursor_shape;
            return true;
        case 0x0F:
            r.al = v.mode;
            r.ah = bda8(0x44A);
            r.bh = 0;
            return true;
        case 0x11:
            if (v.adapter == fake_adapter::cga) return true;
            if (r.al == 0x11 || r.al == 0x01) font_load(14);
            if (r.al == 0x12 || r.al == 0x02) font_load(8);
            return true;
        case 0x12:
            if (v.adapter == fake_adapter::cga) return true;  // BL comes back as it went
            if (r.bl == 0x10) {
                r.bx = v.ega_info_bx;
                r.cx = 0x0009;
                return true;
            }
            // Only a VGA answers with AL = 12h; on an EGA the registers come back unchanged, and
            // that difference tells the two apart.
            if (r.bl == 0x30 && v.adapter == fake_adapter::vga) {
                v.next_scan_lines = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
                r.al = 0x12;
            }
            return true;
        case 0x1A:
            // CGA and EGA leave AL as passed, so AL = 1Ah on return marks a VGA.
            if (v.adapter != fake_adapter::vga || r.al != 0) return true;
            r.al = 0x1A;
            r.bx = 0x0008;  // VGA with colour display
            return true;
        case 0x4F: vbe_call(r); return true;
        default: return true;
    }
}

// Teletype calls are left out so that console output does not mix with the video setup sequence a
// test compares.
std::vector<uint16_t> fake_video_calls(bool ah_only) {
    std::vector<uint16_t> out;
    for (const auto& c : fake_real_mode.bios_calls)
        if (c.vector == 0x10 && c.in.ah != 0x0E) out.push_back(ah_only ? c.in.ah : c.in.ax);
    return out;
}
