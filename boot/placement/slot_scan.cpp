// The slot scan and the pick walk (see slot_scan.h).
#include "boot/placement/slot_scan.h"

#include "boot/image/boot_param_page.h"
#include "boot/placement/avoid_ranges.h"
#include "boot/platform/acpi.h"
#include "boot/platform/efi_tables.h"
#include "efi/stub/stub_options.h"

// Turns the firmware's memory map into a table of possible load addresses and maps a slot number
// back to an address. Control runs one way: the scan picks a map source, clips each usable range
// to SRAT memory, cuts it around avoided ranges, sets 1 GiB pages aside and appends what is left.
// The last steps subtract unsigned values unchecked and rely on the earlier ones passing pieces of
// at least the needed size. srat_fixed_range_count, avoid_ranges, hugepages_1g_to_keep and
// usable_memory_limit must be final before the scan, and slot_address is meaningful after it.
slot_run slot_run_table[slot_run_slots];
std::uint32_t slot_run_count;
// Sum of slots over the first slot_run_count runs; store_slot_run updates both together, so a
// random k below this total always falls inside a run.
std::uint64_t slot_total;

namespace {

constexpr std::uint64_t one_gib = 0x40000000;
constexpr std::uint64_t lowest_slot_ceiling = 0x20000000;
constexpr std::uint32_t e820_usable = static_cast<std::uint32_t>(e820_type::usable);

// unit must be a power of two. Near the top of the address space the sum wraps to a small value,
// which carve_region_slots checks for.
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) & ~(unit - 1); }
constexpr std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) { return value & ~(unit - 1); }

// The end of [start, start + size), held at the top of the address space
// when it would wrap.
constexpr std::uint64_t end_of(std::uint64_t start, std::uint64_t size) {
  return size > ~start ? ~std::uint64_t{0} : start + size;
}

bool table_full() { return slot_run_count >= slot_run_slots; }

// Copies bytes because descriptors are spaced by a size taken from the page, so a field need not
// be aligned for T.
template <typename T>
T read_at(const unsigned char* at) {
  T value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

const unsigned char* efi_descriptor(std::uint64_t map, std::uint32_t descriptor_size, std::uint32_t i) {
  return reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(map + std::uint64_t{i} * descriptor_size));
}

void scan_efi_map(const efi_handoff_record& efi, std::uint64_t minimum, std::uint64_t needed) {
  const std::uint64_t map = std::uint64_t{efi.memory_map_high} << 32 | efi.memory_map_low;
  // efi_map_usable has required a descriptor_size of at least 40, so this cannot divide by zero; a
  // partial record at the end is dropped.
  const std::uint32_t count = efi.memory_map_bytes / efi.descriptor_size;

  // One descriptor of any type with the more-reliable attribute is enough to restrict the second
  // pass to such memory, hence a full pass before any range is recorded.
  bool mirror = false;
  for (std::uint32_t i = 0; i < count && !mirror; ++i) {
    const auto attribute =
        read_at<std::uint64_t>(efi_descriptor(map, efi.descriptor_size, i) + offsetof(efi_memory_descriptor, Attribute));
    mirror = attribute & efi_memory_more_reliable;
  }

  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* d = efi_descriptor(map, efi.descriptor_size, i);
    const auto type = read_at<std::uint32_t>(d + offsetof(efi_memory_descriptor, Type));
    const auto start = read_at<std::uint64_t>(d + offsetof(efi_memory_descriptor, PhysicalStart));
    const auto pages = read_at<std::uint64_t>(d + offsetof(efi_memory_descriptor, NumberOfPages));
    const auto attribute = read_at<std::uint64_t>(d + offsetof(efi_memory_descriptor, Attribute));
    if (type != efi_conventional_memory && type != efi_unaccepted_memory) continue;
    if ((attribute & efi_memory_sp) && honour_soft_reserved()) continue;
    if (mirror && !(attribute & efi_memory_more_reliable)) continue;
    // Dividing instead of multiplying keeps the test itself from overflowing: with start
    // 0xffffffffffffe000, ~start / 0x1000 is 1, so two pages are refused.
    if (pages > ~start / efi_page_size) continue;  // reaches past the top of the address space
    if (scan_usable_region({start, pages * efi_page_size}, minimum, needed)) return;
  }
}

