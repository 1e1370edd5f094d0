/*
 * Plays the real-mode machine under the setup code. A software interrupt is recorded with its
 * input registers, offered to the fake keyboard and then to the test's handler, and the changed
 * registers are copied back. Memory accesses turn segment and offset into an index into one byte
 * vector, which stays empty until fake_setup_reset sizes it. The hand-off steps append to one
 * event list, so a test can check their order, and calls that do not return on hardware throw
 * instead.
 */
#include "fake_bios.h"

#include <cstring>

#include "cpu_features.h"
#include "fake_keyboard.h"
#include "fake_platform.h"
#include "fake_video.h"
#include "serial.h"
#include "setup.h"
#include "video.h"

fake_real_mode_state fake_real_mode;
extern "C" uint8_t setup_image_start[0x10000];
uint8_t setup_image_start[0x10000];

// Run this before fake_video_reset: it replaces fake_machine and fake_real_mode, and with them the
// handlers that function installs.
void fake_setup_reset() {
    // Must precede the CPUID leaves filled in at the end, because it replaces the whole of
    // fake_machine.
    fake_machine_reset();
    fake_keyboard_reset();
    // The memory is cleared, not made anew: a fresh MiB each time would
    // cost the fuzz targets most of their time.
    std::vector<uint8_t> memory = std::move(fake_real_mode.memory);
    // The buffer was moved out first, so its allocation survives this assignment. The 0x110000
    // bytes assigned next cover the highest real-mode address, FFFF:FFFF = 0x10FFEF.
    fake_real_mode = fake_real_mode_state{};
    memory.assign(0x110000, 0);
    fake_real_mode.memory = std::move(memory);
    std::memset(setup_image_start, 0, sizeof setup_image_start);
    std::memset(&setup_block, 0, sizeof setup_block);
    std::memset(&e820_read_buffer, 0, sizeof e820_read_buffer);
    heap_limit = 0;
    heap_cursor = 0;
    screen_snapshot = {};
    text_buffer_segment = 0;
    backends_probed[0] = backends_probed[1] = 0;
    screen_restore_pending = 0;
    display_adapter_class = 0;
    rows_override = cols_override = 0;
    fake_video_setup_state_reset();
    serial_base_port = 0;
    std::memset(&cpu_feature_record, 0, sizeof cpu_feature_record);
    features_gathered = 0;
    // Family 6, leaf-1 EDX with x87, MSR, PAE, CMPXCHG8B, CMOV, FXSR, SSE and
    // SSE2 among others, long mode in leaf 0x80000001.
    fake_machine.cpuid_leaves[0] = {0xd, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
    fake_machine.cpuid_leaves[1] = {0x000506e3, 0, 0, 0x178bfbff};
    fake_machine.cpuid_leaves[0x80000000] = {0x80000008, 0, 0, 0};
    fake_machine.cpuid_leaves[0x80000001] = {0, 0, 0, 0x2c100800};
}

uint32_t fake_linear(uint16_t segment, uint16_t offset) {
    uint32_t linear = uint32_t(segment) * 16 + offset;
    // FFFF:0010 gives 0x100000 with the gate open; with it closed the mask drops bit 20 and the
    // access lands at 0.
    return fake_real_mode.a20_open ? linear : linear & 0xFFFFF;
}

// With ah_only the wanted AH still sits in the high byte of ax: 0x0E00 matches the call whatever
// its AL.
std::vector<bios_call_record> fake_bios_calls(uint8_t vector, uint16_t ax, bool ah_only) {
    std::vector<bios_call_record> out;
    for (const auto& c : fake_real_mode.bios_calls)
        if (c.vector == vector && (ah_only ? c.in.ah == (ax >> 8) : c.in.ax == ax)) out.push_back(c);
    return out;
}

std::string fake_teletype_text() {
    std::string shown;
    for (const auto& c : fake_real_mode.bios_calls)
        if (c.vector == 0x10 && c.in.ah == 0x0E) shown += char(c.in.al);
    return shown;
}

// --- the gateway -------------------------------------------------------------
extern "C" void bios_interrupt_call(uint8_t vector, const int_reg_frame* in, int_reg_frame* out) {
    int_reg_frame regs = *in;  // *in is read whole before the call
    // Recorded before a service runs, so the log holds the registers as the caller set them, even
    // when in and out are the same frame.
    fake_real_mode.bios_calls.push_back({vector, regs, out != nullptr});
    // The keyboard's reads and the clock answer first (fake_keyboard.h).
    if (!fake_keyboard_bios(vector, regs) && fake_real_mode.bios) fake_real_mode.bios(vector, regs);
    if (out) *out = regs;
}

extern "C" void halt_forever() { throw fake_halt{}; }

extern "C" void pm_far_jump(uint32_t entry32_address, uint32_t block_linear) {
    throw fake_handoff{entry32_address, block_linear};
}

// --- real_mode.h ---------------------------------------------------------------
uint32_t setup_bss_end_offset() { return fake_real_mode.bss_end; }
uint16_t current_ds() { return fake_real_mode.ds; }
uint16_t current_fs() { return fake_real_mode.fs; }
uint16_t current_gs() { return fake_real_mode.gs; }
uint32_t current_stack_pointer() { return fake_real_mode.stack_pointer; }

void fs_load(uint16_t segment) { fake_real_mode.fs = segment; }

uint8_t fs_read8(uint16_t offset) {
    ++fake_real_mode.memory_reads;
    return fake_real_mode.memory.at(fake_linear(fake_real_mode.fs, offset));
}

void fs_copy_in(void* destination, uint16_t source_offset, uint16_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    // The offset wraps within the segment: after 0xFFFF comes 0x0000 of the same segment. Each
    // byte adds one to memory_reads.
    for (uint16_t i = 0; i < count; ++i) d[i] = fs_read8(uint16_t(source_offset + i));
}

void fs_copy_out(uint16_t destination_offset, const void* source, uint16_t count) {
    auto* s = static_cast<const uint8_t*>(source);
    for (uint16_t i = 0; i < count; ++i)
        fake_real_mode.memory.at(fake_linear(fake_real_mode.fs, uint16_t(destination_offset + i))) = s[i];
}

// count is in 16-bit words, stored low byte first. The two bytes are translated separately, so a
// word at offset 0xFFFF has its high byte at offset 0.
void fs_fill16(uint16_t destination_offset, uint16_t value, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t at = uint16_t(destination_offset + 2 * i);
        fake_real_mode.memory.at(fake_linear(fake_real_mode.fs, at)) = uint8_t(value);
        fake_real_mode.memory.at(fake_linear(fake_real_mode.fs, uint16_t(at + 1))) = uint8_t(value >> 8);
    }
}

// The setup segment's bytes are setup_image_start's: the heap lies there.
void* setup_segment_pointer(uint32_t offset) { return setup_image_start + (offset & 0xFFFF); }

uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    // Only the first byte's address is translated and the other three follow it linearly. The
    // highest start, 0x10FFEF, ends at 0x10FFF2, still inside the buffer.
    std::memcpy(&v, &fake_real_mode.memory.at(fake_linear(segment, offset)), 4);
    return v;
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    std::memcpy(&fake_real_mode.memory.at(fake_linear(segment, offset)), &value, 4);
}

void interrupts_off() { fake_real_mode.events.push_back("cli"); }

void loader_hook_call(uint32_t far_pointer) {
    fake_real_mode.events.push_back("hook");
    fake_real_mode.hook_pointer = far_pointer;
}

void idt_load(const descriptor_table_pointer& pointer) {
    fake_real_mode.events.push_back("idt");
    fake_real_mode.idt = pointer;
}

void gdt_load(const descriptor_table_pointer& pointer) {
    fake_real_mode.events.push_back("gdt");
    fake_real_mode.gdt = pointer;
}
