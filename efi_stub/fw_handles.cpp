// LocateHandle by protocol: the size first, then the list into a buffer of
// that size.
#include "fw_handles.h"

#include "firmware_context.h"

// Asks LocateHandle twice, once with no room to learn the byte count and once into a pool buffer
// of that size; the list stays empty unless both calls work out.
handle_lookup fw_locate_handles(const EFI_GUID* protocol, handle_list* list) {
    firmware_context* c = firmware_context_get();
    *list = {nullptr, 0};
    uint64_t size = 0;
    EFI_STATUS status = fw_invoke(c->LocateHandle, ByProtocol, protocol, 0, &size, 0);
    if (status == EFI_SUCCESS) return handle_lookup::none;
    if (status != EFI_BUFFER_TOO_SMALL) return handle_lookup::query_failed;
    uint64_t buffer = 0;
    if (fw_invoke(c->AllocatePool, EfiLoaderData, size, &buffer) != EFI_SUCCESS) return handle_lookup::no_memory;
    // size goes in again, so the count comes from the bytes this call reports: 24 bytes give 3
    // handles.
    if (fw_invoke(c->LocateHandle, ByProtocol, protocol, 0, &size, buffer) != EFI_SUCCESS) {
        fw_invoke(c->FreePool, buffer);
        return handle_lookup::list_failed;
    }
    *list = {reinterpret_cast<EFI_HANDLE*>(buffer), size / sizeof(EFI_HANDLE)};
    return handle_lookup::listed;
}
