// The firmware memory map and the page allocators. Every page allocation is
// AllocateAddress of EfiLoaderData at a place chosen here from the map.
#include "fw_memory.h"

#include "firmware_context.h"
#include "text.h"

namespace {

// Reads the firmware's map into a pool buffer and picks places for page allocations from it. Each
// allocator works on its own snapshot, tries a place with AllocateAddress, moves on when refused,
// and releases the snapshot before it returns. Moving the image uses the low allocator when the
// preferred address can't be had. The context has to be filled before any of this is called.
constexpr uint64_t map_slack = 40;  // room for a descriptor or so that our own pool buffer adds

struct memory_map {
    uint64_t address, size, descriptor_size;
    uint64_t count() const { return descriptor_size ? size / descriptor_size : 0; }
    EFI_MEMORY_DESCRIPTOR at(uint64_t i) const { return fw_map_descriptor(address, descriptor_size, i); }
};

void release_map(const memory_map& m) {
    fw_invoke(firmware_context_get()->FreePool, m.address);
}

// Page allocations can't be finer than a page, so 1 becomes 0x1000 while 0x200000 stays. Callers
// turn the result into a bit mask, so larger values have to be powers of two.
uint64_t effective_alignment(uint64_t alignment) { return alignment <= 0xfff ? 0x1000 : alignment; }

// The service takes the address through a pointer, hence the local copy.
EFI_STATUS allocate_at(uint64_t address, uint64_t pages) {
    uint64_t memory = address;
    return fw_invoke(firmware_context_get()->AllocatePages, AllocateAddress, EfiLoaderData, pages, &memory);
}

bool candidate(const EFI_MEMORY_DESCRIPTOR& d, uint64_t pages) {
    return d.Type == EfiConventionalMemory && d.NumberOfPages >= pages;
}

}  // namespace

EFI_MEMORY_DESCRIPTOR fw_map_descriptor(uint64_t map, uint64_t descriptor_size, uint64_t i) {
    EFI_MEMORY_DESCRIPTOR d{};
    const uint64_t n = descriptor_size < sizeof d ? descriptor_size : sizeof d;
    copy_forward(&d, reinterpret_cast<const void*>(map + i * descriptor_size), n);
    return d;
}

// On success the caller owns the buffer in *map and frees it with FreePool; on failure nothing
// stays allocated. Key and version may be null, so the firmware is given locals for them.
EFI_STATUS fw_memory_map(uint64_t* map, uint64_t* map_size, uint64_t* descriptor_size, uint32_t* version,
                         uint64_t* key) {
    firmware_context* c = firmware_context_get();
    uint64_t request = 0x500 + map_slack;
    for (;;) {
        uint64_t buffer = 0;
        EFI_STATUS status = fw_invoke(c->AllocatePool, EfiLoaderData, request, &buffer);
        if (status != EFI_SUCCESS) return status;
        *map_size = request;
        *descriptor_size = 0;
        uint64_t local_key = 0;
        uint32_t local_version = 0;
        status = fw_invoke(c->GetMemoryMap, map_size, buffer, &local_key, descriptor_size, &local_version);
        if (status == EFI_BUFFER_TOO_SMALL) {
            fw_invoke(c->FreePool, buffer);
            // The firmware has put the size it needs into *map_size. The slack is added because
            // allocating the next buffer can itself lengthen the map.
            request = *map_size + map_slack;
            continue;
        }
        if (status != EFI_SUCCESS) {
            fw_invoke(c->FreePool, buffer);
            return status;
        }
        if (key) *key = local_key;
        if (version) *version = local_version;
        *map = buffer;
        return EFI_SUCCESS;
    }
}

static EFI_STATUS read_map(memory_map* m) {
    return fw_memory_map(&m->address, &m->size, &m->descriptor_size, nullptr, nullptr);
}

EFI_STATUS fw_alloc_high(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t limit) {
    memory_map m;
    EFI_STATUS status = read_map(&m);
    if (status != EFI_SUCCESS) return status;
    const uint64_t pages = fw_page_count(size);
    const uint64_t mask = ~(effective_alignment(alignment) - 1);
    for (;;) {
        uint64_t best = 0;
        for (uint64_t i = 0; i < m.count(); ++i) {
            const EFI_MEMORY_DESCRIPTOR d = m.at(i);
            if (!candidate(d, pages)) continue;
            uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
            if (end > limit) end = limit;
            if (d.PhysicalStart + size > end) continue;
            const uint64_t place = (end - size) & mask;
            if (place < d.PhysicalStart || place <= best) continue;  // best starts at 0: never place 0
            best = place;
        }
        if (best == 0) {
            release_map(m);
            return EFI_NOT_FOUND;
        }
        if (allocate_at(best, pages) == EFI_SUCCESS) {
            *address = best;
            release_map(m);
            return EFI_SUCCESS;
        }
        limit = best;  // the next try ends at or below the refused block
    }
}

