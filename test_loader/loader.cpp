// The test loader: a Multiboot kernel that QEMU starts. It takes the boot
// image, the command line and the initial RAM disk as modules, fills a boot
// parameter block as a 32-bit or 64-bit boot loader does and enters the
// image's protected-mode part. Options and output: README.md beside this file.
#include <stddef.h>
#include <stdint.h>

#include "bench_call.h"
#include "boot_parameter_block.h"

extern "C" {
[[noreturn]] void loader_main(uint32_t magic, uint32_t info);
[[noreturn]] void enter_image_32(uint32_t entry, uint32_t block, uint32_t data_selector);
[[noreturn]] void enter_image_64(uint32_t entry, uint32_t block, uint32_t pml4);
void call_64(uint32_t function, uint32_t argument, uint32_t pml4);
extern char loader_image_start[], loader_image_end[];

// The compiler may call these for copies and clears of records.
void* memcpy(void* d, const void* s, size_t n);
void* memmove(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
}

void* memmove(void* d, const void* s, size_t n) {
    auto* dst = static_cast<volatile uint8_t*>(d);
    auto* src = static_cast<const volatile uint8_t*>(s);
    if (dst < src) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        for (size_t i = n; i > 0; --i) dst[i - 1] = src[i - 1];
    }
    return d;
}
void* memcpy(void* d, const void* s, size_t n) { return memmove(d, s, n); }
void* memset(void* d, int c, size_t n) {
    auto* dst = static_cast<volatile uint8_t*>(d);
    for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(c);
    return d;
}

namespace {

// ---- machine --------------------------------------------------------------

inline void out8(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t in8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint64_t read_msr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}
inline void write_msr(uint32_t msr, uint64_t v) {
    asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(v)), "d"(uint32_t(v >> 32)));
}
inline uint64_t read_tsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}
// A physical address as a pointer; the asm hides the constant from the
// compiler, which would otherwise judge fixed addresses out of bounds.
inline uint8_t* phys(uint64_t a) {
    uintptr_t p = uintptr_t(a);
    asm("" : "+r"(p));
    return reinterpret_cast<uint8_t*>(p);
}

// isa-debug-exit: QEMU exits with (value << 1) | 1.
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t loader_failed_code = 0x20;  // exit status 65

// ---- COM1 -----------------------------------------------------------------

constexpr uint16_t com1 = 0x3f8;

void serial_init() {
    out8(com1 + 1, 0x00);  // no interrupts
    out8(com1 + 3, 0x80);  // divisor latch
    out8(com1 + 0, 0x01);  // 115200
    out8(com1 + 1, 0x00);
    out8(com1 + 3, 0x03);  // 8N1
    out8(com1 + 2, 0xc7);  // FIFO on, cleared
    out8(com1 + 4, 0x03);
}
void put_char(char c) {
    if (c == '\n') put_char('\r');
    for (int i = 0; i < 0x10000 && !(in8(com1 + 5) & 0x20); ++i) {
    }
    out8(com1, uint8_t(c));
}
}  // namespace

#include "text_out.h"

