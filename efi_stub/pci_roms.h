// The PCI option ROMs the firmware holds, as setup records.
#pragma once

#include "boot_parameter_block.h"

void collect_pci_roms(boot_parameter_block* block);
