// The graphics step as firmware without a graphics output device answers it:
// the screen record stays all zeros. Replaced when the mode choice arrives.
#include "efi/stub/graphics.h"

void setup_graphics(boot_param_page* page) { __builtin_memset(&page->screen, 0, sizeof(page->screen)); }