// The first fitting place in map order whose start is at least floor and
// whose end (address + size) is at most limit.
static EFI_STATUS alloc_first_fit(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t floor,
                                  uint64_t limit) {
    memory_map m;
    EFI_STATUS status = read_map(&m);
    if (status != EFI_SUCCESS) return status;
    const uint64_t pages = fw_page_count(size);
    const uint64_t align_bits = effective_alignment(alignment) - 1;
    for (uint64_t i = 0; i < m.count(); ++i) {
        const EFI_MEMORY_DESCRIPTOR d = m.at(i);
        if (!candidate(d, pages)) continue;
        const uint64_t start = d.PhysicalStart;
        const uint64_t from = start < floor ? floor : start;
        // Raised to the alignment; a range at 0 yields the alignment itself.
        const uint64_t place = ((from == 0 ? 7 : from - 1) | align_bits) + 1;
        const uint64_t end = start + d.NumberOfPages * EFI_PAGE_SIZE;
        if (place + size > end || place + size > limit) continue;
        if (allocate_at(place, pages) == EFI_SUCCESS) {
            *address = place;
            release_map(m);
            return EFI_SUCCESS;
        }
    }
    release_map(m);
    return EFI_NOT_FOUND;
}

EFI_STATUS fw_alloc_low_below(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t limit) {
    return alloc_first_fit(size, alignment, address, 0, limit);
}

EFI_STATUS fw_alloc_low(uint64_t size, uint64_t alignment, uint64_t* address) {
    return fw_alloc_low_below(size, alignment, address, ~0ull);
}

// Takes the size in bytes and rounds it to pages as the allocators do, so it should be the size
// that was allocated. Size 0 is ignored.
void fw_free_pages(uint64_t size, uint64_t address) {
    if (size == 0) return;
    fw_invoke(firmware_context_get()->FreePages, address, fw_page_count(size));
}

EFI_STATUS efi_relocate_kernel(uint64_t* image_address, uint64_t image_size, uint64_t allocation_size,
                               uint64_t preferred_address, uint64_t alignment) {
    if (image_size == 0 || allocation_size == 0 || image_size > allocation_size || image_address == nullptr)
        return EFI_INVALID_PARAMETER;
    // The new place must end below 4 GiB: entry32_address holds 32 bits.
    // A fallback place starts at 16 MiB or higher: the 64-bit entry runs
    // the image from its place rounded up to the alignment, never below
    // 16 MiB, and writes the allocation's length from there, so only such a
    // place starts the memory it writes. One lower down leaves that memory
    // to whoever owns it (ACPI NVS from 8 MiB to 23 MiB under OVMF with
    // Secure Boot).
    uint64_t place = preferred_address;
    const bool preferred_reachable =
        preferred_address < four_gib && allocation_size <= four_gib - preferred_address;
    if (!preferred_reachable || allocate_at(preferred_address, fw_page_count(allocation_size)) != EFI_SUCCESS) {
        EFI_STATUS status = alloc_first_fit(allocation_size, alignment, &place, LINK_LOAD_ADDRESS, four_gib);
        if (status != EFI_SUCCESS) {
            fw_print("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    copy_forward(reinterpret_cast<void*>(place), reinterpret_cast<const void*>(*image_address), image_size);
    *image_address = place;
    return EFI_SUCCESS;
}

uint64_t fw_lowest_wb_base() {
    memory_map m;
    if (read_map(&m) != EFI_SUCCESS) return ~0ull;
    uint64_t lowest = ~0ull;
    for (uint64_t i = 0; i < m.count(); ++i) {
        const EFI_MEMORY_DESCRIPTOR d = m.at(i);
        if ((d.Attribute & EFI_MEMORY_WB) && d.PhysicalStart < lowest) lowest = d.PhysicalStart;
    }
    release_map(m);
    return lowest;
}
