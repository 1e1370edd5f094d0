/* The selectors of the flat descriptor tables the image loads: the setup's
 * table for the switch into the 32-bit entry, head_gdt of the 32-bit entry
 * and the EFI stub's table. Each holds its code segment, its flat data
 * segment and its task-state segment at these three; the 32-bit entry
 * loads data_selector from the table it is entered with. Plain defines for
 * the assembly, constants of the same names in lower case for C++. */
#ifndef ORVIK_DESCRIPTOR_SELECTORS_H
#define ORVIK_DESCRIPTOR_SELECTORS_H

#define CODE_SELECTOR 0x10
#define DATA_SELECTOR 0x18
#define TASK_SELECTOR 0x20 /* 16 bytes in the 64-bit tables, 8 in the setup's */

#ifndef __ASSEMBLER__
#include <stdint.h>

constexpr uint16_t code_selector = CODE_SELECTOR;
constexpr uint16_t data_selector = DATA_SELECTOR;
constexpr uint16_t task_selector = TASK_SELECTOR;
#endif

#endif
