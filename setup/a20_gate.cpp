// Opening the A20 gate: the BIOS, the keyboard controller's output port and
// the system control port, each followed by a test whether addresses above
// 1 MiB still wrap. Port 0x80 writes are short I/O delays.
#include "bios_call.h"
#include "platform.h"
#include "real_mode.h"
#include "setup.h"

namespace {

constexpr uint16_t kbc_data = 0x60, kbc_status = 0x64;
constexpr uint16_t system_control = 0x92;
constexpr uint32_t quick_passes = 32, slow_passes = 0x200000;
constexpr unsigned attempts = 255;

void io_delay() { port_out8(0x80, 0); }

}  // namespace

// 0 when the controller's input buffer is empty and no output byte waits;
// -1 when no controller answers (a bus without one reads 0xFF) or it never
// gets ready.
int32_t kbc_drain_wait() {
    uint32_t ff_readings_left = 32;
    for (uint32_t attempt = 0; attempt < 100000; ++attempt) {
        io_delay();
        const uint8_t status = port_in8(kbc_status);
        if (status == 0xFF && --ff_readings_left == 0) return -1;
        if (status & 0x01) {  // a byte waits in the output buffer: drop it
            io_delay();
            port_in8(kbc_data);
            continue;
        }
        if (status & 0x02) continue;  // input buffer still full
        return 0;
    }
    return -1;
}

// Non-zero when linear 0x100200 is not 0x000200 seen again (the gate is
// open). The word at 0x000200 is put back as it was.
uint32_t a20_wrap_probe(uint32_t passes) {
    const uint32_t saved = far_read32(0x0000, 0x0200);
    uint32_t v = saved, result = 0;
    for (uint32_t i = 0; i < passes; ++i) {
        ++v;
        far_write32(0x0000, 0x0200, v);
        io_delay();
        const uint32_t high = far_read32(0xFFFF, 0x0210);
        if (high != v) {
            result = high ^ v;
            break;
        }
    }
    far_write32(0x0000, 0x0200, saved);
    return result;
}

int a20_gate_open() {
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        if (a20_wrap_probe(quick_passes)) return 0;

        int_reg_frame f;
        reg_frame_reset(&f);
        f.ax = 0x2401;  // BIOS: gate on
        bios_interrupt_call(0x15, &f, nullptr);
        if (a20_wrap_probe(quick_passes)) return 0;

        const int32_t controller = kbc_drain_wait();
        if (a20_wrap_probe(quick_passes)) return 0;

        if (controller == 0) {
            kbc_drain_wait();
            port_out8(kbc_status, 0xD1);  // write the output port
            kbc_drain_wait();
            port_out8(kbc_data, 0xDF);  // A20 line on
            kbc_drain_wait();
            port_out8(kbc_status, 0xFF);  // no-op command: the write has taken effect
            kbc_drain_wait();
            if (a20_wrap_probe(slow_passes)) return 0;
        }

        const uint8_t control = port_in8(system_control);
        port_out8(system_control, uint8_t((control & ~0x01) | 0x02));  // no fast reset; gate on
        if (a20_wrap_probe(slow_passes)) return 0;
    }
    return -1;
}
