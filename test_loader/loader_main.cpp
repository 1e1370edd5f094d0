// The test loader: a Multiboot kernel that QEMU starts. It takes the boot
// image, the command line and the initial RAM disk as modules, fills a boot
// parameter block as a 32-bit or 64-bit boot loader does and enters the
// image's protected-mode part. Options and output: README.md beside this file.
#include <stdint.h>

#include "bench_inflation.h"
#include "boot_block.h"
#include "cmdline_and_initrd.h"
#include "console.h"
#include "image_part.h"
#include "loader_entry.h"
#include "machine.h"
#include "memory_fill.h"
#include "multiboot.h"
#include "options.h"
#include "road_32.h"
#include "road_64.h"
#include "serial_port.h"
#include "setup_records.h"

namespace {

constexpr uint32_t misc_enable_msr = 0x1a0;

// misc_enable34=1: bit 34 of IA32_MISC_ENABLE set, the value read back reported.
void set_misc_enable34() {
    write_msr(misc_enable_msr, read_msr(misc_enable_msr) | (1ull << 34));
    put("ORVIK-TL misc_enable value=");
    put_hex(read_msr(misc_enable_msr));
    put("\n");
}

void report_jump(uint64_t mode, const image_jump& jump) {
    put("ORVIK-TL jump mode=");
    put_dec(uint32_t(mode));
    put(" entry=");
    put_hex(jump.entry);
    put(" block=");
    put_hex(jump.block);
    put("\n");
}

// tsc=1: the jump's own line is written after its read, so its cost falls
// into what is timed from there; a line of the same form just before it
// measures that cost, for the reader to take off.
void report_tsc() {
    uint64_t mark = read_tsc();
    put("ORVIK-TL tsc mark=");
    put_hex(mark);
    put("\n");
    uint64_t t = read_tsc();
    put("ORVIK-TL tsc jump=");
    put_hex(t);
    put("\n");
}

}  // namespace

void loader_main(uint32_t magic, uint32_t info_address) {
    serial_init();
    put("ORVIK-TL begin\n");
    const multiboot_info* mbi = multiboot_info_at(magic, info_address);
    const options opt = read_options(mbi);
    mark_loader_busy(info_address, mbi);
    const loader_modules mods = modules_by_role(mbi);

    const image_part part = read_image_part(*mods.image, opt.run);
    reserve_part_ranges(part, opt.run);

    uint64_t block_address;
    boot_parameter_block* block = make_block(opt, part, &block_address);
    fill_screen(block, opt);
    fill_memory_map(block, opt, mbi);
    if (mods.cmdline) attach_cmdline(block, *mods.cmdline, opt.cmdline_at);
    if (mods.initrd) attach_initrd(block, *mods.initrd, opt.initrd_at);
    chain_setup_records(block, opt);
    if (opt.record_head) override_record_head(block, opt);
    if (opt.fill_unused) fill_unused_bytes(block);
    if (opt.misc_enable34) set_misc_enable34();

    // Everything the image will occupy from the output address (its copy,
    // zero area and page tables) gets a non-zero pattern first.
    fill_target(part.output, part.output + part.footprint, mbi);
    copy_part(part, opt.run);

    const image_jump jump = opt.mode == 64 ? prepare_road_64(opt, block_address) : prepare_road_32(opt, block_address);
    report_jump(opt.mode, jump);
    if (mods.bench) bench_inflate(*mods.bench, *part.header, opt.run, mbi);
    if (opt.tsc) report_tsc();
    if (opt.mode == 64) enter_road_64(jump);
    enter_road_32(jump);
}
