// The hand-off: interrupts and NMI off (or the loader's hook), the A20
// gate, a quiet coprocessor and interrupt controllers, an empty IDT, the
// setup's flat GDT, and the jump into protected mode (pm_switch.S).
#include "descriptor_selectors.h"
#include "io_delay.h"
#include "platform.h"
#include "real_mode.h"
#include "setup.h"

// Loading the task register marks the task descriptor busy: the table is
// written by the processor, so it is not const. Nothing lives at the task
// segment's base 0x1000; the descriptor only gives TR a valid value.
alignas(8) segment_descriptor pm_descriptor_table[5] = {
    {0, 0, 0, 0, 0, 0},                   // null
    {0, 0, 0, 0, 0, 0},                   // unused
    {0xFFFF, 0, 0, 0x9B, 0xCF, 0},        // code_selector: flat 4 GiB, 32-bit, execute/read
    {0xFFFF, 0, 0, 0x93, 0xCF, 0},        // data_selector: flat 4 GiB, read/write
    {0x0067, 0x1000, 0, 0x89, 0x00, 0},   // task_selector: 32-bit task state, available
};
static_assert(code_selector == 2 * sizeof(segment_descriptor) && data_selector == 3 * sizeof(segment_descriptor) &&
              task_selector == 4 * sizeof(segment_descriptor));
static_assert(sizeof(pm_descriptor_table) == 40);

const descriptor_table_pointer empty_idt_descriptor = {0, 0};
descriptor_table_pointer gdt_pointer_record;

namespace {

// The CMOS index port: its bit 7 set keeps non-maskable interrupts off.
constexpr uint16_t cmos_index_port = 0x70;
constexpr uint8_t cmos_index_nmi_off = 0x80;

// The coprocessor's ports: a write to the first clears its busy latch, a
// write to the second resets it.
constexpr uint16_t coprocessor_busy_clear_port = 0xF0;
constexpr uint16_t coprocessor_reset_port = 0xF1;

// The interrupt controllers' mask registers; a set bit masks its line. The
// primary's line 2 is the cascade from the secondary.
constexpr uint16_t primary_pic_mask_port = 0x21;
constexpr uint16_t secondary_pic_mask_port = 0xA1;
constexpr uint8_t every_line_masked = 0xFF;
constexpr uint8_t all_but_cascade_masked = 0xFB;

}  // namespace

void protected_mode_handoff() {
    const loader_header& h = setup_block.header_copy;
    if (h.loader_hook != 0) {
        loader_hook_call(h.loader_hook);  // it leaves interrupts off in our stead
    } else {
        interrupts_off();
        port_out8(cmos_index_port, cmos_index_nmi_off);
        io_delay();
    }
    if (a20_gate_open() != 0) {
        console_put_string("A20 gate not responding, unable to boot...\n");
        halt_forever();
    }
    port_out8(coprocessor_busy_clear_port, 0);
    io_delay();
    port_out8(coprocessor_reset_port, 0);
    io_delay();
    port_out8(secondary_pic_mask_port, every_line_masked);
    io_delay();
    port_out8(primary_pic_mask_port, all_but_cascade_masked);
    io_delay();
    idt_load(empty_idt_descriptor);
    const uint32_t segment_base = uint32_t(current_ds()) * 16;
    gdt_pointer_record.limit = sizeof(pm_descriptor_table) - 1;
    gdt_pointer_record.base = segment_base + uint32_t(reinterpret_cast<uintptr_t>(pm_descriptor_table));
    gdt_load(gdt_pointer_record);
    pm_far_jump(h.entry32_address, segment_base + uint32_t(reinterpret_cast<uintptr_t>(&setup_block)));
}
