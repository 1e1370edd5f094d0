// The loader's options, words "name=value" of its command line (README.md).
#pragma once

#include <stdint.h>

struct multiboot_info;

struct options {
    uint64_t mode = 64;
    uint64_t run = 0x100000;
    uint64_t sentinel = 0;
    uint64_t records = 0;
    uint64_t preset = 0;
    uint64_t own_data = 0;
    uint64_t misc_enable34 = 0;
    uint64_t tsc = 0;
    uint64_t fill_unused = 0;
    uint64_t entry64 = 0x200;  // mode 64: the entry's offset in the part
    bool cursor_given = false;
    uint64_t cursor_col = 0, cursor_row = 0;
    uint64_t block = 0, cmdline_at = 0, initrd_at = 0, records_at = 0;  // 0 = loader's choice
    uint64_t record_head = 0;  // 0 = the first record the loader made
    uint64_t record_loop = 0;
    static constexpr unsigned e820_given_capacity = 8;
    unsigned e820_given = 0;  // ranges named by e820= words, in their order
    uint64_t e820_base[e820_given_capacity] = {}, e820_length[e820_given_capacity] = {};
    uint64_t map_limit = 0x100000000ull;
};

// The options of the Multiboot command line, the defaults without one;
// stops the loader on an unknown option or a value out of range.
options read_options(const multiboot_info* mbi);
