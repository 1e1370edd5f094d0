/* Fixed facts of the image layout, shared by the assembly entries, the C++
 * boot code, the linker scripts (through the preprocessor) and the host
 * tools. Values that depend on the payload (copy distance, payload length,
 * unpacked size, run extent) are not here: the image tool hands them to the
 * link as absolute symbols. */
#ifndef ORVIK_LAYOUT_CONSTANTS_H
#define ORVIK_LAYOUT_CONSTANTS_H

#define LINK_LOAD_ADDRESS 0x1000000     /* kernel proper's link address; output floor */
#define KERNEL_VIRTUAL_ADDRESS 0xffffffff81000000 /* its virtual address: the kernel mapping */
#define KERNEL_ALIGNMENT 0x200000       /* load_alignment, 2 MiB */
#define SETUP_SECTOR_COUNT 31           /* the setup's sector budget: its link asserts it fits */
#define PM_FILE_OFFSET ((SETUP_SECTOR_COUNT + 1) * 512) /* 0x4000: after the boot sector and the setup */
#define DEFAULT_ENTRY32_ADDRESS 0x100000

/* file offsets inside the setup sectors */
#define SETUP_ENTRY_OFFSET 0x268         /* where the header's two-byte setup_jump at 0x200 leads */
#define SETUP_TAIL_SIGNATURE 0x5A5AAA55  /* the last word of the setup's code and data */
#define SETUP_RELOC_BLOCK_OFFSET 0x3fe0  /* the PE base-relocation block; the setup ends before it */

/* pm offsets of the entries and the payload */
#define PM_ENTRY32_OFFSET 0x000
#define PM_ENTRY64_OFFSET 0x200
#define PM_PE_ENTRY_OFFSET 0x210
#define PM_SELF_COPY_OFFSET 0x2a0
#define PM_HANDOVER64_OFFSET 0x390
#define PM_PAYLOAD_OFFSET 0x3b4

/* the decompressor's heap and then its stack, at the start of the zero area */
#define DECOMPRESSOR_HEAP_BYTES 0x10000
#define DECOMPRESSOR_STACK_BYTES 0x4000
#define IDENTITY_PAGE_TABLE_PAGES 6

/* firmware_context of the EFI stub: the byte offset of call_gate, the
 * twelfth 64-bit word, and the record's length (twelve words and a byte) */
#define FIRMWARE_CONTEXT_CALL_GATE 88
#define FIRMWARE_CONTEXT_BYTES 97

/* the C++ names of the decompressor's heap and stack sizes */
#ifdef __cplusplus
#include <stdint.h>

constexpr uint64_t decompressor_heap_bytes = DECOMPRESSOR_HEAP_BYTES;
constexpr uint64_t decompressor_stack_bytes = DECOMPRESSOR_STACK_BYTES;
#endif

#endif
