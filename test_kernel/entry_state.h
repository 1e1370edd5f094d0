/* What the entry saves for the report, and the constants the entry and the
   C++ side agree on. Included by entry.S and kernel.cpp. */
#pragma once

/* Link addresses: virtual 0xffffffff81000000 is physical 0x1000000. */
#define TK_LINK_VIRT 0xffffffff81000000
#define TK_LINK_PHYS 0x1000000

/* Value of the absolute symbol tk_abs_anchor in kernel.ld; check_elf.py
   holds the two equal. */
#define TK_ABS_ANCHOR 0x1000

/* Byte offsets of the 8-byte slots of tk_entry_state. */
#define TK_SAVE_RIP 0         /* physical address of _start, from RIP */
#define TK_SAVE_RSI 8
#define TK_SAVE_RFLAGS 16
#define TK_SAVE_CS 24
#define TK_SAVE_DS 32
#define TK_SAVE_ES 40
#define TK_SAVE_SS 48
#define TK_SAVE_FS 56
#define TK_SAVE_GS 64
#define TK_SAVE_RSP 72
#define TK_SAVE_TSC 80
#define TK_SAVE_ABS64 88      /* the .quad _start field, as found */
#define TK_SAVE_ABS32 96      /* movq $_start (32S), sign-extended */
#define TK_SAVE_INVERSE 104   /* the PC32 field against tk_abs_anchor, zero-extended */
#define TK_SAVE_INVERSE_OFF 112 /* offset of that field from _start */
#define TK_SAVE_CR3 120       /* the tables the kernel was entered with: */
#define TK_SAVE_GDTR 128      /* sgdt: limit (2 bytes), then base (8); two slots */
#define TK_SAVE_IDTR 144      /* sidt, the same; two slots */
#define TK_SAVE_PDPT 160      /* the page below the top level for the low 512 GiB, 0 if none */
#define TK_SAVE_PD 168        /* its first four directories, one slot each, 0 if none */
#define TK_SAVE_SLOTS 25

/* Page tables for the kernel's own range: 4 KiB pages over at most this many
   bytes of image (kernel.ld asserts it), plus up to 2 MiB of alignment slack. */
#define TK_MAX_EXTENT 0x2000000
#define TK_PT_PAGES 17
