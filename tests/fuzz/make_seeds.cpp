// Writes the fuzz targets' first inputs from a test kernel: its unpacked
// payload, its gzip member and its ELF file as the image tool builds them,
// and boot parameter blocks as the test loader fills them.
//   make_seeds KERNEL.elf OUTPUT_DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "elf_file.h"
#include "kernel_payload.h"

namespace {

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> with_prefix(std::vector<uint8_t> prefix, const std::vector<uint8_t>& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
}

// The boot block target's input: block, command-line length (with the
// kernel's place in its top bits) and text, then the bytes of `records`
// setup records chained one after another (their addresses are offsets into
// those bytes; the target folds them there).
std::vector<uint8_t> block_input(const char* cmdline, unsigned records, bool sentinel, unsigned place = 0) {
    boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    block.screen.video_mode_number = 3;
    block.screen.text_columns = 80;
    block.screen.text_rows = 25;
    block.screen.cursor_row = 2;
    block.header_copy.header_magic = header_magic_hdrs;
    block.header_copy.load_alignment = 0x200000;
    block.header_copy.loader_kind = 0xff;
    block.loader_sentinel = sentinel ? 0xff : 0;
    if (cmdline) block.header_copy.cmdline_address_low = 1;  // any non-zero: the target puts one there
    // A 3 GiB PC as SeaBIOS describes it.
    const e820_slot map[] = {{0, 0x9fc00, 1},          {0x9fc00, 0x400, 2},           {0xf0000, 0x10000, 2},
                             {0x100000, 0xbfee0000, 1}, {0xbffe0000, 0x20000, 2},     {0xfffc0000, 0x40000, 2}};
    std::memcpy(block.e820_slots, map, sizeof map);
    block.e820_slot_count = sizeof map / sizeof map[0];
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(&block), reinterpret_cast<uint8_t*>(&block) + sizeof block);
    size_t n = cmdline ? std::strlen(cmdline) : 0;
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8 | place << 6));
    out.insert(out.end(), cmdline, cmdline + n);
    const size_t record_bytes = 32;
    for (unsigned k = 0; k < records; ++k) {
        uint64_t next = k + 1 < records ? (k + 1) * (16 + record_bytes) : 0;
        for (int i = 0; i < 8; ++i) out.push_back(uint8_t(next >> (8 * i)));
        const uint32_t words[2] = {0x10 + k, uint32_t(record_bytes)};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
        for (size_t i = 0; i < record_bytes; ++i) out.push_back(uint8_t(k * 0x25 + i * 7 + 1));
    }
    return out;
}

// The e820 conversion target's input: descriptor size 48, the map's bytes,
// the overflow room as exit_boot sizes it (or none), loader records, then
// n adjacent one-page descriptors whose types cycle through types.
std::vector<uint8_t> map_input(unsigned n, std::vector<uint32_t> types, uint8_t room, uint8_t records,
                               uint32_t stride = 48) {
    const uint32_t bytes = n * stride;
    std::vector<uint8_t> out = {uint8_t(stride), 0, uint8_t(bytes), uint8_t(bytes >> 8), uint8_t(bytes >> 16), 0,
                                room, records};
    for (unsigned i = 0; i < n; ++i) {
        uint64_t words[6] = {types[i % types.size()], 0x100000 + i * 0x1000ull, 0, 1, 0xf, 0};
        std::vector<uint8_t> d(stride, 0xee);
        for (unsigned w = 0; w < 6; ++w)
            for (unsigned b = 0; b < 8 && w * 8 + b < stride; ++b) d[w * 8 + b] = uint8_t(words[w] >> (8 * b));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// exit_boot's input: descriptors at the start, refusals, then events.
std::vector<uint8_t> exit_input(unsigned n, uint8_t refusals, std::vector<uint8_t> events) {
    std::vector<uint8_t> out = {uint8_t(n), uint8_t(n >> 8), refusals};
    out.insert(out.end(), events.begin(), events.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_seeds KERNEL.elf OUTPUT_DIR\n", stderr);
        return 2;
    }
    std::string error;
    auto bytes = elf::read_file(argv[1], error);
    auto kernel = bytes ? elf::parse(std::move(*bytes), error) : std::nullopt;
    payload::kernel_payload p;
    if (!kernel || !payload::make_kernel_payload(*kernel, p, error)) {
        std::fprintf(stderr, "make_seeds: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> unpacked = kernel->bytes;
    std::vector<uint32_t> table;
    uint32_t counts[3];
    if (!payload::build_relocation_table(*kernel, table, counts, error)) return 1;
    for (uint32_t w : table)
        for (int i = 0; i < 4; ++i) unpacked.push_back(uint8_t(w >> (8 * i)));

    const std::string dir = argv[2];
    const uint64_t units = (p.unpacked_size + 15) / 16;
    bool ok = write(dir + "/placement/moved", with_prefix({1, 0}, unpacked)) &&
              write(dir + "/placement/in_place", with_prefix({0, 16}, unpacked)) &&
              write(dir + "/gzip/member", with_prefix({uint8_t(units), uint8_t(units >> 8)}, p.gzip)) &&
              write(dir + "/kernel_reading/kernel.elf", kernel->bytes) &&
              write(dir + "/boot_block/randomised", block_input("earlyprintk=serial,ttyS0,115200", 3, false)) &&
              write(dir + "/boot_block/sentinel", block_input("console=uart,io,0x3f8,115200 quiet", 1, true)) &&
              write(dir + "/boot_block/nokaslr", block_input("nokaslr earlyprintk=serial,ttyS1", 0, false)) &&
              write(dir + "/boot_block/no_cmdline", block_input(nullptr, 2, false)) &&
              // A port number past 16 bits: the console writes to its low 16.
              write(dir + "/boot_block/wide_port", block_input("console=uart,io,0xa23f8,115200", 1, false)) &&
              write(dir + "/boot_block/kept_over_cmdline", block_input("nokaslr console=uart,io,0x3f8", 1, false, 1)) &&
              write(dir + "/boot_block/kept_over_block", block_input("nokaslr console=uart,io,0x3f8", 1, false, 2)) &&
              write(dir + "/map_to_e820/plain_100", map_input(100, {7, 9}, 0, 1)) &&
              write(dir + "/map_to_e820/overflow_200", map_input(200, {7, 9}, 1, 2)) &&
              write(dir + "/map_to_e820/merging_130", map_input(130, {7, 7, 9, 9}, 1, 0)) &&
              write(dir + "/map_to_e820/stride_41", map_input(20, {7, 9}, 0, 1, 41)) &&
              write(dir + "/exit_boot/leave_100", exit_input(100, 0, {})) &&
              write(dir + "/exit_boot/grow_200", exit_input(200, 1, {2, 2, 26, 2, 2, 2})) &&
              write(dir + "/exit_boot/refused_twice", exit_input(140, 3, {1, 2, 9, 2, 2}));
    if (!ok) {
        std::fprintf(stderr, "make_seeds: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
