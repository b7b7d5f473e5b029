// The probe's memory checks against the E820 table it received: the page's
// records and those of the chain's extension nodes (the stub appends one when
// the table outgrows the page).
//   kernel_in_e820=ok|bad    the probe's physical range inside one usable record
//   efi_map_table=none|ok|bad|malformed
//                            the boot memory map that the EFI configuration
//                            tables carry: its usable descriptors (loader code
//                            and data, boot services code and data,
//                            conventional memory) and the usable records cover
//                            the same memory; adjacent descriptors merge
//   efi_map_mismatch=descriptor|e820,START,LENGTH
//                            the first usable descriptor outside every usable
//                            record, the first part of a usable record that no
//                            usable descriptor covers
// Runs on the probe's own page tables.
#include "boot/image/boot_param_page.h"
#include "tests/loader/efi_layout.h"
#include "tests/probe/probe.h"

namespace {

constexpr unsigned chain_nodes_max = 1024;
constexpr std::uint64_t map_descriptors_max = 16384;
constexpr std::uint32_t e820_usable = static_cast<std::uint32_t>(e820_type::usable);
// UEFI memory types that the kernel may use once boot services are gone (with conventional memory).
constexpr std::uint32_t loader_code = 1;
constexpr std::uint32_t loader_data = 2;
constexpr std::uint32_t boot_services_code = 3;
constexpr std::uint32_t boot_services_data = 4;

// {800f683f-d08b-423a-a293-965c3c6fe2b4}, in its memory form.
constexpr std::uint8_t memory_map_table_guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                                    0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};

// The table's header; the descriptors follow it, descriptor_size apart.
struct map_table_header {
  std::uint64_t memory_map_size;  // bytes of descriptors
  std::uint64_t descriptor_size;
  std::uint32_t descriptor_version;
  std::uint32_t reserved;
  std::uint64_t map_key;
  std::uint64_t buffer_bytes;
};
static_assert(sizeof(map_table_header) == 40);

struct range {
  std::uint64_t start, end;
};

// Calls visit(record) for every E820 record until visit returns false;
// returns false then.
template <typename Visit>
bool each_e820(const e820_table_view& e820, Visit&& visit) {
  for (std::uint32_t i = 0; i < e820.count; ++i)
    if (!visit(e820.records[i])) return false;
  std::uint64_t node = e820.chain_head;
  for (unsigned n = 0; n < chain_nodes_max && probe_mapped(node, sizeof(param_chain_node)); ++n) {
    const auto& header = probe_at<param_chain_node>(node);
    const std::uint64_t data = node + sizeof(param_chain_node);
    if (header.type == static_cast<std::uint32_t>(chain_type::chain_e820_extension) &&
        probe_mapped(data, header.length)) {
      for (std::uint64_t at = 0; at + sizeof(e820_record) <= header.length; at += sizeof(e820_record))
        if (!visit(probe_at<e820_record>(data + at))) return false;
    }
    node = header.next;
  }
  return true;
}

bool inside_usable_record(const e820_table_view& e820, range r) {
  return !each_e820(e820, [&](const e820_record& rec) {
    return !(rec.type == e820_usable && rec.base <= r.start && r.end <= rec.base + rec.length);
  });
}

// The boot memory map's descriptors.
struct map_view {
  std::uint64_t first;
  std::uint64_t stride;
  std::uint64_t count;

  bool usable(std::uint64_t i, range& r) const {
    const auto& d = probe_at<efi_layout::memory_descriptor>(first + i * stride);
    r = {d.physical_start, d.physical_start + d.number_of_pages * efi_layout::page_size};
    switch (d.type) {
      case loader_code:
      case loader_data:
      case boot_services_code:
      case boot_services_data:
      case efi_layout::conventional_memory:
        return r.end > r.start;
      default:
        return false;
    }
  }
};

void print_mismatch(const char* what, range r) {
  report::put("efi_map_mismatch=");
  report::put(what);
  report::put_char(',');
  report::put_hex(r.start);
  report::put_char(',');
  report::put_hex(r.end - r.start);
  report::put_char('\n');
}

// The first usable descriptor outside every usable record.
bool descriptors_inside(const e820_table_view& e820, const map_view& map) {
  range r;
  for (std::uint64_t i = 0; i < map.count; ++i) {
    if (map.usable(i, r) && !inside_usable_record(e820, r)) {
      print_mismatch("descriptor", r);
      return false;
    }
  }
  return true;
}

// The first part of a usable record that no usable descriptor covers: from
// the record's start, each step moves to the end of a descriptor that holds
// the current address.
bool records_covered(const e820_table_view& e820, const map_view& map) {
  return each_e820(e820, [&](const e820_record& rec) {
    if (rec.type != e820_usable) return true;
    const std::uint64_t end = rec.base + rec.length;
    std::uint64_t at = rec.base;
    for (std::uint64_t steps = 0; at < end && steps <= map.count; ++steps) {
      std::uint64_t next = at;
      range r;
      for (std::uint64_t i = 0; i < map.count && next == at; ++i)
        if (map.usable(i, r) && r.start <= at && at < r.end) next = r.end;
      if (next == at) break;
      at = next;
    }
    if (at < end) {
      print_mismatch("e820", {at, end});
      return false;
    }
    return true;
  });
}

}  // namespace

bool probe_check_kernel_in_e820(const e820_table_view& e820, std::uint64_t start, std::uint64_t size) {
  const bool inside = inside_usable_record(e820, {start, start + size});
  report::put(inside ? "kernel_in_e820=ok\n" : "kernel_in_e820=bad\n");
  return inside;
}

bool probe_check_efi_map_table(const e820_table_view& e820, const efi_handoff_record& efi) {
  const std::uint64_t table = probe_efi_config_table(efi, e820.chain_head, memory_map_table_guid);
  if (table == 0) {
    report::put("efi_map_table=none\n");
    return true;
  }
  const bool header_mapped = probe_mapped(table, sizeof(map_table_header));
  const map_table_header h = header_mapped ? probe_at<map_table_header>(table) : map_table_header{};
  const map_view map{table + sizeof h, h.descriptor_size,
                     h.descriptor_size != 0 ? h.memory_map_size / h.descriptor_size : 0};
  if (!header_mapped || h.descriptor_size < sizeof(efi_layout::memory_descriptor) ||
      h.memory_map_size % h.descriptor_size != 0 || map.count > map_descriptors_max ||
      !probe_mapped(map.first, h.memory_map_size)) {
    report::put("efi_map_table=malformed\n");
    return false;
  }
  // Both directions are reported, each with its first mismatch.
  const bool inside = descriptors_inside(e820, map);
  const bool covered = records_covered(e820, map);
  report::put(inside && covered ? "efi_map_table=ok\n" : "efi_map_table=bad\n");
  return inside && covered;
}
