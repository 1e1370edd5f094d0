// memory_map_probe over scripted BIOS answers: each E820 call takes a control
// byte (carry, wrong signature, continuation 0, record written or the buffer
// left as it was), a continuation value and a record from the input; E801 and
// function 88h take their registers. A model of the rules, fed the same
// answers, says which calls must come, in which order and with which
// registers, and what the block must hold; the block's neighbours are
// watched by AddressSanitizer. Like a BIOS, the fake writes the E820 record
// where ES:DI points: only the bytes that land in the read buffer reach it.
#include <vector>

#include "setup_fuzz_support.h"

namespace {

constexpr uint32_t smap = 0x534D4150;

// The 20 bytes of a record written at es:di (the offset wraps in its
// segment). The read buffer lies at its own offset in the setup segment
// (the low 16 bits of its address, as the host build makes offsets).
void bios_writes_record(uint16_t es, uint16_t di, const e820_slot& record) {
    const uint16_t buffer = uint16_t(reinterpret_cast<uintptr_t>(&e820_read_buffer));
    for (uint16_t k = 0; k < sizeof record; ++k) {
        const uint8_t byte = reinterpret_cast<const uint8_t*>(&record)[k];
        const uint16_t at = uint16_t(di + k);
        if (es == fake_real_mode.ds && uint16_t(at - buffer) < sizeof record)
            reinterpret_cast<uint8_t*>(&e820_read_buffer)[uint16_t(at - buffer)] = byte;
        else if (es != fake_real_mode.ds)
            fake_real_mode.memory[uint32_t(es) * 16 + at] = byte;
        // else: elsewhere in the setup segment, outside what this target watches
    }
}

struct model {
    std::vector<e820_slot> slots;  // the map as it must end
    bool e820_done = false;
    uint32_t continuation = 0;     // what the next call must carry in EBX
    e820_slot buffer{};            // the read buffer as the BIOS leaves it
    uint32_t above_1m_kib = 0;
    uint16_t above_1m_kib_short = 0;
    unsigned e801_calls = 0, e88_calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_fuzz::input_reader in{data, size};
    fake_setup_reset();
    model m;
    fake_real_mode.bios = [&](uint8_t vector, int_reg_frame& r) {
        if (vector != 0x15) setup_fuzz::failure("a BIOS call other than int 15h");
        // A service that does not know the call leaves the carry flag alone.
        if (!(r.eflags & carry_flag)) setup_fuzz::failure("a call without the carry flag preset");
        if (r.eax == 0xE820) {
            if (m.e820_done) setup_fuzz::failure("an E820 call after the map ended");
            if (m.e801_calls || m.e88_calls) setup_fuzz::failure("E820 after E801 or 88h");
            if (r.ebx != m.continuation || r.ecx != 20 || r.edx != smap)
                setup_fuzz::failure("E820 call registers");
            const uint8_t control = in.u8();
            const uint32_t next = (control & 0x04) ? 0 : in.u32();
            if (control & 0x08) {
                for (size_t i = 0; i < sizeof(e820_slot); ++i) reinterpret_cast<uint8_t*>(&m.buffer)[i] = in.u8();
                bios_writes_record(r.es, r.di, m.buffer);
            }
            r.ebx = next;
            m.continuation = next;
            if (control & 0x01) {  // carry: the map so far stands
                m.e820_done = true;
                return;
            }
            r.eflags &= ~carry_flag;
            r.eax = (control & 0x02) ? (smap ^ in.u32()) | 1 : smap;  // bit 0: never the signature
            if (r.eax != smap) {
                m.slots.clear();
                m.e820_done = true;
                return;
            }
            m.slots.push_back(m.buffer);
            if (next == 0 || m.slots.size() == e820_slot_capacity) m.e820_done = true;
        } else if (r.ax == 0xE801) {
            if (!m.e820_done) setup_fuzz::failure("E801 before the map ended");
            if (m.e801_calls || m.e88_calls) setup_fuzz::failure("E801 after E801 or 88h");
            ++m.e801_calls;
            const uint8_t control = in.u8();
            r.ax = in.u16(), r.bx = in.u16(), r.cx = in.u16(), r.dx = in.u16();
            if (control & 0x01) return;
            r.eflags &= ~carry_flag;
            uint16_t low = r.ax, high = r.bx;
            if (r.cx || r.dx) low = r.cx, high = r.dx;
            if (low < 0x3C00) m.above_1m_kib = low;
            else if (low == 0x3C00) m.above_1m_kib = 0x3C00 + uint32_t(high) * 64;
        } else if (r.ah == 0x88) {
            if (r.al != 0) setup_fuzz::failure("88h with AL not 0");
            if (m.e801_calls != 1 || m.e88_calls) setup_fuzz::failure("88h not once after E801");
            ++m.e88_calls;
            const uint8_t control = in.u8();
            r.ax = in.u16();
            if (!(control & 0x01)) r.eflags &= ~carry_flag;
            m.above_1m_kib_short = r.ax;
        } else {
            setup_fuzz::failure("an unknown int 15h service");
        }
    };
    memory_map_probe();

    if (!m.e820_done || m.e801_calls != 1 || m.e88_calls != 1) setup_fuzz::failure("the calls made");
    if (setup_block.e820_slot_count != m.slots.size()) setup_fuzz::failure("e820_slot_count");
    for (size_t k = 0; k < m.slots.size(); ++k)
        if (std::memcmp(&setup_block.e820_slots[k], &m.slots[k], sizeof(e820_slot)) != 0)
            setup_fuzz::failure("e820 slot " + std::to_string(k));
    if (setup_block.above_1m_kib != m.above_1m_kib) setup_fuzz::failure("above_1m_kib");
    if (setup_block.screen.above_1m_kib_short != m.above_1m_kib_short) setup_fuzz::failure("above_1m_kib_short");
    return 0;
}
