// The layout maths of the image: where the copy of the part goes.
#include "image_layout.h"

#include <algorithm>

namespace image {

// The copy lies copy_distance above the output address and the kernel is
// unpacked upwards from the output address. The distance must:
//  (a) exceed the copied length, so that the backward copy never reads a
//      word it has already overwritten (the ranges do not overlap);
//  (b) put the end of the copy's compressed data above the end of the
//      unpacked data, so that the unpacked data and the later ELF moves
//      and relocations never reach the running code, heap or stack behind
//      the payload;
//  (c) start the compressed data at least inplace_input_offset above the
//      output address, so that the inflater, writing upwards over the
//      consumed front of its input, never overtakes input still unread;
//  (d) put what the kernel proper is entered with (the copy from
//      handoff_tables on: the 32-bit road's descriptor table and page
//      tables) at or above the kernel's run extent, so that a kernel that
//      clears its uninitialised data first does not wipe the tables it
//      runs on. The load footprint then covers the run extent too, so the
//      kernel stays inside the memory a loader reserved for the image.
// It is a multiple of 4096 because the page tables sit at a page-aligned
// offset of the copy. Smallest wins: it is the image's memory cost.
uint64_t least_copy_distance(uint64_t copied_length, uint64_t payload_offset, uint64_t payload_bytes,
                             uint64_t unpacked_size, uint64_t inplace_input_offset, uint64_t run_extent,
                             uint64_t handoff_tables) {
    uint64_t d = copied_length + 1;                                                      // (a)
    const uint64_t payload_end = payload_offset + payload_bytes;
    if (unpacked_size >= payload_end) d = std::max(d, unpacked_size - payload_end + 1);  // (b)
    if (inplace_input_offset > payload_offset) d = std::max(d, inplace_input_offset - payload_offset);  // (c)
    if (run_extent > handoff_tables) d = std::max(d, run_extent - handoff_tables);      // (d)
    return align_up(d, 4096);
}

}  // namespace image
