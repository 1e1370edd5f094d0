/*
 * Plays the UEFI firmware on the host: boot services as plain functions over one global state,
 * reached through a gate that takes a function address and six words. The map key ties them
 * together: pool allocations and releases raise it, GetMemoryMap hands it out, and
 * ExitBootServices accepts only the current value unless an answer is scripted. The pool, page,
 * map and exit services record a call before judging it, so refused calls are seen as well.
 * fake_firmware_reset() must run first, since it fills the tables and registers the context.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "efi_main.h"
#include "fake_devices.h"
#include "stub_platform.h"

fake_firmware_state fake_firmware;

namespace {

using word = uint64_t;

// The host stands in for the call gate: the services below are plain host
// functions of six words.
EFI_STATUS fake_gate(word function, word a1, word a2, word a3, word a4, word a5, word a6) {
    // Tested before the call runs, so the ExitBootServices that succeeds is not counted itself,
    // but whatever follows it is.
    if (fake_firmware.boot_services_ended) ++fake_firmware.calls_after_exit;
    return reinterpret_cast<EFI_STATUS (*)(word, word, word, word, word, word)>(function)(a1, a2, a3, a4, a5, a6);
}

// Makes a key handed out earlier stale: if the map was read at key 0x101 and one more pool is
// allocated, the key is 0x102 and an exit with 0x101 is refused.
void map_changed() { ++fake_firmware.map_key; }

EFI_STATUS allocate_pool(word type, word size, word buffer, word, word, word) {
    fake_firmware.pool_sizes.push_back(size);
    if (type != EfiLoaderData) return EFI_INVALID_PARAMETER;
    if (fake_firmware.pool_refuses && fake_firmware.pool_refuses(size)) return EFI_OUT_OF_RESOURCES;
    // A size of zero still takes one byte, so each live pool has an address of its own.
    void* p = std::calloc(1, size ? size : 1);
    fake_firmware.live_pools.insert(reinterpret_cast<uintptr_t>(p));
    *reinterpret_cast<word*>(buffer) = reinterpret_cast<uintptr_t>(p);
    map_changed();
    // Runs after the key has moved and the buffer is stored, so a hook that changes the map acts
    // on a finished allocation.
    if (fake_firmware.on_pool_allocated) fake_firmware.on_pool_allocated(size);
    return EFI_SUCCESS;
}

EFI_STATUS free_pool(word buffer, word, word, word, word, word) {
    fake_firmware.freed_pools.push_back(buffer);
    // The set decides whether the address is a live pool. A second release or a foreign address is
    // refused here and never reaches std::free.
    if (fake_firmware.live_pools.erase(buffer) == 0) return EFI_INVALID_PARAMETER;
    std::free(reinterpret_cast<void*>(buffer));
    map_changed();
    return EFI_SUCCESS;
}

EFI_STATUS get_memory_map(word size_in_out, word buffer, word key, word descriptor_size, word version, word) {
    auto* size = reinterpret_cast<word*>(size_in_out);
    fake_firmware.get_map_sizes.push_back(*size);
    if (fake_firmware.on_get_memory_map) fake_firmware.on_get_memory_map(buffer);
    *reinterpret_cast<word*>(descriptor_size) = fake_firmware.descriptor_size;
    // A scripted answer uses up one queue entry and writes neither map nor key, not even when it
    // is EFI_SUCCESS. For EFI_BUFFER_TOO_SMALL it still reports the true size.
    if (!fake_firmware.get_map_answers.empty()) {
        EFI_STATUS answer = fake_firmware.get_map_answers.front();
        fake_firmware.get_map_answers.pop_front();
        if (answer == EFI_BUFFER_TOO_SMALL) *size = fake_firmware.map.size() * fake_firmware.descriptor_size;
        return answer;
    }
    // Counted in strides, not in descriptor structs: three entries at the default stride of 48
    // need 144 bytes.
    const word needed = fake_firmware.map.size() * fake_firmware.descriptor_size;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* out = reinterpret_cast<uint8_t*>(buffer);
    std::memset(out, 0xee, needed);  // the bytes beyond a descriptor's fields are not zero
    for (size_t i = 0; i < fake_firmware.map.size(); ++i) {
        const fake_descriptor& f = fake_firmware.map[i];
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = f.type;
        d.PhysicalStart = f.start;
        d.VirtualStart = 0;
        d.NumberOfPages = f.pages;
        d.Attribute = f.attribute;
        // Entries start a stride apart, so a reader that steps by the struct's own size goes
        // astray. A stride smaller than the struct cuts the copy short instead of running into the
        // next entry.
        std::memcpy(out + i * fake_firmware.descriptor_size, &d,
                    std::min<uint64_t>(sizeof d, fake_firmware.descriptor_size));
    }
    *size = needed;
    *reinterpret_cast<word*>(key) = fake_firmware.map_key;
    *reinterpret_cast<uint32_t*>(version) = fake_firmware.descriptor_version;
    return EFI_SUCCESS;
}

EFI_STATUS allocate_pages(word type, word memory_type, word pages, word memory, word, word) {
    // The caller passes the wanted address in the same word that would return it; only
    // AllocateAddress is served, so it is never rewritten.
    const word address = *reinterpret_cast<word*>(memory);
    fake_firmware.page_requests.emplace_back(address, pages);
    if (type != AllocateAddress || memory_type != EfiLoaderData) return EFI_INVALID_PARAMETER;
    if (fake_firmware.pages_refuse && fake_firmware.pages_refuse(address, pages)) return EFI_NOT_FOUND;
    // Success provides no memory: nothing is mapped or marked as taken. A test that lets the stub
    // write there needs fake_arena_map().
    return EFI_SUCCESS;
}

EFI_STATUS free_pages(word memory, word pages, word, word, word, word) {
    fake_firmware.freed_pages.emplace_back(memory, pages);
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services(word handle, word key, word, word, word, word) {
    fake_firmware.exit_keys.push_back(key);
    EFI_STATUS answer;
    if (!fake_firmware.exit_answers.empty()) {
        answer = fake_firmware.exit_answers.front();
        fake_firmware.exit_answers.pop_front();
    } else {
        // With no script left, both the image handle and the current map key must match.
        answer = handle == fake_firmware.context.ImageHandle && key == fake_firmware.map_key ? EFI_SUCCESS
                                                                                          : EFI_INVALID_PARAMETER;
    }
    // A scripted success ends boot services too, whatever the key. The hook for a refusal may
    // change the map before the caller retries.
    if (answer == EFI_SUCCESS) fake_firmware.boot_services_ended = true;
    else if (fake_firmware.on_exit_refused) fake_firmware.on_exit_refused();
    return answer;
}

EFI_STATUS output_string(word self, word text, word, word, word, word) {
    if (self != reinterpret_cast<uintptr_t>(&fake_firmware.console)) return EFI_INVALID_PARAMETER;
    ++fake_firmware.output_calls;
    for (auto* p = reinterpret_cast<const char16_t*>(text); *p; ++p) {
        fake_firmware.console_calls += *p;
        // Keeps the low 8 bits of each unit, so this text is exact only for characters that fit in
        // them; console_calls keeps the full units.
        fake_firmware.console_text += char(*p);
    }
    fake_firmware.console_calls += u'|';
    return EFI_SUCCESS;
}

template <class F>
word address_of(F* f) {
    return reinterpret_cast<uintptr_t>(f);
}

}  // namespace

void fake_firmware_reset() {
    // Pools left by the previous test are freed first, because the assignment below discards the
    // set that knows them.
    for (word p : fake_firmware.live_pools) std::free(reinterpret_cast<void*>(p));
    fake_firmware = fake_firmware_state{};
    fake_firmware_state& f = fake_firmware;
    f.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    // These addresses point into the global itself, so they are set after the assignment that
    // clears it.
    f.system_table.ConOut = reinterpret_cast<uintptr_t>(&f.console);
    f.system_table.BootServices = reinterpret_cast<uintptr_t>(&f.boot_services);
    f.console.OutputString = address_of(output_string);
    EFI_BOOT_SERVICES& b = f.boot_services;
    b.AllocatePool = address_of(allocate_pool);
    b.FreePool = address_of(free_pool);
    b.GetMemoryMap = address_of(get_memory_map);
    b.AllocatePages = address_of(allocate_pages);
    b.FreePages = address_of(free_pages);
    b.ExitBootServices = address_of(exit_boot_services);
    f.context.ImageHandle = 0x5a5a0000;
    f.context.SystemTable = reinterpret_cast<uintptr_t>(&f.system_table);
    f.context.call_gate = address_of(fake_gate);
    f.context.firmware_64bit = 1;
    fake_devices_reset();  // LocateHandle and HandleProtocol, with no device
    // The context is handed over last, when the table, the services and the gate are in place.
    firmware_context_take(&f.context);
    firmware_context_fill();
}

firmware_context* fake_context() { return &fake_firmware.context; }

bool fake_arena_map() {
    // MAP_FIXED_NOREPLACE fails if something already occupies the range, where MAP_FIXED would
    // silently replace it.
    void* p = mmap(reinterpret_cast<void*>(fake_arena_base), fake_arena_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    // A kernel that does not know the flag treats the address as a hint and may map elsewhere;
    // that mapping is given back and reported as failure.
    if (p != reinterpret_cast<void*>(fake_arena_base)) {
        munmap(p, fake_arena_bytes);
        return false;
    }
    return true;
}

void fake_arena_unmap() { munmap(reinterpret_cast<void*>(fake_arena_base), fake_arena_bytes); }

// --- the stub's processor hooks --------------------------------------------
void cpu_load_gdt_interrupts_off(const gdt_pseudo_descriptor* descriptor) {
    fake_firmware.interrupts_off = true;
    fake_firmware.gdt_loaded = true;
    // A snapshot at the moment of loading: ending boot services later does not turn it true.
    fake_firmware.gdt_loaded_after_exit = fake_firmware.boot_services_ended;
    fake_firmware.gdt_limit = descriptor->limit;
    fake_firmware.gdt_base = descriptor->base;
}

uint64_t running_image_address() { return fake_firmware.image_address; }
uint64_t running_image_bytes() { return fake_firmware.image_bytes; }
