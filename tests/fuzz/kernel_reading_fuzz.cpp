// The image tool's reading of a kernel: the ELF reader, the checks of the
// loadable segments and the building of the relocation table. Whatever the
// tool accepts, the image must be able to place and relocate: the accepted
// kernel, its table appended, goes through the decompressor's own placement
// and relocation at a moved address, and any halt there is a failure (the
// tool said yes to a kernel the image cannot boot).
#include <string>
#include <vector>

#include "elf_file.h"
#include "fuzz_support.h"
#include "kernel_payload.h"

namespace {

// Beyond this run extent the image is not tried (the fixed area is smaller).
constexpr uint64_t tried_extent = 0x4000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    std::string error;
    auto kernel = elf::parse(std::vector<uint8_t>(input, input + size), error);
    if (!kernel) return 0;
    uint64_t run_extent = 0;
    if (!payload::check_kernel_segments(*kernel, run_extent, error)) return 0;
    std::vector<uint32_t> table;
    uint32_t counts[3] = {};
    if (!payload::build_relocation_table(*kernel, table, counts, error)) return 0;

    std::vector<uint8_t> unpacked = kernel->bytes;
    for (uint32_t w : table)
        for (int i = 0; i < 4; ++i) unpacked.push_back(uint8_t(w >> (8 * i)));
    const uint64_t length = unpacked.size();
    const uint64_t area = std::max(length, run_extent);
    if (area > tried_extent) return 0;

    fuzz::fixed_area& memory = fuzz::fixed_area::get();
    const uint64_t received = fuzz::fixed_area::base;
    uint8_t* output = memory.give(0x200000, area);  // one 2 MiB step up
    std::memcpy(output, unpacked.data(), length);
    bool halted = fuzz::place_and_relocate(output, length, area, received);
    if (halted) fuzz::fuzz_failure("the tool accepted a kernel the image halts on: " + fuzz::halt_message());
    memory.take_back(output, area);
    return 0;
}
