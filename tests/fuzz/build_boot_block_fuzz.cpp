// build_boot_block, the PE road's block, over load options made of words
// that name files or not, an image header whose ceiling and "above 4 GiB"
// flag vary, a broken system table or Loaded Image lookup, and
// AllocatePages refusing from some call on. The fake firmware's map loses
// every granted block (as a firmware's does), whose bytes hold a fill
// pattern until the stub writes them; only the bytes each block is for may
// be written. Judged against the rules of the routine: the result, its
// messages, the pages freed and in which order on each failure, a second
// try of the files only after a first that failed and only with the flag;
// and on success the whole 16 KiB area (zeros, the image's 512 bytes at
// 0x200, the fields set over them), the command line and the files named,
// back to back where the block says. Each file is closed, each pool freed.
//
// Input: a flag byte (bit 0: the system table's signature broken; bit 1:
// the Loaded Image lookup fails; bit 2: the image's above_4g_ok_flag clear;
// bits 3-4: the ceiling 0x7fffffff, one below the memory, one inside it, or
// 0; bit 5: an odd byte after the options; bit 6: no zero unit after them),
// the number of the first AllocatePages refused (0xff and above: none),
// then one byte per word of the command line (its low 4 bits pick it; bit 4
// puts a line feed before it).
#include <algorithm>
#include <string>
#include <vector>

#include "fw_call_log.h"
#include "pe_road.h"
#include "pe_road_fuzz_support.h"

namespace {

using fuzz::fw_call;

const char* const words[16] = {
    "initrd=a", "initrd=/b", "initrd=\\c", "initrd=zz", "quiet", "efi=nochunk", "debug", "initrd=b",
    "initrd=//a", "console=ttyS0", "nokaslr", "initrd=c", "x", "efi=", "initrd=boot/b", "initrd=a",
};
const std::string file_a = "alpha-0123456789", file_b(3000, 'b');

std::string contents(const std::string& name) {
    if (name == "a") return file_a;
    if (name == "b") return file_b;
    return "";  // "c": empty
}

// A block granted out of the map's conventional descriptor that holds it.
bool carve(uint64_t address, uint64_t pages) {
    std::vector<fake_descriptor>& map = fake_firmware.map;
    for (size_t i = 0; i < map.size(); ++i) {
        const fake_descriptor d = map[i];
        const uint64_t end = d.start + d.pages * 4096;
        if (d.type != EfiConventionalMemory || address < d.start || address + pages * 4096 > end) continue;
        std::vector<fake_descriptor> pieces;
        if (address > d.start) pieces.push_back({EfiConventionalMemory, d.start, (address - d.start) / 4096});
        pieces.push_back({EfiLoaderData, address, pages});
        if (address + pages * 4096 < end)
            pieces.push_back({EfiConventionalMemory, address + pages * 4096, (end - address) / 4096 - pages});
        map.erase(map.begin() + long(i));
        map.insert(map.begin() + long(i), pieces.begin(), pieces.end());
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const unsigned first_refused = data[1];
    // The command line as the options carry it, and its first line.
    std::string options, line;
    bool cut = false;
    for (size_t k = 2; k < size && k < 2 + 40; ++k) {
        if (k > 2 || (data[k] & 0x10)) options += (data[k] & 0x10) ? '\n' : ' ';
        options += words[data[k] & 0xf];
    }
    if (options.size() > 0 && options[0] == ' ') options.erase(0, 1);
    for (char c : options) {
        if (c == '\n') cut = true;
        if (!cut) line += c;
    }
    std::vector<std::string> names;  // the files the first line names
    for (size_t at = line.find("initrd="); at != std::string::npos; at = line.find("initrd=", at + 1)) {
        size_t v = at + 7;
        while (v < line.size() && (line[v] == '/' || line[v] == '\\')) ++v;
        std::string name;
        for (; v < line.size() && line[v] != ' '; ++v) name += line[v] == '/' ? '\\' : line[v];
        names.push_back(name);
    }
    bool all_there = true;
    std::string files;
    for (const std::string& n : names) {
        if (n != "a" && n != "b" && n != "c") all_there = false;
        files += contents(n);
    }

    fuzz::pe_road_memory memory;  // fake firmware and volume, fresh
    const uint64_t low = memory.start, high = memory.start + fuzz::pe_road_memory::pages * 4096;
    fake_volume.files[u"a"].bytes = file_a;
    fake_volume.files[u"b"].bytes = file_b;
    fake_volume.files[u"c"].bytes = "";
    const bool broken_table = flags & 1, no_image = flags & 2, above_4g = !(flags & 4);
    uint32_t ceiling = 0x7fffffff;
    switch (flags >> 3 & 3) {
        case 1: ceiling = uint32_t(low - 0x1000); break;
        case 2: ceiling = uint32_t(low + 0x5000 + (files.size() & 0x3fff)); break;
        case 3: ceiling = 0; break;
    }
    std::memcpy(&fake_volume.image_bytes[0x22c], &ceiling, 4);
    const uint16_t capabilities = above_4g ? 0x000b : 0x0009;
    std::memcpy(&fake_volume.image_bytes[0x236], &capabilities, 2);
    if (broken_table) fake_firmware.system_table.Hdr.Signature ^= 1;
    if (no_image) fake_volume.loaded_image_answer = EFI_UNSUPPORTED;

    std::u16string units(line.begin(), line.end());
    if (cut) units += u'\n' + std::u16string(options.begin() + long(line.size()) + 1, options.end());
    std::vector<uint8_t> option_bytes(units.size() * 2);
    if (!units.empty()) std::memcpy(option_bytes.data(), units.data(), option_bytes.size());
    if (!(flags & 0x40)) option_bytes.insert(option_bytes.end(), {0, 0});
    if (flags & 0x20) option_bytes.push_back('z');
    fake_volume.loaded_image.LoadOptions = reinterpret_cast<uintptr_t>(option_bytes.data());
    fake_volume.loaded_image.LoadOptionsSize = uint32_t(option_bytes.size());
    const uint64_t reserved = line.size() + 1;

    // Grants: the block area whole, the command line its reservation, the
    // files their bytes; every request from first_refused on is refused.
    unsigned requests = 0, grants = 0;
    auto grant = fake_firmware.pages_refuse;  // the memory's own, which gives the bytes
    fake_firmware.pages_refuse = [&](uint64_t address, uint64_t pages) {
        if (requests++ >= first_refused || !carve(address, pages)) return true;
        return grant(address, pages);
    };
    memory.usable = [&](uint64_t pages) {
        const unsigned k = grants++;
        return k == 0 ? pages * 4096 : k == 1 ? reserved : files.size();
    };
    fuzz::fw_call_log& log = fuzz::fw_call_log::get();
    log.install();

    boot_parameter_block* block = build_boot_block(fake_context());

    // What must have happened.
    std::vector<std::string> said;  // build_boot_block's own lines
    bool want_block = false, second_try = false;
    unsigned want_frees = 0;  // 1: the area; 2: the command line, then the area
    if (broken_table) {
        if (!log.calls.empty()) fuzz::fuzz_failure("a firmware call with a broken system table");
    } else if (no_image) {
        said.push_back("Failed to get handle for LOADED_IMAGE_PROTOCOL");
    } else if (first_refused == 0) {
        said.push_back("Failed to alloc lowmem for boot params");
    } else if (first_refused == 1) {
        want_frees = 1;
    } else {
        // The files: all there, and room below the ceiling (or any room
        // on the second try) unless their pages are refused.
        const bool room = files.empty() || first_refused > 2;
        const uint64_t top = uint64_t(ceiling) < high ? ceiling : high;
        const bool below_ceiling = files.empty() || (top >= low + 0x5000 && top - (low + 0x5000) >= files.size());
        const bool first = all_there && room && below_ceiling;
        second_try = !first && above_4g;
        const bool second = second_try && all_there && room;
        if (second_try) said.push_back("Trying to load files to higher address");
        want_block = first || second;
        if (!want_block) want_frees = 2;
    }

    if ((block != nullptr) != want_block)
        fuzz::fuzz_failure(block ? "a block although a step must fail" : "no block although every step can work");
    const std::string& text = fake_firmware.console_text;
    for (const char* own : {"Failed to get handle for LOADED_IMAGE_PROTOCOL", "Failed to alloc lowmem for boot params",
                            "Trying to load files to higher address"}) {
        size_t times = 0;
        for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at + 1)) ++times;
        const size_t want_times = std::count(said.begin(), said.end(), std::string(own));
        if (times != want_times) fuzz::fuzz_failure(std::string("the message ") + own);
    }
    if (broken_table && !text.empty()) fuzz::fuzz_failure("a message with a broken system table");
    std::vector<fw_call> frees;
    for (const fw_call& c : log.calls)
        if (c.service == 'R') frees.push_back(c);
    const uint64_t area = memory.granted.empty() ? 0 : memory.granted[0].address;
    const uint64_t cmdline = memory.granted.size() > 1 ? memory.granted[1].address : 0;
    std::vector<fw_call> want_freed;
    if (want_frees == 2) want_freed.push_back({'R', {cmdline, (reserved + 4095) / 4096}, EFI_SUCCESS});
    if (want_frees >= 1) want_freed.push_back({'R', {area, 4}, EFI_SUCCESS});
    const std::string differs = fuzz::first_difference(frees, want_freed);
    if (!differs.empty()) fuzz::fuzz_failure("pages freed: " + differs);
    if (fake_files_open() != 0) fuzz::fuzz_failure("a file left open");
    if (!fake_firmware.live_pools.empty()) fuzz::fuzz_failure("a pool buffer left allocated");