namespace {

[[noreturn]] void fail(const char* what, uint64_t value = ~0ull) {
    put("ORVIK-TL error ");
    put(what);
    if (value != ~0ull) {
        put(" ");
        put_hex(value);
    }
    put("\n");
    out8(debug_exit_port, loader_failed_code);
    for (;;) asm volatile("cli; hlt");
}

// ---- text -----------------------------------------------------------------

size_t length_of(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
bool same(const char* a, size_t n, const char* b) {
    return length_of(b) == n && [&] {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }();
}
// Whole text as a number, "0x" hex or decimal.
bool parse_number(const char* s, size_t n, uint64_t* out) {
    uint64_t v = 0;
    size_t i = 0;
    bool hex = n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex) i = 2;
    if (i == n) return false;
    for (; i < n; ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = hex ? (v << 4) | d : v * 10 + d;
    }
    *out = v;
    return true;
}

// ---- Multiboot information ---------------------------------------------------

struct [[gnu::packed]] multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
static_assert(offsetof(multiboot_info, mmap_addr) == 48);
struct [[gnu::packed]] multiboot_module {
    uint32_t start, end, string, reserved;
};
static_assert(sizeof(multiboot_module) == 16);
struct [[gnu::packed]] multiboot_mmap_entry {
    uint32_t size;  // of the rest of the entry
    uint64_t base, length;
    uint32_t type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);

constexpr uint32_t multiboot_loader_magic = 0x2badb002;
constexpr uint32_t mbi_memory_flag = 1u << 0;
constexpr uint32_t mbi_cmdline_flag = 1u << 2;
constexpr uint32_t mbi_modules_flag = 1u << 3;
constexpr uint32_t mbi_mmap_flag = 1u << 6;

// ---- options -------------------------------------------------------------------

struct options {
    uint64_t mode = 64;
    uint64_t run = 0x100000;
    uint64_t sentinel = 0;
    uint64_t records = 0;
    uint64_t preset = 0;
    uint64_t own_data = 0;
    uint64_t misc_enable34 = 0;
    uint64_t tsc = 0;
    uint64_t fill_unused = 0;
    uint64_t entry64 = 0x200;  // mode 64: the entry's offset in the part
    bool cursor_given = false;
    uint64_t cursor_col = 0, cursor_row = 0;
    uint64_t block = 0, cmdline_at = 0, initrd_at = 0, records_at = 0;  // 0 = loader's choice
    uint64_t record_head = 0;  // 0 = the first record the loader made
    uint64_t record_loop = 0;
    static constexpr unsigned e820_given_capacity = 8;
    unsigned e820_given = 0;  // ranges named by e820= words, in their order
    uint64_t e820_base[e820_given_capacity] = {}, e820_length[e820_given_capacity] = {};
    uint64_t map_limit = 0x100000000ull;
};

// "A,B": two numbers.
bool parse_pair(const char* s, size_t n, uint64_t* a, uint64_t* b) {
    size_t comma = 0;
    while (comma < n && s[comma] != ',') ++comma;
    return comma < n && parse_number(s, comma, a) && parse_number(s + comma + 1, n - comma - 1, b);
}

void parse_options(const char* s, options* o) {
    struct {
        const char* name;
        uint64_t* field;
    } table[] = {
        {"mode", &o->mode},         {"run", &o->run},
        {"sentinel", &o->sentinel}, {"records", &o->records},
        {"preset", &o->preset},     {"misc_enable34", &o->misc_enable34},
        {"tsc", &o->tsc},           {"block", &o->block},
        {"cmdline_at", &o->cmdline_at}, {"initrd_at", &o->initrd_at},
        {"records_at", &o->records_at}, {"fill_unused", &o->fill_unused},
        {"own_data", &o->own_data}, {"entry64", &o->entry64},
        {"record_head", &o->record_head}, {"record_loop", &o->record_loop},
        {"map_limit", &o->map_limit},
    };
    while (*s) {
        while (*s == ' ') ++s;
        const char* word = s;
        while (*s && *s != ' ') ++s;
        size_t n = size_t(s - word);
        if (!n) break;
        size_t eq = 0;
        while (eq < n && word[eq] != '=') ++eq;
        if (eq == n) continue;  // a bare word (QEMU may put the file name first)
        if (same(word, eq, "cursor")) {  // cursor=COL,ROW
            if (!parse_pair(word + eq + 1, n - eq - 1, &o->cursor_col, &o->cursor_row)) fail("cursor must be COL,ROW");
            o->cursor_given = true;
            continue;
        }
        if (same(word, eq, "e820")) {  // e820=BASE,LENGTH, once for each range
            if (o->e820_given == options::e820_given_capacity) fail("too many e820 ranges");
            if (!parse_pair(word + eq + 1, n - eq - 1, &o->e820_base[o->e820_given], &o->e820_length[o->e820_given]))
                fail("e820 must be BASE,LENGTH");
            ++o->e820_given;
            continue;
        }
        bool known = false;
        for (auto& t : table) {
            if (!same(word, eq, t.name)) continue;
            if (!parse_number(word + eq + 1, n - eq - 1, t.field)) fail("bad option value");
            known = true;
        }
        if (!known) fail("unknown option");
    }
    if (o->mode != 32 && o->mode != 64) fail("mode must be 32 or 64", o->mode);
    if (o->run >= 0x100000000ull) fail("run address above 4 GiB", o->run);
    if (o->cursor_col >= 80 || o->cursor_row >= 25) fail("cursor outside the 80x25 screen");
    if (o->entry64 >= 0x1000) fail("entry64 beyond the part's entries", o->entry64);
    if (o->map_limit > 0x100000000ull || o->map_limit % 0x200000) fail("map_limit: a 2 MiB multiple up to 4 GiB", o->map_limit);
}

// ---- placement -----------------------------------------------------------------

struct range {
    uint64_t start, end;  // [start, end)
};
constexpr int max_busy = 24;
range busy[max_busy];
int busy_count = 0;

void mark_busy(uint64_t start, uint64_t end) {
    if (busy_count == max_busy) fail("too many busy ranges");
    busy[busy_count++] = {start, end};
}
bool overlaps(uint64_t a, uint64_t b, const range& r) { return a < r.end && r.start < b; }

// The usable low areas, searched in order: conventional memory, then 1-16 MiB.
constexpr range arenas[] = {{0x10000, 0x9f000}, {0x100000, 0x1000000}};

// First 4 KiB-aligned place below 16 MiB clear of every busy range.
uint64_t place(uint64_t bytes) {
    for (const range& arena : arenas) {
        uint64_t at = arena.start;
        while (at + bytes <= arena.end) {
            bool clear = true;
            for (int i = 0; i < busy_count; ++i) {
                if (overlaps(at, at + bytes, busy[i])) {
                    at = (busy[i].end + 0xfff) & ~0xfffull;
                    clear = false;
                    break;
                }
            }
            if (clear) return at;
        }
    }
    fail("no room below 16 MiB for bytes", bytes);
}
// What the loader placed for the image (block, command line, initrd,
// records): the pattern over the image's memory leaves it alone, wherever a
// forced address put it.
constexpr int max_placed = 64;
range placed[max_placed];
int placed_count = 0;

uint64_t place_at(uint64_t forced, uint64_t bytes) {
    uint64_t at = forced ? forced : place(bytes);
    mark_busy(at, at + (bytes ? bytes : 1));
    if (placed_count == max_placed) fail("too many placed ranges");
    placed[placed_count++] = {at, at + (bytes ? bytes : 1)};
    return at;
}

// ---- setup records ---------------------------------------------------------------

// Record k (from 0): type 0x10 + k, 32 + 16*k payload bytes, byte i of the
// payload = (k * 0x25 + i * 7 + 1) & 0xff, so that each reads differently.
constexpr uint32_t record_type(uint32_t k) { return 0x10 + k; }
constexpr uint32_t record_bytes(uint32_t k) { return 32 + 16 * k; }
constexpr uint8_t record_byte(uint32_t k, uint32_t i) { return uint8_t(k * 0x25 + i * 7 + 1); }

// fill_unused: byte at block offset i; never 0.
constexpr uint8_t fill_byte(uint32_t i) { return uint8_t(0x80 | ((i * 0x1d) & 0x7f)); }

// ---- identity map for the 64-bit road ------------------------------------------

// Level 4, level 3 and four level-2 pages: the low 4 GiB (or up to limit)
// in 2 MiB pages.
alignas(4096) uint64_t page_tables[6][512];

uint32_t build_identity_map(uint64_t limit = 0x100000000ull) {
    for (auto& page : page_tables)
        for (auto& e : page) e = 0;
    page_tables[0][0] = uint32_t(uintptr_t(page_tables[1])) | 0x3;  // present, writable
    for (uint32_t k = 0; k < 4; ++k) page_tables[1][k] = uint32_t(uintptr_t(page_tables[2 + k])) | 0x3;
    for (uint32_t k = 0; k < 2048 && (uint64_t(k) << 21) < limit; ++k)
        page_tables[2 + k / 512][k % 512] = (uint64_t(k) << 21) | 0x83;  // present, writable, 2 MiB
    return uint32_t(uintptr_t(page_tables[0]));
}

void report(const char* what, uint64_t addr, uint64_t size) {
    put("ORVIK-TL ");
    put(what);
    put(" addr=");
    put_hex(addr);
    put(" size=");
    put_hex(size);
    put("\n");
}

// The benchmark's reference: the 64-bit module inflates the payload of the
// part just placed at run, with the image's own zlib build, into scratch
// memory above everything the boot uses; the TSC's advance over the call.
void bench_inflate(const multiboot_module& module, const loader_header& header, uint64_t run,
                   const range* used, int used_count, const multiboot_info* mbi) {
    uint64_t top = 0;
    for (int i = 0; i < used_count; ++i) top = used[i].end > top ? used[i].end : top;
    if (overlaps(module.start, module.end, {run, run + uint64_t(header.protected_part_paragraphs) * 16}))
        fail("bench module under the part", module.start);
    const uint8_t* member = phys(run + header.payload_start);
    uint32_t unpacked;
    memcpy(&unpacked, member + header.payload_bytes - 4, 4);  // the member's size field
    static bench_call_record record;
    record.heap = (top + 0x1fffff) & ~0x1fffffull;
    record.heap_bytes = 0x10000;
    record.output = record.heap + 0x200000;
    record.output_bytes = unpacked;
    record.input = uint64_t(uintptr_t(member)) + 10;  // past the gzip header (FLG 0)
    record.input_bytes = header.payload_bytes - 10;
    uint64_t memory_top = 0x100000 + (uint64_t(mbi->mem_upper) << 10);
    if (!(mbi->flags & mbi_memory_flag) || record.output + unpacked > memory_top)
        fail("no room for the bench inflation", record.output + unpacked);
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

const multiboot_module* mods_of(const multiboot_info* mbi) {
    return reinterpret_cast<const multiboot_module*>(phys(mbi->mods_addr));
}

// The pattern of fill_target: 32-bit word w at address a holds 0xa5000000 | a / 4.
void fill_target(uint64_t start, uint64_t end, const multiboot_module* mods, uint32_t mod_count) {
    uint64_t filled = 0;
    for (uint64_t at = start; at < end; at += 4) {
        bool module = false;
        for (uint32_t i = 0; i < mod_count; ++i) module |= at + 4 > mods[i].start && at < mods[i].end;
        for (int i = 0; i < placed_count; ++i) module |= at + 4 > placed[i].start && at < placed[i].end;
        if (module) continue;
        *reinterpret_cast<volatile uint32_t*>(phys(at)) = 0xa5000000u | uint32_t(at >> 2);
        filled += 4;
    }
    put("ORVIK-TL fill addr=");
    put_hex(start);
    put(" size=");
    put_hex(filled);
    put("\n");
}

}  // namespace

void loader_main(uint32_t magic, uint32_t info_address) {
    serial_init();
    put("ORVIK-TL begin\n");
    if (magic != multiboot_loader_magic) fail("not started by a Multiboot loader", magic);
    const auto* mbi = reinterpret_cast<const multiboot_info*>(phys(info_address));

    options opt;
    if (mbi->flags & mbi_cmdline_flag) parse_options(reinterpret_cast<const char*>(phys(mbi->cmdline)), &opt);

    // Modules by role: the last word of each module's string.
    const multiboot_module* image = nullptr;
    const multiboot_module* initrd = nullptr;
    const multiboot_module* cmdline = nullptr;
    const multiboot_module* bench = nullptr;
    mark_busy(uint64_t(uintptr_t(loader_image_start)), uint64_t(uintptr_t(loader_image_end)));
    mark_busy(info_address & ~0xfffu, (info_address & ~0xfffu) + 0x1000);
    if (mbi->flags & mbi_mmap_flag) mark_busy(mbi->mmap_addr, mbi->mmap_addr + mbi->mmap_length);
    if (mbi->flags & mbi_modules_flag) {
        const auto* mods = reinterpret_cast<const multiboot_module*>(phys(mbi->mods_addr));
        for (uint32_t i = 0; i < mbi->mods_count; ++i) {
            const char* s = reinterpret_cast<const char*>(phys(mods[i].string));
            size_t n = length_of(s);
            size_t w = n;
            while (w > 0 && s[w - 1] != ' ') --w;
            const char* role = s + w;
            if (same(role, n - w, "image")) image = &mods[i];
            else if (same(role, n - w, "initrd")) initrd = &mods[i];
            else if (same(role, n - w, "cmdline")) cmdline = &mods[i];
            else if (same(role, n - w, "bench")) bench = &mods[i];
            else fail("module without a role (image, initrd, cmdline, bench)");
            mark_busy(mods[i].start, mods[i].end);
            mark_busy(mods[i].string & ~0xfffu, (mods[i].string & ~0xfffu) + 0x1000);
        }
    }
    if (!image) fail("no image module");

    // The image's header and its protected-mode part.
    const uint8_t* file = phys(image->start);
    uint64_t file_bytes = image->end - image->start;
    if (file_bytes < 0x268) fail("image shorter than its header", file_bytes);
    const auto* header = reinterpret_cast<const loader_header*>(file + loader_header_offset);
    if (header->header_magic != header_magic_hdrs) fail("image without HdrS");
    uint64_t part_offset = (uint64_t(header->setup_sector_count) + 1) * 512;
    uint64_t part_bytes = uint64_t(header->protected_part_paragraphs) * 16;
    if (part_offset + part_bytes > file_bytes) fail("protected-mode part beyond the file", part_offset + part_bytes);
    uint32_t alignment = header->load_alignment;
    if (alignment == 0 || (alignment & (alignment - 1))) fail("load_alignment not a power of two", alignment);
    uint64_t footprint = header->load_footprint;
    uint64_t output = (opt.run + alignment - 1) & ~uint64_t(alignment - 1);
    if (output < 0x1000000) output = 0x1000000;
    put("ORVIK-TL image addr=");
    put_hex(image->start);
    put(" part_offset=");
    put_hex(part_offset);
    put(" part_bytes=");
    put_hex(part_bytes);
    put(" footprint=");
    put_hex(footprint);
    put(" run=");
    put_hex(opt.run);
    put(" output=");
    put_hex(output);
    put("\n");

    // The part must not land on the loader (its GDT, stack and page tables
    // stay in use); room is left above the part for its zero area and stack.
    range loader_range = {uint64_t(uintptr_t(loader_image_start)), uint64_t(uintptr_t(loader_image_end))};
    if (overlaps(opt.run, opt.run + part_bytes + 0x40000, loader_range)) fail("run range overlaps the loader", opt.run);
    mark_busy(opt.run, opt.run + footprint);
    mark_busy(output, output + footprint);
    mark_busy(0x9f000, 0x100000);  // EBDA, VGA, BIOS

    // The block.
    uint64_t block_address = place_at(opt.block, sizeof(boot_parameter_block));
    auto* block = reinterpret_cast<boot_parameter_block*>(phys(block_address));
    memset(block, 0, sizeof *block);
    if (opt.sentinel) memcpy(block, file, 0x268);  // boot sector and header
    else memcpy(&block->header_copy, header, sizeof(loader_header));
    report("block", block_address, sizeof *block);

    loader_header& h = block->header_copy;
    h.loader_kind = 0xff;
    h.entry32_address = uint32_t(opt.run);
    if (opt.preset) h.loader_flags |= segments_preset_flag;

    // Screen: text mode 3, 80x25, the cursor of page 0 from the BIOS data area.
    block->screen.video_mode_number = 3;
    block->screen.text_columns = 80;
    block->screen.text_rows = 25;
    block->screen.cursor_column = phys(0x450)[0] < 80 ? phys(0x450)[0] : 0;
    block->screen.cursor_row = phys(0x450)[1] < 25 ? phys(0x450)[1] : 0;
    if (opt.cursor_given) {
        block->screen.cursor_column = uint8_t(opt.cursor_col);
        block->screen.cursor_row = uint8_t(opt.cursor_row);
    }

    // Memory map.
    unsigned count = 0;
    if (opt.e820_given) {
        for (unsigned i = 0; i < opt.e820_given; ++i)
            block->e820_slots[count++] = {opt.e820_base[i], opt.e820_length[i], AddressRangeMemory};
    } else if (mbi->flags & mbi_mmap_flag) {
        uint32_t at = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
        while (at < end && count < e820_slot_capacity) {
            const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(phys(at));
            uint32_t t = e->type;
            block->e820_slots[count++] = {e->base, e->length, (t == 1 || (t >= 3 && t <= 5)) ? t : uint32_t(AddressRangeReserved)};
            at += e->size + 4;
        }
    } else if (mbi->flags & mbi_memory_flag) {
        block->e820_slots[count++] = {0, uint64_t(mbi->mem_lower) << 10, AddressRangeMemory};
        block->e820_slots[count++] = {0x100000, uint64_t(mbi->mem_upper) << 10, AddressRangeMemory};
    }
    block->e820_slot_count = uint8_t(count);
    put("ORVIK-TL e820 count=");
    put_dec(count);
    put("\n");

    // Command line: the module's bytes up to its first zero or line end.
    if (cmdline) {
        const char* text = reinterpret_cast<const char*>(phys(cmdline->start));
        uint64_t n = 0;
        while (n < cmdline->end - cmdline->start && text[n] && text[n] != '\n') ++n;
        uint64_t at = place_at(opt.cmdline_at, n + 1);
        memcpy(phys(at), text, n);
        phys(at)[n] = 0;
        h.cmdline_address_low = uint32_t(at);
        block->cmdline_address_high = uint32_t(at >> 32);
        report("cmdline", at, n);
    }

    // Initial RAM disk.
    if (initrd) {
        uint64_t n = initrd->end - initrd->start;
        uint64_t at = place_at(opt.initrd_at, n);
        memmove(phys(at), phys(initrd->start), n);
        h.initrd_address_low = uint32_t(at);
        h.initrd_size_low = uint32_t(n);
        block->initrd_address_high = uint32_t(at >> 32);
        block->initrd_size_high = 0;
        report("initrd", at, n);
    }

    // Setup records, chained in order, each at its own place (or one after
    // another from records_at).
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

    if (opt.record_head) {
        h.setup_record_head = opt.record_head;
        put("ORVIK-TL record_head addr=");
        put_hex(opt.record_head);
        put("\n");
    }

    // The block's bytes that a set loader_sentinel makes the image clear, and
    // that nothing else reads: a pattern, so that the kernel can tell whether
    // they survived. The address high halves (0x0c0-0x0cb) and the sentinel
    // keep what the loader put there.
    if (opt.fill_unused) {
        static constexpr range unused[] = {{0x0cc, 0x1c0}, {0x1eb, 0x1ef}, {0x1f0, 0x1f1},
                                           {0x268, 0x290}, {0xcd0, 0xd00}, {0xeec, 0x1000}};
        auto* bytes = reinterpret_cast<uint8_t*>(block);
        for (const range& r : unused)
            for (uint64_t i = r.start; i < r.end; ++i) bytes[i] = fill_byte(uint32_t(i));
    }

    if (opt.misc_enable34) {
        write_msr(0x1a0, read_msr(0x1a0) | (1ull << 34));
        put("ORVIK-TL misc_enable value=");
        put_hex(read_msr(0x1a0));
        put("\n");
    }

    // Everything the image will occupy from the output address (its copy,
    // zero area and page tables) gets a non-zero pattern, so that whatever
    // it must clear there is seen to be cleared. The modules are left alone.
    fill_target(output, output + footprint, mods_of(mbi), mbi->flags & mbi_modules_flag ? mbi->mods_count : 0);

    // Last, the part itself: it may lie over the image module it comes from.
    memmove(phys(opt.run), file + part_offset, part_bytes);

    uint32_t entry = uint32_t(opt.run) + (opt.mode == 64 ? uint32_t(opt.entry64) : 0);
    uint32_t pml4 = opt.mode == 64 ? build_identity_map(opt.map_limit) : 0;
    put("ORVIK-TL jump mode=");
    put_dec(uint32_t(opt.mode));
    put(" entry=");
    put_hex(entry);
    put(" block=");
    put_hex(block_address);
    put("\n");
    if (bench) bench_inflate(*bench, *header, opt.run, busy, busy_count, mbi);
    if (opt.tsc) {
        // The jump's own line is written after its read, so its cost falls
        // into what is timed from there; a line of the same form just before
        // it measures that cost, for the reader to take off.
        uint64_t mark = read_tsc();
        put("ORVIK-TL tsc mark=");
        put_hex(mark);
        put("\n");
        uint64_t t = read_tsc();
        put("ORVIK-TL tsc jump=");
        put_hex(t);
        put("\n");
    }
    if (opt.mode == 64) enter_image_64(entry, uint32_t(block_address), pml4);
    enter_image_32(entry, uint32_t(block_address), opt.preset || opt.own_data ? 0x28 : 0x18);
}
