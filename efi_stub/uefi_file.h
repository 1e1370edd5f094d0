// The file records of UEFI that the PE road reads: the information record a
// file's GetInfo delivers, its identifier, and the status codes of a file
// that ends early or a protocol that answers against its rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi.h"

constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_TIME {
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second, Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Followed by the file's name, UTF-16 ended by a zero unit.
struct EFI_FILE_INFO {
    uint64_t Size;
    uint64_t FileSize;
    uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    uint64_t Attribute;
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 0x48);
static_assert(sizeof(EFI_FILE_INFO) == 0x50);