void scan_e820_table(const boot_param_page& page, std::uint64_t minimum, std::uint64_t needed) {
  const std::uint32_t count = e820_valid_count(page);
  for (std::uint32_t i = 0; i < count; ++i) {
    const e820_record r = page.e820_records[i];
    if (r.type != e820_usable || r.length > ~r.base) continue;  // wrapping records are skipped
    if (scan_usable_region({r.base, r.length}, minimum, needed)) return;
  }
}

// A UEFI hand-over page whose descriptors can hold a whole record.
bool efi_map_usable(const boot_param_page& page) {
  return efi_kind_from_boot_params(page) != firmware_kind::none &&
         page.efi_handoff.descriptor_size >= sizeof(efi_memory_descriptor);
}

}  // namespace

// For example, 0x1234567 gives 0x1400000, and an output of 1 GiB gives 0x20000000.
std::uint64_t lowest_slot_address(std::uint64_t output) {
  return round_up(output < lowest_slot_ceiling ? output : lowest_slot_ceiling, slot_size);
}

void scan_memory_map(std::uint64_t minimum, std::uint64_t needed) {
  const boot_param_page& page = *boot_param_ref;
  if (efi_map_usable(page))
    scan_efi_map(page.efi_handoff, minimum, needed);
  else
    scan_e820_table(page, minimum, needed);
}

bool scan_usable_region(phys_range range, std::uint64_t minimum, std::uint64_t needed) {
  // A count of 0 means the SRAT sets no limit, not that no memory is allowed.
  if (srat_fixed_range_count == 0) {
    carve_region_slots(range.start, range.size, minimum, needed);
    return table_full();
  }
  const std::uint64_t range_end = end_of(range.start, range.size);
  for (std::uint32_t i = 0; i < srat_fixed_range_count; ++i) {
    const phys_range& s = srat_fixed_ranges[i];
    const std::uint64_t s_end = end_of(s.start, s.size);
    // Both ends are exclusive, so ranges that merely touch share nothing and are passed over.
    if (s.start >= range_end || range.start >= s_end) continue;
    const std::uint64_t start = range.start > s.start ? range.start : s.start;
    const std::uint64_t end = range_end < s_end ? range_end : s_end;
    carve_region_slots(start, end - start, minimum, needed);
    if (table_full()) return true;
  }
  return false;
}

// Walks cur upwards from one avoided range to the next. With needed 0x800000, the range
// [0x1000000, 0x4000000) and [0x2100000, 0x2300000) avoided, it records 0x1100000 bytes at
// 0x1000000 (5 slots), then resumes at 0x2300000, rounded up to 0x2400000, and records 0x1c00000
// bytes (11 slots).
void carve_region_slots(std::uint64_t start, std::uint64_t size, std::uint64_t minimum, std::uint64_t needed) {
  std::uint64_t cur = start > minimum ? start : minimum;
  const std::uint64_t range_end = end_of(start, size);
  const std::uint64_t end = range_end < usable_memory_limit ? range_end : usable_memory_limit;
  if (table_full()) return;
  for (;;) {
    const std::uint64_t aligned = round_up(cur, slot_size);
    if (aligned < cur || aligned > end) return;  // the round-up wraps or passes the end
    cur = aligned;
    // The check above ensures cur <= end, so the subtraction cannot wrap. Passing this test also
    // means cur + needed below cannot overflow.
    if (end - cur < needed) return;
    phys_range overlap;
    if (!lowest_avoided_overlap(cur, end, &overlap)) {
      record_region_slots({cur, end - cur}, needed);
      return;
    }
    // overlap.start may lie below cur, so the test adds to cur rather than subtracting from
    // overlap.start. A gap smaller than needed is skipped.
    if (overlap.start >= cur + needed) record_region_slots({cur, overlap.start - cur}, needed);
    if (table_full()) return;
    // The overlap ends above cur, so each round makes progress and the loop ends.
    cur = overlap.start + overlap.size;
  }
}

