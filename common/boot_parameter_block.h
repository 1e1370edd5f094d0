// The records every stage hands on: the 4096-byte boot parameter block, the
// loader header it carries a copy of, and the records that live inside it or
// hang off it. Layouts are fixed byte for byte; the static_asserts pin them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_block_offsets.h"

// Text screen and firmware frame buffer: the first 64 bytes of the block.
struct [[gnu::packed]] console_screen_record {
    uint8_t cursor_column;        // 0x000
    uint8_t cursor_row;           // 0x001
    uint16_t above_1m_kib_short;  // 0x002
    uint16_t display_page;        // 0x004
    uint8_t video_mode_number;    // 0x006  7 = monochrome text
    uint8_t text_columns;         // 0x007
    uint8_t display_flags;        // 0x008
    uint8_t unused_009;
    uint16_t adapter_info_word;   // 0x00a
    uint8_t unused_00c[2];
    uint8_t text_rows;            // 0x00e
    uint8_t display_kind;         // 0x00f
    uint16_t char_height;         // 0x010
    uint16_t fb_width;            // 0x012
    uint16_t fb_height;           // 0x014
    uint16_t fb_bits_per_pixel;   // 0x016
    uint32_t fb_base_low;         // 0x018
    uint32_t fb_size_bytes;       // 0x01c
    uint8_t unused_020[4];
    uint16_t fb_line_bytes;       // 0x024
    uint8_t red_bits, red_shift;  // 0x026
    uint8_t green_bits, green_shift;
    uint8_t blue_bits, blue_shift;
    uint8_t spare_bits, spare_shift;
    uint8_t unused_02e[4];
    uint16_t fb_page_count;       // 0x032
    uint8_t unused_034[2];
    uint32_t fb_capability_bits;  // 0x036
    uint8_t unused_03a[6];
};
static_assert(sizeof(console_screen_record) == 0x40);
static_assert(offsetof(console_screen_record, video_mode_number) == 0x06);
static_assert(offsetof(console_screen_record, text_rows) == 0x0e);
static_assert(offsetof(console_screen_record, fb_line_bytes) == 0x24);
static_assert(offsetof(console_screen_record, fb_capability_bits) == 0x36);

// Firmware tables, written by the EFI stub before it leaves the boot services.
struct [[gnu::packed]] firmware_info {
    uint32_t loader_tag;  // "EL64"
    uint32_t system_table_low;
    uint32_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t memory_map_low;
    uint32_t memory_map_bytes;
    uint32_t system_table_high;
    uint32_t memory_map_high;
};
static_assert(sizeof(firmware_info) == 32);
constexpr uint32_t loader_tag_el64 = 0x34364c45;  // "EL64": filled by the 64-bit EFI stub

// One memory range of the machine's map.
struct [[gnu::packed]] e820_slot {
    uint64_t range_base;
    uint64_t range_length;
    uint32_t range_type;
};
static_assert(sizeof(e820_slot) == 20);
static_assert(offsetof(e820_slot, range_type) == 0x10);

enum : uint32_t {
    AddressRangeMemory = 1,
    AddressRangeReserved = 2,
    AddressRangeACPI = 3,
    AddressRangeNVS = 4,
    AddressRangeUnusable = 5,
    AddressRangePersistentMemory = 7,
};

// A node of the setup-data list headed by loader_header::setup_record_head.
struct [[gnu::packed]] setup_record {
    uint64_t next_record_address;  // 0 = last record
    uint32_t record_type;          // 1 e820 overflow, 3 PCI option ROM
    uint32_t record_payload_bytes;
    uint8_t record_payload[];
};
static_assert(sizeof(setup_record) == 16);

