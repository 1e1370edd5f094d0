// The stub's one way to the firmware: the firmware_context with the image
// handle, the system table and the services used, and the call gate through
// which every firmware function is called.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "layout_constants.h"
#include "uefi.h"

// The entry code writes ImageHandle and SystemTable and completes call_gate
// at their fixed places, so order and widths are part of its interface. The
// record itself is laid out in the link layout of the protected-mode part
// (call_gate holding the offset of fw_call); C++ code reaches it only
// through firmware_context_get().
struct [[gnu::packed]] firmware_context {
    EFI_HANDLE ImageHandle;
    uint64_t SystemTable;
    uint64_t AllocatePool;
    uint64_t AllocatePages;
    uint64_t GetMemoryMap;
    uint64_t FreePool;
    uint64_t FreePages;
    uint64_t LocateHandle;
    uint64_t HandleProtocol;
    uint64_t ExitBootServices;
    uint64_t console_out;  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
    uint64_t call_gate;    // run address of fw_call
    uint8_t firmware_64bit;
};
static_assert(offsetof(firmware_context, SystemTable) == 8);
static_assert(offsetof(firmware_context, console_out) == 80);
static_assert(offsetof(firmware_context, call_gate) == FIRMWARE_CONTEXT_CALL_GATE);
static_assert(sizeof(firmware_context) == FIRMWARE_CONTEXT_BYTES);

// Stored by both entries; the stub runs in the loaded image before anything
// clears its zero area, so these live in initialised data.
extern "C" firmware_context* firmware_context_ptr;
extern "C" firmware_context* current_context;
extern "C" uint64_t current_systab;

firmware_context* firmware_context_get();

// Records the context and its system table (the first act of efi_main and
// of the PE road's block builder); false when the table lacks the signature.
bool firmware_context_take(firmware_context* context);
// Copies console_out and the eight service addresses from the system table.
void firmware_context_fill();

// The call gate (fw_call.S): the function's address, then up to six
// arguments in the order the function takes them.
using fw_call_gate = EFI_STATUS (*)(uint64_t function, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t);

inline uint64_t fw_word(uint64_t value) { return value; }
template <class T>
inline uint64_t fw_word(T* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

inline EFI_STATUS fw_gate_call(uint64_t function, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                               uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    auto gate = reinterpret_cast<fw_call_gate>(firmware_context_get()->call_gate);
    return gate(function, a1, a2, a3, a4, a5, a6);
}

// fw_invoke(ctx->AllocatePool, EfiLoaderData, size, &buffer): one firmware
// call through the gate; integers and pointers become 64-bit words.
template <class... A>
inline EFI_STATUS fw_invoke(uint64_t function, A... args) {
    static_assert(sizeof...(A) <= 6, "the gate passes at most six arguments");
    return fw_gate_call(function, fw_word(args)...);
}

EFI_STATUS fw_print_utf16(const char16_t* text);
void fw_print(const char* text);
