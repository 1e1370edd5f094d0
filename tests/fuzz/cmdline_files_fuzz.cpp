// efi_option_apply and load_cmdline_files over arbitrary command lines
// against a fake volume of a few files of known content. Input: the read
// cap before "efi=" (0: the default, else the byte times 61), a fault byte
// (low 3 bits: 0-3 none; 4 a failing Read, 5 a file shorter than its
// recorded size, 6 a Read that claims one byte more, each of the file the
// high 4 bits pick; 7 the pool allocation the high 4 bits count refused),
// the address limit (0: 0x7fffffff, 1: none, else a limit inside the
// memory), then the command line, which ends at its first zero byte or the
// input's end and lies in a buffer of its own.
//
// A model of the option scan, written apart from the stub's, names the
// files; the outcome must be its outcome: the files back to back in one
// area as high as fits below the limit, read in the chunks the cap allows,
// or the status and message of the step that fails. Whatever the outcome,
// every file opened is closed once and every pool buffer freed.
#include <map>
#include <string>

#include "pe_road.h"
#include "pe_road_fuzz_support.h"
#include "uefi_file.h"

namespace {

struct volume_file {
    std::u16string name;
    std::string bytes;
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 29 + seed * 71 + (i >> 8)) & 0xff);
    return s;
}

const std::vector<volume_file>& volume_files() {
    static const std::vector<volume_file> files = {
        {u"a", "alpha-0123456789"},
        {u"b", pattern(3000, 1)},
        {u"boot\\x.img", pattern(5001, 2)},
        {u"e", ""},
        {u"\u00e9", "e-acute"},
        {u"\xd83d\xde00", "smile-pair"},
        {std::u16string(255, u'n'), pattern(700, 3)},
    };
    return files;
}

// Whether an item of the first "efi=" list begins with "nochunk".
bool nochunk(const std::string& line) {
    const size_t at = line.find("efi=");
    if (at == std::string::npos) return false;
    for (size_t item = at + 4;;) {
        if (line.compare(item, 7, "nochunk") == 0) return true;
        const size_t comma = line.find(',', item);
        if (comma == std::string::npos) return false;
        item = comma + 1;
    }
}

bool value_end(uint8_t c) { return c == 0 || c == ' ' || c == '\n'; }
bool continuation(uint8_t c) { return (c & 0xc0) == 0x80; }

// The well-formed UTF-8 sequence at p (the ranges of the Unicode standard's
// table of well-formed byte sequences): its length and code point, or 0.
unsigned well_formed(const uint8_t* p, uint32_t* cp) {
    const uint8_t b = p[0];
    struct form {
        uint8_t first_lo, first_hi, second_lo, second_hi, length;
    };
    static constexpr form forms[] = {
        {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3}, {0xe1, 0xec, 0x80, 0xbf, 3},
        {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3}, {0xf0, 0xf0, 0x90, 0xbf, 4},
        {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4},
    };
    for (const form& f : forms) {
        if (b < f.first_lo || b > f.first_hi) continue;
        if (p[1] < f.second_lo || p[1] > f.second_hi) return 0;
        for (unsigned k = 2; k < f.length; ++k)
            if (!continuation(p[k])) return 0;
        uint32_t c = b & (0x7f >> f.length);
        for (unsigned k = 1; k < f.length; ++k) c = c << 6 | (p[k] & 0x3f);
        *cp = c;
        return f.length;
    }
    return 0;
}

// The names as the scan must find them, and where each copy stopped.
std::vector<std::u16string> named_files(const std::string& line) {
    const std::string word = "initrd=";
    auto value_at = [&](size_t found) {
        size_t v = found + word.size();
        while (v < line.size() && (line[v] == '/' || line[v] == '\\')) ++v;
        return v;
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.c_str());
    size_t count = 0;
    for (size_t from = 0;;) {
        const size_t found = line.find(word, from);
        if (found == std::string::npos) break;
        size_t end = value_at(found);
        while (!value_end(bytes[end])) ++end;
        ++count;
        if (bytes[end] == 0) break;
        from = end;
    }
    std::vector<std::u16string> names;
    for (size_t from = 0; names.size() < count;) {
        const size_t found = line.find(word, from);
        if (found == std::string::npos) fuzz::fuzz_failure("the model lost an option");
        size_t at = value_at(found);
        std::u16string name;
        while (!value_end(bytes[at])) {
            uint32_t cp = 0;
            unsigned length = bytes[at] < 0x80 ? 1 : well_formed(bytes + at, &cp);
            if (bytes[at] < 0x80) cp = bytes[at] == '/' ? '\\' : bytes[at];
            if (length == 0) cp = 0xfffd, length = 1;
            const size_t units = cp >= 0x10000 ? 2 : 1;
            if (name.size() + units > file_name_units) break;
            if (units == 2) {
                name += char16_t(0xd800 | ((cp - 0x10000) >> 10));
                name += char16_t(0xdc00 | (cp & 0x3ff));
            } else {
                name += char16_t(cp);
            }
            at += length;
        }
        names.push_back(name);
        from = at;
    }
    return names;
}

