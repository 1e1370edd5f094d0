// Processor feature gathering: the x87 probe and CPUID leaves 0, 1,
// 0x80000000 and 0x80000001, once per build.
#include "cpu_features.h"

#include "platform.h"

// Filled at most once by cpu_features_gather; words that no CPUID leaf supplies keep their earlier
// contents.
cpu_feature_words cpu_feature_record;
uint32_t vendor_id_words[3];
uint8_t features_gathered;

namespace {

constexpr uint64_t flags_id_bit = 0x200000;  // changeable only where CPUID exists
constexpr uint64_t cr0_em_ts = 0xc;          // emulate-coprocessor, task-switched
constexpr unsigned feature_word_count = sizeof(cpu_feature_record.words) / sizeof(cpu_feature_record.words[0]);

void x87_probe() {
    uint64_t cr0 = cpu_read_cr0();
    // With EM or TS set the probe's x87 instructions would fault. The bits are not set again
    // afterwards.
    if (cr0 & cr0_em_ts) cpu_write_cr0(cr0 & ~cr0_em_ts);
    x87_probe_result r = cpu_x87_probe();
    // FNINIT leaves status 0 and control 0x037f, and 0x037f & 0x103f is 0x003f; the 0xFFFF preset
    // fails both tests.
    if (r.status_word == 0 && (r.control_word & 0x103f) == 0x003f) cpu_feature_record.words[0] |= 1;
}

}  // namespace

int eflags_bit_toggles(uint64_t mask) {
    uint64_t saved = cpu_read_flags();
    cpu_write_flags(saved ^ mask);
    uint64_t changed = cpu_read_flags();
    cpu_write_flags(saved);
    return ((changed ^ saved) & mask) != 0;
}

void cpu_features_gather() {
    if (features_gathered) return;
    // Set before the work, so the early return below also counts as gathered.
    features_gathered = 1;

    x87_probe();
    if (!eflags_bit_toggles(flags_id_bit)) return;

    cpuid_result r = cpu_cpuid(0);
    vendor_id_words[0] = r.ebx;
    vendor_id_words[1] = r.edx;
    vendor_id_words[2] = r.ecx;

    if (r.eax >= 1 && r.eax <= 0xffff) {
        cpuid_result l1 = cpu_cpuid(1);
        cpu_feature_record.words[4] = l1.ecx;
        // Replaces the whole word, including the bit x87_probe set; the probe's answer lasts only
        // where leaf 1 is not read.
        cpu_feature_record.words[0] = l1.edx;
        int32_t family = (l1.eax >> 8) & 0xf;
        int32_t model = (l1.eax >> 4) & 0xf;
        // For eax 0x306a9, family is 6 and model 0xa + (3 << 4) = 0x3a.
        if (family > 5) model += ((l1.eax >> 16) & 0xf) << 4;
        cpu_feature_record.level = family;
        cpu_feature_record.model = model;
    }

    uint32_t highest_extended = cpu_cpuid(0x80000000).eax;
    // An answer outside the extended range means leaf 0x80000001 must not be read.
    if (highest_extended >= 0x80000001 && highest_extended <= 0x8000ffff) {
        cpuid_result e1 = cpu_cpuid(0x80000001);
        cpu_feature_record.words[6] = e1.ecx;
        cpu_feature_record.words[1] = e1.edx;
    }
}

int cpu_feature_present(unsigned feature) {
    cpu_features_gather();
    // A number past the record names no feature the processor reports.
    if (feature >= feature_word_count * 32) return 0;
    // Feature 37 is bit 5 of words[1].
    return (cpu_feature_record.words[feature / 32] >> (feature % 32)) & 1;
}
