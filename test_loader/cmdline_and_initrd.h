// The command line and the initial RAM disk: each copied from its module
// to a place of its own and named in the block.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

struct multiboot_module;

// The module's bytes up to its first zero or line end, with a zero after
// them, at forced or the loader's choice ("cmdline" line).
void attach_cmdline(boot_parameter_block* block, const multiboot_module& cmdline, uint64_t forced);
// The whole module, at forced or the loader's choice ("initrd" line).
void attach_initrd(boot_parameter_block* block, const multiboot_module& initrd, uint64_t forced);
