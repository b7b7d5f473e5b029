// The ranges to avoid and the memory options of the command line (see
// avoid_ranges.h).
#include "boot/placement/avoid_ranges.h"

#include "boot/image/boot_param_page.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/console.h"
#include "boot/lib/string.h"
#include "boot/unpack/boot_heap.h"

// Collects what random placement of the kernel has to respect: memory ranges it may not overwrite,
// an upper limit for usable memory, and a number of 1 GiB pages to leave free. The results stay in
// these globals, which randomise_load_addresses fills and its slot choice then relies on. The
// caller sets usable_memory_limit before scan_memory_options runs, because options can only lower
// it and a limit still at 0 would ignore them. A set memmap_overflow makes the caller give up the
// physical pick, while the virtual base is still randomised.
phys_range avoid_ranges[avoid_range_slots];
std::uint32_t memmap_region_count;
std::uint8_t memmap_overflow;
std::uint64_t usable_memory_limit;
std::uint8_t hugepage_1g_selected;
std::uint64_t hugepages_1g_to_keep;

namespace {

constexpr std::uint64_t one_gib = 0x40000000;

// A size with its optional suffix; false when the text does not begin with a
// digit (parse_size_suffix would read such a text as 0, and would even
// consume a lone suffix letter).
bool read_size(const char* text, std::uint64_t* size, const char** end) {
  if (*text < '0' || *text > '9') return false;
  *size = parse_size_suffix(text, end);
  return true;
}

void lower_limit(std::uint64_t size) {
  if (size != 0 && size < usable_memory_limit) usable_memory_limit = size;
}

void reserve_range(std::uint64_t start, std::uint64_t size) {
  if (memmap_region_count >= memmap_region_slots) {
    memmap_overflow = 1;
    return;
  }
  // The count doubles as the next free index: the first reservation lands in slot 4, the fourth in
  // slot 7.
  avoid_ranges[avoid_memmap_first + memmap_region_count++] = {start, size};
}

// One element of a "memmap=" list; false when it cannot be honoured.
bool memmap_element(const char* element) {
  if (BOOT_STRING_NAME(strncmp)(element, "exactmap", 8) == 0) return false;
  std::uint64_t size;
  const char* after;
  if (!read_size(element, &size, &after)) return false;
  switch (*after) {
    case '@':  // usable memory: nothing to keep out
      return true;
    case '#':
    case '$':
    case '!': {
      std::uint64_t start;
      const char* start_end;
      // The size comes before the separator and the start after it, so "4096$8192" stores {8192,
      // 4096}.
      if (!read_size(after + 1, &start, &start_end)) return false;
      reserve_range(start, size);
      return true;
    }
    default:  // a size alone limits memory
      lower_limit(size);
      return true;
  }
}

// Order on the line matters, since a count applies to the page size named before it:
// "hugepagesz=2M hugepages=512 hugepagesz=1G hugepages=2" drops the 512 and keeps 2.
void hugepage_option(const char* param, const char* value) {
  if (!value) return;
  if (BOOT_STRING_NAME(strcmp)(param, "hugepagesz") == 0) {
    if (parse_size_suffix(value, nullptr) == one_gib) {
      if (hugepage_1g_selected) report_warning("Repeatedly set hugeTLB page size of 1G!\n");
      hugepage_1g_selected = 1;
    } else {
      hugepage_1g_selected = 0;
    }
  } else if (BOOT_STRING_NAME(strcmp)(param, "hugepages") == 0 && hugepage_1g_selected) {
    hugepages_1g_to_keep = parse_unsigned_number(value, nullptr, 0);
  }
}

}  // namespace

void fill_avoid_ranges(std::uint64_t input, std::uint64_t output) {
  const boot_param_page& page = *boot_param_ref;
  const std::uint64_t image_end = output + page.header.working_area_size;
  // With input 0x3000000, output 0x1000000 and a working area of 0x4000000, the end is 0x5000000
  // and the size 0x2000000. An end at or below input gives an empty range instead of a wrapped,
  // huge size.
  avoid_ranges[avoid_image] = {input, image_end > input ? image_end - input : 0};
  avoid_ranges[avoid_initrd] = {page_initrd_address(page), page_initrd_length(page)};
  if (const std::uint64_t line = page_cmdline_address(page)) {
    const auto* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(line));
    // The extra byte covers the NUL; a line that reaches the scan limit gets 2048 bytes.
    avoid_ranges[avoid_cmdline] = {line, BOOT_STRING_NAME(strnlen)(text, cmdline_scan_limit) + 1};
  }
  avoid_ranges[avoid_param_page] = {reinterpret_cast<std::uintptr_t>(boot_param_ref), sizeof(boot_param_page)};
}

void parse_memmap_list(char* value) {
  for (char* element = value; element;) {
    char* comma = BOOT_STRING_NAME(strchr)(element, ',');
    if (comma) *comma = '\0';
    if (!memmap_element(element)) {
      memmap_overflow = 1;
      // Elements already handled keep their effect; the rest of the list is not read.
      return;
    }
    element = comma ? comma + 1 : nullptr;
  }
}

void scan_memory_options(std::uint64_t line) {
  const auto* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(line));
  const std::size_t length = BOOT_STRING_NAME(strnlen)(text, cmdline_scan_limit);
  // A private copy is needed because parse_memmap_list writes NULs over the commas, and the
  // original line must stay intact.
  auto* tmp_cmdline = static_cast<char*>(boot_heap_alloc(static_cast<std::int32_t>(length + 1)));
  if (!tmp_cmdline) halt_with_message("Failed to allocate space for tmp_cmdline");
  BOOT_STRING_NAME(memcpy)(tmp_cmdline, text, length);
  tmp_cmdline[length] = '\0';

  for (char* rest = skip_whitespace(tmp_cmdline); *rest;) {
    char* param;
    char* value;
    rest = split_next_argument(rest, &param, &value);
    // A bare "--" ends the kernel's own options, so later words must not change the limits.
    if (!value && BOOT_STRING_NAME(strcmp)(param, "--") == 0) break;
    if (BOOT_STRING_NAME(strcmp)(param, "memmap") == 0) {
      // The substring test also lets through longer names that contain "hugepages";
      // hugepage_option compares exactly and ignores them.
      if (value) parse_memmap_list(value);
    } else if (BOOT_STRING_NAME(strstr)(param, "hugepages")) {
      hugepage_option(param, value);
    } else if (BOOT_STRING_NAME(strcmp)(param, "mem") == 0 && value) {
      // 0, and a value that is no size ("nopentium" among them), are ignored.
      std::uint64_t size;
      const char* end;
      if (read_size(value, &size, &end)) lower_limit(size);
    }
  }
  boot_heap_release(tmp_cmdline);
}

#if defined(BOOT_HOST)
void reset_avoid_ranges_for_tests() {
  for (phys_range& r : avoid_ranges) r = {0, 0};
  memmap_region_count = 0;
  memmap_overflow = 0;
  usable_memory_limit = 0;
  hugepage_1g_selected = 0;
  hugepages_1g_to_keep = 0;
}
#endif
