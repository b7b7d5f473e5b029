// PCI option ROMs for the kernel and the quirks of Apple firmware.
#pragma once

#include "boot/image/boot_param_page.h"

// Appends one chain node per PCI option ROM; never stops the boot.
void collect_pci_option_roms(boot_param_page* page);
// Only on firmware whose vendor is "Apple"; never stops the boot.
void apply_apple_quirks(boot_param_page* page);
