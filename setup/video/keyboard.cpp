// The BIOS keyboard and the real-time clock's seconds: what the prompt's
// 30-second wait and the line editor read.
#include "bios_call.h"
#include "video.h"

namespace {

constexpr uint32_t zero_flag = 0x40;

// One call with the service number in AH; the registers the BIOS left.
int_reg_frame service_call(uint8_t vector, uint8_t service) {
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ah = service;
    bios_interrupt_call(vector, &f, &f);
    return f;
}

}  // namespace

int key_waiting() { return (service_call(0x16, 0x01).eflags & zero_flag) ? 0 : 1; }

// The seconds in BCD; the carry flag is not looked at.
uint8_t rtc_second_read() { return service_call(0x1A, 0x02).dh; }

// The character code; the scan code is dropped.
int key_read() { return service_call(0x16, 0x00).al; }

void key_drain() {
    while (key_waiting()) key_read();
}

// Counts changes of the clock's seconds, not time: a clock that stands
// still never ends the wait.
int key_read_within_30s() {
    uint8_t second = rtc_second_read();
    int remaining = 30;
    for (;;) {
        if (key_waiting()) return key_read();
        const uint8_t now = rtc_second_read();
        if (now != second && --remaining == 0) return 0;
        second = now;
    }
}
