// Shared ground of the decompressor's host tests: a fixture that resets the
// decompressor's zero-area state and the fake machine, a serial port that is
// always ready, and builders for gzip members and small ELF kernels.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "decompressor.h"
#include "decompressor_state.h"
#include "elf_relocate.h"
#include "fake_platform.h"
#include "kaslr.h"
#include "serial.h"

constexpr uint16_t test_serial_port = 0x3f8;
constexpr size_t colour_text_offset = 0x8000;  // 0xB8000 in the fake's text memory

class decompressor_test : public ::testing::Test {
protected:
    void SetUp() override {
        decompressor_state_reset();
        std::memset(&block, 0, sizeof block);
    }

    // A UART whose transmit register is always empty.
    void serial_ready() {
        serial_base_port = test_serial_port;
        fake_machine.port_values[test_serial_port + 5] = 0x20;
    }

    // A colour text screen of the given size, as decompress_kernel sets it up.
    void colour_screen(int32_t columns, int32_t rows) {
        boot_block_ref = &block;
        text_buffer_addr = 0xb8000;
        crtc_index_port = 0x3d4;
        screen_columns = columns;
        screen_rows = rows;
    }

    void own_heap() {
        heap_start_addr = reinterpret_cast<uint64_t>(heap.data());
        heap_limit_addr = heap_start_addr + heap.size();
    }

    static std::string serial_text() {
        auto bytes = fake_port_bytes(test_serial_port);
        return std::string(bytes.begin(), bytes.end());
    }

    // The message fatal_halt framed, as the serial port received it.
    static std::string halted_with(const std::string& message) {
        std::string serial;
        for (char c : message) serial += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return "\r\n\r\n" + serial + "\r\n\r\n -- System halted";
    }

    // Runs f, which must end in fatal_halt; returns the serial text.
    template <class F>
    std::string expect_halt(F f) {
        EXPECT_THROW(f(), fake_halt);
        EXPECT_EQ(fake_machine.halts, 1u);
        return serial_text();
    }

    boot_parameter_block block;
    std::vector<uint8_t> heap = std::vector<uint8_t>(0x10000);
};

inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
inline void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) { std::memcpy(v.data() + at, &x, 8); }
inline uint32_t get32(const uint8_t* p) { uint32_t x; std::memcpy(&x, p, 4); return x; }
inline uint64_t get64(const uint8_t* p) { uint64_t x; std::memcpy(&x, p, 8); return x; }

// Raw deflate of data (the system's zlib), with a preset dictionary if given.
inline std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& data,
                                        const std::vector<uint8_t>& dictionary = {}) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    if (!dictionary.empty()) deflateSetDictionary(&s, dictionary.data(), uInt(dictionary.size()));
    std::vector<uint8_t> out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// One gzip member: header (flags and optional extra/name), raw deflate,
// CRC-32 and ISIZE.
inline std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& data, uint8_t flags = 0,
                                        const std::vector<uint8_t>& after_header = {}) {
    std::vector<uint8_t> out = {0x1f, 0x8b, 0x08, flags, 0x76, 0xc0, 0xb9, 0x60, 0x02, 0x03};
    for (uint8_t b : after_header) out.push_back(b);
    for (uint8_t b : raw_deflate(data)) out.push_back(b);
    uint32_t crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
    uint32_t size = uint32_t(data.size());
    for (uint32_t w : {crc, size})
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

struct test_segment {
    uint32_t type;
    uint64_t offset, paddr, filesz, memsz;
};

// An ELF64 file of the given length: header, program headers at phoff, the
// rest of the bytes a pattern (byte i holds i * 7 + 1) so that moves show.
inline std::vector<uint8_t> small_elf(size_t length, const std::vector<test_segment>& segments,
                                      uint64_t phoff = 64) {
    // Room for headers that reach past the file, cut off again at the end.
    std::vector<uint8_t> f(phoff < length ? std::max(length, phoff + 56 * segments.size()) : length);
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7 + 1);
    std::memset(f.data(), 0, 64);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(f.data(), ident, sizeof ident);
    put64(f, 0x18, 0x1000000);
    put64(f, 0x20, phoff);
    uint16_t phnum = uint16_t(segments.size());
    std::memcpy(f.data() + 0x38, &phnum, 2);
    for (size_t i = 0; i < segments.size() && phoff < length; ++i) {
        size_t at = phoff + 56 * i;
        std::memset(f.data() + at, 0, 56);
        put32(f, at, segments[i].type);
        put64(f, at + 0x08, segments[i].offset);
        put64(f, at + 0x10, 0xffffffff80000000ull + segments[i].paddr);
        put64(f, at + 0x18, segments[i].paddr);
        put64(f, at + 0x20, segments[i].filesz);
        put64(f, at + 0x28, segments[i].memsz);
    }
    f.resize(length);
    return f;
}

// Anonymous memory at a fixed address, or null when the host has something
// there already.
struct fixed_mapping {
    fixed_mapping(uint64_t address, size_t length) : length(length) {
        void* p = mmap(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != MAP_FAILED && p != reinterpret_cast<void*>(address)) munmap(p, length);
        base = p == reinterpret_cast<void*>(address) ? static_cast<uint8_t*>(p) : nullptr;
    }
    ~fixed_mapping() {
        if (base) munmap(base, length);
    }
    uint8_t* base;
    size_t length;
};
