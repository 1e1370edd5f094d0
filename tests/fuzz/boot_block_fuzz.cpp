// The boot parameter block through decompress_kernel up to the unpacking:
// the block's clean-up, the screen and serial set-up from the command line
// and the screen record, the option scanners, and the randomisation's scan
// of the memory map and the setup records. The member handed over is not a
// gzip member, so every run must end in "Not a gzip file", or in the
// record walk's own halt when the list does not end, or, where the kernel
// stays at the output address, in the halt of the check of its memory: not
// in one usable slot (when the block has slots), or over the initial RAM
// disk, the command line, the block or a record.
//
// Input: 4096 bytes of block, 2 bytes of command-line length (its low 14
// bits; the top two say where the kernel is: 1 at the start of the command
// line's buffer, over it and the records, 2 over the block, else at 16 MiB),
// the command line, then the bytes the setup records are taken from. A
// block naming a command line gets one at the start of a 64 KiB buffer (the window the
// scanners and the randomisation's length count stay in, whether or not a
// zero byte ends the text), the records a buffer after it, both at 256 MiB among the places
// the randomisation may choose; the records' addresses are folded into their
// buffer, 8-aligned, so the walk may loop but never leaves it. The
// candidates found are judged against the block: 2 MiB-aligned, within one
// usable slot below 1 GiB, clear of every row the code avoids and of every
// record, initial RAM disk and command line, of the block itself (placed
// among the places too), of the firmware memory map the block names when
// its tag is "EL64", and of the descriptor table in force, which the input's
// last ten bytes name.
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint64_t extent = 0xe1b000;
constexpr uint64_t cmdline_window = 0x10000;
// Past the largest record buffer: the block at 0x15000000, 2 MiB-aligned.
constexpr uint64_t block_offset = 0x5000000;
// The output address of this run: 16 MiB, or a place in the fixed area
// where the command line, the records or the block lie in its way.
uint64_t output;

bool overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
    return (unsigned __int128)b < (unsigned __int128)a + an && (unsigned __int128)b + bn > a;
}

// Points every record's next field reached from the head at a record inside
// the buffer (or 0); returns the list as walked, at most limit + 1 long.
std::vector<uint64_t> fold_records(uint64_t* head, uint8_t* records, size_t bytes) {
    std::vector<uint64_t> walked;
    if (bytes < 16) {
        *head = 0;
        return walked;
    }
    const uint64_t slots = (bytes - 16) / 8 + 1;
    const uint64_t first = reinterpret_cast<uint64_t>(records);
    // Leaves an address already folded as it is, so that a record met twice
    // keeps its next field.
    auto fold = [&](uint64_t v) -> uint64_t {
        if (v == 0 || (v >= first && v - first < 8 * slots && (v - first) % 8 == 0)) return v;
        return first + 8 * ((v >> 3) % slots);
    };
    uint64_t at = *head = fold(*head);
    while (at != 0 && walked.size() <= setup_record_walk_limit) {
        walked.push_back(at);
        auto* r = reinterpret_cast<setup_record*>(at);
        r->next_record_address = fold(r->next_record_address);
        at = r->next_record_address;
    }
    return walked;
}

void judge_candidates(const boot_parameter_block& block, const std::vector<uint64_t>& records,
                      uint64_t cmdline, uint64_t cmdline_bytes, const descriptor_table_register& gdt) {
    const firmware_info& f = block.firmware;
    const uint64_t map = uint64_t(f.memory_map_high) << 32 | f.memory_map_low;
    if (candidate_count > candidate_capacity) fuzz::fuzz_failure("candidate count past the table");
    for (uint64_t i = 0; i < candidate_count; ++i) {
        const uint64_t c = candidate_table[i];
        if (c % 0x200000 || c < output || c + extent > 0x40000000) fuzz::fuzz_failure("candidate out of range");
        bool in_slot = false;
        unsigned slots = block.e820_slot_count < 128 ? block.e820_slot_count : 128;
        for (unsigned s = 0; s < slots; ++s) {
            const e820_slot& e = block.e820_slots[s];
            in_slot |= e.range_type == 1 && e.range_base < 0x40000000 && e.range_base <= c &&
                       (unsigned __int128)c + extent <= (unsigned __int128)e.range_base + e.range_length;
        }
        if (!in_slot) fuzz::fuzz_failure("candidate in no usable slot");
        for (const avoid_region& row : avoid_table)
            if (overlap(c, extent, row.start, row.size)) fuzz::fuzz_failure("candidate over an avoided row");
        if (overlap(c, extent, initrd_address(block), initrd_size(block)))
            fuzz::fuzz_failure("candidate over the initial RAM disk");
        if (cmdline && overlap(c, extent, cmdline, cmdline_bytes)) fuzz::fuzz_failure("candidate over the command line");
        for (uint64_t r : records) {
            auto* rec = reinterpret_cast<const setup_record*>(r);
            if (overlap(c, extent, r, 16 + uint64_t(rec->record_payload_bytes)))
                fuzz::fuzz_failure("candidate over a setup record");
        }
        if (overlap(c, extent, reinterpret_cast<uint64_t>(&block), 4096)) fuzz::fuzz_failure("candidate over the block");
        if (f.loader_tag == 0x34364c45 && overlap(c, extent, map, f.memory_map_bytes))
            fuzz::fuzz_failure("candidate over the firmware memory map");
        if (overlap(c, extent, gdt.base, gdt.limit + 1ull)) fuzz::fuzz_failure("candidate over the descriptor table");
    }
}

