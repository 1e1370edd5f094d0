// Where the loader puts what it makes for the image: the ranges in use
// (busy), and the first free place below 16 MiB.
#pragma once

#include <stdint.h>

struct range {
    uint64_t start, end;  // [start, end)
};

inline bool overlaps(uint64_t a, uint64_t b, const range& r) { return a < r.end && r.start < b; }

void mark_busy(uint64_t start, uint64_t end);
// The end of the highest busy range.
uint64_t busy_top();
// At forced, or at the first 4 KiB-aligned place clear of every busy range
// (conventional memory first, then 1-16 MiB); marked busy and placed.
uint64_t place_at(uint64_t forced, uint64_t bytes);
// Whether [start, end) touches something place_at put down: the pattern over
// the image's memory leaves those alone, wherever a forced address put them.
bool overlaps_placed(uint64_t start, uint64_t end);
