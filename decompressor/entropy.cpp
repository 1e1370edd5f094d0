// The random value behind the load address: the build banner and the boot
// parameter block mixed with the best hardware source the processor has.
#include "cpu_features.h"
#include "decompressor.h"
#include "kaslr.h"
#include "platform.h"

namespace {

constexpr unsigned feature_rdrand = 158;  // CPUID leaf 1 ECX bit 30
constexpr unsigned feature_tsc = 4;       // CPUID leaf 1 EDX bit 4
constexpr unsigned rdrand_attempts = 10;

constexpr uint16_t pit_counter0_port = 0x40;
constexpr uint16_t pit_control_port = 0x43;
constexpr uint8_t pit_readback_counter0 = 0xc2;  // latch count and status of counter 0
constexpr uint8_t pit_status_null_count = 0x40;
// A timer that never clears its null-count bit (none there, the bus reads
// 0xff) must not stop the boot: give up and take the last count.
constexpr unsigned pit_readback_attempts = 0xffff;

uint64_t rotate_right_7(uint64_t r) { return (r >> 7) | (r << 57); }

uint64_t little_endian_word(const uint8_t* p) {
    uint64_t w = 0;
    for (unsigned i = 0; i < 8; ++i) w |= uint64_t(p[i]) << (8 * i);
    return w;
}

}  // namespace

uint64_t entropy_fold(uint64_t r) {
    unsigned __int128 product = (unsigned __int128)r * entropy_mix_multiplier;
    return uint64_t(product) + uint64_t(product >> 64);
}

uint16_t pit_counter_read() {
    uint8_t low = 0, high = 0;
    for (unsigned attempt = 0; attempt < pit_readback_attempts; ++attempt) {
        port_out8(pit_control_port, pit_readback_counter0);
        uint8_t status = port_in8(pit_counter0_port);
        low = port_in8(pit_counter0_port);
        high = port_in8(pit_counter0_port);
        if ((status & pit_status_null_count) == 0) break;
    }
    return uint16_t(high << 8 | low);
}

uint64_t entropy_value(const boot_parameter_block* block) {
    uint64_t r = 0;
    auto* banner = reinterpret_cast<const uint8_t*>(build_banner);
    for (uint32_t i = 0; i < build_banner_word_count; ++i) r = rotate_right_7(r) ^ little_endian_word(banner + 8 * i);
    auto* bytes = reinterpret_cast<const uint8_t*>(block);
    for (unsigned i = 0; i < sizeof(boot_parameter_block) / 8; ++i)
        r = rotate_right_7(r) ^ little_endian_word(bytes + 8 * i);

    console_write("KASLR using");
    bool have_random = false;
    if (cpu_feature_present(feature_rdrand)) {
        console_write(" RDRAND");
        uint64_t value = 0;
        for (unsigned attempt = 0; attempt < rdrand_attempts && !have_random; ++attempt)
            have_random = cpu_rdrand64(&value);
        if (have_random) {
            r ^= value;
            if (cpu_feature_present(feature_tsc)) {
                console_write(" RDTSC");
                r ^= cpu_rdtsc();
            }
        }
    }
    if (!have_random) {
        if (cpu_feature_present(feature_tsc)) {
            console_write(" RDTSC");
            r ^= cpu_rdtsc();
        } else {
            console_write(" i8254");
            r ^= pit_counter_read();
        }
    }
    r = entropy_fold(r);
    console_write("...\n");
    return r;
}
