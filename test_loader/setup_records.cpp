#include "setup_records.h"

#include <stddef.h>

#include "console.h"
#include "machine.h"
#include "memory_routines.h"
#include "options.h"
#include "placement.h"

namespace {

constexpr uint32_t record_type(uint32_t k) { return 0x10 + k; }
constexpr uint32_t record_bytes(uint32_t k) { return 32 + 16 * k; }
constexpr uint8_t record_byte(uint32_t k, uint32_t i) { return uint8_t(k * 0x25 + i * 7 + 1); }

}  // namespace

void chain_setup_records(boot_parameter_block* block, const options& opt) {
    loader_header& h = block->header_copy;
    uint8_t* link = reinterpret_cast<uint8_t*>(&h) + offsetof(loader_header, setup_record_head);
    uint64_t next_forced = opt.records_at;
    for (uint32_t k = 0; k < opt.records; ++k) {
        uint64_t bytes = sizeof(setup_record) + record_bytes(k);
        uint64_t at = place_at(next_forced, bytes);
        if (next_forced) next_forced = (at + bytes + 7) & ~7ull;
        auto* r = reinterpret_cast<setup_record*>(phys(at));
        r->next_record_address = 0;
        r->record_type = record_type(k);
        r->record_payload_bytes = record_bytes(k);
        for (uint32_t i = 0; i < record_bytes(k); ++i) r->record_payload[i] = record_byte(k, i);
        memcpy(link, &at, sizeof at);
        link = phys(at) + offsetof(setup_record, next_record_address);
        if (opt.record_loop && k + 1 == opt.records) memcpy(link, &h.setup_record_head, sizeof at);
        put("ORVIK-TL setup_record i=");
        put_dec(k);
        put(" addr=");
        put_hex(at);
        put(" type=");
        put_dec(record_type(k));
        put(" bytes=");
        put_dec(record_bytes(k));
        put("\n");
    }
}

void override_record_head(boot_parameter_block* block, const options& opt) {
    block->header_copy.setup_record_head = opt.record_head;
    put("ORVIK-TL record_head addr=");
    put_hex(opt.record_head);
    put("\n");
}
