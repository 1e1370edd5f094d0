// Load-address randomisation: list the 2 MiB-aligned places below 1 GiB where
// the kernel fits in usable RAM without touching what the boot still needs,
// then pick one of them with entropy_value.
#include "kaslr.h"

#include "cmdline.h"
#include "decompressor.h"
#include "platform.h"

avoid_region avoid_table[avoid_row_count];
uint64_t candidate_table[candidate_capacity];
uint64_t candidate_count;

namespace {

using u128 = unsigned __int128;

// Ends are computed in 128 bits so that a range reaching past 2^64 still
// overlaps what lies above its start instead of wrapping to a low end.
bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    return u128(b) < u128(a) + a_size && u128(b) + b_size > u128(a);
}

// A list that does not end (setup_record_list.h) halts the boot with a
// message rather than let it pick a place that the records the walk never
// reached might cover.
bool touches_setup_record(const boot_parameter_block* block, uint64_t c, uint64_t extent) {
    auto clear_of = [&](const setup_record* record) {
        const uint64_t address = reinterpret_cast<uintptr_t>(record);
        return !ranges_overlap(c, extent, address, 16 + uint64_t(record->record_payload_bytes));
    };
    const record_walk walk = setup_record_list_walk(block->header_copy.setup_record_head, clear_of);
    if (walk == record_walk::endless) fatal_halt("Setup record list does not end");
    return walk == record_walk::stopped;
}

constexpr uint64_t page_bytes = 0x1000;
constexpr uint64_t entry_present = 1;
constexpr uint64_t entry_large_page = 1u << 7;
constexpr uint64_t entry_address_mask = 0x000ffffffffff000ull;

// Whether [c, c + extent) covers the table page at `page` or any table page
// below it; `level` is 4 for the top level and 1 for page tables. Entries
// of page tables, and entries with the large-page bit at the levels above,
// map memory instead of naming a table, so the walk ends there; it also
// passes over tables it could not read, past page_table_readable_limit.
// A tree is read through `visit`, which returns false to end the walk.
template <typename Visit>
bool table_tree_walk(uint64_t page, unsigned level, Visit& visit) {
    if (!visit(page)) return false;
    if (level == 1) return true;
    auto* entries = reinterpret_cast<const uint64_t*>(page);
    for (unsigned i = 0; i < page_bytes / 8; ++i) {
        const uint64_t entry = entries[i];
        if ((entry & entry_present) == 0 || (entry & entry_large_page) != 0) continue;
        const uint64_t next = entry & entry_address_mask;
        if (next >= page_table_readable_limit) continue;
        if (!table_tree_walk(next, level - 1, visit)) return false;
    }
    return true;
}

// The processor keeps translating through the table tree in force until the
// kernel proper loads its own, and on the EFI roads that tree is the
// firmware's, in boot-services data that the e820 table reports as usable
// RAM. A place that covers one of its pages would have the unpacking
// overwrite the translations of the code doing it. The walk follows the
// tree exactly as the processor does, from CR3 down to the page tables, so
// every page it could still use is one the walk compares with the place.
uint64_t table_tree_top() { return cpu_read_cr3() & entry_address_mask; }

bool touches_page_tables_walked(uint64_t c, uint64_t extent) {
    const uint64_t top = table_tree_top();
    if (top >= page_table_readable_limit) return false;
    bool touched = false;
    auto visit = [&](uint64_t page) {
        touched = ranges_overlap(c, extent, page, page_bytes);
        return !touched;
    };
    table_tree_walk(top, page_table_levels, visit);
    return touched;
}

// Walking the whole tree for every place costs thousands of entry reads a
// place, several milliseconds of the boot for an ordinary map. The tree is
// walked once instead, into runs of adjacent table pages; a tree whose pages
// fall into more runs than table_page_runs holds is walked place by place.
avoid_region table_page_runs[table_page_run_capacity];
unsigned table_page_run_count;
bool table_page_runs_complete;

void table_page_runs_collect() {
    table_page_run_count = 0;
    table_page_runs_complete = true;
    const uint64_t top = table_tree_top();
    if (top >= page_table_readable_limit) return;
    auto visit = [](uint64_t page) {
        if (table_page_run_count != 0) {
            avoid_region& last = table_page_runs[table_page_run_count - 1];
            if (page >= last.start && page - last.start < last.size) return true;  // walked again
            if (page == last.start + last.size) {
                last.size += page_bytes;
                return true;
            }
            if (page + page_bytes == last.start) {
                last.start = page;
                last.size += page_bytes;
                return true;
            }
        }
        if (table_page_run_count == table_page_run_capacity) return table_page_runs_complete = false;
        table_page_runs[table_page_run_count++] = {page, page_bytes};
        return true;
    };
    table_tree_walk(top, page_table_levels, visit);
}

bool touches_page_tables(uint64_t c, uint64_t extent) {
    if (!table_page_runs_complete) return touches_page_tables_walked(c, extent);
    for (unsigned i = 0; i < table_page_run_count; ++i)
        if (ranges_overlap(c, extent, table_page_runs[i].start, table_page_runs[i].size)) return true;
    return false;
}

