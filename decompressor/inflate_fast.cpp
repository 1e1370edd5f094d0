// The inflater's inner loop, in place of zlib's inffast.c: literals, lengths
// and distances of one block until the block ends, the input or the output
// runs short, or the data is bad. The contract is zlib's (inffast.h): entered
// from inflate() in mode LEN with at least 6 input bytes and 258 output bytes
// left, fewer than 8 bits held; leaves mode LEN, TYPE or BAD.
//
// Why not zlib's own: it copies a match one byte at a time and leaves the
// rest to the compiler, which turns the copy into 16-byte SSE moves on a
// normal build. The boot code may not touch SSE registers, and a match
// copied bytewise ran about three times slower than the vector copy, which
// on a kernel full of long repeats left the boot build 15-20% behind the
// system's zlib. Here a match moves in 8-byte words whatever the distance,
// and never a byte past its end: in-place inflation counts on the output
// reaching no further than the data so far.
//
// Input is read eight bytes at a time while at least eight are left; bytes
// beyond those taken into the bit buffer are read again at the next refill,
// so the inflater never depends on input it has not consumed (in-place
// inflation overwrites consumed input only).
#include <stdint.h>

extern "C" {
#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"
#include "inffast.h"
}

namespace {

inline uint64_t load_word(const unsigned char* p) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    return w;
}

inline void store_word(unsigned char* p, uint64_t w) { __builtin_memcpy(p, &w, 8); }

// n bytes from a source that does not overlap the destination, or lies at
// least eight bytes below it (so every word read is already final).
inline unsigned char* copy_words(unsigned char* out, const unsigned char* from, unsigned n) {
    while (n >= 16) {  // two words a round: interleaved, so a distance of 8 still holds
        store_word(out, load_word(from));
        store_word(out + 8, load_word(from + 8));
        out += 16;
        from += 16;
        n -= 16;
    }
    if (n >= 8) {
        store_word(out, load_word(from));
        out += 8;
        from += 8;
        n -= 8;
    }
    while (n--) *out++ = *from++;
    return out;
}

// A match: len bytes, each a copy of the byte dist before it, written
// upwards. Below eight, a distance is widened to the next multiple of it
// from 8 up, which repeats the same pattern once the first bytes exist.
inline unsigned char* copy_match(unsigned char* out, unsigned dist, unsigned len) {
    const unsigned char* from = out - dist;
    if (dist >= 8) return copy_words(out, from, len);
    unsigned wide = dist * ((8 + dist - 1) / dist);
    unsigned head = wide - dist < len ? wide - dist : len;
    for (unsigned i = 0; i < head; ++i) *out++ = *from++;
    return copy_words(out, out - wide, len - head);
}

// A match whose first `back` bytes lie before the current call's output, in
// the sliding window (at most whave bytes back); the rest follows from the
// output. Outside the decode loop, to keep the loop small: the image inflates
// into one buffer and never comes here.
[[gnu::noinline]] unsigned char* copy_through_window(unsigned char* out, unsigned dist, unsigned len, unsigned back,
                                                    const inflate_state& state) {
    const unsigned wsize = state.wsize, wnext = state.wnext;
    const unsigned char* from;
    if (wnext == 0) {
        from = state.window + wsize - back;
    } else if (wnext < back) {  // the piece wraps around the window's end
        from = state.window + wsize + wnext - back;
        back -= wnext;
        if (back < len) {
            len -= back;
            out = copy_words(out, from, back);
            from = state.window;
            back = wnext;
        }
    } else {
        from = state.window + wnext - back;
    }
    if (back >= len) return copy_words(out, from, len);
    out = copy_words(out, from, back);
    return copy_match(out, dist, len - back);
}

}  // namespace

