// The two records of the VESA BIOS Extensions that the VESA backend reads,
// laid out as the VBE standard defines them (256 bytes each, the VBE 1.x
// size: the setup never asks for the 512-byte "VBE2" form). Field names are
// the standard's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A real-mode far pointer as VBE stores it: offset word, then segment word.
struct [[gnu::packed]] vbe_far_pointer {
    uint16_t offset;
    uint16_t segment;
};
static_assert(sizeof(vbe_far_pointer) == 4);

// Function 4F00h, return VBE controller information.
struct [[gnu::packed]] VbeInfoBlock {
    char VbeSignature[4];             // 0x00 "VESA"
    uint16_t VbeVersion;              // 0x04 BCD, 0x0102 = 1.2
    vbe_far_pointer OemStringPtr;     // 0x06
    uint32_t Capabilities;            // 0x0a
    vbe_far_pointer VideoModePtr;     // 0x0e u16 mode numbers, 0xFFFF last
    uint16_t TotalMemory;             // 0x12 64 KiB units
    uint16_t OemSoftwareRev;          // 0x14
    vbe_far_pointer OemVendorNamePtr; // 0x16
    vbe_far_pointer OemProductNamePtr;// 0x1a
    vbe_far_pointer OemProductRevPtr; // 0x1e
    uint8_t Reserved[222];            // 0x22
};
static_assert(sizeof(VbeInfoBlock) == 256);
static_assert(offsetof(VbeInfoBlock, VbeVersion) == 0x04);
static_assert(offsetof(VbeInfoBlock, VideoModePtr) == 0x0e);
static_assert(offsetof(VbeInfoBlock, Reserved) == 0x22);

// Function 4F01h, return VBE mode information.
struct [[gnu::packed]] ModeInfoBlock {
    uint16_t ModeAttributes;      // 0x00 bit 0 supported, bit 2 BIOS TTY output, bit 4 graphics
    uint8_t WinAAttributes;       // 0x02
    uint8_t WinBAttributes;       // 0x03
    uint16_t WinGranularity;      // 0x04
    uint16_t WinSize;             // 0x06
    uint16_t WinASegment;         // 0x08
    uint16_t WinBSegment;         // 0x0a
    vbe_far_pointer WinFuncPtr;   // 0x0c
    uint16_t BytesPerScanLine;    // 0x10
    uint16_t XResolution;         // 0x12 characters in a text mode
    uint16_t YResolution;         // 0x14 characters in a text mode
    uint8_t XCharSize;            // 0x16
    uint8_t YCharSize;            // 0x17
    uint8_t NumberOfPlanes;       // 0x18
    uint8_t BitsPerPixel;         // 0x19
    uint8_t NumberOfBanks;        // 0x1a
    uint8_t MemoryModel;          // 0x1b
    uint8_t BankSize;             // 0x1c
    uint8_t NumberOfImagePages;   // 0x1d
    uint8_t Reserved0;            // 0x1e
    uint8_t RedMaskSize;          // 0x1f
    uint8_t RedFieldPosition;     // 0x20
    uint8_t GreenMaskSize;        // 0x21
    uint8_t GreenFieldPosition;   // 0x22
    uint8_t BlueMaskSize;         // 0x23
    uint8_t BlueFieldPosition;    // 0x24
    uint8_t RsvdMaskSize;         // 0x25
    uint8_t RsvdFieldPosition;    // 0x26
    uint8_t DirectColorModeInfo;  // 0x27
    uint32_t PhysBasePtr;         // 0x28
    uint32_t Reserved1;           // 0x2c
    uint16_t Reserved2;           // 0x30
    uint16_t LinBytesPerScanLine; // 0x32
    uint8_t BnkNumberOfImagePages;// 0x34
    uint8_t LinNumberOfImagePages;// 0x35
    uint8_t LinRedMaskSize;       // 0x36
    uint8_t LinRedFieldPosition;  // 0x37
    uint8_t LinGreenMaskSize;     // 0x38
    uint8_t LinGreenFieldPosition;// 0x39
    uint8_t LinBlueMaskSize;      // 0x3a
    uint8_t LinBlueFieldPosition; // 0x3b
    uint8_t LinRsvdMaskSize;      // 0x3c
    uint8_t LinRsvdFieldPosition; // 0x3d
    uint32_t MaxPixelClock;       // 0x3e
    uint8_t Reserved3[190];       // 0x42
};
static_assert(sizeof(ModeInfoBlock) == 256);
static_assert(offsetof(ModeInfoBlock, XResolution) == 0x12);
static_assert(offsetof(ModeInfoBlock, YResolution) == 0x14);
static_assert(offsetof(ModeInfoBlock, PhysBasePtr) == 0x28);
static_assert(offsetof(ModeInfoBlock, MaxPixelClock) == 0x3e);

constexpr uint32_t vbe_signature_vesa = 0x41534556;  // "VESA" read as a little-endian word
constexpr uint16_t vbe_call_ok = 0x004F;  // AX after a VBE function that succeeded
constexpr uint16_t vbe_mode_list_end = 0xFFFF;
// ModeAttributes bits that make a mode usable here: supported (0), BIOS
// TTY output (2), and graphics (4) clear.
constexpr uint16_t vbe_text_attribute_mask = 0x15;
constexpr uint16_t vbe_text_attribute_want = 0x05;
