#include "memory_fill.h"

#include "console.h"
#include "machine.h"
#include "multiboot.h"
#include "placement.h"

void fill_target(uint64_t start, uint64_t end, const multiboot_info* mbi) {
    const multiboot_module* mods = modules_of(mbi);
    uint32_t mod_count = module_count(mbi);
    uint64_t filled = 0;
    for (uint64_t at = start; at < end; at += 4) {
        bool module = false;
        for (uint32_t i = 0; i < mod_count; ++i) module |= at + 4 > mods[i].start && at < mods[i].end;
        module |= overlaps_placed(at, at + 4);
        if (module) continue;
        *reinterpret_cast<volatile uint32_t*>(phys(at)) = 0xa5000000u | uint32_t(at >> 2);
        filled += 4;
    }
    put("ORVIK-TL fill addr=");
    put_hex(start);
    put(" size=");
    put_hex(filled);
    put("\n");
}
