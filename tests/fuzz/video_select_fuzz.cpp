// The video mode selection's lookup and line editor over arbitrary backend
// lists, requests and keys. The input gives, in order: three lists (a count
// byte, 0-15 entries, each id u16, columns u8, rows u8), a byte of backends
// that refuse (bit per row), the screen's columns (u8), the heap's room
// (u16), a request (u16), then keys, one byte each, which arrive once the
// first prompt waits. video_mode_apply is run on the request alone, then
// video_select on "ask" with the keys; a model of the lookup and of the
// prompt, menu and editor says which backend must apply which entry, in
// what order, and what request the block must end with. Text memory, the
// snapshot and the lists are watched by AddressSanitizer.
#include <vector>

#include "fake_keyboard.h"
#include "setup_fuzz_support.h"
#include "video.h"

namespace {

struct applied {
    int row;
    video_mode_entry entry;
    bool operator==(const applied& o) const {
        return row == o.row && entry.mode_id == o.entry.mode_id && entry.mode_columns == o.entry.mode_columns &&
               entry.mode_rows == o.entry.mode_rows;
    }
};

std::vector<video_mode_entry> lists[3];
bool refuses[3];
int probes[3];
std::vector<applied> seen;

template <int row>
int scripted_apply(const video_mode_entry* e) {
    seen.push_back({row, *e});
    if (refuses[row]) return -1;
    cols_override = e->mode_columns;
    rows_override = e->mode_rows;
    screen_restore_pending = 1;
    return 0;
}

template <int row>
int scripted_probe() {
    ++probes[row];
    video_backend_table[row].backend_modes = lists[row].data();
    return int(lists[row].size());
}

constexpr uint16_t extra_first[3] = {0, 0x0200, 0x0100}, extra_count[3] = {0, 0x0200, 0x0080};

// The lookup as the selection must make it: the row and entry applied, or
// none (-1).
int model_lookup(uint16_t number, bool bios_probed, video_mode_entry* entry) {
    const uint16_t m = number == 0xFFFF ? 0x0F00 : number == 0xFFFE ? 0x0F01 : number;
    const uint32_t key = m & 0x7FFF;
    uint32_t position = 0;
    for (int row = 0; row < 3; ++row) {
        if (row == 2 && !bios_probed) continue;
        for (const auto& e : lists[row]) {
            const bool counted = e.mode_columns || e.mode_rows;
            if ((counted && key == position) || key == e.mode_id || key == uint32_t(e.mode_rows) * 256 + e.mode_columns) {
                *entry = e;
                return row;
            }
            position += counted;
        }
    }
    for (int row = 0; row < 3; ++row)
        if (extra_first[row] <= key && key < uint32_t(extra_first[row]) + extra_count[row]) {
            *entry = {uint16_t(key), 0, 0, 0};
            return row;
        }
    return -1;
}

// One apply as the model sees it: false when it fails (after the calls
// it makes).
bool model_apply(uint16_t number, bool bios_probed, std::vector<applied>& calls) {
    if (number == 0x0F04) return true;
    video_mode_entry e{};
    const int row = model_lookup(number, bios_probed, &e);
    if (row < 0) return false;
    calls.push_back({row, e});
    return !refuses[row];
}

// fake_setup_reset puts the image's rows back: these replace them.
void scripted_rows() {
    video_backend_table[0] = {"VGA", scripted_apply<0>, scripted_probe<0>, nullptr, 0, 0, 0, 0};
    video_backend_table[1] = {"VESA", scripted_apply<1>, scripted_probe<1>, nullptr, 0, 0, 0x0200, 0x0200};
    video_backend_table[2] = {"BIOS", scripted_apply<2>, scripted_probe<2>, nullptr, 0, 1, 0x0100, 0x0080};
}

void video_bios(uint8_t vector, int_reg_frame& r) {
    if (vector == 0x10 && r.ah == 0x0F) r.al = 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_fuzz::input_reader in{data, size};
    fake_setup_reset();
    for (int row = 0; row < 3; ++row) {
        lists[row].clear();
        const unsigned n = in.u8() % 16;
        for (unsigned i = 0; i < n; ++i) {
            const uint16_t id = in.u16();
            const uint16_t columns = in.u8(), rows = in.u8();
            lists[row].push_back({id, columns, rows, 0});
        }
        probes[row] = 0;
    }
    const uint8_t refusing = in.u8();
    for (int row = 0; row < 3; ++row) refuses[row] = (refusing >> row) & 1;
    scripted_rows();
    fake_real_mode.memory[0x44A] = in.u8();  // the screen's columns
    heap_limit = fake_real_mode.bss_end + in.u16() % (0xFDFF - fake_real_mode.bss_end);
    const uint16_t request = in.u16();
    fake_real_mode.bios = video_bios;
    while (in.left()) fake_keyboard.keys.push_back({in.u8(), 1});
    const std::vector<fake_key> keys(fake_keyboard.keys.begin(), fake_keyboard.keys.end());

    // The lookup alone.
    seen.clear();
    video_backends_probe(0);
    std::vector<applied> want;
    const bool ok = model_apply(request, false, want);
    const int got = video_mode_apply(request);
    if ((got == 0) != ok) setup_fuzz::failure("video_mode_apply's result");
    if (!(seen == want)) setup_fuzz::failure("video_mode_apply's entry");

    // The prompt, the menu and the editor.
    fake_setup_reset();
    fake_real_mode.bios = video_bios;
    fake_real_mode.memory[0x44A] = uint8_t(lists[0].empty() ? 80 : lists[0][0].mode_columns);
    heap_limit = fake_real_mode.bss_end + 0x8000;
    scripted_rows();
    for (int& p : probes) p = 0;
    for (const auto& k : keys) fake_keyboard.keys.push_back(k);
    seen.clear();
    want.clear();
    bool exhausted = false;
    try {
        setup_block.header_copy.video_mode_request = 0xFFFD;
        video_select();
    } catch (const fake_keyboard_exhausted&) {
        exhausted = true;  // the editor waits for a key that never comes
    }

    size_t k = 0;
    bool bios_probed = false, model_exhausted = false;
    uint16_t result = 0x0F04;
    for (;;) {
        // The prompt: keys until Enter, Space or no character; none left
        // is the time-out.
        int key = 0;
        while (k < keys.size()) {
            key = keys[k++].character;
            if (key == 0 || key == ' ' || key == '\r') break;
            key = 0x100;  // a bell
        }
        if (key != '\r') {
            result = 0x0F04;
            break;
        }
        uint32_t value = 0;
        for (;;) {  // the menu and its editor, again after "scan"
            char held[4];
            int n = 0;
            bool entered = false;
            while (k < keys.size()) {
                const int c = keys[k++].character;
                if (c == 8) {
                    if (n) --n;
                } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                    if (n < 4) held[n++] = char(c);
                } else if (c == '\r') {
                    entered = true;
                    break;
                }
            }
            if (!entered) {
                model_exhausted = true;
                break;
            }
            value = 0x0F04;
            if (n) {
                value = 0;
                for (int i = 0; i < n; ++i) {
                    const int c = held[i] | 0x20;
                    value = value * 16 + uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
                }
            }
            if (value != 0x1CCB7) break;
            bios_probed = true;
        }
        if (model_exhausted) break;
        result = uint16_t(value);
        if (model_apply(result, bios_probed, want)) break;
        // A failure: the message, the prompt again, which drops every key
        // left (they have all arrived), and then the time-out.
        k = keys.size();
    }
    if (exhausted != model_exhausted) setup_fuzz::failure("the editor's wait for a key");
    if (!(seen == want)) setup_fuzz::failure("the entries applied from the menu");
    if (probes[2] != (bios_probed ? 1 : 0)) setup_fuzz::failure("the BIOS backend's probes");
    if (!exhausted && setup_block.header_copy.video_mode_request != result)
        setup_fuzz::failure("the request recorded");
    return 0;
}
