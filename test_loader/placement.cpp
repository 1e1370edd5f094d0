#include "placement.h"

#include "console.h"

namespace {

constexpr int max_busy = 24;
range busy[max_busy];
int busy_count = 0;

constexpr int max_placed = 64;
range placed[max_placed];
int placed_count = 0;

// The usable low areas, searched in order: conventional memory, then 1-16 MiB.
constexpr range arenas[] = {{0x10000, 0x9f000}, {0x100000, 0x1000000}};

// First 4 KiB-aligned place below 16 MiB clear of every busy range.
uint64_t place(uint64_t bytes) {
    for (const range& arena : arenas) {
        uint64_t at = arena.start;
        while (at + bytes <= arena.end) {
            bool clear = true;
            for (int i = 0; i < busy_count; ++i) {
                if (overlaps(at, at + bytes, busy[i])) {
                    at = (busy[i].end + 0xfff) & ~0xfffull;
                    clear = false;
                    break;
                }
            }
            if (clear) return at;
        }
    }
    fail("no room below 16 MiB for bytes", bytes);
}

}  // namespace

void mark_busy(uint64_t start, uint64_t end) {
    if (busy_count == max_busy) fail("too many busy ranges");
    busy[busy_count++] = {start, end};
}

uint64_t busy_top() {
    uint64_t top = 0;
    for (int i = 0; i < busy_count; ++i) top = busy[i].end > top ? busy[i].end : top;
    return top;
}

uint64_t place_at(uint64_t forced, uint64_t bytes) {
    uint64_t at = forced ? forced : place(bytes);
    mark_busy(at, at + (bytes ? bytes : 1));
    if (placed_count == max_placed) fail("too many placed ranges");
    placed[placed_count++] = {at, at + (bytes ? bytes : 1)};
    return at;
}

bool overlaps_placed(uint64_t start, uint64_t end) {
    bool touched = false;
    for (int i = 0; i < placed_count; ++i) touched |= overlaps(start, end, placed[i]);
    return touched;
}
