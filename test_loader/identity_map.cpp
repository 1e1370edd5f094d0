#include "identity_map.h"

namespace {

// Level 4, level 3 and four level-2 pages.
alignas(4096) uint64_t page_tables[6][512];

}  // namespace

uint32_t build_identity_map(uint64_t limit) {
    for (auto& page : page_tables)
        for (auto& e : page) e = 0;
    page_tables[0][0] = uint32_t(uintptr_t(page_tables[1])) | 0x3;  // present, writable
    for (uint32_t k = 0; k < 4; ++k) page_tables[1][k] = uint32_t(uintptr_t(page_tables[2 + k])) | 0x3;
    for (uint32_t k = 0; k < 2048 && (uint64_t(k) << 21) < limit; ++k)
        page_tables[2 + k / 512][k % 512] = (uint64_t(k) << 21) | 0x83;  // present, writable, 2 MiB
    return uint32_t(uintptr_t(page_tables[0]));
}