constexpr const char* alloc_messages[] = {
    "EFI stub: ERROR: Failed to alloc mem for file handle list\r\n",
    "Failed to alloc mem for file info\r\n",
    "EFI stub: ERROR: Failed to alloc highmem for files\r\n",
};

// A text for a failure report, its bytes outside printable ASCII in hex.
std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += c >= 0x20 && c < 0x7f ? std::string(1, char(c)) : std::string(hex);
    }
    return out;
}

struct outcome {
    EFI_STATUS status = EFI_SUCCESS;
    std::string printed;
    std::string area;  // the bytes on success
    std::vector<std::pair<std::u16string, uint64_t>> reads;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint64_t initial_cap = data[0] ? data[0] * 61ull : read_chunk_default;
    const unsigned fault = data[1] & 7, fault_pick = data[1] >> 4;
    // The command line in a buffer of its own, ended by a zero byte.
    const std::vector<char> buffer = [&] {
        std::vector<char> b(data + 3, data + size);
        b.push_back(0);
        return b;
    }();
    const std::string line(buffer.data());

    fuzz::pe_road_memory memory;
    const uint64_t range_end = memory.start + memory.pages * 4096;
    const uint64_t limit = data[2] == 0 ? 0x7fffffff : data[2] == 1 ? ~0ull : memory.start + data[2] * 0x3100ull;

    // The volume, and the fault.
    const auto& files = volume_files();
    const volume_file& picked = files[fault_pick % files.size()];
    std::map<std::u16string, uint64_t> recorded;
    for (const volume_file& f : files) {
        fake_file& v = fake_volume.files[f.name];
        v.bytes = f.bytes;
        recorded[f.name] = f.bytes.size();
    }
    fake_file& faulty = fake_volume.files[picked.name];
    if (fault == 4) faulty.read_answer = EFI_LOAD_ERROR;
    if (fault == 5) faulty.recorded_size = picked.bytes.size() + 1 + fault_pick, recorded[picked.name] = faulty.recorded_size;
    if (fault == 6) faulty.claimed_extra = 1;
    unsigned pool_calls = 0;
    if (fault == 7) fake_firmware.pool_refuses = [&](uint64_t) { return ++pool_calls == fault_pick + 1u; };

    // The model's outcome without a refused pool.
    const bool lifted = nochunk(line);
    const uint64_t cap = lifted ? ~0ull : initial_cap;
    const std::vector<std::u16string> names = named_files(line);
    outcome want;
    uint64_t total = 0;
    for (const std::u16string& n : names) {
        if (fake_volume.files.count(n) == 0) {
            want.status = EFI_NOT_FOUND;
            want.printed = "Failed to open file: " + std::string(n.begin(), n.end()) + "\r\n";
            break;
        }
        total += recorded[n];
    }
    uint64_t want_place = 0;
    if (want.status == EFI_SUCCESS && total > 0) {
        const uint64_t end = std::min(limit, range_end);
        want_place = end >= memory.start + total ? (end - total) & ~0xfffull : 0;
        if (want_place < memory.start) {
            want.status = EFI_NOT_FOUND;
            want.printed = alloc_messages[2];
        }
    }
    if (want.status == EFI_SUCCESS && total > 0) {
        for (const std::u16string& n : names) {
            const fake_file& f = fake_volume.files[n];
            uint64_t left = recorded[n], delivered = 0;
            for (bool failed = false; left > 0 && !failed;) {
                const uint64_t asked = std::min(cap, left);
                want.reads.emplace_back(n, asked);
                const uint64_t got = std::min<uint64_t>(asked, f.bytes.size() - delivered);
                failed = f.read_answer != EFI_SUCCESS || got == 0 || f.claimed_extra;
                if (failed) {
                    want.status = f.read_answer != EFI_SUCCESS ? f.read_answer
                                  : got == 0                   ? EFI_END_OF_FILE
                                                               : EFI_PROTOCOL_ERROR;
                    want.printed = "EFI stub: ERROR: Failed to read file\r\n";
                }
                left -= got, delivered += got;
                want.area += f.bytes.substr(delivered - got, got);
            }
            if (want.status != EFI_SUCCESS) break;
        }
    }