// The halt expected when the kernel stays at the output address: the check
// of [output, output + extent), in its order; "" when it passes.
std::string kept_output_halt(const boot_parameter_block& block, const std::vector<uint64_t>& records,
                             uint64_t cmdline, uint64_t cmdline_bytes) {
    const unsigned slots = block.e820_slot_count < 128 ? block.e820_slot_count : 128;
    bool in_slot = slots == 0;
    for (unsigned s = 0; s < slots; ++s) {
        const e820_slot& e = block.e820_slots[s];
        in_slot |= e.range_type == 1 && e.range_base <= output &&
                   (unsigned __int128)output + extent <= (unsigned __int128)e.range_base + e.range_length;
    }
    if (!in_slot) return "Memory the kernel needs is not usable RAM";
    if (initrd_size(block) != 0 && overlap(output, extent, initrd_address(block), initrd_size(block)))
        return "Initial RAM disk lies in the memory the kernel needs";
    if (cmdline && overlap(output, extent, cmdline, cmdline_bytes)) return "Command line lies in the memory the kernel needs";
    if (overlap(output, extent, reinterpret_cast<uint64_t>(&block), 4096))
        return "Boot parameter block lies in the memory the kernel needs";
    for (uint64_t r : records) {
        auto* rec = reinterpret_cast<const setup_record*>(r);
        if (overlap(output, extent, r, 16 + uint64_t(rec->record_payload_bytes)))
            return "Setup record lies in the memory the kernel needs";
    }
    if (records.size() > setup_record_walk_limit) return "Setup record list does not end";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    fuzz::fresh_decompressor();
    fuzz::fixed_area& memory = fuzz::fixed_area::get();
    boot_parameter_block& block = *reinterpret_cast<boot_parameter_block*>(memory.give(block_offset, 4096));
    std::memset(&block, 0, sizeof block);
    std::memcpy(&block, input, size < sizeof block ? size : sizeof block);
    size_t at = sizeof block;
    size_t cmdline_length = 0;
    unsigned place = 0;
    if (size >= at + 2) {
        cmdline_length = (input[at] | size_t(input[at + 1] & 0x3f) << 8) % (size - at - 1);
        place = input[at + 1] >> 6;
        at += 2;
    }
    output = place == 1 ? fuzz::fixed_area::base : place == 2 ? fuzz::fixed_area::base + block_offset - 0x200000
                                                              : 0x1000000;
    cmdline_length = std::min(cmdline_length, size > at ? size - at : 0);

    // The command line: the input's text, then zeros, or, when the block's
    // address word ends in the byte 0x5a, spaces to the window's end and no
    // zero byte at all (rarely: every scan then reads the whole 64 KiB).
    // Below 4 GiB, since a set sentinel clears the address's high half.
    uint8_t* cmdline = memory.give(0, cmdline_window);
    const bool unended = (block.header_copy.cmdline_address_low & 0xff) == 0x5a;
    std::memset(cmdline, unended ? ' ' : 0, cmdline_window);
    std::memcpy(cmdline, input + at, std::min<size_t>(cmdline_length, cmdline_window));
    at += cmdline_length;
    uint64_t cmdline_at = 0;
    if (cmdline_address(block) != 0) cmdline_at = reinterpret_cast<uint64_t>(cmdline);
    block.header_copy.cmdline_address_low = uint32_t(cmdline_at);
    block.cmdline_address_high = uint32_t(cmdline_at >> 32);
    uint64_t cmdline_bytes = strnlen(reinterpret_cast<const char*>(cmdline), cmdline_window) + 1;

    // The records lie among the places the randomisation may choose.
    const size_t record_bytes = size > at ? size - at : 0;
    uint8_t* records = memory.give(cmdline_window, record_bytes);
    std::memcpy(records, input + std::min(at, size), record_bytes);
    const std::vector<uint64_t> walked = fold_records(&block.header_copy.setup_record_head, records, record_bytes);

    descriptor_table_register gdt{0, 0};
    if (size >= 10) gdt = {fuzz::load64(input + size - 8), uint16_t(input[size - 10] | input[size - 9] << 8)};
    fake_machine.global_table = gdt;

    std::vector<uint8_t> heap(0x10000);
    const uint8_t not_gzip[16] = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
    bool halted = fuzz::halts([&] {
        decompress_kernel(&block, heap.data(), not_gzip, sizeof not_gzip, output, extent, extent);
    });
    if (!halted) fuzz::fuzz_failure("boot went on without a payload");
    const std::string message = fuzz::halt_message();
    const bool randomised = block.header_copy.loader_flags & layout_randomized_flag;
    // The randomisation's walk runs only for places clear of the other
    // rows; a list that does not end stops it there. Past the pick, a kernel
    // left at the output address has its memory checked.
    const bool endless = walked.size() > setup_record_walk_limit;
    const bool walk_halted = message == "Setup record list does not end";
    const bool picked = randomised && !walk_halted && candidate_count != 0;
    const std::string kept_halt = picked ? "" : kept_output_halt(block, walked, cmdline_at, cmdline_bytes);
    if (walk_halted && !endless) fuzz::fuzz_failure("a list that ends was taken for one that does not");
    if (walk_halted && !randomised && kept_halt != message) fuzz::fuzz_failure("the record walk halted out of turn");
    // The halt's text reaches the serial port only when the command line named one.
    const std::string expected = kept_halt.empty() ? "Not a gzip file" : kept_halt;
    if (serial_base_port != 0 && !walk_halted && message != expected)
        fuzz::fuzz_failure("ended with \"" + message + "\", expected \"" + expected + "\"");
    if (randomised && !walk_halted) judge_candidates(block, walked, cmdline_at, cmdline_bytes, gdt);
    memory.take_back(cmdline, cmdline_window);
    memory.take_back(records, record_bytes);
    memory.take_back(reinterpret_cast<uint8_t*>(&block), 4096);
    return 0;
}
