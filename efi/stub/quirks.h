// PCI option ROMs for the kernel, PCI bus mastering stopped before the
// firmware is left, and the quirks of Apple firmware.
#pragma once

#include "boot/image/boot_param_page.h"

// Appends one chain node per PCI option ROM; never stops the boot.
void collect_pci_option_roms(boot_param_page* page);
// Only on firmware whose vendor is "Apple"; never stops the boot.
void apply_apple_quirks(boot_param_page* page);
// Turns off bus mastering of the PCI functions before boot services end
// ("efi=disable_early_pci_dma").
void disable_pci_bus_mastering();
