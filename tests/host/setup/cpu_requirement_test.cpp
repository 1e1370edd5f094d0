/*
 * Runs the processor check against scripted CPUID leaves and MSRs and compares the teletype text,
 * the result, the detected level, the feature words and the MSR writes. A case starts from SetUp,
 * describes its processor, mostly through processor(), and then calls cpu_requirement_report or
 * cpu_requirement_check. The fakes and the check's results are globals, so tests that loop over
 * cases call SetUp again before each one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "cpu_requirement.h"
#include "fake_bios.h"
#include "fake_platform.h"

namespace {

// EFLAGS bits 21 and 18. A processor on which ID cannot be flipped offers no CPUID, and one on
// which AC is fixed as well counts as a 386.
constexpr uint64_t id_bit = 0x200000, ac_bit = 0x40000;
// Leaf 1 EDX of a processor with every base feature the kernel needs
// (and more), and leaf 0x80000001 EDX with long mode and without.
constexpr uint32_t full_edx = 0x178bfbff;
constexpr uint32_t sse2 = 1u << 26, sse = 1u << 25, cx8 = 1u << 8, cmov = 1u << 15;
constexpr uint32_t lm_edx = 0x2c100800, no_lm_edx = 0x00100000;

constexpr uint32_t amd_hwcr = 0xc0010015, centaur_fcr = 0x1107, transmeta_mask = 0x80860004;

const char* const level_refusal_686 = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n";
const char* const features_line = "This kernel requires the following features not present on the CPU:\n";

void vendor(const char* name) {
    cpuid_result& l0 = fake_machine.cpuid_leaves[0];
    l0.eax = 0xd;
    // CPUID spreads the 12 characters over EBX, EDX and ECX in that order, so GenuineIntel becomes
    // Genu, ineI and ntel. The copies read 12 bytes whatever the name's length.
    std::memcpy(&l0.ebx, name, 4);
    std::memcpy(&l0.edx, name + 4, 4);
    std::memcpy(&l0.ecx, name + 8, 4);
}

// A processor of the vendor with leaf 1 (family, model) and the two EDX words.
void processor(const char* name, uint32_t family, uint32_t model, uint32_t edx1, uint32_t ext_edx) {
    vendor(name);
    // Family goes in bits 8 to 11 and model in bits 4 to 7, so each must stay below 16: family 15,
    // model 2 gives 0xF20.
    fake_machine.cpuid_leaves[1] = {(family << 8) | (model << 4), 0, 0x80202001, edx1};
    fake_machine.cpuid_leaves[0x80000000] = {0x80000008, 0, 0, 0};
    fake_machine.cpuid_leaves[0x80000001] = {0, 0, 0x1, ext_edx};
}

// What the teletype shows of a text: the console puts CR before each LF.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct msr_write {
    uint32_t msr;
    uint64_t value;
    bool operator==(const msr_write&) const = default;
};

class CpuRequirement : public ::testing::Test {
protected:
    std::vector<msr_write> writes;

    // The stale fill has to follow fake_setup_reset, which zeroes cpu_feature_record and would
    // wipe it out.
    void SetUp() override {
        fake_setup_reset();
        writes.clear();
        fake_machine.msr_write_handler = [this](uint32_t msr, uint64_t value) { writes.push_back({msr, value}); };
        // Stale values everywhere: the check clears the words itself.
        std::memset(&cpu_feature_record, 0xa5, sizeof cpu_feature_record);
        std::memset(missing_feature_words, 0xa5, sizeof missing_feature_words);
        std::memset(vendor_id_words, 0, sizeof vendor_id_words);
        features_gathered = 0;
    }
};

struct report_case {
    const char* name;
    std::function<void()> machine;
    int32_t level;
    const char* output;  // after the refusal line, for a feature list
};

TEST_F(CpuRequirement, Report) {
    // With long mode the level is 64 even if features are missing; without it the level is the
    // family, or 3 or 4 when CPUID is absent. The handler from SetUp only records, so an attempted
    // unlock changes nothing in leaf 1 here.
    const report_case cases[] = {
        {"fit long-mode processor", [] { processor("GenuineIntel", 6, 0xe, full_edx, lm_edx); }, 64, ""},
        {"no CPUID, AC fixed", [] { fake_machine.flags_changeable_mask = ~(id_bit | ac_bit); }, 3,
         "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n"},
        {"no CPUID, AC changeable", [] { fake_machine.flags_changeable_mask = ~id_bit; }, 4,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"},
        {"family 6 without long mode", [] { processor("GenuineIntel", 6, 1, full_edx, no_lm_edx); }, 6,
         level_refusal_686},
        {"family 15 without long mode", [] { processor("GenuineIntel", 15, 2, full_edx, no_lm_edx); }, 15,
         level_refusal_686},
        {"family 5 without extended leaves", [] { processor("GenuineIntel", 5, 2, 0x1bf, 0);
                                                  // Must follow processor(), which stores 0x80000008:
                                                  // the lower maximum says that leaf 0x80000001 does
                                                  // not exist.
                                                  fake_machine.cpuid_leaves[0x80000000].eax = 0x80000000; },
         5, "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\n"},
        {"long mode without SSE2", [] { processor("GenuineIntel", 6, 0xf, full_edx & ~sse2, lm_edx); }, 64,
         "sse2 \n"},
        {"long mode without any base feature",
         [] {
             fake_machine.x87_present = false;
             processor("GenuineIntel", 6, 0xf, 0, lm_edx);
         },
         64, "fpu msr pae cx8 cmov fxsr sse sse2 \n"},
        {"AMD without CMPXCHG8B: no unlock for it",
         [] { processor("AuthenticAMD", 15, 1, full_edx & ~cx8, lm_edx); }, 64, "cx8 \n"},
        {"AMD whose SSE2 stays off", [] { processor("AuthenticAMD", 15, 1, full_edx & ~sse2, lm_edx); }, 64,
         "sse2 \n"},
        {"Centaur model 5 without CMPXCHG8B",
         [] { processor("CentaurHauls", 6, 5, full_edx & ~cx8, lm_edx); }, 64, "cx8 \n"},
        {"Centaur model 6 without CMPXCHG8B and CMOV",
         [] { processor("CentaurHauls", 6, 6, full_edx & ~(cx8 | cmov), lm_edx); }, 64, "cx8 cmov \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.machine();
        const int result = cpu_requirement_report();
        std::string expect = c.output;
        // A level refusal is a complete text beginning with "This"; other non-empty output is a
        // feature list and gets the heading in front. Empty output stands for success.
        if (!expect.empty() && expect.rfind("This", 0) != 0) expect = features_line + expect;
        EXPECT_EQ(fake_teletype_text(), shown(expect));
        EXPECT_EQ(result, expect.empty() ? 0 : -1);
        EXPECT_EQ(cpu_feature_record.level, c.level);
    }
}

TEST_F(CpuRequirement, AmdUnlockSwitchesSseOn) {
    processor("AuthenticAMD", 15, 1, full_edx & ~(sse | sse2), lm_edx);
    fake_machine.msrs[amd_hwcr] = 0x0000000100018010;  // bit 15: SSE off
    // Replaces the recording handler of SetUp, so it has to record too. SSE shows up in leaf 1
    // only once bit 15 is clear, which makes success depend on a fresh CPUID read after the write.
    fake_machine.msr_write_handler = [this](uint32_t msr, uint64_t value) {
        writes.push_back({msr, value});
        if (msr == amd_hwcr && !(value & 0x8000)) fake_machine.cpuid_leaves[1].edx = full_edx;
    };
    EXPECT_EQ(cpu_requirement_report(), 0);
    EXPECT_EQ(fake_teletype_text(), "");
    // Bit 15 alone changes: 0x18010 becomes 0x10010, and the high half stays 1.
    EXPECT_EQ(writes, (std::vector<msr_write>{{amd_hwcr, 0x0000000100010010}}));
    EXPECT_EQ(cpu_feature_record.words[0], full_edx);
}

TEST_F(CpuRequirement, CentaurUnlockSetsCmpxchg8b) {
    processor("CentaurHauls", 6, 9, full_edx & ~cx8, lm_edx);
    fake_machine.msrs[centaur_fcr] = 0x12345600;
    EXPECT_EQ(cpu_requirement_report(), 0);
    EXPECT_EQ(fake_teletype_text(), "");
    // Bits 1 and 7 (0x82) are added to 0x12345600 and the rest is kept.
    EXPECT_EQ(writes, (std::vector<msr_write>{{centaur_fcr, 0x12345682}}));
    // The handler here does not add CMPXCHG8B to leaf 1, so the check must have set the bit in its
    // own word.
    EXPECT_EQ(cpu_feature_record.words[0], full_edx);
}

TEST_F(CpuRequirement, TransmetaUnlockReadsWithTheMaskOpenAndRestoresIt) {
    const uint64_t saved = 0xabcd000000008000;  // the mask as the processor keeps it
    processor("GenuineTMx86", 6, 4, full_edx & ~(cmov | cx8), lm_edx);
    fake_machine.msrs[transmeta_mask] = saved;
    // The missing bits are visible only while the low half of the mask is all ones. Since the
    // restoring write hides them again, a full word 0 at the end proves that leaf 1 was read
    // between the two writes.
    fake_machine.msr_write_handler = [this](uint32_t msr, uint64_t value) {
        writes.push_back({msr, value});
        if (msr == transmeta_mask)
            fake_machine.cpuid_leaves[1].edx = uint32_t(value) == 0xffffffff ? full_edx : full_edx & ~(cmov | cx8);
    };
    EXPECT_EQ(cpu_requirement_report(), 0);
    EXPECT_EQ(fake_teletype_text(), "");
    // The opening write fills just the low 32 bits and keeps the high half, 0xabcd0000.
    EXPECT_EQ(writes, (std::vector<msr_write>{{transmeta_mask, 0xabcd0000ffffffff}, {transmeta_mask, saved}}));
    EXPECT_EQ(fake_machine.msrs[transmeta_mask], saved);
    EXPECT_EQ(cpu_feature_record.words[0], full_edx);
}

// Any missing bit outside word 0 (here long mode) leaves every vendor's
// registers alone, whatever word 0 lacks.
TEST_F(CpuRequirement, MissingBitOutsideWordZeroSuppressesUnlocks) {
    for (const char* name : {"AuthenticAMD", "CentaurHauls", "GenuineTMx86"}) {
        SCOPED_TRACE(name);
        SetUp();
        processor(name, 6, 9, full_edx & ~(sse2 | cx8), no_lm_edx);
        int32_t level = 0, required = 0;
        const uint32_t* missing = nullptr;
        EXPECT_EQ(cpu_requirement_check(&level, &required, &missing), -1);
        EXPECT_TRUE(fake_machine.msr_reads.empty());
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(level, 6);
        EXPECT_EQ(required, 64);
        EXPECT_EQ(missing, missing_feature_words);
        EXPECT_EQ(missing_feature_words[0], sse2 | cx8);
        EXPECT_EQ(missing_feature_words[1], 1u << 29);
        // One bit for each word with something missing: words 0 and 1 give 0x3.
        EXPECT_EQ(cpu_missing_features(), 0x3u);
    }
}

TEST_F(CpuRequirement, CheckStoresOnlyIntoGivenPlaces) {
    processor("GenuineIntel", 6, 0xe, full_edx, lm_edx);
    int32_t level = -7, required = -7;
    // Starts non-null, so the null expected on success must have been stored by the check.
    const uint32_t* missing = missing_feature_words;
    EXPECT_EQ(cpu_requirement_check(&level, &required, &missing), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    EXPECT_EQ(missing, nullptr);
    for (uint32_t w : missing_feature_words) EXPECT_EQ(w, 0u);

    SetUp();
    processor("GenuineIntel", 6, 0xe, full_edx & ~sse2, lm_edx);
    // Null result pointers must be accepted on the failing path, where there is a list to hand
    // out.
    EXPECT_EQ(cpu_requirement_check(nullptr, nullptr, nullptr), -1);
}

}  // namespace
