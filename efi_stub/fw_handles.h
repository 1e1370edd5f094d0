// The handles that offer a protocol, as LocateHandle lists them into a pool
// buffer sized by its first answer.
#pragma once

#include <stdint.h>

#include "uefi.h"

struct handle_list {
    EFI_HANDLE* handles;  // pool buffer (EfiLoaderData), the caller's to release
    uint64_t count;
};

enum class handle_lookup : uint8_t {
    listed,       // list holds the handles (perhaps none) in a buffer of its own
    none,         // the size query itself succeeded: no buffer, no handle
    query_failed, // the size query answered neither "too small" nor success
    no_memory,    // no buffer of the size asked for
    list_failed,  // the second call failed; its buffer is released
};

handle_lookup fw_locate_handles(const EFI_GUID* protocol, handle_list* list);
