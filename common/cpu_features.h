// Processor feature gathering, shared by the setup and the protected-mode
// part (each build keeps its own copy of the variables).
#pragma once

#include <stdint.h>

struct cpu_feature_words {
    int32_t level;
    int32_t model;
    uint32_t words[19];  // feature n is bit n % 32 of words[n / 32]
};
static_assert(sizeof(cpu_feature_words) == 84);

extern cpu_feature_words cpu_feature_record;
extern uint32_t vendor_id_words[3];
extern uint8_t features_gathered;

int eflags_bit_toggles(uint64_t mask);
void cpu_features_gather();
int cpu_feature_present(unsigned feature);  // decompressor only
