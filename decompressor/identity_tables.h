// The identity map of the first 4 GiB that the 32-bit road runs on: six
// 4 KiB pages, level 4, level 3, then four level-2 pages of 2 MiB entries.
#pragma once

#include <stdint.h>

#include "head_32_layout.h"
#include "layout_constants.h"

// The numbers the 32-bit entry builds its first map with (head_32_layout.h).
constexpr unsigned identity_table_pages = IDENTITY_PAGE_TABLE_PAGES;
constexpr uint64_t identity_upper_flags = UPPER_TABLE_FLAGS;  // present, writable, user
constexpr uint64_t identity_large_flags = LARGE_PAGE_FLAGS;   // present, writable, 2 MiB page, global

extern "C" {
// Writes the six pages at `tables` (4 KiB-aligned, below 4 GiB): every
// entry zero, then the level-4 entry 0, the level-3 entries 0-3 and all
// 2048 level-2 entries, as the 32-bit entry builds them.
void identity_tables_build(uint64_t* tables);
}
