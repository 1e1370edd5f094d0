// UEFI records, codes and identifiers that the stub and the EFI test loader
// use, with the names the UEFI standard gives them. Services and protocol
// members are kept as plain 64-bit addresses: the stub calls them only
// through its call gate, which bridges the two calling conventions.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint64_t EFI_STATUS;
typedef uint64_t EFI_HANDLE;
typedef uint64_t EFI_PHYSICAL_ADDRESS;

// Status codes: errors have the top bit set.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

inline bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// "IBI SYST", the system table's header signature.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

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

struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    uint64_t RaiseTPL;
    uint64_t RestoreTPL;
    uint64_t AllocatePages;  // (Type, MemoryType, Pages, *Memory)
    uint64_t FreePages;      // (Memory, Pages)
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
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
};

constexpr uint64_t EFI_PAGE_SIZE = 4096;
constexpr uint64_t EFI_MEMORY_WB = 0x8;

// One entry of the firmware memory map; the map's stride is the descriptor
// size the firmware reports, which may exceed this record.
struct EFI_MEMORY_DESCRIPTOR {
    uint32_t Type;
    uint32_t padding_04;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    uint64_t VirtualStart;
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    uint64_t Reset;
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
    uint64_t OpenVolume;  // (This, **Root)
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

struct EFI_FILE_PROTOCOL {
    uint64_t Revision;
    uint64_t Open;  // (This, **NewHandle, *FileName, OpenMode, Attributes)
    uint64_t Close;
    uint64_t Delete;
    uint64_t Read;  // (This, *BufferSize, *Buffer)
    uint64_t Write;
    uint64_t GetPosition;  // (This, *Position)
    uint64_t SetPosition;  // (This, Position)
    uint64_t GetInfo;
    uint64_t SetInfo;
    uint64_t Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x38);

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
