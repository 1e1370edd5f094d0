// Numbers in the host tools' messages and linker arguments: 0x-prefixed hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}
