// The identity map through which the loader enters 64-bit code.
#pragma once

#include <stdint.h>

// The low 4 GiB (or up to limit) in 2 MiB pages; the top table's address.
// One set of tables: each call replaces the map the last one made.
uint32_t build_identity_map(uint64_t limit = 0x100000000ull);
