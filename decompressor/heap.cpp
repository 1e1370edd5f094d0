// The decompressor's 64 KiB bump heap. Nothing is freed one by one: once the
// last live allocation is released the whole heap is free again.
#include "decompressor.h"

// Zero-area state: the heap's bounds (no limit while 0), the next free byte
// (the start while 0) and the allocations not yet released.
uint64_t heap_start_addr;
uint64_t heap_limit_addr;
uint64_t heap_next_free;
int32_t heap_live_count;

void* bump_alloc(int32_t size) {
    if (size < 0) return nullptr;
    uint64_t p = heap_next_free ? heap_next_free : heap_start_addr;
    p = (p + 3) & ~uint64_t(3);
    heap_next_free = p + uint64_t(size);
    // Ending exactly at the limit fails too: the last byte is never handed out.
    if (heap_limit_addr != 0 && p + uint64_t(size) >= heap_limit_addr) return nullptr;
    ++heap_live_count;
    return reinterpret_cast<void*>(p);
}

void bump_release(void*) {
    if (--heap_live_count == 0) heap_next_free = heap_start_addr;
}

int64_t input_refill_none(uint8_t*, uint64_t) { return -1; }
