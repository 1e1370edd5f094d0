#include "options.h"

#include "console.h"
#include "machine.h"
#include "multiboot.h"
#include "text.h"

namespace {

// One word "name=value"; a bare word is passed over.
void parse_option_word(const char* word, size_t n, options* o) {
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
    size_t eq = 0;
    while (eq < n && word[eq] != '=') ++eq;
    if (eq == n) return;  // a bare word (QEMU may put the file name first)
    if (same(word, eq, "cursor")) {  // cursor=COL,ROW
        if (!parse_pair(word + eq + 1, n - eq - 1, &o->cursor_col, &o->cursor_row)) fail("cursor must be COL,ROW");
        o->cursor_given = true;
        return;
    }
    if (same(word, eq, "e820")) {  // e820=BASE,LENGTH, once for each range
        if (o->e820_given == options::e820_given_capacity) fail("too many e820 ranges");
        if (!parse_pair(word + eq + 1, n - eq - 1, &o->e820_base[o->e820_given], &o->e820_length[o->e820_given]))
            fail("e820 must be BASE,LENGTH");
        ++o->e820_given;
        return;
    }
    bool known = false;
    for (auto& t : table) {
        if (!same(word, eq, t.name)) continue;
        if (!parse_number(word + eq + 1, n - eq - 1, t.field)) fail("bad option value");
        known = true;
    }
    if (!known) fail("unknown option");
}

void check_options(const options& o) {
    if (o.mode != 32 && o.mode != 64) fail("mode must be 32 or 64", o.mode);
    if (o.run >= 0x100000000ull) fail("run address above 4 GiB", o.run);
    if (o.cursor_col >= 80 || o.cursor_row >= 25) fail("cursor outside the 80x25 screen");
    if (o.entry64 >= 0x1000) fail("entry64 beyond the part's entries", o.entry64);
    if (o.map_limit > 0x100000000ull || o.map_limit % 0x200000) fail("map_limit: a 2 MiB multiple up to 4 GiB", o.map_limit);
}

void parse_options(const char* s, options* o) {
    while (*s) {
        while (*s == ' ') ++s;
        const char* word = s;
        while (*s && *s != ' ') ++s;
        size_t n = size_t(s - word);
        if (!n) break;
        parse_option_word(word, n, o);
    }
    check_options(*o);
}

}  // namespace

options read_options(const multiboot_info* mbi) {
    options opt;
    if (mbi->flags & mbi_cmdline_flag) parse_options(reinterpret_cast<const char*>(phys(mbi->cmdline)), &opt);
    return opt;
}
