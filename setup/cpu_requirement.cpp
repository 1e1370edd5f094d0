// Processor validation: the kernel needs a long-mode processor with the
// base features below. Some processors have a required feature switched
// off; the vendor-specific unlocks switch it on before the verdict.
#include "cpu_requirement.h"

#include "fmt.h"
#include "platform.h"
#include "setup.h"
#include "text.h"

const uint32_t required_feature_words[cpu_feature_word_count] = {
    // x87, MSR, PAE, CMPXCHG8B, CMOV, FXSAVE/FXRSTOR, SSE, SSE2
    (1u << 0) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 15) | (1u << 24) | (1u << 25) | (1u << 26),
    1u << 29,  // long mode
};
static_assert(sizeof(required_feature_words) == 76);

uint32_t missing_feature_words[cpu_feature_word_count];

// Word and bit bytes as octal escapes, so that a name's first letter cannot
// be read as part of them.
const char feature_name_table[] =
    "\0\0fpu\0"
    "\0\5msr\0"
    "\0\6pae\0"
    "\0\10cx8\0"
    "\0\17cmov\0"
    "\0\30fxsr\0"
    "\0\31sse\0"
    "\0\32sse2\0"
    "\1\35lm\0"
    "\3\24nopl\0"
    "\22\37";  // {18, 31, ""}: the end row, its NUL the array's own

char cpu_level_name_buf[6];

namespace {

constexpr uint64_t flags_ac_bit = 0x40000;  // changeable from the 486 on
constexpr uint32_t long_mode_bit = 1u << 29;  // in word 1
constexpr uint32_t sse_sse2_bits = (1u << 25) | (1u << 26);
constexpr uint32_t cx8_bit = 1u << 8;

constexpr uint32_t amd_hwcr_msr = 0xc0010015;
constexpr uint64_t amd_sse_disable = 1u << 15;
constexpr uint32_t centaur_fcr_msr = 0x1107;
constexpr uint64_t centaur_cx8_enable = 0x82;  // bits 1 and 7
constexpr uint32_t transmeta_feature_mask_msr = 0x80860004;

bool vendor_is(const char (&name)[13]) { return bytes_differ(vendor_id_words, name, 12) == 0; }

// A vendor-specific way of switching on what is missing from word 0 alone;
// false when none applies.
bool vendor_unlock(uint32_t missing_word0) {
    uint32_t* word0 = &cpu_feature_record.words[0];
    if ((missing_word0 & ~sse_sse2_bits) == 0 && vendor_is("AuthenticAMD")) {
        cpu_write_msr(amd_hwcr_msr, cpu_read_msr(amd_hwcr_msr) & ~amd_sse_disable);
        *word0 = cpu_cpuid(1).edx;
        return true;
    }
    if ((missing_word0 & ~cx8_bit) == 0 && vendor_is("CentaurHauls") && cpu_feature_record.model > 5) {
        cpu_write_msr(centaur_fcr_msr, cpu_read_msr(centaur_fcr_msr) | centaur_cx8_enable);
        *word0 |= cx8_bit;
        return true;
    }
    if (vendor_is("GenuineTMx86")) {
        // Open the mask that hides features from leaf 1, read it, close it again.
        const uint64_t saved = cpu_read_msr(transmeta_feature_mask_msr);
        cpu_write_msr(transmeta_feature_mask_msr, saved | 0xffffffffu);
        *word0 = cpu_cpuid(1).edx;
        cpu_write_msr(transmeta_feature_mask_msr, saved);
        return true;
    }
    return false;
}

// "x86-64", or "i%d86" in cpu_level_name_buf (family 15 shown as a 686).
const char* cpu_level_name(int32_t level) {
    if (level == required_cpu_level) return "x86-64";
    fmt_to_buffer(cpu_level_name_buf, "i%d86", level == 15 ? 6 : level);
    return cpu_level_name_buf;
}

// Each missing bit by its name from feature_name_table, or as word:bit.
void missing_features_list() {
    const char* row = feature_name_table;
    for (uint32_t i = 0; i < cpu_feature_word_count; ++i) {
        for (uint32_t b = 0; b < 32; ++b) {
            const uint32_t row_word = uint8_t(row[0]), row_bit = uint8_t(row[1]);
            if (row_word < i || (row_word == i && row_bit < b)) row += 2 + text_length(row + 2) + 1;
            if (!((missing_feature_words[i] >> b) & 1)) continue;
            if (uint8_t(row[0]) == i && uint8_t(row[1]) == b && row[2] != '\0')
                fmt_to_console("%s ", row + 2);
            else
                fmt_to_console("%d:%d ", i, b);
        }
    }
    console_put_char('\n');
}

}  // namespace

uint32_t cpu_missing_features() {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < cpu_feature_word_count; ++i) {
        missing_feature_words[i] = required_feature_words[i] & ~cpu_feature_record.words[i];
        if (missing_feature_words[i] != 0) mask |= 1u << i;
    }
    return mask;
}

int cpu_requirement_check(int32_t* level, int32_t* required_level, const uint32_t** missing_words) {
    fill_bytes(cpu_feature_record.words, 0, sizeof(cpu_feature_record.words));
    cpu_feature_record.level = eflags_bit_toggles(flags_ac_bit) ? 4 : 3;
    cpu_features_gather();

    uint32_t mask = cpu_missing_features();
    if (cpu_feature_record.words[1] & long_mode_bit) cpu_feature_record.level = required_cpu_level;
    if (mask == 1 && vendor_unlock(missing_feature_words[0])) mask = cpu_missing_features();

    if (level) *level = cpu_feature_record.level;
    if (required_level) *required_level = required_cpu_level;
    if (missing_words) *missing_words = mask ? missing_feature_words : nullptr;
    return (cpu_feature_record.level < required_cpu_level || mask) ? -1 : 0;
}

int cpu_requirement_report() {
    int32_t level = 0, required_level = 0;
    const uint32_t* missing = nullptr;
    cpu_requirement_check(&level, &required_level, &missing);

    if (level < required_level) {
        fmt_to_console("This kernel requires an %s CPU, ", cpu_level_name(required_level));
        fmt_to_console("but only detected an %s CPU.\n", cpu_level_name(level));
        return -1;
    }
    if (!missing) return 0;
    console_put_string("This kernel requires the following features not present on the CPU:\n");
    missing_features_list();
    return -1;
}
