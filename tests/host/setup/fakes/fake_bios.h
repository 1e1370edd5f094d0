// The setup's host tests' stand-in for the BIOS behind bios_interrupt_call
// and for the real-mode machine behind setup/real_mode.h: scripted answers
// to software interrupts, segment registers, the memory below 1 MiB (with
// the A20 wrap while the gate is closed), the loaded setup segment and the
// descriptor-table loads. Every test starts from fake_setup_reset().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bios_call.h"
#include "real_mode.h"

struct bios_call_record {
    uint8_t vector;
    int_reg_frame in;
    bool with_out;
};

// The end of protected_mode_handoff: the fake pm_far_jump throws it.
struct fake_handoff {
    uint32_t entry32_address, block_linear;
};

struct fake_real_mode_state {
    // A service answers by changing the frame it is given (the registers
    // as the BIOS leaves them); without a handler the frame comes back as
    // it went in, carry flag included. Key reads and the clock's seconds
    // are fake_keyboard's (fake_keyboard.h) and never reach it.
    std::function<void(uint8_t vector, int_reg_frame& regs)> bios;
    std::vector<bios_call_record> bios_calls;

    uint16_t ds = 0x1000, fs = 0x0123, gs = 0x0456;
    uint32_t stack_pointer = 0xFFF0;
    uint32_t bss_end = 0x2BA0;

    // Linear memory 0..0x10FFEF (sized by fake_setup_reset); while the gate
    // is closed an address wraps at 1 MiB.
    std::vector<uint8_t> memory;
    bool a20_open = false;
    unsigned memory_reads = 0;

    // Ordered events of the hand-off: "cli", "hook", "idt", "gdt".
    std::vector<std::string> events;
    uint32_t hook_pointer = 0;
    descriptor_table_pointer idt{}, gdt{};
};

extern fake_real_mode_state fake_real_mode;

// The loaded setup segment's bytes (setup_image_start): the loader header
// at 0x1f1 and the old command-line words at 0x20.
extern "C" uint8_t setup_image_start[];

// Resets the machine (fake_machine_reset too), the setup segment's bytes and
// the setup's own variables. The processor answers CPUID as a long-mode
// processor with every feature the setup's check asks for.
void fake_setup_reset();

uint32_t fake_linear(uint16_t segment, uint16_t offset);
// All BIOS calls of one vector with AX (or AH when ah_only) as given.
std::vector<bios_call_record> fake_bios_calls(uint8_t vector, uint16_t ax, bool ah_only = false);
// The teletype's text: the character of every int 10h AH=0Eh call, in order.
std::string fake_teletype_text();