    if (block) {
        const auto* b = reinterpret_cast<const uint8_t*>(block);
        if (reinterpret_cast<uintptr_t>(block) != area || area % 4096 || area >= (1ull << 32))
            fuzz::fuzz_failure("the block is not its own low pages");
        uint8_t want[0x4000] = {};
        std::memcpy(want + 0x200, fake_volume.image_bytes.data() + 0x200, 0x200);
        const uint64_t initrd = files.empty() ? 0 : (memory.granted.size() > 2 ? memory.granted.back().address : 1);
        auto put = [&](size_t at, uint64_t v, size_t n) { std::memcpy(want + at, &v, n); };
        put(0x0c0, initrd >> 32, 4);
        put(0x0c4, 0, 4);
        put(0x0c8, cmdline >> 32, 4);
        put(0x1f2, 1, 2);
        put(0x1fa, 0xffff, 2);
        put(0x1fe, 0xaa55, 2);
        put(0x210, 0x21, 1);
        put(0x218, uint32_t(initrd), 4);
        put(0x21c, files.size(), 4);
        put(0x228, uint32_t(cmdline), 4);
        for (size_t k = 0; k < sizeof want; ++k)
            if (b[k] != want[k]) fuzz::fuzz_failure("block byte " + std::to_string(k));
        if (cmdline == 0 || std::string(reinterpret_cast<const char*>(cmdline)) != line)
            fuzz::fuzz_failure("the command line");
        if (!files.empty()) {
            const uint64_t at = initrd;
            if (std::string(reinterpret_cast<const char*>(at), files.size()) != files)
                fuzz::fuzz_failure("the files' bytes");
            if (!second_try && at + files.size() > ceiling) fuzz::fuzz_failure("the files above the ceiling");
        }
    }
    return 0;
}
