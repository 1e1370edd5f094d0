/*
 * Serves the running image's Loaded Image record and a file system with a single directory,
 * layered over the fake firmware and devices. HandleProtocol leads to the file system, OpenVolume
 * to a root handle, the root's Open to a file handle, and that handle to GetInfo, Read and Close.
 * A handle keeps only a name, a position and a closed mark; contents and scripted answers are
 * looked up by name in fake_volume.files at each call. The reset puts its own HandleProtocol over
 * the one the devices installed, so the firmware must be reset before that.
 */
#include "fake_volume.h"

#include <cstring>

#include "boot_parameter_block.h"
#include "fake_devices.h"
#include "fake_firmware.h"
#include "uefi_file.h"

fake_volume_state fake_volume;

namespace {

using word = uint64_t;

// Marks a root handle. No file should bear this name: file_of then finds nothing for a root, which
// makes Read and GetInfo refuse it, and fake_files_open() leaves it out.
const std::u16string root_name = u"<root>";

template <class F>
word address_of(F* f) {
    return reinterpret_cast<uintptr_t>(f);
}

bool same_guid(word a, const EFI_GUID& b) { return std::memcmp(reinterpret_cast<const void*>(a), &b, 16) == 0; }

fake_open_file& open_file_of(word self) { return *reinterpret_cast<fake_open_file*>(self); }

// Looked up afresh each time, so a change to a file's script also affects handles already open,
// and a file removed from the map gives null.
fake_file* file_of(const fake_open_file& f) {
    auto it = fake_volume.files.find(f.name);
    return it == fake_volume.files.end() ? nullptr : &it->second;
}

// Lets the information disagree with the contents: with 5 bytes and recorded_size 100, GetInfo
// says 100 while Read still ends after 5.
uint64_t recorded(const fake_file& f) { return f.recorded_size == ~0ull ? f.bytes.size() : f.recorded_size; }

// Declared ahead because new_handle stores their addresses, and file_open in turn calls
// new_handle.
EFI_STATUS file_open(word, word, word, word, word, word);
EFI_STATUS file_close(word, word, word, word, word, word);
EFI_STATUS file_read(word, word, word, word, word, word);
EFI_STATUS file_get_info(word, word, word, word, word, word);

word new_handle(const std::u16string& name) {
    // Entries are never removed before a reset, so a call on a closed handle still finds its
    // record and can be refused. The deque keeps earlier handles at their addresses.
    fake_volume.handles.emplace_back();
    fake_open_file& f = fake_volume.handles.back();
    f.protocol.Open = address_of(file_open);
    f.protocol.Close = address_of(file_close);
    f.protocol.Read = address_of(file_read);
    f.protocol.GetInfo = address_of(file_get_info);
    f.name = name;
    return reinterpret_cast<uintptr_t>(&f);
}

EFI_STATUS file_open(word self, word new_handle_out, word name, word mode, word attributes, word) {
    // Only a root handle can open, and only for plain reading; such refusals are not listed in
    // opened, whereas a missing file is.
    if (open_file_of(self).name != root_name || mode != EFI_FILE_MODE_READ || attributes != 0)
        return EFI_INVALID_PARAMETER;
    const std::u16string n(reinterpret_cast<const char16_t*>(name));
    fake_volume.opened.push_back(n);
    auto it = fake_volume.files.find(n);
    if (it == fake_volume.files.end()) return EFI_NOT_FOUND;
    if (it->second.open_answer != EFI_SUCCESS) return it->second.open_answer;
    *reinterpret_cast<word*>(new_handle_out) = new_handle(n);
    return EFI_SUCCESS;
}

EFI_STATUS file_close(word self, word, word, word, word, word) {
    fake_open_file& f = open_file_of(self);
    // Recorded before the check, so closing twice leaves two entries, the second one refused.
    fake_volume.closed.push_back(f.name);
    if (f.closed) return EFI_INVALID_PARAMETER;
    f.closed = true;
    return EFI_SUCCESS;
}

EFI_STATUS file_read(word self, word size_in_out, word buffer, word, word, word) {
    fake_open_file& f = open_file_of(self);
    fake_file* file = file_of(f);
    auto* size = reinterpret_cast<word*>(size_in_out);
    fake_volume.reads.emplace_back(f.name, *size);
    if (f.closed || file == nullptr) return EFI_INVALID_PARAMETER;
    if (file->read_answer != EFI_SUCCESS) return file->read_answer;
    const uint64_t left = file->bytes.size() - f.position;
    // Reads of 4 bytes from a 10-byte file give 4, 4, 2 and then 0, still with EFI_SUCCESS: the
    // end of the file is no error.
    const uint64_t n = std::min<uint64_t>(*size, left);
    std::memcpy(reinterpret_cast<void*>(buffer), file->bytes.data() + f.position, n);
    // Moves by what was really copied; claimed_extra inflates only the reported size, not the
    // position.
    f.position += n;
    *size = n + file->claimed_extra;
    return EFI_SUCCESS;
}

EFI_STATUS file_get_info(word self, word type, word size_in_out, word buffer, word, word) {
    fake_open_file& f = open_file_of(self);
    fake_file* file = file_of(f);
    if (f.closed || file == nullptr || !same_guid(type, EFI_FILE_INFO_ID)) return EFI_INVALID_PARAMETER;
    auto* size = reinterpret_cast<word*>(size_in_out);
    // The name follows the record as 16-bit units with a terminating zero: a name of 7 units adds
    // 16 bytes.
    const uint64_t needed = sizeof(EFI_FILE_INFO) + 2 * (f.name.size() + 1);
    if (buffer == 0) {
        if (file->size_query_answer == EFI_BUFFER_TOO_SMALL) *size = needed;
        return file->size_query_answer;
    }
    // Refuses even a buffer that is large enough, asking for a different size each time: with 2
    // rounds it asks for needed + 16, then needed + 8, and the third call is judged normally.
    if (file->too_small_rounds > 0) {
        --file->too_small_rounds;
        *size = needed + 8 * (file->too_small_rounds + 1);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Reached only with a large enough buffer, so a scripted failure here comes after the size
    // negotiation has succeeded.
    if (file->info_answer != EFI_SUCCESS) return file->info_answer;
    auto* info = reinterpret_cast<EFI_FILE_INFO*>(buffer);
    info->Size = needed;
    info->FileSize = recorded(*file);
    info->PhysicalSize = recorded(*file);
    std::memcpy(reinterpret_cast<uint8_t*>(buffer) + sizeof(EFI_FILE_INFO), f.name.c_str(), 2 * (f.name.size() + 1));
    return EFI_SUCCESS;
}

EFI_STATUS open_volume(word self, word root, word, word, word, word) {
    if (self != reinterpret_cast<uintptr_t>(&fake_volume.file_system)) return EFI_INVALID_PARAMETER;
    ++fake_volume.volumes_opened;
    if (fake_volume.open_volume_answer != EFI_SUCCESS) return fake_volume.open_volume_answer;
    *reinterpret_cast<word*>(root) = new_handle(root_name);
    return EFI_SUCCESS;
}

EFI_STATUS handle_protocol(word handle, word guid, word interface, word, word, word) {
    if (handle == fake_firmware.context.ImageHandle && same_guid(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
        if (fake_volume.loaded_image_answer != EFI_SUCCESS) return fake_volume.loaded_image_answer;
        *reinterpret_cast<word*>(interface) = reinterpret_cast<uintptr_t>(&fake_volume.loaded_image);
        return EFI_SUCCESS;
    }
    // The volume's handle is no fake device, so it is answered here. The lookup is counted before
    // the scripted answer, so failed attempts count too.
    if (handle == fake_device_handle && same_guid(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
        ++fake_volume.file_system_lookups;
        if (fake_volume.file_system_answer != EFI_SUCCESS) return fake_volume.file_system_answer;
        *reinterpret_cast<word*>(interface) = reinterpret_cast<uintptr_t>(&fake_volume.file_system);
        return EFI_SUCCESS;
    }
    // Any other pair goes to the devices, so tests can combine a volume with graphics or PCI
    // devices.
    return fake_devices_handle_protocol(handle, guid, interface);
}

}  // namespace

void fake_volume_reset() {
    // Goes first because it rebuilds the boot services table and would undo the HandleProtocol set
    // below.
    fake_firmware_reset();
    fake_volume = fake_volume_state{};
    fake_volume_state& v = fake_volume;
    // The image's header bytes: a pattern, with the fields the stub reads.
    v.image_bytes.resize(0x400);
    for (size_t i = 0; i < v.image_bytes.size(); ++i) v.image_bytes[i] = uint8_t(i * 7 + 3);
    // Offsets count from the start of image_bytes; memcpy writes the value without needing an
    // aligned address.
    auto put32 = [&](size_t at, uint32_t value) { std::memcpy(&v.image_bytes[at], &value, 4); };
    auto put16 = [&](size_t at, uint16_t value) { std::memcpy(&v.image_bytes[at], &value, 2); };
    put32(0x214, 0x100000);      // entry32_address
    put32(0x22c, 0x7fffffff);    // initrd_address_ceiling
    put16(0x236, 0x000b);        // image_capabilities, above_4g_ok_flag among them
    v.loaded_image.DeviceHandle = fake_device_handle;
    // Holds the vector's current storage: resizing image_bytes later calls for setting ImageBase
    // again.
    v.loaded_image.ImageBase = reinterpret_cast<uintptr_t>(v.image_bytes.data());
    v.file_system.OpenVolume = address_of(open_volume);
    fake_firmware.boot_services.HandleProtocol = address_of(handle_protocol);
    // Repeated because the fill inside fake_firmware_reset() ran while the devices' HandleProtocol
    // was still installed.
    firmware_context_fill();
}

void fake_options(const std::u16string& units) {
    fake_volume.options = units;
    // Points at the copy in fake_volume, so the caller's string may be a temporary.
    fake_volume.loaded_image.LoadOptions = reinterpret_cast<uintptr_t>(fake_volume.options.c_str());
    // In bytes, not units: the options "ab" give 2 * (2 + 1) = 6.
    fake_volume.loaded_image.LoadOptionsSize = uint32_t(2 * (units.size() + 1));
}

unsigned fake_files_open() {
    unsigned n = 0;
    // Each term is 0 or 1, so the sum counts the file handles not yet closed; a file opened twice
    // counts twice.
    for (const fake_open_file& f : fake_volume.handles) n += f.name != root_name && !f.closed;
    return n;
}