// The boot-protocol header at image offsets 0x1f1-0x267, copied into the
// block at the same offsets. Offsets in the comments are image offsets.
struct [[gnu::packed]] loader_header {
    uint8_t setup_sector_count;          // 0x1f1
    uint16_t root_readonly;              // 0x1f2
    uint32_t protected_part_paragraphs;  // 0x1f4
    uint16_t legacy_ramdisk_word;        // 0x1f8
    uint16_t video_mode_request;         // 0x1fa
    uint16_t root_device_number;         // 0x1fc
    uint16_t boot_signature;             // 0x1fe
    uint16_t setup_jump;                 // 0x200
    uint32_t header_magic;               // 0x202  "HdrS"
    uint16_t protocol_version;           // 0x206
    uint32_t loader_hook;                // 0x208
    uint16_t legacy_load_segment;        // 0x20c
    uint16_t version_text_offset;        // 0x20e
    uint8_t loader_kind;                 // 0x210
    uint8_t loader_flags;                // 0x211
    uint16_t realmode_area_bytes;        // 0x212
    uint32_t entry32_address;            // 0x214
    uint32_t initrd_address_low;         // 0x218
    uint32_t initrd_size_low;            // 0x21c
    uint32_t legacy_bootsect_hook;       // 0x220
    uint16_t heap_end_offset;            // 0x224
    uint8_t loader_version_ext;          // 0x226
    uint8_t loader_kind_ext;             // 0x227
    uint32_t cmdline_address_low;        // 0x228
    uint32_t initrd_address_ceiling;     // 0x22c
    uint32_t load_alignment;             // 0x230
    uint8_t is_relocatable;              // 0x234
    uint8_t alignment_floor_log2;        // 0x235
    uint16_t image_capabilities;         // 0x236
    uint32_t cmdline_limit;              // 0x238
    uint32_t platform_kind;              // 0x23c
    uint64_t platform_data_address;      // 0x240
    uint32_t payload_start;              // 0x248
    uint32_t payload_bytes;              // 0x24c
    uint64_t setup_record_head;          // 0x250
    uint64_t preferred_load_address;     // 0x258
    uint32_t load_footprint;             // 0x260
    uint32_t firmware_entry_offset;      // 0x264
};
constexpr size_t loader_header_offset = 0x1f1;
static_assert(sizeof(loader_header) == 119);
static_assert(offsetof(loader_header, header_magic) == 0x202 - loader_header_offset);
static_assert(offsetof(loader_header, loader_flags) == 0x211 - loader_header_offset);
static_assert(offsetof(loader_header, entry32_address) == 0x214 - loader_header_offset);
static_assert(offsetof(loader_header, cmdline_address_low) == 0x228 - loader_header_offset);
static_assert(offsetof(loader_header, load_alignment) == 0x230 - loader_header_offset);
static_assert(offsetof(loader_header, payload_start) == 0x248 - loader_header_offset);
static_assert(offsetof(loader_header, setup_record_head) == 0x250 - loader_header_offset);
static_assert(offsetof(loader_header, firmware_entry_offset) == 0x264 - loader_header_offset);

constexpr uint32_t header_magic_hdrs = 0x53726448;  // "HdrS"
constexpr uint16_t boot_protocol_version = 0x020d;

// loader_flags bits
constexpr uint8_t high_load_flag = 0x01;
constexpr uint8_t layout_randomized_flag = 0x02;
constexpr uint8_t segments_preset_flag = 0x40;
constexpr uint8_t heap_end_valid_flag = 0x80;

// image_capabilities bits
constexpr uint16_t entry64_present_flag = 0x01;
constexpr uint16_t above_4g_ok_flag = 0x02;
constexpr uint16_t handover32_present_flag = 0x04;
constexpr uint16_t handover64_present_flag = 0x08;

constexpr unsigned e820_slot_capacity = 128;

