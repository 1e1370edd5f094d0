// The EFI stub's firmware calls in the order it makes them, as the call gate
// sees them: the targets put a gate of their own in front of the fake
// firmware's and compare what it logged with the calls their models make.
// A pool buffer is named by the number of the AllocatePool that gave it
// (0 for the first), so that a model can say which buffer is freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fuzz {

struct fw_call {
    char service;       // 'A' AllocatePool, 'F' FreePool, 'G' GetMemoryMap, 'E' ExitBootServices,
                        // 'P' AllocatePages, 'R' FreePages, 'O' OutputString, '?' anything else
    uint64_t value[2];  // A: size, buffer number; F: buffer number; G: size offered;
                        // E: key, handle; P and R: address, pages
    EFI_STATUS status;
    bool operator==(const fw_call&) const = default;
};

inline std::string describe(const fw_call& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%c(%#llx, %#llx) -> %#llx", c.service, (unsigned long long)c.value[0],
                  (unsigned long long)c.value[1], (unsigned long long)c.status);
    return text;
}

// The first place where two call sequences differ, or "" when they do not.
inline std::string first_difference(const std::vector<fw_call>& have, const std::vector<fw_call>& want) {
    for (size_t i = 0; i < have.size() || i < want.size(); ++i) {
        if (i < have.size() && i < want.size() && have[i] == want[i]) continue;
        return "call " + std::to_string(i) + ": " + (i < have.size() ? describe(have[i]) : "none") +
               ", the model's " + (i < want.size() ? describe(want[i]) : "none");
    }
    return "";
}

class fw_call_log {
public:
    static fw_call_log& get() {
        static fw_call_log log;
        return log;
    }
    // After fake_firmware_reset: the next calls go through the logging gate.
    void install() {
        calls.clear();
        buffers.clear();
        forward = fake_firmware.context.call_gate;
        fake_firmware.context.call_gate = reinterpret_cast<uintptr_t>(&gate);
    }
    std::vector<fw_call> calls;
    std::vector<uint64_t> buffers;  // address of each AllocatePool's buffer (0: refused)

private:
    using word = uint64_t;
    static EFI_STATUS gate(word function, word a1, word a2, word a3, word a4, word a5, word a6) {
        fw_call_log& log = get();
        const EFI_BOOT_SERVICES& b = fake_firmware.boot_services;
        fw_call c{'?', {function, 0}, 0};
        if (function == b.GetMemoryMap) c = {'G', {*reinterpret_cast<word*>(a1), 0}, 0};
        else if (function == b.ExitBootServices) c = {'E', {a2, a1}, 0};
        else if (function == b.AllocatePages) c = {'P', {*reinterpret_cast<word*>(a4), a3}, 0};
        else if (function == b.FreePages) c = {'R', {a1, a2}, 0};
        else if (function == b.FreePool) c = {'F', {log.number_of(a1), 0}, 0};
        else if (function == fake_firmware.console.OutputString) c = {'O', {0, 0}, 0};
        auto forward = reinterpret_cast<EFI_STATUS (*)(word, word, word, word, word, word, word)>(log.forward);
        c.status = forward(function, a1, a2, a3, a4, a5, a6);
        if (function == b.AllocatePool) {
            const word buffer = c.status == EFI_SUCCESS ? *reinterpret_cast<word*>(a3) : 0;
            c = {'A', {a2, buffer ? log.buffers.size() : ~0ull}, c.status};
            log.buffers.push_back(buffer);
        }
        log.calls.push_back(c);
        return c.status;
    }
    // The latest AllocatePool that gave this address (addresses come again
    // once freed); all ones for none.
    uint64_t number_of(word address) const {
        for (size_t k = buffers.size(); k-- > 0;)
            if (buffers[k] == address && address != 0) return k;
        return ~0ull;
    }
    word forward = 0;
};

}  // namespace fuzz
