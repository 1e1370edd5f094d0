/*
 * Checks how processor features are gathered from a simulated machine: the tests fill in CPUID
 * leaves, flags, CR0 and x87 words, call cpu_features_gather and compare the resulting record and
 * vendor words. The results live in globals that outlast a test, and gathering happens once until
 * features_gathered is cleared, so the fixture resets them and the table-driven tests call SetUp
 * again for each row. The last tests cover lookups past the end of the record and the flag toggle
 * that shows whether CPUID can be used.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cpu_features.h"
#include "fake_platform.h"

namespace {

constexpr uint64_t id_bit = 0x200000;
// Differs from the levels in the tables below (4, 5, 6, 15), so a level that was never written can
// be told from one that was.
constexpr int32_t preset_level = 3;

// "GenuineIntel" in leaf 0's EBX, EDX, ECX order.
constexpr uint32_t intel_ebx = 0x756e6547, intel_edx = 0x49656e69, intel_ecx = 0x6c65746e;

class CpuFeatures : public ::testing::Test {
protected:
    void SetUp() override {
        fake_machine_reset();
        cpu_feature_record = {};
        cpu_feature_record.level = preset_level;
        std::memset(vendor_id_words, 0, sizeof vendor_id_words);
        // Left set, this would make the next cpu_features_gather keep the earlier results.
        features_gathered = 0;
    }
    // Registers are given in EAX, EBX, ECX, EDX order, so vendor calls pass intel_ecx before
    // intel_edx, unlike the order in vendor_id_words.
    static void leaf(uint32_t n, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
        fake_machine.cpuid_leaves[n] = {eax, ebx, ecx, edx};
    }
};

struct leaf_case {
    const char* name;
    uint32_t highest_leaf;
    uint32_t highest_extended;
    bool leaf1_read;
    bool extended_read;
};

// Leaf 1 counts only for a highest leaf in 1..0xFFFF, leaf 0x80000001 only
// for a highest extended leaf in 0x80000001..0x8000FFFF.
TEST_F(CpuFeatures, LeafBoundsDecideWhatIsRead) {
    const leaf_case cases[] = {
        {"both", 0xd, 0x80000008, true, true},
        {"highest 0", 0, 0x80000008, false, true},
        {"highest 1", 1, 0x80000001, true, true},
        {"highest 0xffff", 0xffff, 0x8000ffff, true, true},
        {"highest 0x10000", 0x10000, 0x80010000, false, false},
        {"garbage leaf 0", 0x756e6547, 0x756e6547, false, false},
        {"extended exactly 0x80000000", 0xd, 0x80000000, true, false},
        {"extended below the range", 0xd, 0x7fffffff, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        leaf(0, c.highest_leaf, intel_ebx, intel_ecx, intel_edx);
        // Signature 0x506e3 holds family 6, model 0xe and extended model 5, hence level 6 and
        // model 0x5e below.
        leaf(1, 0x000506e3, 0, 0x7ffafbff, 0xbfebfbff);
        leaf(0x80000000, c.highest_extended, 0, 0, 0);
        leaf(0x80000001, 0, 0, 0x00000121, 0x2c100800);
        cpu_features_gather();

        EXPECT_EQ(vendor_id_words[0], intel_ebx);
        EXPECT_EQ(vendor_id_words[1], intel_edx);
        EXPECT_EQ(vendor_id_words[2], intel_ecx);
        if (c.leaf1_read) {
            EXPECT_EQ(cpu_feature_record.words[0], 0xbfebfbffu);
            EXPECT_EQ(cpu_feature_record.words[4], 0x7ffafbffu);
            EXPECT_EQ(cpu_feature_record.level, 6);
            EXPECT_EQ(cpu_feature_record.model, 0x5e);
        } else {
            EXPECT_EQ(cpu_feature_record.words[0], 1u);  // the x87 bit alone
            EXPECT_EQ(cpu_feature_record.words[4], 0u);
            EXPECT_EQ(cpu_feature_record.level, preset_level);
            EXPECT_EQ(cpu_feature_record.model, 0);
        }
        EXPECT_EQ(cpu_feature_record.words[1], c.extended_read ? 0x2c100800u : 0u);
        EXPECT_EQ(cpu_feature_record.words[6], c.extended_read ? 0x121u : 0u);
        for (unsigned w : {2u, 3u, 5u, 7u, 18u}) EXPECT_EQ(cpu_feature_record.words[w], 0u) << w;
    }
}

struct signature_case {
    uint32_t eax;
    int32_t level;
    int32_t model;
};

TEST_F(CpuFeatures, LevelAndModelFromTheSignature) {
    // Bits 8 to 11 give the family, 4 to 7 the model, 16 to 19 the extended model. 0x000106e0
    // gives (1 << 4) + 0xe = 0x1e; 0x000105e0 drops the 1 because its family is 5. 0x00f30f40 has
    // extended family 0xf, yet the level stays 15 and does not become 30.
    const signature_case cases[] = {
        {0x000106e0, 6, 0x1e},   // family 6: extended model added
        {0x000105e0, 5, 0x0e},   // family 5: bare model
        {0x00000f20, 15, 0x02},  // family 15
        {0x00f30f40, 15, 0x34},  // extended family not added to the level
        {0x00000400, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.eax);
        SetUp();
        leaf(0, 1, 0, 0, 0);
        leaf(1, c.eax, 0, 0, 0);
        cpu_features_gather();
        EXPECT_EQ(cpu_feature_record.level, c.level);
        EXPECT_EQ(cpu_feature_record.model, c.model);
    }
}

TEST_F(CpuFeatures, NoCpuidWhenTheIdFlagIsFixed) {
    // With the ID flag stuck, CPUID must not be executed at all; the leaves set below would show
    // up in the record if it were.
    fake_machine.flags_changeable_mask = ~id_bit;
    leaf(0, 0xd, intel_ebx, intel_ecx, intel_edx);
    leaf(1, 0x000506e3, 0, 0, 0xbfebfbff);
    cpu_features_gather();
    EXPECT_EQ(fake_machine.cpuid_calls, 0u);
    EXPECT_EQ(cpu_feature_record.words[0], 1u);
    EXPECT_EQ(cpu_feature_record.level, preset_level);
    EXPECT_EQ(vendor_id_words[0] | vendor_id_words[1] | vendor_id_words[2], 0u);
}

// Word 0 is assigned from leaf 1, not merged with the probe's bit: the result is 0x10, not 0x11.
TEST_F(CpuFeatures, LeafOneReplacesTheX87Bit) {
    leaf(0, 1, 0, 0, 0);
    leaf(1, 0x600, 0, 0, 0x10);  // reports no x87 although the probe found one
    cpu_features_gather();
    EXPECT_EQ(cpu_feature_record.words[0], 0x10u);
}

struct x87_case {
    const char* name;
    bool present;
    uint16_t status_word, control_word;
    bool expect_bit;
};

TEST_F(CpuFeatures, X87Probe) {
    // The control word passes with bits 0 to 5 set and bit 12 clear: 0x037f & 0x103f is 0x003f,
    // while 0x137f gives 0x103f and 0x037e gives 0x003e.
    const x87_case cases[] = {
        {"present", true, 0, 0x037f, true},
        {"absent: preset words stay", false, 0, 0, false},
        {"status not clear", true, 0x0001, 0x037f, false},
        {"control bit 12 set", true, 0, 0x137f, false},
        {"control low bits not 0x3f", true, 0, 0x037e, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Without CPUID, leaf 1 cannot overwrite word 0, so bit 0 is the probe's own answer.
        fake_machine.flags_changeable_mask = ~id_bit;
        fake_machine.x87_present = c.present;
        fake_machine.x87 = {c.status_word, c.control_word};
        cpu_features_gather();
        EXPECT_EQ(cpu_feature_record.words[0] & 1, c.expect_bit ? 1u : 0u);
    }
}

TEST_F(CpuFeatures, X87ProbeClearsEmulationAndTaskSwitched) {
    // CR0 bit 2 is emulation and bit 3 task switched. The rows have neither, the first, the second
    // and both set; 0x8005003f must end as 0x80050033.
    for (uint64_t cr0 : {0x11ull, 0x15ull, 0x19ull, 0x8005003full}) {
        SCOPED_TRACE(cr0);
        SetUp();
        fake_machine.cr0 = cr0;
        cpu_features_gather();
        EXPECT_EQ(fake_machine.cr0, cr0 & ~0xcull);
    }
}

TEST_F(CpuFeatures, GathersOnceAndPresentReadsTheFirstResults) {
    leaf(0, 1, 0, 0, 0);
    leaf(1, 0x600, 0, 0x40000000, 0x10);  // RDRAND, time-stamp counter
    leaf(0x80000000, 0x80000001, 0, 0, 0);
    leaf(0x80000001, 0, 0, 0, 0x20000000);
    // Index 158 is word 4, bit 30 (4 * 32 + 30). Nothing has been gathered yet, so the lookup has
    // to do it by itself.
    EXPECT_EQ(cpu_feature_present(158), 1);
    unsigned calls = fake_machine.cpuid_calls;
    cpu_feature_words first = cpu_feature_record;

    fake_machine.cpuid_leaves.clear();
    fake_machine.x87_present = false;
    cpu_features_gather();
    EXPECT_EQ(cpu_feature_present(4), 1);
    EXPECT_EQ(cpu_feature_present(32 + 29), 1);
    EXPECT_EQ(cpu_feature_present(0), 0);
    EXPECT_EQ(cpu_feature_present(159), 0);
    EXPECT_EQ(fake_machine.cpuid_calls, calls);
    EXPECT_EQ(std::memcmp(&first, &cpu_feature_record, sizeof first), 0);
}

TEST_F(CpuFeatures, PresentBeyondTheRecordIsAbsent) {
    std::memset(cpu_feature_record.words, 0xff, sizeof cpu_feature_record.words);
    // Marks the record as gathered, or the first lookup would overwrite the all-ones words. Index
    // 607 is the last bit of word 18, 608 the first one past it.
    features_gathered = 1;
    EXPECT_EQ(cpu_feature_present(19 * 32 - 1), 1);
    EXPECT_EQ(cpu_feature_present(19 * 32), 0);
    EXPECT_EQ(cpu_feature_present(~0u), 0);
}

struct toggle_case {
    const char* name;
    uint64_t changeable, start, mask;
    int expect;
};

TEST_F(CpuFeatures, EflagsBitTogglesAndRestores) {
    // The answer looks at the masked bits alone: a changeable ID flag does not help when AC is
    // asked for. With two bits in the mask, one that changes is enough.
    const toggle_case cases[] = {
        {"ID changeable, clear", ~0ull, 0x2, id_bit, 1},
        {"ID changeable, set", ~0ull, 0x2 | id_bit, id_bit, 1},
        {"ID fixed", ~id_bit, 0x2, id_bit, 0},
        {"AC fixed, ID changeable", ~0x40000ull, 0x2, 0x40000, 0},
        {"one bit of two changeable", ~id_bit, 0x2, id_bit | 0x40000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_machine.flags = c.start;
        fake_machine.flags_changeable_mask = c.changeable;
        EXPECT_EQ(eflags_bit_toggles(c.mask), c.expect);
        EXPECT_EQ(fake_machine.flags, c.start);
    }
}

}  // namespace
