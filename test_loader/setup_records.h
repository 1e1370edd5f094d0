// The setup records the loader chains from the block's setup_record_head.
#pragma once

#include "boot_parameter_block.h"

struct options;

// records=N: record k (from 0) has type 0x10 + k and 32 + 16*k payload
// bytes, byte i = (k * 0x25 + i * 7 + 1) & 0xff, so that each reads
// differently; chained in order, each at its own place or one after
// another from records_at; record_loop=1 points the last back at the
// first ("setup_record" lines).
void chain_setup_records(boot_parameter_block* block, const options& opt);
// record_head=ADDR: the head overwritten as given ("record_head" line).
void override_record_head(boot_parameter_block* block, const options& opt);
