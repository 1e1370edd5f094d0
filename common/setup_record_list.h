// The one walk of the setup-record list (headed by the loader header's
// setup_record_head), for every stage that reads or extends it. A list
// that does not end within setup_record_walk_limit records counts as
// damaged, most likely a record that points back into the list: each
// walker gives up on it instead of spinning for ever. The walk lives in
// this header so that only the stages that walk the list carry it (the
// setup, which links all of common/, has none and no stack to spare).
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

constexpr unsigned setup_record_walk_limit = 1024;  // records

enum class record_walk : uint8_t {
    ended,    // the last record was reached (or the list is empty)
    stopped,  // the visitor ended the walk at a record
    endless,  // no end within setup_record_walk_limit records
};

// Calls visit(record) for each record in list order until it returns
// false, the list ends, or setup_record_walk_limit records were visited
// while another one follows.
template <typename Visit>
record_walk setup_record_list_walk(uint64_t head, Visit&& visit) {
    uint64_t address = head;
    for (unsigned walked = 0; address != 0; ++walked) {
        if (walked == setup_record_walk_limit) return record_walk::endless;
        auto* record = reinterpret_cast<setup_record*>(static_cast<uintptr_t>(address));
        if (!visit(record)) return record_walk::stopped;
        address = record->next_record_address;
    }
    return record_walk::ended;
}

// The last record of the list in *last (null for an empty list); false,
// and *last null, when the list does not end.
inline bool setup_record_list_last(uint64_t head, setup_record** last) {
    setup_record* seen = nullptr;
    const record_walk walk = setup_record_list_walk(head, [&](setup_record* record) {
        seen = record;
        return true;
    });
    *last = walk == record_walk::ended ? seen : nullptr;
    return walk == record_walk::ended;
}
