// The setup's thin layer over the real-mode machine, beyond common/
// platform.h: segment registers, memory in other segments, the stack
// pointer, interrupts, the descriptor table registers and the loader's
// hook. The real side is real_mode_platform.cpp (inline assembly); the host
// tests link a fake (tests/host/setup/fakes/fake_bios.cpp).
#pragma once

#include <stdint.h>

// The 6-byte operand of LGDT and LIDT, loaded with a 32-bit operand size.
struct [[gnu::packed]] descriptor_table_pointer {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(descriptor_table_pointer) == 6);

// End of setup_bss: where the heap starts (heap_end_offset in the header).
uint32_t setup_bss_end_offset();

// An 8-byte segment descriptor of the global descriptor table.
struct [[gnu::packed]] segment_descriptor {
    uint16_t limit_low, base_low;
    uint8_t base_middle, access, flags_limit_high, base_high;
};
static_assert(sizeof(segment_descriptor) == 8);

uint16_t current_ds();
uint16_t current_fs();
uint16_t current_gs();
uint32_t current_stack_pointer();

// FS is the setup's scratch segment register: every user loads it first.
void fs_load(uint16_t segment);
uint8_t fs_read8(uint16_t offset);
// count bytes from FS:source_offset to the setup segment (ES), 4-byte units
// first; DS is kept.
void fs_copy_in(void* destination, uint16_t source_offset, uint16_t count);
// count bytes from the setup segment to FS:destination_offset, 4-byte units
// first.
void fs_copy_out(uint16_t destination_offset, const void* source, uint16_t count);
// count 16-bit copies of value from FS:destination_offset on.
void fs_fill16(uint16_t destination_offset, uint16_t value, uint16_t count);

// A setup-segment offset (the heap's) as a pointer the setup can use.
void* setup_segment_pointer(uint32_t offset);

uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);

void interrupts_off();
// 16-bit far call to segment:offset (offset in the low word); the routine
// returns with a 16-bit far return. Registers and segments are kept.
void loader_hook_call(uint32_t far_pointer);
void idt_load(const descriptor_table_pointer& pointer);
void gdt_load(const descriptor_table_pointer& pointer);

extern "C" {
// The switch itself (pm_switch.S): EAX = 32-bit entry, EDX = the block's
// linear address.
[[noreturn]] void pm_far_jump(uint32_t entry32_address, uint32_t block_linear);
}
