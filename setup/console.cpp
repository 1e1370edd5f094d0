// The setup's console: the BIOS teletype and, once the serial set-up has
// named a port, that port. Every line feed is preceded by a carriage return
// on both.
#include "bios_call.h"
#include "platform.h"
#include "serial.h"
#include "setup.h"

namespace {

constexpr uint32_t uart_line_status = 5;
constexpr uint8_t transmit_holding_empty = 0x20;
constexpr uint32_t transmit_wait_reads = 65535;

void teletype_frame_fill(int_reg_frame* frame, uint8_t c) {
    reg_frame_reset(frame);
    frame->ah = 0x0e;  // teletype output
    frame->al = c;
    frame->bx = 0x0007;  // page 0, colour 7
    frame->cx = 1;
}

// The console's own frame lies in setup_bss, not on the stack: the setup's
// deepest call chains end in a console write.
int_reg_frame console_teletype_frame;

void console_teletype_put(uint8_t c) {
    teletype_frame_fill(&console_teletype_frame, c);
    bios_interrupt_call(0x10, &console_teletype_frame, nullptr);
}

void serial_put(uint8_t c) {
    const uint32_t port = serial_base_port;
    for (uint32_t n = 0; n < transmit_wait_reads; ++n) {
        if (port_in8(uint16_t(port + uart_line_status)) & transmit_holding_empty) break;
        cpu_pause();
    }
    port_out8(uint16_t(port), c);  // after the wait, ready or not
}

void put_on_both(uint8_t c) {
    console_teletype_put(c);
    if (serial_base_port != 0) serial_put(c);
}

}  // namespace

void console_put_char(int c) {
    if (c == '\n') put_on_both('\r');
    put_on_both(uint8_t(c));
}

void console_put_string(const char* s) {
    for (; *s; ++s) console_put_char(*s);
}
