// Where the running image lies: addresses of its link symbols at run time.
// The image takes them from the linker script (PC-relatively, so they are run
// addresses); host tests set their own.
#pragma once

#include <cstdint>

struct image_link_layout {
  std::uintptr_t head;             // _head: image offset 0
  std::uintptr_t bss_start;        // start of the zero-initialised data (end of the copied span)
  std::uintptr_t bss_end;
  std::uintptr_t boot_table_area;  // 0x20000 bytes of table pages, 4 KiB aligned
  std::uintptr_t switch_top_page;  // the page handed to the paging-level switch
  std::uintptr_t image_end;        // end of the image in memory
};

inline constexpr std::uint64_t boot_table_area_size = 0x20000;

image_link_layout link_layout();

#if defined(BOOT_HOST)
void set_link_layout_for_tests(const image_link_layout& layout);
#endif
