// The benchmark's reference: the bench module inflates the payload of the
// part just placed at run, with the image's own zlib build, into scratch
// memory above everything the boot uses.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

struct multiboot_info;
struct multiboot_module;

// Calls the module in long mode and reports the TSC's advance over the
// call ("inflate" line). Replaces the identity map with one of the whole
// low 4 GiB.
void bench_inflate(const multiboot_module& module, const loader_header& header, uint64_t run,
                   const multiboot_info* mbi);
