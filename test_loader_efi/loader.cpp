// The EFI test loader: an EFI application that OVMF starts from a FAT
// volume. It reads the boot image from its own volume, puts the
// protected-mode part at a run address, fills a boot parameter block as a
// loader does and calls the image's 64-bit EFI handover entry. Its report
// goes straight to COM1 (test_loader_efi/README.md).
#include <stddef.h>
#include <stdint.h>

#include "boot_parameter_block.h"
#include "serial_port.h"
#include "uefi.h"

void put_char(char c) {
    if (c == '\n') serial_put_raw('\r');
    serial_put_raw(c);
}

#include "text_out.h"

namespace {

// Ends the run with one line that names the failed step and gives a value in hex, mostly an EFI
// status, an address or a size. Callers rely on it not returning and use their results without a
// further test.
[[noreturn]] void fail(const char* what, uint64_t value = 0) {
    put("ORVIK-TL error ");
    put(what);
    put(" ");
    put_hex(value);
    put("\n");
    // The device turns a written value v into the exit status (v << 1) | 1, so 0x20 gives 65.
    // Without the device the write does nothing and the halt loop below keeps the function from
    // returning.
    outl(0xf4, 0x20);  // isa-debug-exit: QEMU exits with 65
    for (;;) asm volatile("hlt");
}

// --- firmware calls ----------------------------------------------------------
inline uint64_t word(uint64_t v) { return v; }
template <class T>
inline uint64_t word(T* p) {
    return reinterpret_cast<uintptr_t>(p);
}
// Calls a firmware service whose address is held as a plain integer. UEFI on x86-64 uses the
// Microsoft calling convention, hence ms_abi, and word() widens each argument to 64 bits so that
// no upper half is left undefined. A null pointer is passed as uint64_t(0), since nullptr matches
// neither overload of word().
template <class... A>
EFI_STATUS efi(uint64_t function, A... args) {
    using fn = EFI_STATUS(__attribute__((ms_abi)) *)(decltype(word(args))...);
    return reinterpret_cast<fn>(function)(word(args)...);
}

EFI_HANDLE image_handle;
EFI_SYSTEM_TABLE* system_table;
EFI_BOOT_SERVICES* boot;

// Rounds up to whole 4 KiB pages: 4096 bytes give 1, 4097 give 2, and 0 gives 0.
uint64_t pages_for(uint64_t bytes) { return (bytes + 0xfff) >> 12; }

// Pages of this type, anywhere below 4 GiB.
uint64_t allocate_low(uint64_t bytes, uint32_t type = EfiLoaderData) {
    // In and out: AllocateMaxAddress takes this as the highest address the pages may reach, and
    // the firmware writes the address it chose back here.
    uint64_t address = 0xffffffff;
    EFI_STATUS s = efi(boot->AllocatePages, AllocateMaxAddress, type, pages_for(bytes), &address);
    if (s != EFI_SUCCESS) fail("allocate", s);
    return address;
}

void fill(void* d, uint8_t v, uint64_t n) {
    // The volatile access keeps the compiler from turning the loop into a call to memset; copy()
    // does the same against memcpy.
    auto* p = static_cast<volatile uint8_t*>(d);
    for (uint64_t i = 0; i < n; ++i) p[i] = v;
}

void copy(void* d, const void* s, uint64_t n) {
    auto* to = static_cast<volatile uint8_t*>(d);
    auto* from = static_cast<const uint8_t*>(s);
    for (uint64_t i = 0; i < n; ++i) to[i] = from[i];
}

// --- files of the loader's own volume ----------------------------------------
EFI_FILE_PROTOCOL* volume_root() {
    // The way to the volume goes from the loader's own image handle to the device it was loaded
    // from, and from there to the file system on that device.
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    EFI_STATUS s = efi(boot->HandleProtocol, image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    if (s != EFI_SUCCESS) fail("loaded-image", s);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    s = efi(boot->HandleProtocol, loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    if (s != EFI_SUCCESS) fail("file-system", s);
    EFI_FILE_PROTOCOL* root = nullptr;
    s = efi(fs->OpenVolume, fs, &root);
    if (s != EFI_SUCCESS) fail("open-volume", s);
    return root;
}

struct file_bytes {
    uint8_t* data;
    uint64_t size;
};

// The whole file in pages below 4 GiB, with a zero byte after it; size 0
// and no data when it does not exist.
file_bytes read_file(EFI_FILE_PROTOCOL* root, const char16_t* name) {
    EFI_FILE_PROTOCOL* f = nullptr;
    // Whatever the reason Open fails, the file counts as missing. The caller decides what that
    // means: the options and the command line may be absent, the image may not.
    if (efi(root->Open, root, &f, name, EFI_FILE_MODE_READ, uint64_t(0)) != EFI_SUCCESS) return {nullptr, 0};
    uint64_t size = 0;
    // A position of all ones means the end of the file in UEFI, so reading the position back gives
    // the size. The position must return to 0 before the read.
    if (efi(f->SetPosition, f, ~0ull) != EFI_SUCCESS || efi(f->GetPosition, f, &size) != EFI_SUCCESS ||
        efi(f->SetPosition, f, uint64_t(0)) != EFI_SUCCESS)
        fail("file-size");
    // The extra byte also gives an empty file one page, so its data is not null and it stays
    // distinct from a missing file.
    auto* data = reinterpret_cast<uint8_t*>(allocate_low(size + 1));
    // Read takes the buffer size here and replaces it with the count delivered; a short read is
    // treated as an error.
    uint64_t got = size;
    EFI_STATUS s = efi(f->Read, f, &got, data);
    if (s != EFI_SUCCESS || got != size) fail("file-read", s);
    data[size] = 0;
    efi(f->Close, f);
    return {data, size};
}

// --- options: words name=value in LOADER.TXT ----------------------------------
struct options {
    uint64_t run = 0;  // 0: the image's preferred address
    uint64_t records = 0;
    uint64_t fragment = 0;
    uint64_t fill_low = 0;
    uint64_t footprint = 0;  // 0: the image's load_footprint
    uint64_t preferred = 0;  // 0: the image's preferred_load_address
    uint64_t sti_after_exit = 0;
    uint64_t block_at = 0;  // 0: anywhere below 4 GiB
    uint64_t cmdline_at = 0;  // 0: where the file was read
    uint64_t initrd_at = 0, initrd_size = 0;  // an initial RAM disk of pattern bytes there
    uint64_t record_head = 0;  // 0: the first record made
    uint64_t record_loop = 0;  // 1: the last record points back to the first
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

uint64_t parse_number(const char* s, const char* end) {
    uint64_t v = 0;
    unsigned base = 10;
    // The prefix counts when at least one character follows it. A bare "0x" is read as decimal and
    // fails at the 'x'.
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (s == end) fail("bad-number");
    for (; s < end; ++s) {
        char c = *s;
        // 99 is above both bases, so one comparison rejects foreign characters as well as 'a' to
        // 'f' in a decimal number.
        unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                          : 99;
        if (d >= base) fail("bad-number");
        v = v * base + d;
    }
    return v;
}

bool word_is(const char* s, const char* eq, const char* name) {
    for (; s < eq && *name; ++s, ++name)
        if (*s != *name) return false;
    // Both must end together, so neither "fill" nor "fill_low2" passes for "fill_low".
    return s == eq && *name == 0;
}

options parse_options(const char* text) {
    options o;
    const char* p = text;
    while (*p) {
        while (*p && is_space(*p)) ++p;
        if (!*p) break;
        const char* w = p;
        while (*p && !is_space(*p)) ++p;
        const char* eq = w;
        while (eq < p && *eq != '=') ++eq;
        if (eq == p) fail("bad-option");
        uint64_t v = parse_number(eq + 1, p);
        if (word_is(w, eq, "run")) o.run = v;
        else if (word_is(w, eq, "records")) o.records = v;
        else if (word_is(w, eq, "fragment")) o.fragment = v;
        else if (word_is(w, eq, "fill_low")) o.fill_low = v;
        else if (word_is(w, eq, "footprint")) o.footprint = v;
        else if (word_is(w, eq, "preferred")) o.preferred = v;
        else if (word_is(w, eq, "sti_after_exit")) o.sti_after_exit = v;
        else if (word_is(w, eq, "block_at")) o.block_at = v;
        else if (word_is(w, eq, "cmdline_at")) o.cmdline_at = v;
        else if (word_is(w, eq, "initrd_at")) o.initrd_at = v;
        else if (word_is(w, eq, "initrd_size")) o.initrd_size = v;
        else if (word_is(w, eq, "record_head")) o.record_head = v;
        else if (word_is(w, eq, "record_loop")) o.record_loop = v;
        else fail("unknown-option");
    }
    return o;
}

// --- memory map ----------------------------------------------------------
struct map_view {
    // Pool memory that passes to the caller. Walk it in steps of descriptor_size, not sizeof the
    // descriptor, because the firmware's descriptors may be longer than the declared type.
    uint8_t* base;
    uint64_t size, descriptor_size;
};

map_view read_map() {
    uint64_t size = 0, key = 0, dsize = 0;
    uint32_t version = 0;
    // With a size of 0 this call is expected to fail; it is made for the buffer size and
    // descriptor size it reports, so its status is not tested.
    efi(boot->GetMemoryMap, &size, uint64_t(0), &key, &dsize, &version);
    // Allocating the buffer can itself split map entries, so there is room for eight more
    // descriptors.
    size += 8 * dsize;
    uint8_t* buffer = nullptr;
    EFI_STATUS s = efi(boot->AllocatePool, EfiLoaderData, size, &buffer);
    if (s != EFI_SUCCESS) fail("map-pool", s);
    s = efi(boot->GetMemoryMap, &size, buffer, &key, &dsize, &version);
    if (s != EFI_SUCCESS) fail("map", s);
    return {buffer, size, dsize};
}

// Pages of two kinds, one after another: each one a descriptor of its own,
// and neighbours that never merge into one e820 slot.
void fragment_map(uint64_t pages) {
    for (uint64_t i = 0; i < pages; ++i) allocate_low(4096, i % 2 ? EfiLoaderData : EfiACPIReclaimMemory);
}

// A pattern over the free memory below the limit, so that memory the image
// must clear does not read zero already.
void fill_free_memory(uint64_t limit) {
    // The map already counts its own buffer as allocated. Nothing may be allocated between this
    // call and the end of the loop, or the pattern would overwrite the new pages.
    map_view m = read_map();
    for (uint64_t off = 0; off + m.descriptor_size <= m.size; off += m.descriptor_size) {
        auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(m.base + off);
        if (d->Type != EfiConventionalMemory) continue;
        uint64_t start = d->PhysicalStart, end = start + d->NumberOfPages * 4096;
        if (start < 0x1000) start = 0x1000;  // page 0 stays as it is
        // With a limit of 0x8000, free memory from 0 to 0x9f000 is filled from 0x1000 to 0x8000. A
        // range wholly above the limit ends up with start >= end and is skipped.
        if (end > limit) end = limit;
        if (start < end) fill(reinterpret_cast<void*>(start), 0xa5, end - start);
    }
    efi(boot->FreePool, m.base);
}

// --- setup records: the same ones as the Multiboot test loader's -------------
uint64_t make_records(uint64_t count, bool loop) {
    uint64_t head = 0;
    setup_record* previous = nullptr;
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t bytes = uint32_t(32 + 16 * k);
        auto* r = reinterpret_cast<setup_record*>(allocate_low(sizeof(setup_record) + bytes));
        r->next_record_address = 0;
        r->record_type = uint32_t(0x10 + k);
        r->record_payload_bytes = bytes;
        for (uint32_t i = 0; i < bytes; ++i) r->record_payload[i] = uint8_t(k * 0x25 + i * 7 + 1);
        if (previous) previous->next_record_address = reinterpret_cast<uintptr_t>(r);
        else head = reinterpret_cast<uintptr_t>(r);
        previous = r;
        if (loop && k + 1 == count) r->next_record_address = head;
        put("ORVIK-TL setup_record");
        put(" i=");
        put_dec(uint32_t(k));
        put_field("addr", reinterpret_cast<uintptr_t>(r));
        put(" type=");
        put_dec(r->record_type);
        put(" bytes=");
        put_dec(bytes);
        put("\n");
    }
    return head;
}

using handover_entry = void (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*, boot_parameter_block*);

// A firmware whose ExitBootServices returns with interrupts enabled (OVMF
// disables them there), so that the image's own CLI shows.
uint64_t firmware_exit_boot_services;

// The image calls this through the boot services table, so it must have the firmware's calling
// convention. A failed exit, such as one with a stale map key, is passed on with the interrupt
// flag untouched.
__attribute__((ms_abi)) EFI_STATUS exit_boot_services_sti(EFI_HANDLE handle, uint64_t key) {
    EFI_STATUS s = efi(firmware_exit_boot_services, handle, key);
    if (s == EFI_SUCCESS) asm volatile("sti");
    return s;
}

}  // namespace

extern "C" __attribute__((ms_abi)) EFI_STATUS loader_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE* table) {
    image_handle = handle;
    system_table = table;
    boot = reinterpret_cast<EFI_BOOT_SERVICES*>(table->BootServices);
    put("ORVIK-TL begin\n");

    EFI_FILE_PROTOCOL* root = volume_root();
    file_bytes options_file = read_file(root, u"LOADER.TXT");
    const options o = parse_options(options_file.data ? reinterpret_cast<const char*>(options_file.data) : "");
    file_bytes image = read_file(root, u"IMAGE.IMG");
    if (!image.data || image.size < 0x1000) fail("no-image", image.size);
    const file_bytes cmdline = read_file(root, u"CMDLINE.TXT");

    const auto& h = *reinterpret_cast<const loader_header*>(image.data + loader_header_offset);
    if (h.header_magic != header_magic_hdrs) fail("no-HdrS");
    if (!(h.image_capabilities & handover64_present_flag)) fail("no-handover-entry");
    const uint64_t part_offset = (uint64_t(h.setup_sector_count ? h.setup_sector_count : 4) + 1) * 512;
    const uint64_t part_bytes = uint64_t(h.protected_part_paragraphs) * 16;
    if (part_offset + part_bytes > image.size) fail("image-short", image.size);
    const uint64_t preferred = o.preferred ? o.preferred : h.preferred_load_address;
    const uint64_t run = o.run ? o.run : preferred;
    const uint64_t footprint = h.load_footprint;

    // The part where it runs, with the memory it needs from there.
    uint64_t at = run;
    EFI_STATUS s = efi(boot->AllocatePages, AllocateAddress, EfiLoaderData, pages_for(footprint), &at);
    if (s != EFI_SUCCESS) {
        map_view m = read_map();
        for (uint64_t off = 0; off + m.descriptor_size <= m.size; off += m.descriptor_size) {
            auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(m.base + off);
            put("ORVIK-TL map");
            put_field("type", d->Type);
            put_field("start", d->PhysicalStart);
            put_field("pages", d->NumberOfPages);
            put("\n");
        }
        fail("run-address", run);
    }
    copy(reinterpret_cast<void*>(run), image.data + part_offset, part_bytes);

    // The block: zeroed, the header copied, the loader's own fields.
    uint64_t block_address = o.block_at;
    if (!block_address) block_address = allocate_low(sizeof(boot_parameter_block));
    else if (efi(boot->AllocatePages, AllocateAddress, EfiLoaderData, uint64_t(1), &block_address) != EFI_SUCCESS)
        fail("block-address", o.block_at);
    auto* block = reinterpret_cast<boot_parameter_block*>(block_address);
    fill(block, 0, sizeof *block);
    copy(&block->header_copy, &h, sizeof h);
    block->header_copy.loader_kind = 0xff;
    block->header_copy.entry32_address = uint32_t(run);
    block->header_copy.preferred_load_address = preferred;
    if (o.footprint) block->header_copy.load_footprint = uint32_t(o.footprint);
    // A screen record the stub must clear: the firmware's screen is no text screen.
    block->screen.video_mode_number = 3;
    block->screen.text_columns = 80;
    block->screen.text_rows = 25;
    if (cmdline.data) {
        uint64_t n = 0;
        while (n < cmdline.size && cmdline.data[n] != 0 && cmdline.data[n] != '\n') ++n;
        cmdline.data[n] = 0;
        uint64_t address = reinterpret_cast<uintptr_t>(cmdline.data);
        if (o.cmdline_at) {
            address = o.cmdline_at;
            if (efi(boot->AllocatePages, AllocateAddress, EfiLoaderData, pages_for(n + 1), &address) != EFI_SUCCESS)
                fail("cmdline-address", o.cmdline_at);
            copy(reinterpret_cast<void*>(address), cmdline.data, n + 1);
        }
        block->header_copy.cmdline_address_low = uint32_t(address);
        block->cmdline_address_high = uint32_t(address >> 32);
        put("ORVIK-TL cmdline");
        put_field("addr", address);
        put_field("size", n);
        put("\n");
    }

    // An initial RAM disk of pattern bytes: its own pages, or inside the
    // memory the loader took for the image (a loader that puts it in the
    // image's way).
    if (o.initrd_at && o.initrd_size) {
        uint64_t address = o.initrd_at;
        const bool inside_image = address >= run && address + o.initrd_size <= run + footprint;
        if (!inside_image &&
            efi(boot->AllocatePages, AllocateAddress, EfiLoaderData, pages_for(o.initrd_size), &address) != EFI_SUCCESS)
            fail("initrd-address", o.initrd_at);
        auto* bytes = reinterpret_cast<uint8_t*>(address);
        for (uint64_t i = 0; i < o.initrd_size; ++i) bytes[i] = uint8_t(i * 7 + 1);
        block->header_copy.initrd_address_low = uint32_t(address);
        block->initrd_address_high = uint32_t(address >> 32);
        block->header_copy.initrd_size_low = uint32_t(o.initrd_size);
        put("ORVIK-TL initrd");
        put_field("addr", address);
        put_field("size", o.initrd_size);
        put("\n");
    }

    put("ORVIK-TL image");
    put_field("part_offset", part_offset);
    put_field("part_bytes", part_bytes);
    put_field("footprint", footprint);
    put_field("run", run);
    put_field("preferred", preferred);
    put("\n");
    put("ORVIK-TL block");
    put_field("addr", reinterpret_cast<uintptr_t>(block));
    put_field("size", sizeof *block);
    put("\n");
    block->header_copy.setup_record_head = make_records(o.records, o.record_loop != 0);
    // A damaged head in place of the first record's address.
    if (o.record_head) block->header_copy.setup_record_head = o.record_head;

    fragment_map(o.fragment);
    if (o.fill_low) fill_free_memory(o.fill_low);

    if (o.sti_after_exit) {
        firmware_exit_boot_services = boot->ExitBootServices;
        boot->ExitBootServices = reinterpret_cast<uintptr_t>(&exit_boot_services_sti);
    }

    const uint64_t entry = run + 0x200 + h.firmware_entry_offset;
    put("ORVIK-TL efi");
    put_field("systab", reinterpret_cast<uintptr_t>(table));
    put_field("image_handle", handle);
    put("\n");
    put("ORVIK-TL jump mode=handover");
    put_field("entry", entry);
    put_field("block", reinterpret_cast<uintptr_t>(block));
    put("\n");
    reinterpret_cast<handover_entry>(entry)(handle, table, block);
    fail("handover-returned");
}
