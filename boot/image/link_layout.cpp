// Run addresses of the image's link symbols.
#include "boot/image/link_layout.h"

#if defined(BOOT_IMAGE)

extern "C" {
// Declared as arrays so that each name yields the symbol's address; there is no pointer variable
// to load.
extern unsigned char _head[], _bss_start[], _bss_end[], boot_table_area[], switch_top_page[], _image_end[];
}

image_link_layout link_layout() {
  return {reinterpret_cast<std::uintptr_t>(_head),           reinterpret_cast<std::uintptr_t>(_bss_start),
          reinterpret_cast<std::uintptr_t>(_bss_end),        reinterpret_cast<std::uintptr_t>(boot_table_area),
          reinterpret_cast<std::uintptr_t>(switch_top_page), reinterpret_cast<std::uintptr_t>(_image_end)};
}

#else

namespace {
// All addresses are zero until set_link_layout_for_tests stores a layout; a later call replaces
// the whole record.
image_link_layout test_layout{};
}
image_link_layout link_layout() { return test_layout; }
void set_link_layout_for_tests(const image_link_layout& layout) { test_layout = layout; }

#endif
