// Stand-ins until the screen set-up and the PCI option ROM records exist:
// the screen record stays zero (so the decompressor writes to no screen)
// and no record is added.
#include "fw_display.h"
#include "pci_roms.h"
#include "text.h"

void fw_display_fill(boot_parameter_block* block) { fill_bytes(&block->screen, 0, sizeof block->screen); }

void collect_pci_roms(boot_parameter_block*) {}
