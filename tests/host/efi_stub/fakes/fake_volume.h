// The host tests' stand-in for what the PE road finds beside the firmware:
// the running image's Loaded Image protocol (its header bytes and load
// options) and the Simple File System of its volume, with files whose
// answers a test scripts. Starts from fake_volume_reset(), which also
// resets the fake firmware.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "uefi.h"

struct fake_file {
    std::string bytes;
    uint64_t recorded_size = ~0ull;  // FileSize of its information; ~0: the length of bytes
    EFI_STATUS open_answer = EFI_SUCCESS;
    EFI_STATUS size_query_answer = EFI_BUFFER_TOO_SMALL;  // GetInfo without a buffer
    unsigned too_small_rounds = 0;                         // GetInfo with a buffer says too small this often
    EFI_STATUS info_answer = EFI_SUCCESS;
    EFI_STATUS read_answer = EFI_SUCCESS;  // every Read of the file
    uint64_t claimed_extra = 0;            // a Read reports this many bytes more than it wrote
};

// One open file: the protocol first, so its address is the handle.
struct fake_open_file {
    EFI_FILE_PROTOCOL protocol;
    std::u16string name;
    uint64_t position = 0;
    bool closed = false;
};

struct fake_volume_state {
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
    std::vector<uint8_t> image_bytes;  // the loaded image's first 0x400 bytes
    std::u16string options;            // LoadOptions; LoadOptionsSize set by the test or fake_options()
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system{};
    std::map<std::u16string, fake_file> files;

    EFI_STATUS loaded_image_answer = EFI_SUCCESS;
    EFI_STATUS file_system_answer = EFI_SUCCESS;
    EFI_STATUS open_volume_answer = EFI_SUCCESS;

    // What the stub did.
    unsigned file_system_lookups = 0;
    unsigned volumes_opened = 0;
    std::vector<std::u16string> opened;  // every Open's name, in order
    std::vector<std::u16string> closed;  // every Close's file, in order
    std::vector<std::pair<std::u16string, uint64_t>> reads;  // (file, bytes asked)
    std::deque<fake_open_file> handles;
};

extern fake_volume_state fake_volume;

constexpr uint64_t fake_device_handle = 0xde0000;

void fake_volume_reset();
// Sets the load options to these units, LoadOptionsSize counting them and
// a zero unit.
void fake_options(const std::u16string& units);
// Files still open (the root directories aside).
unsigned fake_files_open();
