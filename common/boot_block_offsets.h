/* Offsets into the boot parameter block, and bits of its fields, for
 * assembly code. Plain defines so that the assembler's preprocessor can read
 * them; boot_parameter_block.h holds each against the C++ records at
 * compile time. */
#ifndef ORVIK_BOOT_BLOCK_OFFSETS_H
#define ORVIK_BOOT_BLOCK_OFFSETS_H

#define BLOCK_POSITION_PROBE_SLOT 0x1e4 /* 4 bytes: the 32-bit entry's one-word stack */
#define BLOCK_E820_SLOT_COUNT 0x1e8     /* e820_slot_count, one byte */
#define BLOCK_E820_SLOTS 0x2d0          /* e820_slots: 20 bytes each, at most E820_SLOT_CAPACITY */
#define E820_SLOT_CAPACITY 128
#define BLOCK_LOADER_FLAGS 0x211        /* header_copy.loader_flags */
#define BLOCK_ENTRY32_ADDRESS 0x214     /* header_copy.entry32_address */
#define BLOCK_LOAD_ALIGNMENT 0x230      /* header_copy.load_alignment */
#define LOADER_SEGMENTS_PRESET 0x40     /* loader_flags bit 6 */

#endif
