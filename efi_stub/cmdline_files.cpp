// The two options of the PE road: "efi=" with its "nochunk", and the files
// that "initrd=" options name, read back to back into one area.
#include "fw_memory.h"
#include "pe_road.h"
#include "text.h"
#include "uefi_file.h"

// Turns the command line into a read size and one area of file contents. The option parser may
// change the chunk size kept here, so it has to run before the loader. The loader walks the text
// twice, first to count the names and then to convert and open each one, and only then allocates
// the area, since its size is the sum of the file sizes. Reading fills the area in command line
// order, and its address and length are handed out only when every file is complete.
uint64_t read_chunk_bytes = read_chunk_default;

EFI_STATUS efi_option_apply(const char* cmdline) {
    if (cmdline == nullptr) return EFI_SUCCESS;
    const char* p = text_find(cmdline, "efi=");
    if (p == nullptr) return EFI_SUCCESS;
    // Items run to the next ',' or the end of the whole text.
    for (p += 4; *p;) {
        if (text_compare_n(p, "nochunk", 7) == 0) {
            // The largest value makes the smaller of "left" and the chunk size always "left", so a
            // file is asked for in a single Read.
            read_chunk_bytes = ~0ull;
            p += 7;
        }
        while (*p && *p != ',') ++p;
        // Steps onto the next item. Left standing on the comma, the outer loop would compare and
        // skip nothing for ever. In "efi=debug,nochunk" the first pass ends here and the second
        // one matches.
        if (*p == ',') ++p;
    }
    return EFI_SUCCESS;
}

namespace {

bool ends_value(char c) { return c == 0 || c == ' ' || c == '\n'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// One character of a UTF-8 name: its code point and length in bytes; a
// byte that starts no well-formed form stands for U+FFFD by itself.
uint32_t utf8_at(const uint8_t* p, unsigned* length) {
    const uint8_t b = p[0];
    // The ranges leave out 0x80 to 0xc1 and everything above 0xf4: continuation bytes, leads of
    // overlong two-byte forms and leads beyond U+10FFFF. These get n = 0 and so become U+FFFD.
    unsigned n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
    uint32_t c = n == 4 ? b & 0x07 : n == 3 ? b & 0x0f : b & 0x1f;
    for (unsigned i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) n = 0;  // also stops at the NUL
        if (n == 0) break;
        c = (c << 6) | (p[i] & 0x3f);
    }
    // Overlong forms and surrogates are refused by value. ED A0 80 decodes to 0xd800, so ED counts
    // as one bad byte; A0 and 80 follow the same way, which makes three U+FFFD.
    const bool well_formed = (n == 2) || (n == 3 && c >= 0x800 && (c < 0xd800 || c > 0xdfff)) ||
                             (n == 4 && c >= 0x10000 && c <= 0x10ffff);
    *length = well_formed ? n : 1;
    return well_formed ? c : 0xfffd;
}

void close_files(const named_file* files, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) fw_file_close(files[i].file_handle);
}

}  // namespace

// The result points into the same text, just behind the option word and any slashes, so
// "initrd=/boot/x" yields "boot/x", a name relative to the root directory. Null means that no
// further option follows.
const char* next_option_value(const char* from, const char* option_word) {
    const char* p = text_find(from, option_word);
    if (p == nullptr) return nullptr;
    p += text_length(option_word);
    while (is_slash(*p)) ++p;
    return p;
}

