/*
 * Answers the platform's hardware primitives from one global record, fake_machine: a test scripts
 * the replies there, runs the code and reads back the counters and logs. Port, MSR and CPUID calls
 * first note that they happened, then take their answer from a handler or a map. State carries
 * over from call to call until fake_machine_reset replaces the record whole, which also drops the
 * handlers a test installed.
 */
#include "fake_platform.h"

fake_machine_state fake_machine;

namespace {
// Page alignment keeps the low 12 bits of the address clear; CR3 uses them for flags, so cr3 can
// hold the plain address.
alignas(4096) const uint64_t empty_top_level_page[512] = {};
}

void fake_machine_reset() {
    fake_machine = fake_machine_state{};
    fake_machine.cr3 = reinterpret_cast<uint64_t>(empty_top_level_page);
}

memory_span running_copy_extent() { return fake_machine.running_copy; }

std::vector<uint8_t> fake_port_bytes(uint16_t port) {
    std::vector<uint8_t> out;
    for (auto& [p, v] : fake_machine.port_writes)
        if (p == port) out.push_back(v);
    return out;
}

uint8_t port_in8(uint16_t port) {
    ++fake_machine.port_reads;
    if (fake_machine.port_read_handler) return fake_machine.port_read_handler(port);
    auto it = fake_machine.port_values.find(port);
    return it == fake_machine.port_values.end() ? 0 : it->second;
}

void port_out8(uint16_t port, uint8_t value) {
    // With delay logging off the return comes before both the log and port_write_handler, so a
    // handler does not see these writes either.
    if (port == 0x80) {
        ++fake_machine.delay_writes;
        if (!fake_machine.log_delay_writes) return;
    }
    fake_machine.port_writes.emplace_back(port, value);
    if (fake_machine.port_write_handler) fake_machine.port_write_handler(port, value);
}

// Logged as the two byte writes it makes on the bus.
void port_out16(uint16_t port, uint16_t value) {
    // Low byte first: 0x0A0E to port 0x3D4 puts 0x0E in 0x3D4, then 0x0A in 0x3D5, which suits an
    // index and data register pair.
    port_out8(port, uint8_t(value));
    port_out8(uint16_t(port + 1), uint8_t(value >> 8));
}

void cpu_pause() { ++fake_machine.pauses; }

void cpu_halt_forever() {
    ++fake_machine.halts;
    throw fake_halt{};
}

volatile uint8_t* hardware_memory(uint64_t physical_address) {
    if (physical_address < 0xB0000 || physical_address >= 0xC0000) throw fake_halt{};  // not hardware we model
    return fake_machine.text_memory.data() + (physical_address - 0xB0000);
}

cpuid_result cpu_cpuid(uint32_t leaf) {
    ++fake_machine.cpuid_calls;
    auto it = fake_machine.cpuid_leaves.find(leaf);
    return it == fake_machine.cpuid_leaves.end() ? cpuid_result{0, 0, 0, 0} : it->second;
}

uint64_t cpu_read_msr(uint32_t msr) {
    fake_machine.msr_reads.push_back(msr);
    // Reading an MSR nobody set yields 0 and leaves a zero entry in the map.
    return fake_machine.msrs[msr];
}

void cpu_write_msr(uint32_t msr, uint64_t value) {
    fake_machine.msr_writes.push_back(msr);
    fake_machine.msrs[msr] = value;
    if (fake_machine.msr_write_handler) fake_machine.msr_write_handler(msr, value);
}

uint64_t cpu_read_cr0() { return fake_machine.cr0; }
void cpu_write_cr0(uint64_t value) { fake_machine.cr0 = value; }

uint64_t cpu_read_flags() { return fake_machine.flags; }
void cpu_write_flags(uint64_t value) {
    uint64_t m = fake_machine.flags_changeable_mask;
    // Bits outside the mask keep their old value: with bit 21 masked out, writing 0x200002 over
    // 0x2 leaves 0x2.
    fake_machine.flags = (fake_machine.flags & ~m) | (value & m);
}

x87_probe_result cpu_x87_probe() {
    return fake_machine.x87_present ? fake_machine.x87 : x87_probe_result{0xffff, 0xffff};
}

bool cpu_rdrand64(uint64_t* value) {
    ++fake_machine.rdrand_calls;
    // A negative count is never decremented; a count of 2 fails twice and succeeds on the third
    // call. *value is untouched on failure.
    if (fake_machine.rdrand_failures < 0) return false;
    if (fake_machine.rdrand_failures > 0) {
        --fake_machine.rdrand_failures;
        return false;
    }
    *value = fake_machine.rdrand_value;
    return true;
}

uint64_t cpu_rdtsc() { return fake_machine.tsc_value; }

uint16_t cpu_code_selector() { return fake_machine.code_selector; }

void cpu_load_interrupt_table(uint64_t base, uint16_t limit) {
    fake_machine.interrupt_table_base = base;
    fake_machine.interrupt_table_limit = limit;
}

descriptor_table_register cpu_read_global_table() { return fake_machine.global_table; }

uint64_t cpu_read_cr3() { return fake_machine.cr3; }

// The protected-mode part's exception entry stubs are assembly, which the host does
// not build: 32 stubs of 16 bytes to point its interrupt table at.
extern "C" alignas(16) const char exception_stubs[32 * 16] = {};
