// What the setup supplies to common/: its console, its halt, and the command
// line, read through the FS segment. The setup reads a command line only
// below 1 MiB, by cmdline_address_low alone; one at or above 1 MiB counts as
// none for the value lookups and as present for a flag.
#include "real_mode.h"
#include "setup.h"
#include "stage_services.h"

void console_write(const char* text) { console_put_string(text); }

void fatal_halt(const char* message) {
    console_put_string(message);
    halt_forever();
}

uint64_t stage_cmdline_address(const boot_parameter_block& block) {
    const uint32_t address = block.header_copy.cmdline_address_low;
    return address < 0x100000 ? address : 0;
}

uint8_t stage_cmdline_byte(uint64_t window_base, uint16_t offset) {
    fs_load(uint16_t(window_base >> 4));
    return fs_read8(offset);
}
