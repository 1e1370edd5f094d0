// The test kernel's body: runs at its virtual address once entry.S has its
// own page tables loaded, checks what the boot image did and reports it on
// COM1, one fact per line (REPORT.md), then ends the VM.
//
// Addresses of code and data are absolute here (kernel code model): string
// literals, the ballast, the stack. They are right only if the boot image
// relocated them right. Block data is read through physical addresses, which
// the identity map of the low 4 GiB keeps valid.

#include <stddef.h>
#include <stdint.h>

#include "ballast_info.h"
#include "boot_parameter_block.h"
#include "entry_state.h"
#include "serial_port.h"

extern "C" {
extern uint64_t tk_entry_state[TK_SAVE_SLOTS];
extern const uint8_t tk_ballast_start[];
extern const uint8_t tk_ballast_end[];
extern const uint8_t _start[];
extern const uint8_t _end[];
[[noreturn]] void tk_main();

// The compiler may call these for copies and clears of its own.
void* memset(void* d, int c, size_t n) {
    auto* p = static_cast<volatile uint8_t*>(d);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(c);
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    auto* p = static_cast<volatile uint8_t*>(d);
    auto* q = static_cast<const uint8_t*>(s);
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
    return d;
}
}

namespace {

constexpr uint64_t identity_limit = uint64_t(1) << 32;
constexpr uint64_t sum_limit = 16u << 20;  // larger payloads are not summed
constexpr unsigned cmdline_limit = 4096;
constexpr unsigned setup_record_limit = 64;
constexpr unsigned efi_map_limit = 512;

// Reached through a pointer that lives in the last segment: reading it back
// needs the 64-bit relocation of that pointer and the mapping of .rodata.
constexpr uint64_t probe_value = 0x4f5256494b2d544bull;  // "KT-KIVRO"
const uint64_t probe_word = probe_value;
[[gnu::section(".tk_late"), gnu::used]] const uint64_t* volatile probe_pointer = &probe_word;

void put_char(char c) {
    if (c == '\n') serial_put_raw('\r');
    serial_put_raw(c);
}

}  // namespace

#include "text_out.h"

namespace {

void put_dec_field(const char* name, uint64_t v) {
    put(" ");
    put(name);
    put("=");
    put_dec(v);
}

void line(const char* what) {
    put("ORVIK-TK ");
    put(what);
}

// True when [addr, addr + len) lies wholly in the identity-mapped low 4 GiB.
bool readable(uint64_t addr, uint64_t len) {
    return addr <= identity_limit && len <= identity_limit - addr;
}

uint64_t fnv1a(const volatile uint8_t* p, uint64_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

const volatile uint8_t* phys(uint64_t addr) { return reinterpret_cast<const volatile uint8_t*>(addr); }

// " sum=0x..." of a physical range; "unmapped" past the identity map,
// "skipped" when too large to be worth the time.
void put_sum(uint64_t addr, uint64_t len) {
    put(" sum=");
    if (len == 0)
        put_hex(0);
    else if (!readable(addr, len))
        put("unmapped");
    else if (len > sum_limit)
        put("skipped");
    else
        put_hex(fnv1a(phys(addr), len));
}

// One byte of quoted text: printable ASCII as is, anything else and the
// quote and backslash as \xNN.
void put_text_byte(uint8_t c) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
        put("\\x");
        put_char("0123456789abcdef"[c >> 4]);
        put_char("0123456789abcdef"[c & 0xf]);
    } else {
        put_char(char(c));
    }
}

void put_cmdline(uint64_t addr) {
    put(" cmdline=");
    if (addr != 0 && !readable(addr, 1)) {
        put("unmapped");
        return;
    }
    put("\"");
    for (unsigned i = 0; addr != 0 && i < cmdline_limit && readable(addr + i, 1); ++i) {
        uint8_t c = phys(addr)[i];
        if (c == 0) break;
        put_text_byte(c);
    }
    put("\"");
}

int64_t sign_extend_32(uint32_t v) { return int64_t(int32_t(v)); }

// The five ranges of the block that a loader_sentinel makes the boot image
// clear: how many bytes of each are non-zero.
constexpr struct {
    unsigned first, last;
} scrub_ranges[] = {{0x0c0, 0x1bf}, {0x1eb, 0x1f0}, {0x268, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff}};

void report_scrub(const boot_parameter_block& b) {
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(&b);
    line("scrub nonzero=");
    const char* sep = "";
    for (const auto& r : scrub_ranges) {
        unsigned n = 0;
        for (unsigned i = r.first; i <= r.last; ++i) n += bytes[i] != 0;
        put(sep);
        put_dec(n);
        sep = ",";
    }
    put("\n");
}

