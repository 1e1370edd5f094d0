// The PE road: the boot parameter block built from the loaded image, its
// command line from the load options, the "efi=" option and the files that
// "initrd=" options name on the image's own volume.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"
#include "firmware_context.h"
#include "uefi.h"

// A zeroed block in low memory with the image's loader header, the command
// line and the named files; 0 after a failure (pe_image_entry halts).
extern "C" boot_parameter_block* build_boot_block(firmware_context* context);

// The load options (UTF-16, up to the first zero unit or line feed) as a
// NUL-ended UTF-8 text in pages of its own below 4 GiB; *reserved receives
// the byte count reserved for it. 0 when no pages were found.
uint64_t load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* image, int32_t* reserved);

// The byte count of each file Read; "efi=nochunk" lifts the cap.
extern uint64_t read_chunk_bytes;
constexpr uint64_t read_chunk_default = 0x100000;

// Reads the first "efi=" list of the command line; never fails.
EFI_STATUS efi_option_apply(const char* cmdline);

// One open file of load_cmdline_files.
struct named_file {
    uint64_t file_handle;  // its EFI_FILE_PROTOCOL
    uint64_t file_bytes;
};
static_assert(sizeof(named_file) == 16);

// The name buffer: a name keeps at most this many UTF-16 units.
constexpr unsigned file_name_units = 255;

// Every file an option_word option names, read back to back into one area
// whose end lies at or below limit. 0, or the failing step's status; after
// a failure both outputs are 0.
EFI_STATUS load_cmdline_files(const EFI_LOADED_IMAGE_PROTOCOL* image, const char* cmdline,
                              const char* option_word, uint64_t limit, uint64_t* area, uint64_t* total);

// The option scan, exposed for its tests: the value of the next option_word
// at or after from, its leading slashes and backslashes stepped over; null
// when there is none.
const char* next_option_value(const char* from, const char* option_word);
// Copies a value into name (file_name_units units and a zero unit), slashes
// turned to backslashes, UTF-8 decoded; returns where the copy stopped.
const char* copy_file_name(const char* value, char16_t* name);

// The image's volume and its files, through the call gate.
EFI_STATUS fw_open_volume(const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t* root);
EFI_STATUS fw_open_file_sized(uint64_t root, const char16_t* name, uint64_t* file, uint64_t* size);
EFI_STATUS fw_file_read(uint64_t file, uint64_t* bytes, uint64_t destination);
EFI_STATUS fw_file_close(uint64_t file);
