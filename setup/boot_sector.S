/* The image's first sector as the setup links it: the code that runs when a
 * PC firmware boots the image directly, and its text. The image tool writes
 * "MZ" over bytes 0-1, the PE header offset at 0x3c and the PE/COFF and
 * loader headers from 0x82 on; the zeros left here are theirs. */

        .code16
        .section .boot_sector, "ax", @progbits

        .globl  legacy_boot_refusal
legacy_boot_refusal:
        /* 0x00-0x01: "MZ", executed as dec %bp; pop %dx: harmless */
        .org    0x02
        ljmp    $0x07c0, $0x0007                /* CS = 0x07c0: offsets are sector offsets */
        .org    0x07
        movw    %cs, %ax                        /* all data in this sector */
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss                        /* stack: down from the segment's top */
        xorw    %sp, %sp
        sti                                     /* the BIOS services need interrupts */
        cld                                     /* lodsb runs upwards */
        movw    $refusal_text, %si              /* text at offset 0x40 of the sector */
1:      lodsb                                   /* next byte */
        testb   %al, %al                        /* NUL: text done */
        jz      2f
        movb    $0x0e, %ah                      /* int 10h teletype output of AL */
        movw    $0x0007, %bx                    /* page 0, colour 7 */
        int     $0x10
        jmp     1b                              /* and the next byte */
2:      xorw    %ax, %ax                        /* int 16h AH=0: wait for a key */
        int     $0x16
        int     $0x19                           /* the firmware's bootstrap */
        ljmp    $0xf000, $0xfff0                /* should it return: the reset vector */
        .org    0x2f                            /* the code ends by 0x2e (.org refuses to go back) */

        .org    0x40                            /* 0x3c-0x3f: the PE header offset */
refusal_text:
        .asciz  "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n"
        .org    0x82                            /* its NUL is the byte at 0x81, before the PE signature */

        .section .note.GNU-stack, "", @progbits
