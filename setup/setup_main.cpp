// setup_main: fills the setup's block with what the loader and the BIOS can
// tell, then hands over to the 32-bit entry. Each step runs once; only the
// processor check stops the sequence.
#include "bios_call.h"
#include "cmdline.h"
#include "cpu_features.h"
#include "real_mode.h"
#include "serial.h"
#include "setup.h"
#include "setup_layout.h"
#include "text.h"
#include "video.h"

boot_parameter_block setup_block;
uint32_t heap_limit;

// The steps keep their BIOS frames to themselves (noinline): setup_main's
// own frame stays small, and the deepest chain inside the stack budget
// (check_stack_budget.py). Every step of the setup reaches the block as the
// global setup_block; only the routines of common/, which the decompressor
// shares, take it as a parameter.
namespace {

// The header as the loader left it, into the block at the same offsets.
[[gnu::noinline]] void header_copy_in() {
    copy_forward(&setup_block.header_copy, setup_image_start + loader_header_offset, sizeof(loader_header));
}

// A loader of the old protocol names its command line by two words in the
// boot sector instead of cmdline_address_low.
[[gnu::noinline]] void legacy_cmdline_adopt() {
    loader_header& h = setup_block.header_copy;
    if (h.cmdline_address_low != 0 || loaded_u16(legacy_cmdline_magic_offset) != legacy_cmdline_magic_value) return;
    const uint16_t off = loaded_u16(legacy_cmdline_offset_offset);
    const uint32_t segment = off < h.realmode_area_bytes ? current_ds() : legacy_cmdline_high_segment;
    h.cmdline_address_low = segment * 16 + off;
}

// The heap may grow up to 512 bytes past the loader's heap end, but never
// into the 512 bytes below the stack pointer. Without the loader's word
// the heap stays empty.
[[gnu::noinline]] void heap_limit_set() {
    heap_limit = setup_bss_end_offset();
    const loader_header& h = setup_block.header_copy;
    if (!(h.loader_flags & heap_end_valid_flag)) {
        console_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    const uint32_t by_loader = uint32_t(h.heap_end_offset) + stack_room;
    const uint32_t by_stack = current_stack_pointer() - stack_room;
    heap_limit = by_loader < by_stack ? by_loader : by_stack;
}

[[gnu::noinline]] void target_mode_announce() {
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ax = 0xEC00;
    f.bx = 2;  // long mode only
    bios_interrupt_call(0x15, &f, nullptr);
}

[[gnu::noinline]] void keyboard_query() {
    int_reg_frame in, out;
    reg_frame_reset(&in);
    in.ah = 0x02;  // shift flags
    bios_interrupt_call(0x16, &in, &out);
    setup_block.keyboard_shift_state = out.al;
    in.ax = 0x0305;  // repeat: shortest delay, fastest rate (BX = 0)
    bios_interrupt_call(0x16, &in, nullptr);
}

[[gnu::noinline]] void speedstep_query() {
    if (cpu_feature_record.level <= 5) return;
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ax = 0xE980;
    f.edx = 0x47534943;
    bios_interrupt_call(0x15, &f, &f);
    setup_block.speedstep_eax = f.eax;
    setup_block.speedstep_ebx = f.ebx;
    setup_block.speedstep_ecx = f.ecx;
    setup_block.speedstep_edx = f.edx;
}

}  // namespace

void setup_main() {
    header_copy_in();
    legacy_cmdline_adopt();
    early_console_setup(setup_block);
    if (boot_option_flag(setup_block, "debug") != 0) console_put_string("early console in setup code\n");
    heap_limit_set();
    if (cpu_requirement_report() != 0) {
        console_put_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        halt_forever();
    }
    target_mode_announce();
    memory_map_probe();
    keyboard_query();
    sysconf_table_fetch();
    speedstep_query();
    video_select();
    protected_mode_handoff();
}
