// setup_entry's stack top and setup_main's use of the words a loader leaves
// in the setup segment: the loader header, the old command-line protocol's
// words, the heap end, the stack pointer, and the command line itself.
//
// Input: 119 header bytes (at 0x1f1), the two old-protocol words (0x20,
// 0x22), the setup segment, the loader's stack pointer, a byte for the
// entry's "SS is DS", the depth of setup_main's stack below the top the
// entry chose, then the command line's bytes, put where the block's command
// line ends up pointing. A model of the rules says what the stack top, the
// block's copy of the header, the command-line address, the heap limit (from
// the stack pointer the model's top gives, not the loader's) and the
// "debug" notice must be.
#include <vector>

#include "setup_fuzz_support.h"

namespace {

constexpr uint32_t bss_end = 0x2BA0;  // the fake's end of setup_bss

bool separator(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// Whether the scan finds the word "debug" standing alone within its window.
bool debug_word(const std::vector<uint8_t>& memory, uint32_t address) {
    const uint32_t end = (address & ~0xFu) + 0x10000;
    std::string word;
    for (uint32_t at = address; at < end; ++at) {
        const uint8_t c = memory[at];
        if (c == 0 || separator(c)) {
            if (word == "debug") return true;
            if (c == 0) return false;
            word.clear();
        } else {
            word += char(c);
        }
    }
    return false;  // a word cut by the window's end is not the flag
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_fuzz::input_reader in{data, size};
    fake_setup_reset();
    // Every port reads "transmitter empty": a UART the command line names
    // never makes the console wait.
    fake_machine.port_read_handler = [](uint16_t) -> uint8_t { return 0x20; };
    fake_real_mode.bss_end = bss_end;
    loader_header h;
    for (size_t i = 0; i < sizeof h; ++i) reinterpret_cast<uint8_t*>(&h)[i] = in.u8();
    std::memcpy(setup_image_start + 0x1f1, &h, sizeof h);
    const uint16_t magic = in.u16(), offset = in.u16();
    std::memcpy(setup_image_start + 0x20, &magic, 2);
    std::memcpy(setup_image_start + 0x22, &offset, 2);
    fake_real_mode.ds = in.u16();
    const uint16_t sp = in.u16();
    const bool ss_is_ds = in.u8() & 1;
    const uint16_t depth = in.u16() % 0x200;  // within the stack's 512 bytes

    // The stack top.
    uint32_t top = ss_is_ds ? sp : ((h.loader_flags & 0x80) ? h.heap_end_offset : bss_end) + 0x200u;
    if (top > 0xFFFF) top = 0;
    top &= 0xFFFC;
    if (top == 0) top = 0xFFFC;
    if (stack_top_choice(ss_is_ds, sp) != top) setup_fuzz::failure("stack top");
    // setup_main runs on the stack the entry set up: its pointer lies depth
    // bytes below the top.
    const uint32_t stack_pointer = top - (depth < top ? depth : top);
    fake_real_mode.stack_pointer = stack_pointer;

    // The command line's address, and its text there.
    uint32_t cmdline = h.cmdline_address_low;
    if (cmdline == 0 && magic == 0xA33F)
        cmdline = (offset < h.realmode_area_bytes ? uint32_t(fake_real_mode.ds) : 0x9000u) * 16 + offset;
    auto& memory = fake_real_mode.memory;
    if (cmdline != 0 && cmdline < 0x100000)
        for (uint32_t at = cmdline; in.left() && at < memory.size(); ++at) memory[at] = in.u8();
    const bool debug = cmdline == 0 || cmdline >= 0x100000 || debug_word(memory, cmdline);

    fake_real_mode.a20_open = true;  // the hand-off's probe finds the gate open
    bool handed_off = false;
    try {
        setup_main();
    } catch (const fake_handoff&) {
        handed_off = true;
    }
    if (!handed_off) setup_fuzz::failure("no hand-off");
    if (setup_block.header_copy.cmdline_address_low != cmdline) setup_fuzz::failure("command-line address");
    // The whole header as the loader left it, but for the command line's
    // address and the video mode request: the video selection records the
    // number it applied, the loader's or, once the prompt's wait ran out,
    // the current mode's (0x0F04).
    loader_header want = h;
    want.cmdline_address_low = cmdline;
    const uint16_t applied = setup_block.header_copy.video_mode_request;
    if (applied != h.video_mode_request && applied != 0x0F04) setup_fuzz::failure("the video mode recorded");
    want.video_mode_request = applied;
    if (std::memcmp(&setup_block.header_copy, &want, sizeof want) != 0) setup_fuzz::failure("the header's copy");

    uint32_t limit = bss_end;
    if (h.loader_flags & 0x80) {
        const uint32_t by_loader = uint32_t(h.heap_end_offset) + 0x200, by_stack = stack_pointer - 0x200;
        limit = by_loader < by_stack ? by_loader : by_stack;
    }
    if (heap_limit != limit) setup_fuzz::failure("heap limit");

    std::string shown;
    for (const auto& c : fake_real_mode.bios_calls)
        if (c.vector == 0x10) shown += char(c.in.al);
    if ((shown.find("early console in setup code\r\n") != std::string::npos) != debug)
        setup_fuzz::failure("the debug notice");
    if ((shown.find("WARNING: Ancient bootloader") != std::string::npos) != !(h.loader_flags & 0x80))
        setup_fuzz::failure("the old-loader warning");
    return 0;
}
