// Shared ground of the setup's fuzz targets: the setup's host sources run
// against the fake BIOS and real-mode layer of its host tests
// (tests/host/setup/fakes), an input read byte by byte (zeros past its end),
// and a failure when the setup's result differs from the target's own model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_bios.h"
#include "fake_platform.h"
#include "setup.h"

namespace setup_fuzz {

[[noreturn]] inline void failure(const std::string& what) {
    std::fprintf(stderr, "fuzz failure: %s\n", what.c_str());
    std::abort();
}

struct input_reader {
    const uint8_t* data;
    size_t size, at = 0;
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    size_t left() const { return size - at; }
};

}  // namespace setup_fuzz
