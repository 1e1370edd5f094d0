#include "multiboot.h"

#include "console.h"
#include "loader_entry.h"
#include "machine.h"
#include "placement.h"
#include "text.h"

const multiboot_info* multiboot_info_at(uint32_t magic, uint32_t info_address) {
    if (magic != multiboot_loader_magic) fail("not started by a Multiboot loader", magic);
    return reinterpret_cast<const multiboot_info*>(phys(info_address));
}

const multiboot_module* modules_of(const multiboot_info* mbi) {
    return reinterpret_cast<const multiboot_module*>(phys(mbi->mods_addr));
}

uint32_t module_count(const multiboot_info* mbi) { return mbi->flags & mbi_modules_flag ? mbi->mods_count : 0; }

void mark_loader_busy(uint32_t info_address, const multiboot_info* mbi) {
    mark_busy(uint64_t(uintptr_t(loader_image_start)), uint64_t(uintptr_t(loader_image_end)));
    mark_busy(info_address & ~0xfffu, (info_address & ~0xfffu) + 0x1000);
    if (mbi->flags & mbi_mmap_flag) mark_busy(mbi->mmap_addr, mbi->mmap_addr + mbi->mmap_length);
}

loader_modules modules_by_role(const multiboot_info* mbi) {
    loader_modules found = {};
    const multiboot_module* mods = modules_of(mbi);
    for (uint32_t i = 0; i < module_count(mbi); ++i) {
        const char* s = reinterpret_cast<const char*>(phys(mods[i].string));
        size_t n = length_of(s);
        size_t w = n;
        while (w > 0 && s[w - 1] != ' ') --w;
        const char* role = s + w;
        if (same(role, n - w, "image")) found.image = &mods[i];
        else if (same(role, n - w, "initrd")) found.initrd = &mods[i];
        else if (same(role, n - w, "cmdline")) found.cmdline = &mods[i];
        else if (same(role, n - w, "bench")) found.bench = &mods[i];
        else fail("module without a role (image, initrd, cmdline, bench)");
        mark_busy(mods[i].start, mods[i].end);
        mark_busy(mods[i].string & ~0xfffu, (mods[i].string & ~0xfffu) + 0x1000);
    }
    if (!found.image) fail("no image module");
    return found;
}
