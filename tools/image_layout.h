// The layout maths of the image.
#pragma once

#include <cstdint>

namespace image {

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The least copy distance for the layout (see image_layout.cpp).
uint64_t least_copy_distance(uint64_t copied_length, uint64_t payload_offset, uint64_t payload_bytes,
                             uint64_t unpacked_size, uint64_t inplace_input_offset, uint64_t run_extent,
                             uint64_t handoff_tables);

}  // namespace image