// The text screen the record describes, as far as it fits in 80 columns,
// 60 rows and the 32 KiB text window: one line per row that holds anything
// but spaces and zero bytes.
constexpr unsigned vga_max_columns = 80;
constexpr unsigned vga_max_rows = 60;
constexpr unsigned vga_max_cells = 0x8000 / 2;

void report_vga(const console_screen_record& s) {
    const uint64_t base = s.video_mode_number == 7 ? 0xb0000 : 0xb8000;
    const unsigned stride = s.text_columns;  // cells per row, as the writer counts them
    const unsigned columns = stride < vga_max_columns ? stride : vga_max_columns;
    const auto* cells = phys(base);
    for (unsigned row = 0; stride != 0 && row < s.text_rows && row < vga_max_rows; ++row) {
        if (uint64_t(row) * stride + columns > vga_max_cells) break;
        const volatile uint8_t* first = cells + 2 * row * stride;
        unsigned used = columns;
        while (used > 0 && (first[2 * (used - 1)] == ' ' || first[2 * (used - 1)] == 0)) --used;
        if (used == 0) continue;
        line("vga");
        put_dec_field("row", row);
        put(" text=\"");
        for (unsigned c = 0; c < used; ++c) put_text_byte(first[2 * c]);
        put("\"\n");
    }
}

// A PCI option ROM record (type 3): the device's identifiers and location,
// the ROM's length, its first two bytes and the sum of the image alone.
constexpr uint32_t pci_rom_fields = 0x30;

void report_pci_rom(uint64_t at, uint32_t bytes) {
    const auto* p = phys(at);
    auto u16 = [&](unsigned o) { return uint64_t(p[o] | (p[o + 1] << 8)); };
    auto u64 = [&](unsigned o) {
        uint64_t v = 0;
        for (unsigned k = 0; k < 8; ++k) v |= uint64_t(p[o + k]) << (8 * k);
        return v;
    };
    const uint64_t length = u64(0x18);
    put_field("vendor", u16(0x10));
    put_field("devid", u16(0x12));
    put_field("rom_length", length);
    put_dec_field("segment", u64(0x20));
    put_dec_field("bus", u64(0x28));
    put_dec_field("device", u64(0x30));
    put_dec_field("function", u64(0x38));
    const uint64_t image = at + sizeof(setup_record) + pci_rom_fields;
    if (length >= 2 && length <= bytes - pci_rom_fields && length <= sum_limit && readable(image, length)) {
        put_field("rom_sig", uint64_t(phys(image)[0]) | (uint64_t(phys(image)[1]) << 8));
        put_field("rom_sum", fnv1a(phys(image), length));
    }
}

// The frame-buffer fields of the screen record, and how many of its 64
// bytes are not zero.
void report_frame_buffer(const console_screen_record& s) {
    line("fb");
    put_field("kind", s.display_kind);
    put_dec_field("width", s.fb_width);
    put_dec_field("height", s.fb_height);
    put_dec_field("depth", s.fb_bits_per_pixel);
    put_field("base", s.fb_base_low);
    put_field("size", s.fb_size_bytes);
    put_dec_field("line", s.fb_line_bytes);
    put_dec_field("red_bits", s.red_bits);
    put_dec_field("red_shift", s.red_shift);
    put_dec_field("green_bits", s.green_bits);
    put_dec_field("green_shift", s.green_shift);
    put_dec_field("blue_bits", s.blue_bits);
    put_dec_field("blue_shift", s.blue_shift);
    put_dec_field("spare_bits", s.spare_bits);
    put_dec_field("spare_shift", s.spare_shift);
    put_dec_field("pages", s.fb_page_count);
    put_field("caps", s.fb_capability_bits);
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(&s);
    unsigned n = 0;
    for (unsigned i = 0; i < sizeof s; ++i) n += bytes[i] != 0;
    put_dec_field("nonzero", n);
    put("\n");
}

// The VGA's vertical display end as its CRTC holds it: register 0x12, the
// overflow register 0x07 (bits 1 and 6 are bits 8 and 9 of the end) and the
// maximum scan line 0x09, through the index port that the miscellaneous
// output register selects (0x3D4 colour, 0x3B4 monochrome).
void report_crtc() {
    const uint16_t index = (inb(0x3CC) & 1) ? 0x3D4 : 0x3B4;
    const auto reg = [index](uint8_t r) {
        outb(index, r);
        return inb(uint16_t(index + 1));
    };
    line("crtc");
    put_field("vde", reg(0x12));
    put_field("overflow", reg(0x07));
    put_field("max_scan", reg(0x09));
    put("\n");
}

