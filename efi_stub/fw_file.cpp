// The image's volume and its files, through the call gate: the root
// directory, a file opened for reading with its size, Read and Close.
#include "pe_road.h"
#include "uefi_file.h"

namespace {

// Wraps the firmware's file calls, with files and directories passed around as plain 64-bit
// protocol addresses. The root from fw_open_volume is what fw_open_file_sized opens names against,
// and the handle that it returns then goes to the read and close calls. Each protocol function
// also takes the protocol's own address as its first argument.
const EFI_FILE_PROTOCOL* file_protocol(uint64_t file) { return reinterpret_cast<const EFI_FILE_PROTOCOL*>(file); }

}  // namespace

// The file system is looked up on the device the image was loaded from, so names refer to that
// volume. The root is stored only on success.
EFI_STATUS fw_open_volume(const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t* root) {
    firmware_context* c = firmware_context_get();
    uint64_t fs_proto = 0;
    EFI_STATUS status =
        fw_invoke(c->HandleProtocol, image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_proto);
    if (status != EFI_SUCCESS) {
        fw_print("Failed to handle fs_proto\n");
        return status;
    }
    auto* volume = reinterpret_cast<const EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fs_proto);
    uint64_t directory = 0;
    status = fw_invoke(volume->OpenVolume, fs_proto, &directory);
    if (status != EFI_SUCCESS) {
        fw_print("Failed to open volume\n");
        return status;
    }
    *root = directory;
    return EFI_SUCCESS;
}

// On success the caller owns the handle and has to close it. On failure after Open it's already
// closed here, so the caller must not use the value left in *file.
EFI_STATUS fw_open_file_sized(uint64_t root, const char16_t* name, uint64_t* file, uint64_t* size) {
    firmware_context* c = firmware_context_get();
    uint64_t handle = 0;
    EFI_STATUS status = fw_invoke(file_protocol(root)->Open, root, &handle, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        fw_print("Failed to open file: ");
        fw_print_utf16(name);
        fw_print("\n");
        return status;
    }
    *file = handle;
    const uint64_t get_info = file_protocol(handle)->GetInfo;

    // Asked with no buffer, the firmware names the size it needs; an answer
    // of success has named none and counts as a protocol fault.
    uint64_t info_bytes = 0;
    status = fw_invoke(get_info, handle, &EFI_FILE_INFO_ID, &info_bytes, 0);
    if (status != EFI_BUFFER_TOO_SMALL) {
        fw_print("Failed to get file info size\n");
        fw_file_close(handle);
        // Passing the success on would make the caller use a size that was never set.
        return status == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : status;
    }
    for (;;) {
        EFI_FILE_INFO* info = nullptr;
        status = fw_invoke(c->AllocatePool, EfiLoaderData, info_bytes, &info);
        if (status != EFI_SUCCESS) {
            fw_print("Failed to alloc mem for file info\n");
            fw_file_close(handle);
            return status;
        }
        status = fw_invoke(get_info, handle, &EFI_FILE_INFO_ID, &info_bytes, info);
        // The size has to be taken before the buffer is freed on the next line.
        if (status == EFI_SUCCESS) *size = info->FileSize;
        fw_invoke(c->FreePool, info);
        if (status == EFI_SUCCESS) return EFI_SUCCESS;
        // GetInfo has put the size it needs into info_bytes, and the buffer is already freed, so
        // the next pass allocates a larger one.
        if (status == EFI_BUFFER_TOO_SMALL) continue;  // with the new size
        fw_print("Failed to get initrd info\n");
        fw_file_close(handle);
        return status;
    }
}

// On entry *bytes is the room at the destination, on return the count read. The firmware advances
// the file position, so repeated calls continue where the last one ended.
EFI_STATUS fw_file_read(uint64_t file, uint64_t* bytes, uint64_t destination) {
    return fw_invoke(file_protocol(file)->Read, file, bytes, destination);
}

EFI_STATUS fw_file_close(uint64_t file) { return fw_invoke(file_protocol(file)->Close, file); }
