// Stand-in until the PCI option ROM records exist: no record is added.
#include "pci_roms.h"

void collect_pci_roms(boot_parameter_block*) {}
