// The Multiboot (version 1) information the loader is started with, and
// its modules sorted by role.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct [[gnu::packed]] multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
static_assert(offsetof(multiboot_info, mmap_addr) == 48);
struct [[gnu::packed]] multiboot_module {
    uint32_t start, end, string, reserved;
};
static_assert(sizeof(multiboot_module) == 16);
struct [[gnu::packed]] multiboot_mmap_entry {
    uint32_t size;  // of the rest of the entry
    uint64_t base, length;
    uint32_t type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);

constexpr uint32_t multiboot_loader_magic = 0x2badb002;
constexpr uint32_t mbi_memory_flag = 1u << 0;
constexpr uint32_t mbi_cmdline_flag = 1u << 2;
constexpr uint32_t mbi_modules_flag = 1u << 3;
constexpr uint32_t mbi_mmap_flag = 1u << 6;

// The modules by role, the last word of each module's string; null where
// none has the role.
struct loader_modules {
    const multiboot_module* image;
    const multiboot_module* initrd;
    const multiboot_module* cmdline;
    const multiboot_module* bench;
};

// The information at info_address, once magic shows a Multiboot loader.
const multiboot_info* multiboot_info_at(uint32_t magic, uint32_t info_address);
// The module list and its length (0 without the modules flag).
const multiboot_module* modules_of(const multiboot_info* mbi);
uint32_t module_count(const multiboot_info* mbi);
// Marks the loader itself, the information's page and its memory map busy.
void mark_loader_busy(uint32_t info_address, const multiboot_info* mbi);
// Sorts the modules by role and marks each, and its string's page, busy;
// stops the loader on a module without a role or without an image.
loader_modules modules_by_role(const multiboot_info* mbi);
