// Opening the A20 gate: the BIOS, the keyboard controller's output port and
// the system control port, each followed by a test whether addresses above
// 1 MiB still wrap.
#include "bios_call.h"
#include "io_delay.h"
#include "platform.h"
#include "real_mode.h"
#include "setup.h"

namespace {

// The 8042 keyboard controller: its data port, and its status port, which
// takes commands when written.
constexpr uint16_t kbc_data_port = 0x60;
constexpr uint16_t kbc_status_port = 0x64, kbc_command_port = 0x64;
constexpr uint8_t kbc_output_full = 0x01;        // status: a byte waits in the output buffer
constexpr uint8_t kbc_input_full = 0x02;         // status: the last byte written is not taken yet
constexpr uint8_t kbc_absent_status = 0xFF;      // what a bus without a controller reads
constexpr uint8_t kbc_write_output_port = 0xD1;  // command: the next data byte is the output port
constexpr uint8_t kbc_output_port_a20_on = 0xDF; // output port: A20 line on, reset left inactive
constexpr uint8_t kbc_null_command = 0xFF;       // command: does nothing

// The system control port ("port 0x92"): bit 0 resets the processor, bit 1
// is the fast A20 gate.
constexpr uint16_t system_control_port = 0x92;
constexpr uint8_t fast_reset_bit = 0x01, fast_a20_bit = 0x02;

// INT 15h AX=2401h: the BIOS opens the gate.
constexpr uint8_t bios_system_services = 0x15;
constexpr uint16_t bios_a20_gate_on = 0x2401;

constexpr uint32_t quick_passes = 32, slow_passes = 0x200000;
constexpr unsigned attempts = 255;

}  // namespace

// 0 when the controller's input buffer is empty and no output byte waits;
// -1 when no controller answers (a bus without one reads 0xFF) or it never
// gets ready.
int32_t kbc_drain_wait() {
    uint32_t ff_readings_left = 32;
    for (uint32_t attempt = 0; attempt < 100000; ++attempt) {
        io_delay();
        const uint8_t status = port_in8(kbc_status_port);
        if (status == kbc_absent_status && --ff_readings_left == 0) return -1;
        if (status & kbc_output_full) {  // drop the waiting byte
            io_delay();
            port_in8(kbc_data_port);
            continue;
        }
        if (status & kbc_input_full) continue;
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
        f.ax = bios_a20_gate_on;
        bios_interrupt_call(bios_system_services, &f, nullptr);
        if (a20_wrap_probe(quick_passes)) return 0;

        const int32_t controller = kbc_drain_wait();
        if (a20_wrap_probe(quick_passes)) return 0;

        if (controller == 0) {
            kbc_drain_wait();
            port_out8(kbc_command_port, kbc_write_output_port);
            kbc_drain_wait();
            port_out8(kbc_data_port, kbc_output_port_a20_on);
            kbc_drain_wait();
            port_out8(kbc_command_port, kbc_null_command);  // once taken, the write has taken effect
            kbc_drain_wait();
            if (a20_wrap_probe(slow_passes)) return 0;
        }

        const uint8_t control = port_in8(system_control_port);
        port_out8(system_control_port, uint8_t((control & ~fast_reset_bit) | fast_a20_bit));
        if (a20_wrap_probe(slow_passes)) return 0;
    }
    return -1;
}
