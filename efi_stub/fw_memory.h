// Memory from the firmware: the memory map, pages placed at an address the
// stub chooses from the map, and the move of the running image.
#pragma once

#include <stdint.h>

#include "uefi.h"

// Reads the map into a pool buffer of the right size; on success the buffer
// is the caller's (FreePool). version and key may be null.
EFI_STATUS fw_memory_map(uint64_t* map, uint64_t* map_size, uint64_t* descriptor_size, uint32_t* version,
                         uint64_t* key);
// The highest fitting place whose end (address + size) is at most limit.
EFI_STATUS fw_alloc_high(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t limit);
// The first fitting place in map order.
EFI_STATUS fw_alloc_low(uint64_t size, uint64_t alignment, uint64_t* address);
// The same, among places whose end (address + size) is at most limit.
EFI_STATUS fw_alloc_low_below(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t limit);
void fw_free_pages(uint64_t size, uint64_t address);
// Moves image_size bytes of the running image to the preferred address, or
// failing that to the first fitting place from 16 MiB up to 4 GiB.
EFI_STATUS efi_relocate_kernel(uint64_t* image_address, uint64_t image_size, uint64_t allocation_size,
                               uint64_t preferred_address, uint64_t alignment);
uint64_t fw_lowest_wb_base();

// Descriptor i of a map whose stride is descriptor_size, as a copy: the
// firmware's stride need not keep the fields aligned. Of a stride shorter
// than the record only the stride is read (the rest 0). No firmware
// service is called.
EFI_MEMORY_DESCRIPTOR fw_map_descriptor(uint64_t map, uint64_t descriptor_size, uint64_t i);

// Pages for a byte size, rounded up; 0 for 0.
inline uint64_t fw_page_count(uint64_t size) { return (((size - 1) | 0xfff) + 1) >> 12; }

// The highest address the image's 32-bit fields and entry code can reach.
constexpr uint64_t four_gib = 0x100000000ull;
