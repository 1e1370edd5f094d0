/*
 * Builds the boot parameter block in guest memory. make_block must run first, because it clears
 * the whole block; the fill functions then write their own fields through the pointer it returns.
 * The memory map comes from the first source available, and the fill pattern lets the kernel's
 * scrub counts show which bytes were cleared.
 */
#include "boot_block.h"

#include "console.h"
#include "image_part.h"
#include "machine.h"
#include "memory_routines.h"
#include "multiboot.h"
#include "options.h"
#include "placement.h"

namespace {

// fill_unused: byte at block offset i; never 0.
constexpr uint8_t fill_byte(uint32_t i) { return uint8_t(0x80 | ((i * 0x1d) & 0x7f)); }

}  // namespace

boot_parameter_block* make_block(const options& opt, const image_part& part, uint64_t* address) {
    uint64_t block_address = place_at(opt.block, sizeof(boot_parameter_block));
    auto* block = reinterpret_cast<boot_parameter_block*>(phys(block_address));
    memset(block, 0, sizeof *block);
    // This copy also brings in the sentinel byte at 0x1ef; the header-only copy leaves it zero
    // from the memset.
    if (opt.sentinel) memcpy(block, part.file, 0x268);  // boot sector and header
    else memcpy(&block->header_copy, part.header, sizeof(loader_header));
    report("block", block_address, sizeof *block);

    // Edits the block's copy after the header is copied, as an earlier write would be overwritten;
    // the image's own header stays unchanged.
    loader_header& h = block->header_copy;
    h.loader_kind = 0xff;
    h.entry32_address = uint32_t(opt.run);
    if (opt.preset) h.loader_flags |= segments_preset_flag;
    *address = block_address;
    return block;
}

void fill_screen(boot_parameter_block* block, const options& opt) {
    block->screen.video_mode_number = 3;
    block->screen.text_columns = 80;
    block->screen.text_rows = 25;
    // The BIOS keeps page 0's column at 0x450 and its row at 0x451. A value off the 80x25 screen
    // becomes 0.
    block->screen.cursor_column = phys(0x450)[0] < 80 ? phys(0x450)[0] : 0;
    block->screen.cursor_row = phys(0x450)[1] < 25 ? phys(0x450)[1] : 0;
    if (opt.cursor_given) {
        block->screen.cursor_column = uint8_t(opt.cursor_col);
        block->screen.cursor_row = uint8_t(opt.cursor_row);
    }
}

void fill_memory_map(boot_parameter_block* block, const options& opt, const multiboot_info* mbi) {
    unsigned count = 0;
    // e820_given is both switch and count: a single given range replaces the whole Multiboot map.
    if (opt.e820_given) {
        for (unsigned i = 0; i < opt.e820_given; ++i)
            block->e820_slots[count++] = {opt.e820_base[i], opt.e820_length[i], AddressRangeMemory};
    } else if (mbi->flags & mbi_mmap_flag) {
        uint32_t at = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
        while (at < end && count < e820_slot_capacity) {
            const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(phys(at));
            uint32_t t = e->type;
            // Types 1 and 3 to 5 pass through; any other, such as 12, is entered as reserved, so
            // unknown memory is not offered as usable.
            block->e820_slots[count++] = {e->base, e->length, (t == 1 || (t >= 3 && t <= 5)) ? t : uint32_t(AddressRangeReserved)};
            // The size field does not count itself: an entry of size 20 is 24 bytes long.
            at += e->size + 4;
        }
    } else if (mbi->flags & mbi_memory_flag) {
        block->e820_slots[count++] = {0, uint64_t(mbi->mem_lower) << 10, AddressRangeMemory};
        block->e820_slots[count++] = {0x100000, uint64_t(mbi->mem_upper) << 10, AddressRangeMemory};
    }
    block->e820_slot_count = uint8_t(count);
    put("ORVIK-TL e820 count=");
    put_dec(count);
    put("\n");
}

void fill_unused_bytes(boot_parameter_block* block) {
    // A pattern, so that the kernel can tell whether they survived. The
    // address high halves (0x0c0-0x0cb) and the sentinel keep what the
    // loader put there.
    static constexpr range unused[] = {{0x0cc, 0x1c0}, {0x1eb, 0x1ef}, {0x1f0, 0x1f1},
                                       {0x268, 0x290}, {0xcd0, 0xd00}, {0xeec, 0x1000}};
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    // Range ends are exclusive, so 0x1eb-0x1ef stops just short of the sentinel. No pattern byte
    // is zero: offset 0xcc gets 0x9c, and an untouched 0x268-0x28f counts as 40 non-zero bytes.
    for (const range& r : unused)
        for (uint64_t i = r.start; i < r.end; ++i) bytes[i] = fill_byte(uint32_t(i));
}
