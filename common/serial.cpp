// Serial console set-up: finds the port and speed on the command line and
// programs a 16550-compatible UART there. Nothing here is specific to one
// processor mode; the command line is read through the stage's byte source.
#include "serial.h"

#include "cmdline.h"
#include "platform.h"
#include "text.h"

uint32_t serial_base_port;

namespace {

constexpr uint32_t uart_clock = 115200;  // divisor = uart_clock / baud
constexpr int32_t default_baud = 9600;
constexpr uint32_t default_port = 0x3F8;
// "ttyS1" names the second port; "ttyS" with anything else the first.
constexpr uint32_t ttys_port_table[2] = {0x3F8, 0x2F8};

// Register offsets from the port base.
constexpr uint32_t reg_dll = 0;  // divisor latch low (while LCR bit 7 is set)
constexpr uint32_t reg_ier = 1;  // interrupt enable, or divisor latch high
constexpr uint32_t reg_dlm = 1;
constexpr uint32_t reg_fcr = 2;
constexpr uint32_t reg_lcr = 3;
constexpr uint32_t reg_mcr = 4;
constexpr uint8_t lcr_divisor_access = 0x80;

void out(uint32_t port, uint32_t reg, uint8_t value) { port_out8(uint16_t(port + reg), value); }
uint8_t in(uint32_t port, uint32_t reg) { return port_in8(uint16_t(port + reg)); }

// A speed from the command line: the low 32 bits of the number at s, or the
// default when there is no digit or those bits are 0.
int32_t baud_at(const char* s) {
    const char* end;
    int32_t baud = int32_t(uint32_t(parse_unsigned_number(s, &end, 0)));
    return (end == s || baud == 0) ? default_baud : baud;
}

void earlyprintk_setup(const boot_parameter_block& block) {
    char v[32];
    if (boot_option_value(block, "earlyprintk", v, sizeof v) <= 0) return;
    uint32_t port = 0;
    int p = 0;
    if (text_compare_n(v, "serial", 6) == 0) {
        port = default_port;
        p = 6;
    }
    if (v[p] == ',') ++p;
    if (p == 7 && text_compare_n(v + 7, "0x", 2) == 0) {
        const char* end;
        port = uint32_t(parse_unsigned_number(v + 7, &end, 16));
        if (port == 0 || end == v + 7)
            port = default_port;  // p stays at the "0x", which the speed then reads as 0
        else
            p = int(end - v);
    } else if (text_compare_n(v + p, "ttyS", 4) == 0) {
        p += 4;
        port = ttys_port_table[v[p] == '1' ? 1 : 0];
        if (v[p] != 0) ++p;
    }
    if (v[p] == ',') ++p;
    int32_t baud = baud_at(v + p);
    if (port != 0) uart_setup(port, baud);
}

void console_option_setup(const boot_parameter_block& block) {
    char v[64];
    if (boot_option_value(block, "console", v, sizeof v) <= 0) return;
    const char* s;
    if (text_compare_n(v, "uart8250,io,", 12) == 0)
        s = v + 12;
    else if (text_compare_n(v, "uart,io,", 8) == 0)
        s = v + 8;
    else
        return;
    const char* end;
    uint32_t port = uint32_t(parse_unsigned_number(s, &end, 0));
    if (port == 0) return;
    int32_t baud = *end == ',' ? baud_at(end + 1) : int32_t(uart_baud_readback(port));
    uart_setup(port, baud);
}

}  // namespace

void early_console_setup(const boot_parameter_block& block) {
    earlyprintk_setup(block);
    if (serial_base_port == 0) console_option_setup(block);
}

uint32_t uart_baud_readback(uint32_t port) {
    uint8_t lcr = in(port, reg_lcr);
    out(port, reg_lcr, lcr | lcr_divisor_access);
    uint8_t dll = in(port, reg_dll);
    uint8_t dlm = in(port, reg_dlm);
    out(port, reg_lcr, lcr);
    uint32_t divisor = uint32_t(dlm) * 256 + dll;
    // An unprogrammed latch reads 0; take the default rather than divide by it.
    return divisor == 0 ? uint32_t(default_baud) : uart_clock / divisor;
}

void uart_setup(uint32_t port, int32_t baud) {
    if (baud == 0) baud = default_baud;
    out(port, reg_lcr, 0x03);  // 8 data bits, no parity, 1 stop bit
    out(port, reg_ier, 0x00);  // no interrupts
    out(port, reg_fcr, 0x00);  // FIFOs off
    out(port, reg_mcr, 0x03);  // DTR and RTS
    int32_t divisor = int32_t(uart_clock) / baud;
    uint8_t c = in(port, reg_lcr);
    out(port, reg_lcr, c | lcr_divisor_access);
    out(port, reg_dll, uint8_t(divisor & 0xFF));
    out(port, reg_dlm, uint8_t((divisor >> 8) & 0xFF));
    out(port, reg_lcr, c & ~lcr_divisor_access);
    serial_base_port = port;
}
