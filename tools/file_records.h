// Stores a fixed-layout record into a file image at a byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace image {

template <typename T>
void put(std::vector<uint8_t>& image, size_t offset, const T& record) {
    std::memcpy(image.data() + offset, &record, sizeof record);
}


}  // namespace image
