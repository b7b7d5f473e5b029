// libFuzzer target: address randomisation over E820 tables, EFI memory maps
// and command lines from the input. Every run must keep the output or move
// it to a 2 MiB aligned slot at or above the minimum, below the limit, inside
// one usable range of the map that was scanned and clear of every range to
// avoid; the virtual base must stay in the kernel window.
//
// Input: one flag byte (bit 0: a UEFI hand-over page, bit 1: "EL32" rather
// than "EL64", bit 2: 5-level paging, bit 3: a 64 MiB kernel rather than the
// carried one), one byte of EFI descriptor size, one byte n, n bytes of
// command line, 8 bytes of time-stamp counter, then the records: E820
// records (20 bytes each, at most 128) and, read from the same bytes, the
// EFI descriptors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/lib/cpu_features.h"
#include "boot/placement/avoid_ranges.h"
#include "boot/placement/randomise.h"
#include "boot/placement/slot_scan.h"
#include "boot/platform/acpi.h"
#include "boot/unpack/boot_heap.h"
#include "boot/unpack/main.h"
#include "kernel_constants.h"
#include "tests/fakes/fake_cpu.h"

extern "C" {
std::uint32_t paging_5level;
}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t link_base = 0x1000000;

bool inside_one(const std::vector<phys_range>& usable, std::uint64_t start, std::uint64_t size) {
  for (const phys_range& r : usable)
    if (start >= r.start && size <= r.size && start - r.start <= r.size - size) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 11) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t descriptor_size = data[1];
  const std::size_t line_length = data[2];
  if (size < 3 + line_length + 8) return 0;
  const std::string line(reinterpret_cast<const char*>(data + 3), line_length);
  std::uint64_t tsc;
  std::memcpy(&tsc, data + 3 + line_length, 8);
  const std::uint8_t* records = data + 3 + line_length + 8;
  const std::size_t record_bytes = size - (3 + line_length + 8);

  fake::reset_cpu();
  reset_cpu_features();
  console_reset_for_tests();
  reset_avoid_ranges_for_tests();
  reset_slot_scan_for_tests();
  srat_fixed_range_count = 0;
  fake::cpu().set_cpuid(0, {1, 0, 0, 0});
  fake::cpu().set_cpuid(1, {0, 0, 0, 1u << 4});
  fake::cpu().tsc = tsc;
  boot_heap_base = heap_arena;
  boot_heap_end = heap_arena + heap_arena_size;
  boot_heap_cursor = nullptr;
  boot_heap_live = 0;
  paging_5level = (flags & 4) ? 1 : 0;

  static boot_param_page page;
  page = {};
  boot_param_ref = &page;
  page.header.working_area_size = 0x800000;
  const std::string cmdline = line;  // NUL-terminated copy
  if (!cmdline.empty()) {
    const auto at = reinterpret_cast<std::uintptr_t>(cmdline.c_str());
    set_page_cmdline_address(page, at);
  }

  std::vector<phys_range> e820_usable, efi_usable;
  const std::size_t e820_records = record_bytes / 20 < 128 ? record_bytes / 20 : 128;
  for (std::size_t i = 0; i < e820_records; ++i) {
    std::memcpy(&page.e820_records[i], records + 20 * i, 20);
    const e820_record& r = page.e820_records[i];
    if (r.type == 1 && r.length <= ~r.base) e820_usable.push_back({r.base, r.length});
  }
  page.e820_count = static_cast<std::uint8_t>(e820_records);

  std::vector<std::uint8_t> map(records, records + record_bytes);
  bool efi_scanned = false;
  if (flags & 1) {
    std::memcpy(page.efi_handoff.loader_tag, (flags & 2) ? "EL32" : "EL64", 4);
    page.efi_handoff.descriptor_size = descriptor_size;
    const auto at = reinterpret_cast<std::uintptr_t>(map.data());
    page.efi_handoff.memory_map_low = static_cast<std::uint32_t>(at);
    page.efi_handoff.memory_map_high = static_cast<std::uint32_t>(at >> 32);
    page.efi_handoff.memory_map_bytes = static_cast<std::uint32_t>(map.size());
    efi_scanned = descriptor_size >= 40;
    if (efi_scanned) {
      for (std::size_t at = 0; at + descriptor_size <= map.size(); at += descriptor_size) {
        efi_memory_descriptor d;
        std::memcpy(&d, map.data() + at, sizeof d);
        if ((d.Type == 7 || d.Type == 15) && d.NumberOfPages <= ~d.PhysicalStart / 0x1000)
          efi_usable.push_back({d.PhysicalStart, d.NumberOfPages * 0x1000});
      }
    }
  }

  const std::uint64_t needed = (flags & 8) ? 0x4000000 : kernel_needed_size(unpacked_size, kernel_min_area);
  std::uint64_t output = link_base, virtual_base = link_base;
  randomise_load_addresses(reinterpret_cast<const void*>(std::uintptr_t{0x1400000}), packed_size, &output, needed,
                           &virtual_base);

  check(virtual_base % 0x200000 == 0 && virtual_base >= link_base && virtual_base + needed <= 0x40000000);
  check(boot_heap_live == 0);
  check(slot_run_count <= slot_run_slots);
  if (output != link_base) {
    check(output % 0x200000 == 0 && output >= link_base);
    check(output + needed <= usable_memory_limit);
    check(inside_one(efi_scanned ? efi_usable : e820_usable, output, needed));
    for (const phys_range& r : avoid_ranges) {
      const std::uint64_t end = r.size > ~r.start ? ~std::uint64_t{0} : r.start + r.size;  // held at the top
      check(r.size == 0 ? !(output < r.start && r.start < output + needed)
                        : (output + needed <= r.start || end <= output));
    }
  }
  return 0;
}
