// The 32-bit road's identity map, built again in the copy once the memory
// there has been checked: the 32-bit entry builds its first one in the
// loaded part's heap (head_32.S), which the kernel may be unpacked over.
#include "identity_tables.h"

#include "no_libcall_loops.h"

namespace {
constexpr uint64_t page_bytes = PAGE_TABLE_BYTES;
constexpr uint64_t entries_per_page = page_bytes / 8;
constexpr uint64_t large_page_bytes = LARGE_PAGE_BYTES;
}  // namespace

no_libcall_loops void identity_tables_build(uint64_t* tables) {
    for (uint64_t i = 0; i < identity_table_pages * entries_per_page; ++i) tables[i] = 0;
    const uint64_t base = reinterpret_cast<uint64_t>(tables);
    tables[0] = (base + page_bytes) | identity_upper_flags;
    for (uint64_t k = 0; k < 4; ++k) tables[entries_per_page + k] = (base + (2 + k) * page_bytes) | identity_upper_flags;
    for (uint64_t k = 0; k < 4 * entries_per_page; ++k)
        tables[2 * entries_per_page + k] = k * large_page_bytes | identity_large_flags;
}
