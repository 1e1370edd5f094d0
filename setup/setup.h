// The real-mode setup's routines and variables, as setup_entry and
// setup_main use them. Offsets in the setup segment are the setup's
// pointers: CS = DS = ES = SS = the setup segment once setup_entry has run.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"
#include "real_mode.h"
#include "setup_layout.h"

extern "C" {
// The end of every fatal error: HLT forever, interrupts left as they are.
[[noreturn]] void halt_forever();
void console_put_char(int c);
void console_put_string(const char* s);
// setup_entry's stack top: the loader's SP when its SS is the setup
// segment, else 512 bytes above the heap's end; a multiple of 4, never 0.
uint16_t stack_top_choice(uint32_t loader_ss_is_setup_segment, uint32_t loader_sp);
[[noreturn]] void setup_main();
}

// The setup's own block (in setup_bss), filled by setup_main.
extern boot_parameter_block setup_block;

// Heap bounds: the heap runs from the end of setup_bss to heap_limit (set
// by setup_main before anything allocates).
extern uint32_t heap_limit;

// Each E820 call writes its record here; it is not cleared between calls.
extern e820_slot e820_read_buffer;

void memory_map_probe();
void sysconf_table_fetch();

// 0 when the processor is fit for the kernel (its own messages otherwise).
int cpu_requirement_report();

// The A20 gate and the switch into the 32-bit entry.
int32_t kbc_drain_wait();
uint32_t a20_wrap_probe(uint32_t passes);
int a20_gate_open();
[[noreturn]] void protected_mode_handoff();

// The setup's GDT (null, unused, then code, data and task state at the
// selectors of descriptor_selectors.h), the IDT
// without entries, and the GDT's pointer, filled just before it is loaded.
extern segment_descriptor pm_descriptor_table[5];
extern const descriptor_table_pointer empty_idt_descriptor;
extern descriptor_table_pointer gdt_pointer_record;
