// The host tests' stand-in for the machine behind common/platform.h.
// Every test starts from fake_machine_reset(); a halt throws fake_halt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform.h"

struct fake_halt {};

struct fake_machine_state {
    // Ports: every write is logged; reads go to the handler when one is set,
    // else to port_values (0 when absent).
    std::vector<std::pair<uint16_t, uint8_t>> port_writes;
    // Writes to port 0x80 are I/O delays, millions of them in the setup's
    // A20 sequence: counted, and logged only while this is set.
    bool log_delay_writes = true;
    unsigned long delay_writes = 0;
    std::map<uint16_t, uint8_t> port_values;
    std::function<uint8_t(uint16_t)> port_read_handler;
    std::function<void(uint16_t, uint8_t)> port_write_handler;
    unsigned port_reads = 0;
    unsigned pauses = 0;
    unsigned halts = 0;

    // VGA text memory: physical 0xB0000-0xBFFFF.
    std::vector<uint8_t> text_memory = std::vector<uint8_t>(0x10000);

    // Processor.
    std::map<uint32_t, cpuid_result> cpuid_leaves;  // absent leaf: all zero
    unsigned cpuid_calls = 0;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<uint32_t> msr_writes;
    std::vector<uint32_t> msr_reads;
    // Called after each write is stored: lets a test model what the
    // register switches (a feature CPUID then reports, for instance).
    std::function<void(uint32_t, uint64_t)> msr_write_handler;
    uint64_t cr0 = 0x11;
    uint64_t flags = 0x2;
    uint64_t flags_changeable_mask = ~0ull;  // bits a write may change
    x87_probe_result x87{0, 0x037f};          // a present unit
    bool x87_present = true;
    int rdrand_failures = 0;  // attempts that fail before one succeeds; -1 = always fail
    unsigned rdrand_calls = 0;
    uint64_t rdrand_value = 0;
    uint64_t tsc_value = 0;

    // The running copy of the protected-mode part (empty: none to avoid).
    memory_span running_copy{0, 0};
    uint16_t code_selector = 0x10;
    uint64_t interrupt_table_base = 0;  // as last loaded
    uint16_t interrupt_table_limit = 0;
    descriptor_table_register global_table{0, 0};  // what SGDT reads
    // What CR3 reads: by default an empty top-level page of the fake's own.
    // The walk reads the tables through memory, so a test that sets it
    // supplies the pages at those addresses in this process.
    uint64_t cr3;
};

extern fake_machine_state fake_machine;
void fake_machine_reset();

// Bytes written to one port, in order.
std::vector<uint8_t> fake_port_bytes(uint16_t port);
