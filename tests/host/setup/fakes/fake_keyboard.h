// The BIOS keyboard (int 16h) and the real-time clock's seconds (int 1Ah)
// for the setup's host tests. The clock is counted in reads: it moves on
// by one second every reads_per_second reads of AH=02h (0: it stands
// still). A key is waiting once the clock has been read at least its
// arrives_after times. A test composes fake_real_mode.bios from
// fake_keyboard_bios and the other services it needs.
#pragma once

#include <cstdint>
#include <deque>

#include "bios_call.h"

struct fake_key {
    uint8_t character;
    uint32_t arrives_after = 0;  // clock reads before the key is waiting
};

// A read with no key left: the code under test would wait for ever.
struct fake_keyboard_exhausted {};

struct fake_keyboard_state {
    std::deque<fake_key> keys;
    unsigned reads_per_second = 1;
    uint8_t second_bcd = 0x00;  // the seconds the next read reports
    uint32_t clock_reads = 0;
    unsigned key_reads = 0;     // AH=00h calls
    unsigned waiting_checks = 0;  // AH=01h calls
};

extern fake_keyboard_state fake_keyboard;

void fake_keyboard_reset();
// Queues the characters of text, waiting from the given clock read on.
void fake_keys_type(const char* text, uint32_t arrives_after = 0);
// Answers int 16h AH=00h/01h and int 1Ah AH=02h; false for any other call.
bool fake_keyboard_bios(uint8_t vector, int_reg_frame& regs);