void report_block(const boot_parameter_block& b) {
    const loader_header& h = b.header_copy;
    line("block");
    put_field("loader_flags", h.loader_flags);
    put_field("loader_sentinel", b.loader_sentinel);
    put_field("cmdline_addr", cmdline_address(b));
    put_cmdline(cmdline_address(b));
    put_field("entry32", h.entry32_address);
    put_field("preferred", h.preferred_load_address);
    put("\n");

    line("initrd");
    put_field("addr", initrd_address(b));
    put_field("size", initrd_size(b));
    put_sum(initrd_address(b), initrd_size(b));
    put("\n");

    line("e820");
    put_dec_field("count", b.e820_slot_count);
    put("\n");
    for (unsigned i = 0; i < e820_slots_in_use(b); ++i) {
        const e820_slot& s = b.e820_slots[i];
        line("e820");
        put_dec_field("i", i);
        put_field("base", s.range_base);
        put_field("length", s.range_length);
        put_dec_field("type", s.range_type);
        put("\n");
    }

    uint64_t at = h.setup_record_head;
    for (unsigned n = 0; at != 0 && n < setup_record_limit; ++n) {
        line("setup_record");
        put_field("addr", at);
        if (!readable(at, sizeof(setup_record))) {
            put(" unmapped\n");
            break;
        }
        const auto* r = reinterpret_cast<const volatile setup_record*>(at);
        uint64_t next = r->next_record_address;
        uint32_t bytes = r->record_payload_bytes;
        put_dec_field("type", r->record_type);
        put_dec_field("bytes", bytes);
        put_sum(at + sizeof(setup_record), bytes);
        if (r->record_type == 3 && bytes >= pci_rom_fields && readable(at, sizeof(setup_record) + pci_rom_fields))
            report_pci_rom(at, bytes);
        put("\n");
        at = next;
    }

    line("screen");
    put_dec_field("mode", b.screen.video_mode_number);
    put_dec_field("cols", b.screen.text_columns);
    put_dec_field("rows", b.screen.text_rows);
    put_dec_field("cursor_col", b.screen.cursor_column);
    put_dec_field("cursor_row", b.screen.cursor_row);
    put_dec_field("height", b.screen.char_height);
    put_field("adapter", b.screen.adapter_info_word);
    put_dec_field("page", b.screen.display_page);
    put_dec_field("flags", b.screen.display_flags);
    put_field("request", h.video_mode_request);
    put("\n");
    report_frame_buffer(b.screen);

    report_scrub(b);
    report_vga(b.screen);
    report_crtc();
}

// The firmware's tables as the EFI stub left them; on the EFI roads also
// the firmware memory map they name, descriptor by descriptor.
void report_firmware(const boot_parameter_block& b) {
    const firmware_info& f = b.firmware;
    line("firmware");
    put_field("tag", f.loader_tag);
    put_field("systab", (uint64_t(f.system_table_high) << 32) | f.system_table_low);
    const uint64_t map = (uint64_t(f.memory_map_high) << 32) | f.memory_map_low;
    put_field("map", map);
    put_field("map_bytes", f.memory_map_bytes);
    put_field("desc_size", f.descriptor_size);
    put_field("desc_version", f.descriptor_version);
    put_field("above_1m_kib", b.above_1m_kib);
    put("\n");
    if (f.loader_tag != 0x34364c45 || f.descriptor_size < 40 || !readable(map, f.memory_map_bytes)) return;
    const uint32_t count = f.memory_map_bytes / f.descriptor_size;
    for (uint32_t i = 0; i < count && i < efi_map_limit; ++i) {
        const auto* d = reinterpret_cast<const volatile uint64_t*>(map + uint64_t(i) * f.descriptor_size);
        line("efi_map");
        put_dec_field("i", i);
        put_dec_field("type", uint32_t(d[0]));
        put_field("start", d[1]);
        put_field("pages", d[3]);
        put("\n");
    }
}

