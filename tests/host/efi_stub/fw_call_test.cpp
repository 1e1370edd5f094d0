// The call gate between the stub's System V calls and the firmware's UEFI
// x64 convention, run on the host against a probe firmware function
// (fw_call_probe.S); CR0 is a word of the test there (fw_call.S).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "uefi.h"

extern "C" {
uint64_t fake_cr0 = 0;
uint64_t probe_entry_rsp = 0;
uint64_t probe_arguments[6] = {};
uint64_t probe_cr0_seen = 0;
uint64_t probe_status = 0;
void fw_probe_function();
uint64_t fw_call_with(uint64_t skew, const uint64_t call[8], uint8_t xmm[96]);
}

namespace {

TEST(fw_call, BridgesTheConventionsAtEitherStackAlignmentAndRestoresWhatTheFirmwareChanged) {
    for (uint64_t skew : {0, 8}) {
        SCOPED_TRACE(skew ? "stack 8 bytes off" : "stack aligned as a call leaves it");
        const uint64_t call[8] = {reinterpret_cast<uintptr_t>(&fw_probe_function), 0x1111, 0x2222, 0x3333,
                                  0x4444, 0x5555, 0x6666};
        uint8_t xmm[96], before[96];
        for (int i = 0; i < 96; ++i) xmm[i] = before[i] = uint8_t(i * 5 + 1);
        fake_cr0 = 0x80050039;  // TS (bit 3) set, as a lazy context switch leaves it
        probe_status = EFI_BUFFER_TOO_SMALL;

        EXPECT_EQ(fw_call_with(skew, call, xmm), EFI_BUFFER_TOO_SMALL) << "the status unchanged";
        EXPECT_EQ((probe_entry_rsp + 8) % 16, 0u) << "rsp a multiple of 16 at the call";
        const uint64_t want[6] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(probe_arguments[k], want[k]) << "argument " << k + 1;
        EXPECT_EQ(probe_cr0_seen, 0x80050031u) << "TS clear during the call, every other bit as it was";
        EXPECT_EQ(fake_cr0, 0x80050039u) << "CR0 as before, whatever the firmware did";
        EXPECT_EQ(std::memcmp(xmm, before, sizeof xmm), 0) << "XMM0-XMM5 restored";
    }
}

}  // namespace
