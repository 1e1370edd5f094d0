/* Boot block offsets and table values that the 32-bit entry (head_32.S)
 * uses; the host tests hold them against the C++ records. Plain defines so
 * that the assembler's preprocessor can read them. */
#ifndef ORVIK_HEAD_32_LAYOUT_H
#define ORVIK_HEAD_32_LAYOUT_H

#define BLOCK_POSITION_PROBE_SLOT 0x1e4 /* 4 bytes: the entry's one-word stack */
#define BLOCK_LOADER_FLAGS 0x211
#define BLOCK_LOAD_ALIGNMENT 0x230
#define LOADER_SEGMENTS_PRESET 0x40      /* loader_flags bit 6 */

#define HEAD_CODE_SELECTOR 0x10
#define HEAD_DATA_SELECTOR 0x18
#define HEAD_TASK_SELECTOR 0x20
#define HEAD_GDT_BYTES 0x30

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
