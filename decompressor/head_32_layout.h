/* Descriptor-table, page-table, register and feature values that the 32-bit
 * entry (head_32.S) uses. Plain defines so that the assembler's preprocessor
 * can read them. Its offsets into the boot parameter block are in
 * common/boot_block_offsets.h, the selectors of head_gdt in
 * common/descriptor_selectors.h. */
#ifndef ORVIK_HEAD_32_LAYOUT_H
#define ORVIK_HEAD_32_LAYOUT_H

#include "descriptor_selectors.h"

#define HEAD_GDT_BYTES (TASK_SELECTOR + 16) /* through the 16-byte task descriptor: 0x30 */

#define PAGE_TABLE_BYTES 4096
#define UPPER_TABLE_FLAGS 0x007          /* present, writable, user */
#define LARGE_PAGE_FLAGS 0x183           /* present, writable, 2 MiB page, global */
#define LARGE_PAGE_BYTES 0x200000
#define LARGE_PAGE_COUNT 2048            /* 4 GiB in 2 MiB pages */

#define MSR_EFER 0xc0000080
#define EFER_LONG_MODE_ENABLE 0x100
#define MSR_MISC_ENABLE 0x1a0
#define CR4_PAE 0x20
#define CR0_PROTECTION_AND_PAGING 0x80000001

#define REQUIRED_LEAF1_EDX 0x07008161    /* x87 MSR PAE CX8 CMOV FXSR SSE SSE2 */

#endif
