// Shared ground of the fuzz targets: the boot sources run against the host
// fakes, whose halt throws fake_halt back to the target. What counts as a
// failure: a sanitizer report, a time-out, a touch of memory the code was
// not given (poisoned for AddressSanitizer), or a verdict that differs from
// the target's own model of the input (fuzz_failure).
#pragma once

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor_state.h"
#include "elf_relocate.h"

namespace fuzz {

constexpr uint16_t serial_port = 0x3f8;

[[noreturn]] inline void fuzz_failure(const std::string& what) {
    std::fprintf(stderr, "fuzz failure: %s\n", what.c_str());
    std::abort();
}

// The decompressor's state as the 64-bit entry leaves it, and a machine
// whose every port reads "transmitter empty", so that no UART the command
// line names makes the console wait.
inline void fresh_decompressor() {
    decompressor_state_reset();
    fake_machine.port_read_handler = [](uint16_t) -> uint8_t { return 0x20; };
}

// What the code printed between fatal_halt's frame on its serial console
// (whose base is a 16-bit I/O address, however large the number named on the
// command line); empty when it did not halt that way.
inline std::string halt_message() {
    std::string serial;
    for (auto& [port, value] : fake_machine.port_writes)
        if (serial_base_port != 0 && port == uint16_t(serial_base_port) && value != '\r') serial += char(value);
    const std::string tail = "\n\n -- System halted";
    if (serial.size() < tail.size() || serial.compare(serial.size() - tail.size(), tail.size(), tail) != 0)
        return {};
    serial.resize(serial.size() - tail.size());
    size_t start = serial.rfind("\n\n");
    if (start == std::string::npos) return {};
    return serial.substr(start + 2);
}

// Runs f; true when it ended in a halt (fake_halt), false when it returned.
template <class F>
bool halts(F f) {
    try {
        f();
        return false;
    } catch (const fake_halt&) {
        return true;
    }
}

// The placement and relocation steps as decompress_kernel runs them on the
// unpacked data at output, with a fresh decompressor state, a heap of its
// own and COM1; true when they halted.
inline bool place_and_relocate(uint8_t* output, uint64_t length, uint64_t area, uint64_t received) {
    fresh_decompressor();
    serial_base_port = serial_port;
    std::vector<uint8_t> heap(0x10000);
    heap_start_addr = reinterpret_cast<uint64_t>(heap.data());
    heap_limit_addr = heap_start_addr + heap.size();
    return halts([&] {
        elf_segments_place(output, length, area);
        relocation_table_apply(output, received, length);
    });
}

// Memory at fixed addresses that the targets hand to the code as its
// output area: reserved once, poisoned for AddressSanitizer, and unpoisoned
// only over the bytes given for one run, so that any touch outside them is
// reported. Addresses are 2 MiB-aligned like the image's places.
class fixed_area {
public:
    static constexpr uint64_t base = 0x10000000;
    static constexpr uint64_t bytes = 0x6000000;  // 96 MiB

    static fixed_area& get() {
        static fixed_area area;
        return area;
    }
    uint8_t* at(uint64_t offset) { return reinterpret_cast<uint8_t*>(base + offset); }
    // [offset, offset + n) may be used until it is taken back.
    uint8_t* give(uint64_t offset, uint64_t n) {
        if (offset > bytes || n > bytes - offset) fuzz_failure("fixed area too small");
        ASAN_UNPOISON_MEMORY_REGION(at(offset), n);
        return at(offset);
    }
    void take_back(uint8_t* given, uint64_t n) { ASAN_POISON_MEMORY_REGION(given, n); }

private:
    fixed_area() {
        void* p = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (p != reinterpret_cast<void*>(base)) fuzz_failure("cannot reserve the fixed area");
        ASAN_POISON_MEMORY_REGION(p, bytes);
    }
};

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace fuzz
