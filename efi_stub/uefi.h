// UEFI records, codes and identifiers that the stub and the EFI test loader
// use, with the names the UEFI standard gives them. Services and protocol
// members are kept as plain 64-bit addresses: the stub calls them only
// through its call gate, which bridges the two calling conventions.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the byte layout of the firmware tables, protocol records and map entries that the stub
// reads in place, with the codes and GUIDs it passes along. The system table leads to the boot
// services; HandleProtocol there turns a handle and a GUID into the address of a protocol record,
// and that address is also the first argument of the record's own services. Services and pointers
// are bare integers, so the compiler cannot check a call's arguments against the signatures noted
// beside the members. The static_asserts stop the build when a checked member moves.
typedef uint64_t EFI_STATUS;
typedef uint64_t EFI_HANDLE;
typedef uint64_t EFI_PHYSICAL_ADDRESS;

// Status codes: errors have the top bit set.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
// An expected answer to a size query: LocateHandle and GetMemoryMap then store the needed byte
// count, from which fw_locate_handles and fw_memory_map size their buffers.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

// Tests the top bit alone, so a warning such as 1 is no error here, while a comparison with
// EFI_SUCCESS counts it as a failure.
inline bool fw_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// "IBI SYST", the system table's header signature.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// Opens both the system table and the boot services table; its 24 bytes put the member after it at
// 0x18.
struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    uint64_t FirmwareVendor;
    uint32_t FirmwareRevision;
    uint32_t padding_24;
    EFI_HANDLE ConsoleInHandle;
    uint64_t ConIn;
    EFI_HANDLE ConsoleOutHandle;
    uint64_t ConOut;  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
    EFI_HANDLE StandardErrorHandle;
    uint64_t StdErr;
    uint64_t RuntimeServices;
    uint64_t BootServices;  // EFI_BOOT_SERVICES
    uint64_t NumberOfTableEntries;
    uint64_t ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);

// Position is meaning here: the member with index n after the header lies at 0x18 + 8n, so
// AllocatePages, index 2, is at 0x28. Members without a caller still hold their places, since
// dropping one would send later calls into the wrong service. The firmware's own table goes on
// past SetWatchdogTimer, so sizeof is not its full size.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    uint64_t RaiseTPL;
    uint64_t RestoreTPL;
    // With AllocateAddress, Memory is an input: the caller stores the wanted page-aligned address
    // first, and the call fails rather than choose another.
    uint64_t AllocatePages;  // (Type, MemoryType, Pages, *Memory)
    uint64_t FreePages;      // (Memory, Pages)
    // MemoryMapSize holds the buffer's room on entry and the bytes used or needed on return.
    uint64_t GetMemoryMap;   // (*MemoryMapSize, *MemoryMap, *MapKey, *DescriptorSize, *DescriptorVersion)
    uint64_t AllocatePool;   // (PoolType, Size, **Buffer)
    uint64_t FreePool;       // (Buffer)
    uint64_t CreateEvent;
    uint64_t SetTimer;
    uint64_t WaitForEvent;
    uint64_t SignalEvent;
    uint64_t CloseEvent;
    uint64_t CheckEvent;
    uint64_t InstallProtocolInterface;
    uint64_t ReinstallProtocolInterface;
    uint64_t UninstallProtocolInterface;
    uint64_t HandleProtocol;  // (Handle, *Protocol, **Interface)
    uint64_t Reserved;
    uint64_t RegisterProtocolNotify;
    uint64_t LocateHandle;  // (SearchType, *Protocol, SearchKey, *BufferSize, *Buffer)
    uint64_t LocateDevicePath;
    uint64_t InstallConfigurationTable;
    uint64_t LoadImage;
    uint64_t StartImage;
    uint64_t Exit;
    uint64_t UnloadImage;
    // MapKey must come from the latest GetMemoryMap; an allocation in between can change the map
    // and make the key stale, and the call then fails.
    uint64_t ExitBootServices;  // (ImageHandle, MapKey)
    uint64_t GetNextMonotonicCount;
    uint64_t Stall;
    uint64_t SetWatchdogTimer;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xb0);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xe8);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 0x100);

// EFI_ALLOCATE_TYPE
enum : uint64_t { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };

// EFI_MEMORY_TYPE
enum : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    // The type the stub gives its own pool and page allocations; map_to_e820 reports it as
    // AddressRangeMemory, just like free memory.
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    // The one type from which the page allocators in fw_memory.cpp pick a place.
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    // range_type_of in map_to_e820.cpp is indexed by these values and sized by this last one, so
    // the two change together; a descriptor of a higher type gets no slot.
    EfiPersistentMemory = 14,
};

constexpr uint64_t EFI_PAGE_SIZE = 4096;
// Says that the range can be cached write-back, not that it is at present.
constexpr uint64_t EFI_MEMORY_WB = 0x8;

// One entry of the firmware memory map; the map's stride is the descriptor
// size the firmware reports, which may exceed this record.
struct EFI_MEMORY_DESCRIPTOR {
    uint32_t Type;
    uint32_t padding_04;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    uint64_t VirtualStart;
    // Counted in 4096-byte pages, not bytes: 0x10 pages span 0x10000 bytes.
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
// fw_map_descriptor copies at most these 40 bytes: with a stride of 48, entry 2 is read at offset
// 96 and its last 8 bytes are ignored.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    uint64_t Reset;
    // String is zero-ended UTF-16, so narrow text has to be widened first.
    uint64_t OutputString;  // (This, *String)
    uint64_t TestString;
    uint64_t QueryMode;
    uint64_t SetMode;
    uint64_t SetAttribute;
    uint64_t ClearScreen;
    uint64_t SetCursorPosition;
    uint64_t EnableCursor;
    uint64_t Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50);

struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Each source file gets its own copy of these constants, which does no harm: the firmware compares
// the 16 bytes, not the address.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    uint32_t padding_04;
    EFI_HANDLE ParentHandle;
    uint64_t SystemTable;
    EFI_HANDLE DeviceHandle;
    uint64_t FilePath;
    uint64_t Reserved;
    // In bytes: load_options_to_utf8 halves it, so 7 bytes give 3 units and the odd byte is
    // dropped.
    uint32_t LoadOptionsSize;
    uint32_t padding_34;
    uint64_t LoadOptions;
    uint64_t ImageBase;
    uint64_t ImageSize;
    uint32_t ImageCodeType;
    uint32_t ImageDataType;
    uint64_t Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    uint64_t Revision;
    // Root receives the volume's root directory, itself an EFI_FILE_PROTOCOL, through which files
    // are opened by name.
    uint64_t OpenVolume;  // (This, **Root)
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

struct EFI_FILE_PROTOCOL {
    uint64_t Revision;
    uint64_t Open;  // (This, **NewHandle, *FileName, OpenMode, Attributes)
    uint64_t Close;
    uint64_t Delete;
    // BufferSize is the wanted count on entry and the count read on return; at the end of a file
    // the call succeeds with 0.
    uint64_t Read;  // (This, *BufferSize, *Buffer)
    uint64_t Write;
    uint64_t GetPosition;  // (This, *Position)
    // A Position of all one bits moves to the end of the file, where GetPosition then tells its
    // size.
    uint64_t SetPosition;  // (This, Position)
    uint64_t GetInfo;
    uint64_t SetInfo;
    uint64_t Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x38);

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// LocateHandle's search types.
enum : uint64_t { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// EFI_GRAPHICS_PIXEL_FORMAT
enum : uint32_t {
    // The names give byte order in memory: red is byte 0, thus bits 0 to 7 of a little-endian
    // 32-bit pixel. In the next format blue is there and red is in bits 16 to 23.
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // The one format for which PixelInformation is valid.
    PixelBitMask = 2,
    // There is no linear frame buffer to write to in this format, only Blt.
    PixelBltOnly = 3,
};

struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    uint32_t PixelFormat;  // EFI_GRAPHICS_PIXEL_FORMAT
    EFI_PIXEL_BITMASK PixelInformation;
    // May exceed HorizontalResolution, so line length comes from here: 1376 pixels of 4 bytes make
    // 5504 bytes, even if only 1366 are visible.
    uint32_t PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;  // the current mode
    uint64_t Info;  // EFI_GRAPHICS_OUTPUT_MODE_INFORMATION of the current mode
    uint64_t SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    uint64_t FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    uint64_t QueryMode;  // (This, ModeNumber, *SizeOfInfo, **Info)
    uint64_t SetMode;
    uint64_t Blt;
    // Unlike the three members before it, the address of data, so the current mode is read without
    // a call.
    uint64_t Mode;  // EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);

struct EFI_UGA_DRAW_PROTOCOL {
    // Tells no frame buffer address, unlike the Graphics Output mode record.
    uint64_t GetMode;  // (This, *HorizontalResolution, *VerticalResolution, *ColorDepth, *RefreshRate)
    uint64_t SetMode;
    uint64_t Blt;
};
static_assert(sizeof(EFI_UGA_DRAW_PROTOCOL) == 24);

// EFI_PCI_IO_PROTOCOL_WIDTH and EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION
enum : uint64_t { EfiPciIoWidthUint8 = 0, EfiPciIoWidthUint16 = 1, EfiPciIoWidthUint32 = 2 };
// Get ignores the Attributes argument, so pci_rom_record_fill passes 0 and reads the answer from
// Result.
enum : uint64_t { EfiPciIoAttributeOperationGet = 0 };

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    // Count is in units of Width, not bytes: EfiPciIoWidthUint16 with offset 2 and count 1 reads
    // bytes 2 and 3.
    uint64_t Read;  // (This, Width, Offset, Count, *Buffer)
    uint64_t Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);

struct EFI_PCI_IO_PROTOCOL {
    uint64_t PollMem;
    uint64_t PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_ACCESS Pci;  // configuration space
    uint64_t CopyMem;
    uint64_t Map;
    uint64_t Unmap;
    uint64_t AllocateBuffer;
    uint64_t FreeBuffer;
    uint64_t Flush;
    // Each output is a full 64-bit integer, so a narrower variable would be written past its end.
    uint64_t GetLocation;  // (This, *SegmentNumber, *BusNumber, *DeviceNumber, *FunctionNumber)
    uint64_t Attributes;   // (This, Operation, Attributes, *Result)
    uint64_t GetBarAttributes;
    uint64_t SetBarAttributes;
    // RomSize, in bytes, and RomImage are data, not services; pci_rom_record_fill skips the device
    // when either is 0.
    uint64_t RomSize;
    uint64_t RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 0x78);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0xa0);
