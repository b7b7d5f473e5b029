// These steps as firmware without PCI option ROMs or PCI functions to stop,
// and not made by Apple, answers them: nothing is appended or touched.
// Replaced when the real steps arrive.
#include "efi/stub/quirks.h"

void collect_pci_option_roms(boot_param_page*) {}
void apply_apple_quirks(boot_param_page*) {}
void disable_pci_bus_mastering() {}