bool lowest_avoided_overlap(std::uint64_t cur, std::uint64_t end, phys_range* overlap) {
  bool found = false;
  // A zero-size range at x counts when cur < x < end.
  auto consider = [&](std::uint64_t start, std::uint64_t size) {
    const std::uint64_t stop = end_of(start, size);
    // On equal starts the first range stays; a longer one with the same start still overlaps the
    // advanced cur and is found on the next call.
    if (start < end && cur < stop && (!found || start < overlap->start)) {
      *overlap = {start, stop - start};
      found = true;
    }
  };
  for (const phys_range& r : avoid_ranges) consider(r.start, r.size);
  // randomise_load_addresses has checked that the walk ends within its bound.
  param_chain_walk(boot_param_ref->header.param_chain_head, [&](const param_chain_node* node) {
    // The node's own header and data must survive as well as any block it points to.
    consider(reinterpret_cast<std::uintptr_t>(node), sizeof(param_chain_node) + std::uint64_t{node->length});
    if (node->type == static_cast<std::uint32_t>(chain_type::chain_indirect) &&
        node->length >= sizeof(indirect_node_body)) {
      // Copied out because the node's data need not be aligned for this struct.
      indirect_node_body body;
      __builtin_memcpy(&body, node->data, sizeof body);
      if (body.type != static_cast<std::uint32_t>(chain_type::chain_indirect)) consider(body.address, body.length);
    }
    return true;
  });
  return found;
}

void record_region_slots(phys_range range, std::uint64_t needed) {
  // The counter is shared by all regions and used up in scan order, so earlier regions give up
  // their 1 GiB pages first.
  if (hugepages_1g_to_keep == 0) {
    store_slot_run(range, needed);
    return;
  }
  const std::uint64_t range_end = range.start + range.size;
  const std::uint64_t gb_start = round_up(range.start, one_gib);
  std::uint64_t gb_end = round_down(range_end, one_gib);
  if (gb_start >= gb_end) {  // no whole 1 GiB page inside
    store_slot_run(range, needed);
    return;
  }
  // Example: 1 page to keep, needed 0x4000000 and range [0x20000000, 0xe0000000). Whole pages span
  // 0x40000000 to 0xc0000000; the first is kept, so the runs stored are [0x20000000, 0x40000000)
  // and [0x80000000, 0xe0000000).
  if (gb_start >= range.start + needed) store_slot_run({range.start, gb_start - range.start}, needed);
  const std::uint64_t pages = (gb_end - gb_start) / one_gib;
  if (hugepages_1g_to_keep < pages) {
    gb_end = gb_start + hugepages_1g_to_keep * one_gib;
    hugepages_1g_to_keep = 0;
  } else {
    hugepages_1g_to_keep -= pages;
  }
  if (range_end >= gb_end + needed) store_slot_run({gb_end, range_end - gb_end}, needed);
}

void store_slot_run(phys_range range, std::uint64_t needed) {
  if (table_full()) return;
  // range.size must be at least needed or the subtraction wraps. The + 1 counts the slot at the
  // base itself, so an exact fit yields one slot.
  const std::uint64_t slots = (range.size - needed) / slot_size + 1;
  slot_run_table[slot_run_count++] = {range.start, slots};
  slot_total += slots;
}

// Subtracts whole runs until k falls inside one: with runs of 5 and 11 slots, k = 7 becomes slot 2
// of the second run. Returns 0 when k is not below slot_total.
std::uint64_t slot_address(std::uint64_t k) {
  for (std::uint32_t i = 0; i < slot_run_count; ++i) {
    if (k < slot_run_table[i].slots) return slot_run_table[i].base + k * slot_size;
    k -= slot_run_table[i].slots;
  }
  return 0;
}

#if defined(BOOT_HOST)
// Leaves hugepages_1g_to_keep and the SRAT ranges as they are.
void reset_slot_scan_for_tests() {
  for (slot_run& r : slot_run_table) r = {0, 0};
  slot_run_count = 0;
  slot_total = 0;
}
#endif
