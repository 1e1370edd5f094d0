// The BIOS's memory map and memory sizes, and its system configuration
// table, into the setup's block.
#include "bios_call.h"
#include "real_mode.h"
#include "setup.h"
#include "text.h"

e820_slot e820_read_buffer;

namespace {

constexpr uint32_t e820_signature = 0x534D4150;  // "SMAP"

[[gnu::noinline]] void e820_probe() {
    int_reg_frame in, out;
    reg_frame_reset(&in);
    in.eax = 0xE820;
    in.ecx = sizeof(e820_slot);
    in.edx = e820_signature;
    in.di = uint16_t(reinterpret_cast<uintptr_t>(&e820_read_buffer));  // ES = the setup segment
    in.ebx = 0;  // first call
    unsigned n = 0;
    for (;;) {
        bios_interrupt_call(0x15, &in, &out);
        in.ebx = out.ebx;  // continuation value for the next call
        if (carry_set(out)) break;  // the records read so far stand
        if (out.eax != e820_signature) {
            n = 0;  // no map at all
            break;
        }
        setup_block.e820_slots[n++] = e820_read_buffer;
        if (in.ebx == 0 || n == e820_slot_capacity) break;
    }
    setup_block.e820_slot_count = uint8_t(n);
}

[[gnu::noinline]] void e801_probe() {
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ax = 0xE801;
    bios_interrupt_call(0x15, &f, &f);
    if (carry_set(f)) return;
    uint16_t below_16m = f.ax, above_16m_blocks = f.bx;  // KiB; 64 KiB blocks
    if (f.cx != 0 || f.dx != 0) {
        below_16m = f.cx;
        above_16m_blocks = f.dx;
    }
    if (below_16m > 0x3C00) return;
    // Memory beyond a gap below 16 MiB is not counted.
    setup_block.above_1m_kib = below_16m == 0x3C00 ? (uint32_t(above_16m_blocks) << 6) + 0x3C00 : below_16m;
}

[[gnu::noinline]] void e88_probe() {
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ah = 0x88;
    bios_interrupt_call(0x15, &f, &f);
    setup_block.screen.above_1m_kib_short = f.ax;  // whether or not the call succeeded
}

}  // namespace

void memory_map_probe() {
    e820_probe();
    e801_probe();
    e88_probe();
}

void sysconf_table_fetch() {
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ah = 0xC0;
    bios_interrupt_call(0x15, &f, &f);
    if (carry_set(f)) return;
    fs_load(f.es);
    uint16_t n = uint16_t(fs_read8(f.bx) | (fs_read8(uint16_t(f.bx + 1)) << 8));  // the table's length word
    if (n > sizeof setup_block.sysconf_copy) n = sizeof setup_block.sysconf_copy;
    fs_copy_in(setup_block.sysconf_copy, f.bx, n);
}