// The descriptor table loaded at the kernel's entry: limit, base, the
// descriptors at 0x10-0x28 and at the entry's code selector, and how many
// bytes of the whole table are not zero.
void report_gdt(const uint64_t* st) {
    const auto* saved = reinterpret_cast<const uint8_t*>(&st[TK_SAVE_GDTR / 8]);
    uint16_t limit = uint16_t(saved[0] | (saved[1] << 8));
    uint64_t base = 0;
    for (int k = 0; k < 8; ++k) base |= uint64_t(saved[2 + k]) << (8 * k);
    line("gdt");
    put_field("base", base);
    put_field("limit", limit);
    if (!readable(base, uint64_t(limit) + 1)) {
        put(" unmapped\n");
        return;
    }
    const auto* table = reinterpret_cast<const volatile uint8_t*>(base);
    const char* names[4] = {"d10", "d18", "d20", "d28"};
    for (unsigned k = 0; k < 4; ++k) {
        uint64_t v = 0;
        unsigned at = 0x10 + 8 * k;
        for (unsigned j = 0; j < 8 && at + j <= limit; ++j) v |= uint64_t(table[at + j]) << (8 * j);
        put_field(names[k], v);
    }
    // The descriptor that the code selector of the entry names (0 past the limit).
    const unsigned cs = unsigned(st[TK_SAVE_CS / 8]) & ~7u;
    uint64_t code = 0;
    for (unsigned j = 0; j < 8 && cs + j <= limit; ++j) code |= uint64_t(table[cs + j]) << (8 * j);
    put_field("dcs", code);
    // Whole descriptors only: a limit of 0x800 still names 256 of them.
    unsigned nonzero = 0;
    for (unsigned i = 0; i < ((limit + 1u) & ~7u); ++i) nonzero += table[i] != 0;
    put_dec_field("nonzero", nonzero);
    put("\n");
}

void cpuid(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

// The miscellaneous-enable register (0x1a0) exists on Intel processors only;
// elsewhere reading it may fault, so it is read only on GenuineIntel.
void report_misc_enable() {
    uint32_t a, b, c, d;
    cpuid(0, &a, &b, &c, &d);
    line("msr misc_enable=");
    if (b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e) {  // "Genu" "ineI" "ntel"
        uint32_t lo, hi;
        asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0x1a0));
        put_hex((uint64_t(hi) << 32) | lo);
    } else {
        put("none");
    }
    put("\n");
}

// The tables line; true when none of them overlaps [base, base + extent).
bool report_entry_tables(const uint64_t* st, uint64_t base, uint64_t extent) {
    auto inside = [&](uint64_t at, uint64_t bytes) { return at < base + extent && at + bytes > base; };
    auto saved_u16 = [&](unsigned offset) {
        uint16_t v;
        memcpy(&v, reinterpret_cast<const uint8_t*>(st) + offset, sizeof v);
        return v;
    };
    auto saved_u64 = [&](unsigned offset) {
        uint64_t v;
        memcpy(&v, reinterpret_cast<const uint8_t*>(st) + offset, sizeof v);
        return v;
    };
    const uint64_t cr3_page = st[TK_SAVE_CR3 / 8] & 0x000ffffffffff000ull;
    const uint64_t gdt = saved_u64(TK_SAVE_GDTR + 2), idt = saved_u64(TK_SAVE_IDTR + 2);
    const uint16_t gdt_limit = saved_u16(TK_SAVE_GDTR), idt_limit = saved_u16(TK_SAVE_IDTR);
    bool clear = !inside(cr3_page, 4096) && !inside(gdt, uint64_t(gdt_limit) + 1) &&
                 !inside(idt, uint64_t(idt_limit) + 1);
    line("tables");
    put_field("cr3", st[TK_SAVE_CR3 / 8]);
    put_field("pdpt", st[TK_SAVE_PDPT / 8]);
    if (st[TK_SAVE_PDPT / 8] != 0 && inside(st[TK_SAVE_PDPT / 8], 4096)) clear = false;
    put(" pd=");
    for (unsigned k = 0; k < 4; ++k) {
        const uint64_t pd = st[TK_SAVE_PD / 8 + k];
        if (k) put(",");
        put_hex(pd);
        if (pd != 0 && inside(pd, 4096)) clear = false;
    }
    put_field("gdt", gdt);
    put_field("gdt_limit", gdt_limit);
    put_field("idt", idt);
    put_field("idt_limit", idt_limit);
    put_dec_field("clear", clear ? 1 : 0);
    put("\n");
    return clear;
}

[[noreturn]] void end_vm(bool pass) {
    outl(0xf4, pass ? 0x10 : 0x11);  // isa-debug-exit: QEMU exits 33 or 35
    for (;;) asm volatile("cli; hlt");
}

}  // namespace

