/*
 * Both functions copy a module's bytes to a place from place_at and store the address in the block
 * as two 32-bit halves, the low one in its header copy.
 */
#include "cmdline_and_initrd.h"

#include "console.h"
#include "machine.h"
#include "memory_routines.h"
#include "multiboot.h"
#include "placement.h"

void attach_cmdline(boot_parameter_block* block, const multiboot_module& cmdline, uint64_t forced) {
    const char* text = reinterpret_cast<const char*>(phys(cmdline.start));
    uint64_t n = 0;
    while (n < cmdline.end - cmdline.start && text[n] && text[n] != '\n') ++n;
    // The extra byte holds the final zero, so an empty text still takes one byte.
    uint64_t at = place_at(forced, n + 1);
    memcpy(phys(at), text, n);
    phys(at)[n] = 0;
    block->header_copy.cmdline_address_low = uint32_t(at);
    block->cmdline_address_high = uint32_t(at >> 32);
    report("cmdline", at, n);
}

void attach_initrd(boot_parameter_block* block, const multiboot_module& initrd, uint64_t forced) {
    uint64_t n = initrd.end - initrd.start;
    uint64_t at = place_at(forced, n);
    // A forced place may overlap the module, hence memmove.
    memmove(phys(at), phys(initrd.start), n);
    block->header_copy.initrd_address_low = uint32_t(at);
    block->header_copy.initrd_size_low = uint32_t(n);
    block->initrd_address_high = uint32_t(at >> 32);
    block->initrd_size_high = 0;
    report("initrd", at, n);
}
