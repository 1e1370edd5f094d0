// The host tests' stand-in for UEFI firmware behind the stub's call gate: a
// system table whose boot services are host functions with scripted
// answers, a memory map, a console, and the stub's processor hooks.
// Every test starts from fake_firmware_reset().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "firmware_context.h"
#include "uefi.h"

struct fake_descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
};

struct fake_firmware_state {
    EFI_SYSTEM_TABLE system_table{};
    EFI_BOOT_SERVICES boot_services{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console{};
    firmware_context context{};  // the stub's record, as the entries leave it

    // The memory map GetMemoryMap reports, with this stride.
    std::vector<fake_descriptor> map;
    uint64_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    uint64_t map_key = 0x100;  // changes with every pool allocation or release
    // Called after each successful AllocatePool, and after each refused
    // ExitBootServices: a test may change the map there.
    std::function<void(uint64_t size)> on_pool_allocated;
    std::function<void()> on_exit_refused;

    // Scripted answers; an empty queue means the service does its work.
    std::deque<EFI_STATUS> get_map_answers;
    std::deque<EFI_STATUS> exit_answers;  // after these, the key decides
    std::function<bool(uint64_t size)> pool_refuses;
    std::function<void(uint64_t buffer)> on_get_memory_map;  // called first in each GetMemoryMap
    std::function<bool(uint64_t address, uint64_t pages)> pages_refuse;

    // What the stub did.
    std::vector<uint64_t> get_map_sizes;  // the map size offered with each call
    std::vector<uint64_t> pool_sizes;     // each AllocatePool's size
    std::set<uint64_t> live_pools;
    std::vector<uint64_t> freed_pools;
    std::vector<std::pair<uint64_t, uint64_t>> page_requests;  // (address, pages) of AllocatePages
    std::vector<std::pair<uint64_t, uint64_t>> freed_pages;
    std::vector<uint64_t> exit_keys;
    bool boot_services_ended = false;
    unsigned calls_after_exit = 0;
    std::u16string console_calls;   // every OutputString's text, each followed by '|'
    std::string console_text;       // the console's text, as 8-bit characters
    unsigned output_calls = 0;

    // The stub's processor hooks.
    bool interrupts_off = false;
    bool gdt_loaded = false;
    bool gdt_loaded_after_exit = false;
    uint16_t gdt_limit = 0;
    uint64_t gdt_base = 0;
    uint64_t image_address = 0x30000000;  // running_image_address(): the arena's start
    uint64_t image_bytes = 0x3000;  // running_image_bytes()
};

extern fake_firmware_state fake_firmware;

// Fresh firmware: the system table with its signature, the console, the
// services, and the context with its call gate set, recorded as the
// stub's current context.
void fake_firmware_reset();
firmware_context* fake_context();

// Memory of the host at a fixed low address (below 4 GiB, as the stub needs
// for the image), for the tests that let the stub write into what it
// allocates. The map's conventional memory should lie inside it there.
constexpr uint64_t fake_arena_base = 0x30000000;
constexpr uint64_t fake_arena_bytes = 0x800000;
bool fake_arena_map();
void fake_arena_unmap();