extern "C" [[noreturn]] void tk_main() {
    const uint64_t* st = tk_entry_state;
    serial_init();
    line("begin\n");

    line("entry");
    put_field("rip", st[TK_SAVE_RIP / 8]);
    put_field("rsi", st[TK_SAVE_RSI / 8]);
    put_field("rflags", st[TK_SAVE_RFLAGS / 8]);
    put_field("cs", st[TK_SAVE_CS / 8]);
    put_field("ds", st[TK_SAVE_DS / 8]);
    put_field("es", st[TK_SAVE_ES / 8]);
    put_field("ss", st[TK_SAVE_SS / 8]);
    put_field("fs", st[TK_SAVE_FS / 8]);
    put_field("gs", st[TK_SAVE_GS / 8]);
    put_field("rsp", st[TK_SAVE_RSP / 8]);
    put("\n");

    const uint64_t base = st[TK_SAVE_RIP / 8];
    line("placed");
    put_field("base", base);
    put("\n");

    // What each relocation kind says the kernel moved by.
    const uint64_t delta64 = st[TK_SAVE_ABS64 / 8] - TK_LINK_VIRT;
    const uint64_t delta32 = uint64_t(sign_extend_32(uint32_t(st[TK_SAVE_ABS32 / 8]) - uint32_t(TK_LINK_VIRT)));
    const uint32_t inverse_link = uint32_t(TK_ABS_ANCHOR - (TK_LINK_VIRT + st[TK_SAVE_INVERSE_OFF / 8]));
    const uint64_t delta_inverse = uint64_t(sign_extend_32(inverse_link - uint32_t(st[TK_SAVE_INVERSE / 8])));
    const char* kinds[3] = {"64", "32", "inverse32"};
    const uint64_t deltas[3] = {delta64, delta32, delta_inverse};
    for (int k = 0; k < 3; ++k) {
        line("reloc kind=");
        put(kinds[k]);
        put_field("delta", deltas[k]);
        put("\n");
    }

    const uint64_t ballast_bytes = uint64_t(tk_ballast_end - tk_ballast_start);
    const uint64_t ballast_sum = fnv1a(tk_ballast_start, ballast_bytes);
    line("ballast");
    put_dec_field("bytes", ballast_bytes);
    put_field("expected", TK_BALLAST_FNV1A);
    put_field("actual", ballast_sum);
    put("\n");

    const uint64_t block_addr = st[TK_SAVE_RSI / 8];
    const bool block_ok = block_addr != 0 && readable(block_addr, sizeof(boot_parameter_block));
    uint8_t loader_flags = 0;
    if (block_ok) {
        const auto& b = *reinterpret_cast<const boot_parameter_block*>(block_addr);
        loader_flags = b.header_copy.loader_flags;
        report_block(b);
        report_firmware(b);
    } else {
        line("block unmapped\n");
    }

    report_gdt(st);

    line("tsc");
    put_field("entry", st[TK_SAVE_TSC / 8]);
    put("\n");

    report_misc_enable();

    // The page tables and descriptor tables the kernel was entered with must
    // lie outside its own memory [base, base + extent): a kernel clears its
    // uninitialised data before it builds its own.
    const uint64_t extent = (uint64_t(_end - _start) + 0xfff) & ~uint64_t(0xfff);
    const bool tables_ok = report_entry_tables(st, base, extent);

    // Running here at all took the virtual mapping; check that it is the one
    // the relocations name and that data reads back through it.
    uint64_t rip;
    asm volatile("leaq 0(%%rip), %0" : "=r"(rip));
    const uint64_t virt = st[TK_SAVE_ABS64 / 8];
    const bool virtual_ok = rip >= virt && rip < virt + uint64_t(_end - _start) &&
                            uint64_t(_start) == virt && *probe_pointer == probe_value;

    // Not moved: no field changes (delta 0), wherever the kernel runs. Moved:
    // every field by base - 0x1000000, and only randomisation moves it.
    const uint64_t moved_by = base - TK_LINK_PHYS;
    const bool agree = delta64 == delta32 && delta64 == delta_inverse;
    const bool delta_ok = delta64 == 0 || (delta64 == moved_by && (loader_flags & layout_randomized_flag));

    const char* reason = nullptr;
    if (ballast_bytes != TK_BALLAST_BYTES || ballast_sum != TK_BALLAST_FNV1A)
        reason = "ballast";
    else if (!agree)
        reason = "reloc-disagree";
    else if (!delta_ok)
        reason = "reloc-base";
    else if (!virtual_ok)
        reason = "virtual";
    else if (!block_ok)
        reason = "block";
    else if (!tables_ok)
        reason = "tables";

    line("end verdict=");
    if (reason) {
        put("fail reason=");
        put(reason);
    } else {
        put("pass");
    }
    put("\n");
    end_vm(reason == nullptr);
}