// Aligned so that the function (under 2 KiB) never straddles a 4 KiB page:
// under QEMU's TCG a branch into another page is not chained to the next
// translated block but looked up each time, and the decode loop ran 40-50%
// slower across a boundary. The part's code follows the payload, so without
// the alignment where the boundary fell moved with the payload's size.
extern "C" [[gnu::aligned(2048)]] void ZLIB_INTERNAL inflate_fast(z_streamp strm, unsigned start) {
    auto* state = reinterpret_cast<inflate_state*>(strm->state);
    const unsigned char* in = strm->next_in;
    const unsigned char* const in_end = in + strm->avail_in;
    // A length/distance pair takes at most 48 bits: while in < last, six
    // bytes are left, enough for one more symbol without a check.
    const unsigned char* const last = in + (strm->avail_in - 5);
    unsigned char* out = strm->next_out;
    unsigned char* const beg = out - (start - strm->avail_out);  // inflate()'s first output byte
    unsigned char* const end = out + (strm->avail_out - 257);    // while out < end, 258 bytes are free
    const code* const lcode = state->lencode;
    const code* const dcode = state->distcode;
    const uint64_t lmask = (uint64_t(1) << state->lenbits) - 1;
    const uint64_t dmask = (uint64_t(1) << state->distbits) - 1;
    uint64_t hold = state->hold;
    unsigned bits = state->bits;

    do {
        // 56 bits or more in the buffer afterwards (48 or more within the
        // last eight bytes, where at least six are left): a whole pair.
        if (in_end - in >= 8) {
            hold |= load_word(in) << bits;
            in += (63 - bits) >> 3;
            bits |= 56;
        } else {
            while (bits <= 56 && in < in_end) {
                hold |= uint64_t(*in++) << bits;
                bits += 8;
            }
        }
        code here = lcode[hold & lmask];
        for (;;) {  // length/literal code, through its second-level table if need be
            hold >>= here.bits;
            bits -= here.bits;
            unsigned op = here.op;
            if (op == 0) {  // literal
                *out++ = static_cast<unsigned char>(here.val);
                // Literals come in runs: a second one straight away, which
                // spares a round of the loop. The refill left 48 bits or
                // more and a code takes at most 15, so a whole code is still
                // held; of the room for 258 bytes one is used.
                code next = lcode[hold & lmask];
                if (next.op == 0) {
                    hold >>= next.bits;
                    bits -= next.bits;
                    *out++ = static_cast<unsigned char>(next.val);
                }
                break;
            }
            if (op & 16) {  // length base, op & 15 extra bits
                unsigned len = here.val;
                op &= 15;
                len += unsigned(hold) & ((1u << op) - 1);
                hold >>= op;
                bits -= op;
                here = dcode[hold & dmask];
                for (;;) {  // distance code, through its second-level table if need be
                    hold >>= here.bits;
                    bits -= here.bits;
                    op = here.op;
                    if (op & 16) break;
                    if (op & 64) {
                        strm->msg = const_cast<char*>("invalid distance code");
                        state->mode = BAD;
                        goto leave;
                    }
                    here = dcode[here.val + (hold & ((uint64_t(1) << op) - 1))];
                }
                op &= 15;
                unsigned dist = here.val + (unsigned(hold) & ((1u << op) - 1));
                hold >>= op;
                bits -= op;
                unsigned produced = unsigned(out - beg);
                if (dist <= produced) {
                    out = copy_match(out, dist, len);
                    break;
                }
                // Reaches back before this call's output: the first part
                // comes from the sliding window.
                if (dist - produced > state->whave) {
                    strm->msg = const_cast<char*>("invalid distance too far back");
                    state->mode = BAD;
                    goto leave;
                }
                out = copy_through_window(out, dist, len, dist - produced, *state);
                break;
            }
            if ((op & 64) == 0) {  // second-level length/literal table
                here = lcode[here.val + (hold & ((uint64_t(1) << op) - 1))];
                continue;
            }
            state->mode = (op & 32) ? TYPE : BAD;  // end of block, or a bad code
            if (!(op & 32)) strm->msg = const_cast<char*>("invalid literal/length code");
            goto leave;
        }
    } while (in < last && out < end);

leave:
    // Hand back whole bytes not used yet; what is left of the buffer is
    // fewer than 8 bits, with nothing set above them.
    in -= bits >> 3;
    bits &= 7;
    hold &= (uint64_t(1) << bits) - 1;
    strm->next_in = const_cast<unsigned char*>(in);
    strm->next_out = out;
    strm->avail_in = unsigned(in_end - in);
    strm->avail_out = unsigned(end - out) + 257;
    state->hold = static_cast<unsigned long>(hold);
    state->bits = bits;
}
