// The firmware context's run-time words, the signature test, the copy of the
// service addresses from the system table, and console output.
#include "firmware_context.h"

// The stub runs before anything clears the zero area, so its objects are
// initialised explicitly and the EFI sources are built to keep objects
// initialised to zero in .data (see the build).
firmware_context* firmware_context_ptr = nullptr;
firmware_context* current_context = nullptr;
uint64_t current_systab = 0;

firmware_context* firmware_context_get() { return current_context; }

bool firmware_context_take(firmware_context* context) {
    current_context = context;
    current_systab = context->SystemTable;
    auto* table = reinterpret_cast<const EFI_SYSTEM_TABLE*>(current_systab);
    return table->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

void firmware_context_fill() {
    firmware_context* c = current_context;
    auto* table = reinterpret_cast<const EFI_SYSTEM_TABLE*>(current_systab);
    auto* services = reinterpret_cast<const EFI_BOOT_SERVICES*>(table->BootServices);
    c->console_out = table->ConOut;
    c->AllocatePool = services->AllocatePool;
    c->AllocatePages = services->AllocatePages;
    c->GetMemoryMap = services->GetMemoryMap;
    c->FreePool = services->FreePool;
    c->FreePages = services->FreePages;
    c->LocateHandle = services->LocateHandle;
    c->HandleProtocol = services->HandleProtocol;
    c->ExitBootServices = services->ExitBootServices;
}

EFI_STATUS fw_print_utf16(const char16_t* text) {
    firmware_context* c = firmware_context_get();
    auto* out = reinterpret_cast<const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(c->console_out);
    return fw_invoke(out->OutputString, c->console_out, text);
}

// One OutputString call per character; a line feed is preceded by a
// carriage return. The texts are 7-bit ASCII.
void fw_print(const char* text) {
    for (; *text; ++text) {
        if (*text == '\n') {
            const char16_t carriage_return[2] = {0x000d, 0};
            fw_print_utf16(carriage_return);
        }
        const char16_t unit[2] = {char16_t(uint8_t(*text)), 0};
        fw_print_utf16(unit);
    }
}