struct [[gnu::packed]] boot_parameter_block {
    console_screen_record screen;           // 0x000
    uint8_t stub_zeroed_area[20];           // 0x040
    uint8_t unused_054[0x0c];
    uint32_t speedstep_eax;                 // 0x060
    uint32_t speedstep_ebx;
    uint32_t speedstep_ecx;
    uint32_t speedstep_edx;
    uint8_t unused_070[0x30];
    uint8_t sysconf_copy[16];               // 0x0a0
    uint8_t unused_0b0[0x10];
    uint32_t initrd_address_high;           // 0x0c0
    uint32_t initrd_size_high;              // 0x0c4
    uint32_t cmdline_address_high;          // 0x0c8
    uint8_t unused_0cc[0xf4];
    firmware_info firmware;                 // 0x1c0
    uint32_t above_1m_kib;                  // 0x1e0
    uint32_t position_probe_slot;           // 0x1e4
    uint8_t e820_slot_count;                // 0x1e8
    uint8_t unused_1e9[2];
    uint8_t keyboard_shift_state;           // 0x1eb
    uint8_t unused_1ec[3];
    uint8_t loader_sentinel;                // 0x1ef
    uint8_t unused_1f0;
    loader_header header_copy;              // 0x1f1
    uint8_t unused_268[0x68];
    e820_slot e820_slots[e820_slot_capacity];  // 0x2d0
    uint8_t unused_cd0[0x330];
};
static_assert(sizeof(boot_parameter_block) == 4096);
static_assert(offsetof(boot_parameter_block, speedstep_eax) == 0x060);
static_assert(offsetof(boot_parameter_block, sysconf_copy) == 0x0a0);
static_assert(offsetof(boot_parameter_block, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_parameter_block, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_parameter_block, firmware) == 0x1c0);
static_assert(offsetof(boot_parameter_block, position_probe_slot) == 0x1e4);
static_assert(offsetof(boot_parameter_block, e820_slot_count) == 0x1e8);
static_assert(offsetof(boot_parameter_block, keyboard_shift_state) == 0x1eb);
static_assert(offsetof(boot_parameter_block, loader_sentinel) == 0x1ef);
static_assert(offsetof(boot_parameter_block, header_copy) == loader_header_offset);
static_assert(offsetof(boot_parameter_block, e820_slots) == 0x2d0);

// What the assembly entries use of the block (boot_block_offsets.h).
static_assert(offsetof(boot_parameter_block, position_probe_slot) == BLOCK_POSITION_PROBE_SLOT);
static_assert(offsetof(boot_parameter_block, header_copy) + offsetof(loader_header, entry32_address) ==
              BLOCK_ENTRY32_ADDRESS);
static_assert(offsetof(boot_parameter_block, header_copy) + offsetof(loader_header, loader_flags) ==
              BLOCK_LOADER_FLAGS);
static_assert(offsetof(boot_parameter_block, header_copy) + offsetof(loader_header, load_alignment) ==
              BLOCK_LOAD_ALIGNMENT);
static_assert(segments_preset_flag == LOADER_SEGMENTS_PRESET);
static_assert(offsetof(boot_parameter_block, e820_slot_count) == BLOCK_E820_SLOT_COUNT);
static_assert(offsetof(boot_parameter_block, e820_slots) == BLOCK_E820_SLOTS);
static_assert(e820_slot_capacity == E820_SLOT_CAPACITY);
static_assert(sizeof(e820_slot) == 20 && offsetof(e820_slot, range_length) == 8 && offsetof(e820_slot, range_type) == 16);

// 64-bit addresses whose low half sits in the header and the high half in the
// block's 0x0c0-0x0cb words.
inline uint64_t cmdline_address(const boot_parameter_block& b) {
    return (uint64_t(b.cmdline_address_high) << 32) | b.header_copy.cmdline_address_low;
}
inline uint64_t initrd_address(const boot_parameter_block& b) {
    return (uint64_t(b.initrd_address_high) << 32) | b.header_copy.initrd_address_low;
}
inline uint64_t initrd_size(const boot_parameter_block& b) {
    return (uint64_t(b.initrd_size_high) << 32) | b.header_copy.initrd_size_low;
}

// Readers never look past the block's 128 slots, whatever a loader wrote.
inline unsigned e820_slots_in_use(const boot_parameter_block& b) {
    return b.e820_slot_count < e820_slot_capacity ? b.e820_slot_count : e820_slot_capacity;
}
