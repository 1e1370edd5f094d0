// Shared ground of the PE road's fuzz targets: the fake firmware of the host
// tests with its conventional memory inside the fixed area, poisoned for
// AddressSanitizer but for the pages the stub is granted, and unpoisoned
// only over the bytes the target says may be used, so that any touch of
// the rest is reported.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "fake_firmware.h"
#include "fake_volume.h"
#include "fuzz_support.h"

namespace fuzz {

struct granted_pages {
    uint64_t address, pages, usable;
};

class pe_road_memory {
public:
    static constexpr uint64_t offset = 0x200000;  // of the range in the fixed area
    static constexpr uint64_t pages = 512;
    static constexpr uint8_t fill = 0xa5;

    // A fresh fake firmware and volume whose map is the range; every page
    // request is granted (unless refuse says no) and its first usable(pages)
    // bytes are given.
    pe_road_memory() : start(reinterpret_cast<uint64_t>(fixed_area::get().at(offset))) {
        fake_volume_reset();
        fake_firmware.map = {{EfiConventionalMemory, start, pages}};
        fake_firmware.pages_refuse = [this](uint64_t address, uint64_t n) {
            if (refuse) return true;
            if (address < start || address + n * 4096 > start + pages * 4096) fuzz_failure("pages outside the map");
            const uint64_t bytes = usable ? std::min(usable(n), n * 4096) : n * 4096;
            fixed_area::get().give(address - fixed_area::base, bytes);
            granted.push_back({address, n, bytes});
            return false;
        };
        if (!filled) {  // the range holds the fill byte wherever nothing is given
            uint8_t* p = fixed_area::get().give(offset, pages * 4096);
            std::memset(p, fill, pages * 4096);
            fixed_area::get().take_back(p, pages * 4096);
            filled = true;
        }
    }
    // The granted pages hold the fill byte again and are taken back.
    ~pe_road_memory() {
        for (const granted_pages& g : granted) {
            std::memset(reinterpret_cast<void*>(g.address), fill, g.usable);
            fixed_area::get().take_back(reinterpret_cast<uint8_t*>(g.address), g.usable);
        }
    }
    const uint64_t start;
    bool refuse = false;
    std::function<uint64_t(uint64_t pages)> usable;
    std::vector<granted_pages> granted;

private:
    static inline bool filled = false;
};

}  // namespace fuzz