// Converts one value to UTF-16 with backslashes as separators, as UEFI file names need. The buffer
// has to hold file_name_units + 1 units, the last for the terminator. A longer name is cut, and
// the returned pointer then stands inside the value, from where the caller goes on searching.
const char* copy_file_name(const char* value, char16_t* name) {
    const auto* p = reinterpret_cast<const uint8_t*>(value);
    unsigned stored = 0;
    while (!ends_value(char(*p))) {
        if (*p < 0x80) {
            if (stored == file_name_units) break;
            name[stored++] = *p == '/' ? u'\\' : char16_t(*p);
            ++p;
            continue;
        }
        unsigned length = 0;
        const uint32_t c = utf8_at(p, &length);
        const unsigned units = c >= 0x10000 ? 2 : 1;
        // Tested for the whole character, so a surrogate pair is never cut in half at the end of
        // the buffer.
        if (stored + units > file_name_units) break;
        if (units == 2) {
            // U+1F600 less 0x10000 is 0xf600: the upper bits, 0x3d, give 0xd83d and the lower ten,
            // 0x200, give 0xde00.
            name[stored++] = char16_t(0xd800 + ((c - 0x10000) >> 10));
            name[stored++] = char16_t(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            name[stored++] = char16_t(c);
        }
        p += length;
    }
    name[stored] = 0;
    return reinterpret_cast<const char*>(p);
}

// Success with a zero area and total means that there was nothing to load: no text, no option, or
// only empty files. On failure both stay zero and the area, if already allocated, is freed.
EFI_STATUS load_cmdline_files(const EFI_LOADED_IMAGE_PROTOCOL* image, const char* cmdline,
                              const char* option_word, uint64_t limit, uint64_t* area, uint64_t* total) {
    *area = 0;
    *total = 0;
    if (cmdline == nullptr || *cmdline == 0) return EFI_SUCCESS;

    uint64_t count = 0;
    for (const char* p = next_option_value(cmdline, option_word); p; p = next_option_value(p, option_word)) {
        ++count;
        while (!ends_value(*p)) ++p;
        if (*p == 0) break;
    }
    if (count == 0) return EFI_SUCCESS;

    firmware_context* c = firmware_context_get();
    named_file* files = nullptr;
    EFI_STATUS status = fw_invoke(c->AllocatePool, EfiLoaderData, count * sizeof(named_file), &files);
    if (status != EFI_SUCCESS) {
        fw_print("EFI stub: ERROR: Failed to alloc mem for file handle list\n");
        return status;
    }
    // Closes the first open_files entries and frees the list. A file whose opening failed is not
    // counted, since fw_open_file_sized closes its own handle.
    auto give_up = [&](uint64_t open_files, EFI_STATUS why) {
        close_files(files, 0, open_files);
        fw_invoke(c->FreePool, files);
        return why;
    };

    char16_t name[file_name_units + 1];
    uint64_t root = 0, sum = 0, opened = 0;
    const char* from = cmdline;
    for (; opened < count; ++opened) {
        const char* value = next_option_value(from, option_word);
        if (value == nullptr) break;  // not reached: each copy stops no later than its count did
        from = copy_file_name(value, name);
        // The volume is opened once, with the first file, and its root serves all the others.
        if (opened == 0 && (status = fw_open_volume(image, &root)) != EFI_SUCCESS) return give_up(0, status);
        status = fw_open_file_sized(root, name, &files[opened].file_handle, &files[opened].file_bytes);
        if (status != EFI_SUCCESS) return give_up(opened, status);
        sum += files[opened].file_bytes;
    }
    if (sum == 0) return give_up(opened, EFI_SUCCESS);

    uint64_t place = 0;
    // The files get no padding between them: 5000 and 300 bytes need 5300, two pages, and the
    // second file starts at place + 5000.
    status = fw_alloc_high(sum, 0x1000, &place, limit);
    if (status != EFI_SUCCESS) {
        fw_print("EFI stub: ERROR: Failed to alloc highmem for files\n");
        return give_up(opened, status);
    }

    uint64_t destination = place;
    for (uint64_t i = 0; i < opened; ++i) {
        for (uint64_t left = files[i].file_bytes; left > 0;) {
            const uint64_t asked = left < read_chunk_bytes ? left : read_chunk_bytes;
            // Goes in as the size asked for and comes back as the size read. A short read is no
            // error, as the loop asks again for what is left.
            uint64_t got = asked;
            status = fw_file_read(files[i].file_handle, &got, destination);
            // A file that ends before its recorded size, or a Read that
            // claims more than it was asked for, fails the read.
            if (status == EFI_SUCCESS && got == 0) status = EFI_END_OF_FILE;
            if (status == EFI_SUCCESS && got > asked) status = EFI_PROTOCOL_ERROR;
            if (status != EFI_SUCCESS) {
                fw_print("EFI stub: ERROR: Failed to read file\n");
                fw_free_pages(sum, place);
                // Starts at i because the files before it were closed as soon as they had been
                // read.
                close_files(files, i, opened);
                fw_invoke(c->FreePool, files);
                return status;
            }
            destination += got;
            left -= got;
        }
        fw_file_close(files[i].file_handle);
    }
    fw_invoke(c->FreePool, files);
    *area = place;
    *total = sum;
    return EFI_SUCCESS;
}
