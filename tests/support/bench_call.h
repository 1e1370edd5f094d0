// The record through which the test loader calls the benchmark's guest
// module (bench_module.bin): the module inflates the raw deflate stream at
// input into output, with its zlib working memory taken from heap. Built
// into 32-bit (the loader) and 64-bit (the module) code alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct bench_call_record {
    uint64_t input;          // first byte of the raw deflate stream
    uint64_t input_bytes;
    uint64_t output;         // room for output_bytes
    uint64_t output_bytes;
    uint64_t heap;           // zlib's working memory
    uint64_t heap_bytes;
    uint64_t produced;       // out: bytes inflated
    int64_t status;          // out: 0 = the stream ended where expected, else zlib's code or -100
};
static_assert(sizeof(bench_call_record) == 64);
static_assert(offsetof(bench_call_record, produced) == 48);
static_assert(offsetof(bench_call_record, status) == 56);
