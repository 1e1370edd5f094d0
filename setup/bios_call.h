// The setup's one way into the BIOS: bios_interrupt_call (bios_gateway.S)
// with its register record. Every caller clears its input frame with
// reg_frame_reset, stores only the registers the service needs and reads
// success from the carry flag of the output frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The general registers in the order a 32-bit pusha stores them (EDI
// lowest), then GS, FS, ES, DS and the flags: the gateway moves a whole
// frame in and out of the registers with block pushes and pops.
struct [[gnu::packed]] int_reg_frame {
    union { uint32_t edi; uint16_t di; };
    union { uint32_t esi; uint16_t si; };
    uint32_t ebp;
    uint32_t esp_slot;  // ignored on input, meaningless on output
    union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
    union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
    union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
    union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
static_assert(sizeof(int_reg_frame) == 44);
static_assert(offsetof(int_reg_frame, ebx) == 0x10);
static_assert(offsetof(int_reg_frame, eax) == 0x1c);
static_assert(offsetof(int_reg_frame, gs) == 0x20);
static_assert(offsetof(int_reg_frame, ds) == 0x26);
static_assert(offsetof(int_reg_frame, eflags) == 0x28);

constexpr uint32_t carry_flag = 0x1;

extern "C" {
// Software interrupt `vector` with the registers of *in; the registers the
// BIOS left go to *out when out is not null. in and out may be one frame.
// The caller's general registers, FS, GS and flags are kept.
void bios_interrupt_call(uint8_t vector, const int_reg_frame* in, int_reg_frame* out);
}

// All zero, then the carry flag set (so that a service which leaves the
// flag alone reports failure; interrupts off during the call), DS and ES
// the current DS, FS and GS the current ones.
void reg_frame_reset(int_reg_frame* frame);

inline bool carry_set(const int_reg_frame& frame) { return (frame.eflags & carry_flag) != 0; }
