// The copy's layout as the image tool lays it out and as the randomisation
// keeps clear of it, over a sweep of payload sizes: the part's own sizes
// come from one real link of this build, the copy distance from the tool's
// rule, the candidates from the decompressor's scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decompressor.h"
#include "elf_file.h"
#include "fake_platform.h"
#include "image_builder.h"
#include "image_layout.h"
#include "kaslr.h"
#include "kernel_payload.h"
#include "pm_link.h"

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t output = 0x1000000;
constexpr uint64_t payload_offset = 0x3b4;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The part's sizes that do not follow the payload, from the linked part.
struct part_sizes {
    uint64_t after_payload;   // payload end to zero area start
    uint64_t zero_area;       // zero area length
    uint64_t stack_top;       // from the zero area start
    uint64_t handoff_tables;  // from the zero area start
};

bool linked_part_sizes(part_sizes& out, std::string& error) {
    const std::string parts = image::default_parts_dir();
    if (!std::filesystem::exists(parts + "/pm_parts.o")) {
        error = "no linked parts in " + parts;
        return false;
    }
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
    payload::kernel_payload p;
    p.gzip = payload::gzip_member(data);
    p.unpacked_size = data.size();
    p.run_extent = align_up(data.size(), 4096);
    p.inplace_input_offset = payload::inplace_input_offset(p.gzip);
    const auto temps = std::filesystem::temp_directory_path() / ("orvik-layout-test-" + std::to_string(getpid()));
    std::vector<uint8_t> img;
    image::build_report report;
    if (!image::build_image_from_payload(p, {parts, "ld", temps.string()}, img, report, error)) return false;
    auto bytes = elf::read_file((temps / "pm.elf").string(), error);
    std::filesystem::remove_all(temps);
    if (!bytes) return false;
    auto pm_elf = elf::parse(std::move(*bytes), error);
    if (!pm_elf) return false;
    image::pm_part pm;
    if (!image::read_pm_part(*pm_elf, pm, error)) return false;
    out = {pm.zero_area_start - pm.payload_end, pm.zero_area_end - pm.zero_area_start,
           pm.stack_top - pm.zero_area_start, pm.handoff_tables - pm.zero_area_start};
    return true;
}

// One payload size: where the tool puts the copy, and what the scan finds.
struct layout {
    uint64_t copy_base, copy_end, stack_top, handoff_tables, extent, run_extent;
};

layout lay_out(const part_sizes& part, uint64_t payload_bytes, uint64_t unpacked, uint64_t run_extent) {
    const uint64_t zero_start = align_up(payload_offset + payload_bytes + part.after_payload, 64);
    const uint64_t memory_extent = align_up(zero_start + part.zero_area, 4096) + 6 * 4096;
    // No in-place bound: synthetic sizes have no deflate stream behind them.
    const uint64_t distance = image::least_copy_distance(zero_start, payload_offset, payload_bytes, unpacked, 0,
                                                         run_extent, zero_start + part.handoff_tables);
    const uint64_t base = output + distance;
    return {base, base + memory_extent, base + zero_start + part.stack_top, base + zero_start + part.handoff_tables,
            std::max(unpacked, run_extent), run_extent};
}

class CopyLayout : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        if (!linked_part_sizes(part, error)) GTEST_SKIP() << error;
    }

    // The candidates for one layout, with the decompressor's state as
    // decompress_kernel leaves it before the pick.
    std::vector<uint64_t> candidates(const layout& l, uint64_t payload_bytes) {
        fake_machine_reset();
        fake_machine.running_copy = {l.copy_base, l.copy_end};
        std::memset(&block, 0, sizeof block);
        std::memset(avoid_table, 0, sizeof avoid_table);
        candidate_count = 0;
        block.e820_slots[0] = {MiB, 0x40000000 - MiB, AddressRangeMemory};
        block.e820_slot_count = 1;
        heap_start_addr = l.stack_top - decompressor_heap_bytes - decompressor_stack_bytes;
        heap_limit_addr = heap_start_addr + decompressor_heap_bytes;
        const auto* input = reinterpret_cast<const uint8_t*>(l.copy_base + payload_offset);
        avoid_table_fill(&block, input, payload_bytes, l.extent);
        memory_map_candidate_scan(&block, output, l.extent);
        return {candidate_table, candidate_table + candidate_count};
    }

    part_sizes part{};
    alignas(16) boot_parameter_block block;
};

// Sizes in 4 KiB steps, for a kernel with little and with much
// uninitialised data. No randomised place overlaps any byte of the copy, and
// at the output address itself the tables the kernel is entered with lie at
// or above its run extent. The sweep must meet sizes where a 2 MiB boundary
// falls past the stack top inside the copy, or it would prove nothing.
TEST_F(CopyLayout, RandomisedPlacesMissTheCopyAndEntryTablesMissTheKernelAtEverySize) {
    unsigned boundary_past_stack = 0;
    for (uint64_t uninitialised : {uint64_t(0x20000), uint64_t(0x180000)}) {
        for (uint64_t payload_bytes = 0x80000; payload_bytes < 0x480000; payload_bytes += 0x1000) {
            const uint64_t unpacked = payload_bytes * 2 + 0x321;
            const uint64_t run_extent = align_up(unpacked + uninitialised, 4096);
            const layout l = lay_out(part, payload_bytes, unpacked, run_extent);
            SCOPED_TRACE(testing::Message() << std::hex << "payload 0x" << payload_bytes << ", copy 0x" << l.copy_base
                                            << "-0x" << l.copy_end);
            const uint64_t boundary = align_up(l.stack_top, 2 * MiB);
            if (boundary < l.copy_end) ++boundary_past_stack;

            EXPECT_GE(l.handoff_tables, output + l.run_extent);
            for (uint64_t c : candidates(l, payload_bytes))
                EXPECT_TRUE(c + l.extent <= l.copy_base || c >= l.copy_end) << std::hex << "place 0x" << c;
        }
    }
    EXPECT_GT(boundary_past_stack, 0u);
}

}  // namespace
