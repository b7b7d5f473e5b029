// Load-address randomisation of the legacy roads: the options and ranges to
// avoid, the slot scan, the physical pick and its checks, the virtual base.
// It never halts, but for want of boot-heap room for the command-line copy.
#include "boot/placement/randomise.h"

#include "boot/image/boot_header.h"
#include "boot/image/boot_param_page.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/console.h"
#include "boot/paging/paging_levels.h"
#include "boot/placement/avoid_ranges.h"
#include "boot/placement/entropy.h"
#include "boot/placement/slot_scan.h"
#include "boot/platform/acpi.h"
#include "boot/unpack/main.h"
#include "kernel_constants.h"

static_assert(virtual_slot_count(kernel_needed_size(unpacked_size, kernel_min_area)) >= 1,
              "the carried kernel leaves no virtual base below 1 GiB");

namespace {

bool chain_walk_ends() {
  return param_chain_walk(boot_param_ref->header.param_chain_head, [](const param_chain_node*) { return true; }) ==
         chain_walk_result::complete;
}

// A random slot of usable memory for the kernel, or 0 when there is none.
std::uint64_t pick_physical_slot(std::uint64_t output, std::uint64_t needed) {
  const std::uint64_t minimum = lowest_slot_address(output);
  if (minimum + needed > usable_memory_limit || memmap_overflow) return 0;
  if (!chain_walk_ends()) {
    report_warning("Boot data chain too long to avoid!\n");
    return 0;
  }
  scan_memory_map(minimum, needed);
  const std::uint64_t chosen = slot_total ? slot_address(random_boot_word("Physical") % slot_total) : 0;
  if (chosen == 0 || chosen < minimum || chosen + needed > usable_memory_limit) {
    report_warning("Invalid physical address chosen!\n");
    return 0;
  }
  return chosen;
}

}  // namespace

void randomise_load_addresses(const void* payload, std::uint64_t, std::uint64_t* output, std::uint64_t needed_size,
                              std::uint64_t* virtual_base) {
  if (boot_find_option_word("nokaslr") > 0) {
    report_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_param_ref->header.boot_load_flags |= boot_protocol::load_flag_randomised;
  usable_memory_limit = paging_5level ? memory_limit_5level : memory_limit_4level;

  fill_avoid_ranges(reinterpret_cast<std::uintptr_t>(payload), *output);
  if (const std::uint64_t line = boot_cmdline_address()) scan_memory_options(line);
  srat_fixed_range_count = static_cast<std::uint32_t>(srat_fixed_ranges_collect());

  if (const std::uint64_t chosen = pick_physical_slot(*output, needed_size))
    *output = chosen;
  else
    report_warning("Physical KASLR disabled: no suitable memory region!");

  if (const std::uint64_t slots = virtual_slot_count(needed_size))
    *virtual_base = virtual_window_start + (random_boot_word("Virtual") % slots) * slot_size;
}