bool place_is_free(const boot_parameter_block* block, uint64_t c, uint64_t extent) {
    for (const avoid_region& row : avoid_table)
        if (ranges_overlap(c, extent, row.start, row.size)) return false;
    return !touches_setup_record(block, c, extent) && !touches_page_tables(c, extent);
}

u128 align_up(u128 value) { return (value + (kaslr_alignment - 1)) & ~u128(kaslr_alignment - 1); }

}  // namespace

bool setup_record_overlaps(const boot_parameter_block* block, uint64_t start, uint64_t size) {
    return touches_setup_record(block, start, size);
}

void avoid_table_fill(const boot_parameter_block* block, const uint8_t* input, uint64_t input_length,
                      uint64_t extent) {
    uint64_t tail = (extent >> 12) + 0x8012;
    avoid_table[avoid_row_input_tail] = {reinterpret_cast<uint64_t>(input) + input_length - tail, tail};
    avoid_table[avoid_row_initrd] = {initrd_address(*block), initrd_size(*block)};

    uint64_t cmdline = cmdline_address(*block);
    avoid_table[avoid_row_cmdline] = {cmdline, cmdline_bytes(cmdline)};

    avoid_table[avoid_row_heap] = {heap_start_addr, decompressor_heap_bytes};
    avoid_table[avoid_row_stack] = {heap_limit_addr, decompressor_stack_bytes};

    // The whole running copy, from its first byte to the end of the load
    // footprint. The rows above leave the copy's code and data before the
    // tail of the input, and everything past the stack (the rest of the zero
    // area, with this table and the candidates, and the page tables) open;
    // where the copy distance lets a 2 MiB boundary fall in such a gap, a
    // place there would be unpacked over the code and tables that are doing
    // the unpacking. With the copy's own extent as a row no place overlaps
    // any byte of it, whatever the payload's size and the copy distance.
    const memory_span copy = running_copy_extent();
    avoid_table[avoid_row_running_copy] = {copy.start, copy.end - copy.start};

    // What the kernel proper is handed or runs on, wherever the loader or
    // the firmware put it: the block itself; on the EFI roads the firmware
    // memory map the block names (left allocated as loader data, which the
    // e820 table reports as usable RAM); and the descriptor table in force
    // now, which stays loaded into the kernel proper. The map's size is a
    // 32-bit word and the overlap test works in 128 bits, so no size wraps.
    avoid_table[avoid_row_block] = {reinterpret_cast<uint64_t>(block), sizeof(boot_parameter_block)};
    const firmware_info& firmware = block->firmware;
    if (firmware.loader_tag == loader_tag_el64)
        avoid_table[avoid_row_firmware_map] = {(uint64_t(firmware.memory_map_high) << 32) | firmware.memory_map_low,
                                               firmware.memory_map_bytes};
    else
        avoid_table[avoid_row_firmware_map] = {0, 0};
    const descriptor_table_register gdt = cpu_read_global_table();
    avoid_table[avoid_row_descriptor_table] = {gdt.base, uint64_t(gdt.limit) + 1};
}

void memory_map_candidate_scan(const boot_parameter_block* block, uint64_t output, uint64_t extent) {
    const u128 lowest = align_up(output);
    const unsigned slots = e820_slots_in_use(*block);
    table_page_runs_collect();
    for (unsigned i = 0; i < slots; ++i) {
        const e820_slot& slot = block->e820_slots[i];
        if (slot.range_type != AddressRangeMemory || slot.range_base >= kaslr_ceiling) continue;
        const u128 end = u128(slot.range_base) + slot.range_length;
        if (lowest > end) continue;
        const u128 first = align_up(slot.range_base > lowest ? u128(slot.range_base) : lowest);
        if (end < first) continue;
        const u128 top = end <= kaslr_ceiling ? end : u128(kaslr_ceiling);
        // first and top lie below 2^64 here, so c never wraps.
        for (u128 c = first; c + extent <= top; c += kaslr_alignment) {
            if (!place_is_free(block, uint64_t(c), extent)) continue;
            if (candidate_count < candidate_capacity) candidate_table[candidate_count++] = uint64_t(c);
        }
    }
}

uint64_t pick_output_address(boot_parameter_block* block, const uint8_t* input, uint64_t input_length,
                             uint64_t output, uint64_t extent) {
    if (boot_option_flag(*block, "nokaslr") != 0) {
        console_write("KASLR disabled by cmdline...\n");
        return output;
    }
    block->header_copy.loader_flags |= layout_randomized_flag;

    avoid_table_fill(block, input, input_length, extent);
    memory_map_candidate_scan(block, output, extent);
    if (candidate_count == 0) {
        console_write("KASLR could not find suitable E820 region...\n");
        return output;
    }
    uint64_t r = entropy_value(block);
    return candidate_table[r % candidate_count];
}
