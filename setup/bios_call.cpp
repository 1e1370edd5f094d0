// The input frame every BIOS call starts from.
#include "bios_call.h"

#include "real_mode.h"
#include "setup.h"

void reg_frame_reset(int_reg_frame* frame) {
    auto* bytes = reinterpret_cast<volatile uint8_t*>(frame);
    for (size_t i = 0; i < sizeof *frame; ++i) bytes[i] = 0;
    frame->eflags = carry_flag;
    frame->ds = frame->es = current_ds();
    frame->fs = current_fs();
    frame->gs = current_gs();
}
