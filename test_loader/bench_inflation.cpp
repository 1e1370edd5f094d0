/*
 * Times one inflation of the placed part's payload by a 64-bit module. Heap and output are laid
 * out above busy_top(), and one record carries their addresses to the module and brings its status
 * and byte count back. The overlap and room checks come before the call.
 */
#include "bench_inflation.h"

#include "bench_call.h"
#include "console.h"
#include "identity_map.h"
#include "loader_entry.h"
#include "machine.h"
#include "memory_routines.h"
#include "multiboot.h"
#include "placement.h"

void bench_inflate(const multiboot_module& module, const loader_header& header, uint64_t run,
                   const multiboot_info* mbi) {
    uint64_t top = busy_top();
    if (overlaps(module.start, module.end, {run, run + uint64_t(header.protected_part_paragraphs) * 16}))
        fail("bench module under the part", module.start);
    const uint8_t* member = phys(run + header.payload_start);
    uint32_t unpacked;
    memcpy(&unpacked, member + header.payload_bytes - 4, 4);  // the member's size field
    static bench_call_record record;
    // Rounds up to 2 MiB: top 0x345678 gives heap 0x400000 and output 0x600000; an aligned top
    // stays put.
    record.heap = (top + 0x1fffff) & ~0x1fffffull;
    record.heap_bytes = 0x10000;
    record.output = record.heap + 0x200000;
    record.output_bytes = unpacked;
    record.input = uint64_t(uintptr_t(member)) + 10;  // past the gzip header (FLG 0)
    // Still counts the 8-byte gzip trailer after the deflate data.
    record.input_bytes = header.payload_bytes - 10;
    uint64_t memory_top = 0x100000 + (uint64_t(mbi->mem_upper) << 10);
    if (!(mbi->flags & mbi_memory_flag) || record.output + unpacked > memory_top)
        fail("no room for the bench inflation", record.output + unpacked);
    // Built before the first TSC read, so the mapping work is not timed.
    uint32_t pml4 = build_identity_map();
    uint64_t t0 = read_tsc();
    call_64(module.start, uint32_t(uintptr_t(&record)), pml4);
    uint64_t t1 = read_tsc();
    if (record.status != 0) fail("bench inflation failed", uint64_t(record.status));
    put("ORVIK-TL inflate tsc=");
    put_hex(t1 - t0);
    put(" bytes=");
    put_hex(record.produced);
    put(" at=");
    put_hex(record.output);
    put("\n");
}
