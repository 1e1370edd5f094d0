/* Forced into every zlib source file of the boot build: zlib's memory copy,
 * fill and compare become the image's own routines (see zlib_glue.cpp). */
#ifndef ORVIK_ZLIB_FREESTANDING_H
#define ORVIK_ZLIB_FREESTANDING_H
#ifdef __cplusplus
extern "C" {
#endif
void* zlib_copy_forward(void* destination, const void* source, unsigned long n);
void* zlib_fill_bytes(void* destination, int value, unsigned long n);
int zlib_bytes_compare(const void* a, const void* b, unsigned long n);
#ifdef __cplusplus
}
#endif
#define memcpy(d, s, n) zlib_copy_forward((d), (s), (unsigned long)(n))
#define memset(d, v, n) zlib_fill_bytes((d), (v), (unsigned long)(n))
#define memcmp(a, b, n) zlib_bytes_compare((a), (b), (unsigned long)(n))
#endif
