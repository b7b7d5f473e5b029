// The screen record of the boot parameter page on the UEFI road, from the
// firmware's graphics output.
#pragma once

#include "boot/image/boot_param_page.h"

// Fills the page's screen record; never stops the boot.
void setup_graphics(boot_param_page* page);
