/*
 * Serves keyboard and clock interrupts from a scripted queue, with time moving only when the code
 * reads the clock. The count of clock reads decides when a queued key shows as waiting, and a key
 * read removes it. The return value tells the caller whether the call was taken or should go to
 * another service.
 */
#include "fake_keyboard.h"

fake_keyboard_state fake_keyboard;

void fake_keyboard_reset() { fake_keyboard = fake_keyboard_state{}; }

void fake_keys_type(const char* text, uint32_t arrives_after) {
    for (; *text; ++text) fake_keyboard.keys.push_back({uint8_t(*text), arrives_after});
}

namespace {

constexpr uint32_t zero_flag = 0x40;

bool key_arrived() {
    // Only the front key is looked at, so a late key holds back those queued behind it.
    return !fake_keyboard.keys.empty() && fake_keyboard.keys.front().arrives_after <= fake_keyboard.clock_reads;
}

uint8_t bcd_next(uint8_t bcd) {
    int v = (bcd >> 4) * 10 + (bcd & 0xF);
    // 0x09 becomes 0x10, and 0x59 wraps to 0x00.
    v = (v + 1) % 60;
    return uint8_t((v / 10) << 4 | (v % 10));
}

}  // namespace

bool fake_keyboard_bios(uint8_t vector, int_reg_frame& regs) {
    if (vector == 0x16 && regs.ah == 0x01) {
        ++fake_keyboard.waiting_checks;
        if (key_arrived()) {
            regs.eflags &= ~zero_flag;
            // A check leaves the key queued; only AH=00h pops it.
            regs.ax = fake_keyboard.keys.front().character;  // scan code 0
        } else {
            regs.eflags |= zero_flag;
        }
        return true;
    }
    if (vector == 0x16 && regs.ah == 0x00) {
        ++fake_keyboard.key_reads;
        if (fake_keyboard.keys.empty()) throw fake_keyboard_exhausted{};
        // A key that has not arrived yet is waited for.
        regs.ax = uint16_t(0x3900 | fake_keyboard.keys.front().character);  // some scan code in AH
        fake_keyboard.keys.pop_front();
        return true;
    }
    if (vector == 0x1A && regs.ah == 0x02) {
        // Reported before the clock advances: at one read per second the first read gives 0x00,
        // the second 0x01.
        regs.dh = fake_keyboard.second_bcd;
        regs.eflags &= ~carry_flag;
        ++fake_keyboard.clock_reads;
        if (fake_keyboard.reads_per_second != 0 && fake_keyboard.clock_reads % fake_keyboard.reads_per_second == 0)
            fake_keyboard.second_bcd = bcd_next(fake_keyboard.second_bcd);
        if (fake_keyboard.clock_reads > 100000) throw fake_keyboard_exhausted{};  // a wait that never ends
        return true;
    }
    return false;
}
