// The setup's processor validation: refuses, with a readable explanation,
// a processor that cannot run the kernel, before the 32-bit entry would
// stop it silently.
#pragma once

#include <stdint.h>

#include "cpu_features.h"

constexpr unsigned cpu_feature_word_count = sizeof(cpu_feature_words::words) / sizeof(uint32_t);
constexpr int32_t required_cpu_level = 64;  // a long-mode processor

extern const uint32_t required_feature_words[cpu_feature_word_count];
// Required bits the gathered words lack, as last computed.
extern uint32_t missing_feature_words[cpu_feature_word_count];
// Rows {word byte, bit byte, NUL-terminated name} one after the other, in
// ascending (word, bit) order, ending with {18, 31, ""}. The size pins the
// definition: a row added or lost there no longer matches it.
extern const char feature_name_table[66];
extern char cpu_level_name_buf[6];

// Recomputes missing_feature_words; bit i of the result is set when word i
// lacks a required bit.
uint32_t cpu_missing_features();

// Gathers the features, tries the vendor unlocks and stores the level, the
// required level and the missing words' address (null when nothing is
// missing) into the places that are not null. 0 when the processor is fit.
int cpu_requirement_check(int32_t* level, int32_t* required_level, const uint32_t** missing_words);

// cpu_requirement_check with the messages for an unfit processor: 0 when
// it is fit, else -1.
int cpu_requirement_report();