    read_chunk_bytes = initial_cap;
    if (efi_option_apply(buffer.data()) != EFI_SUCCESS) fuzz::fuzz_failure("efi_option_apply failed");
    if (read_chunk_bytes != cap) fuzz::fuzz_failure("the read cap after \"efi=\"");
    uint64_t area = 0x1234, bytes = 0x5678;
    const EFI_STATUS status =
        load_cmdline_files(&fake_volume.loaded_image, buffer.data(), "initrd=", limit, &area, &bytes);
    read_chunk_bytes = read_chunk_default;
    const std::string& printed = fake_firmware.console_text;

    // What holds whatever the outcome.
    unsigned handles = 0;
    for (const fake_open_file& f : fake_volume.handles) handles += f.name != u"<root>";
    if (fake_files_open() != 0 || fake_volume.closed.size() != handles)
        fuzz::fuzz_failure("a file left open or closed twice");
    if (!fake_firmware.live_pools.empty()) fuzz::fuzz_failure("a pool buffer kept");
    if (memory.granted.size() > 1) fuzz::fuzz_failure("more than one area");
    const bool area_freed = !fake_firmware.freed_pages.empty();
    if (area_freed && memory.granted.empty()) fuzz::fuzz_failure("pages freed that were not granted");
    if (!memory.granted.empty() && area_freed != (status != EFI_SUCCESS))
        fuzz::fuzz_failure("the area freed on success or kept after a failure");
    if (area_freed && fake_firmware.freed_pages !=
                          std::vector<std::pair<uint64_t, uint64_t>>{{memory.granted[0].address, memory.granted[0].pages}})
        fuzz::fuzz_failure("other pages freed than the area");
    if (fake_volume.volumes_opened != (names.empty() ? 0u : 1u) && status == EFI_SUCCESS)
        fuzz::fuzz_failure("the volume opened without a name, or not once");
    if (status != EFI_SUCCESS && (area != 0 || bytes != 0)) fuzz::fuzz_failure("outputs not 0 after a failure");

    if (fault == 7 && status == EFI_OUT_OF_RESOURCES) {  // a refused pool: its step's message
        bool known = false;
        for (const char* m : alloc_messages) known |= printed == m;
        if (!known) fuzz::fuzz_failure("the message of a refused pool: " + shown(printed));
        return 0;
    }
    if (status != want.status) fuzz::fuzz_failure("status " + std::to_string(status) + ", want " + std::to_string(want.status));
    if (printed != want.printed) fuzz::fuzz_failure("printed \"" + shown(printed) + "\", want \"" + shown(want.printed) + "\"");
    if (fake_volume.reads != want.reads) fuzz::fuzz_failure("the Reads asked for");
    if (status != EFI_SUCCESS) return 0;
    if (bytes != total) fuzz::fuzz_failure("the total");
    if (total == 0) {
        if (area != 0 || !memory.granted.empty()) fuzz::fuzz_failure("an area for no bytes");
        return 0;
    }
    if (area != want_place || memory.granted.size() != 1 || memory.granted[0].address != area)
        fuzz::fuzz_failure("the area is not the highest place below the limit");
    if (std::string(reinterpret_cast<const char*>(area), total) != want.area)
        fuzz::fuzz_failure("the area is not the named files back to back");
    const auto* tail = reinterpret_cast<const uint8_t*>(area);
    for (uint64_t i = total; i < memory.granted[0].pages * 4096; ++i)
        if (tail[i] != fuzz::pe_road_memory::fill) fuzz::fuzz_failure("a byte written past the files");
    return 0;
}
