// The probe kernel's checks and its report: what the boot parameter page
// holds (boot header, command line, E820 table, RAM disk and its checksum,
// ACPI RSDP, EFI hand-off record), whether all three relocation kinds agree
// on one displacement, the processor state it was entered in (long mode,
// interrupts off, no IDT), whether it runs through its relocated virtual
// address on page tables of its own, and, when the test loader started the
// boot, what the loader's record asks for: the page and output address
// expected, canaries above the working area and a pattern in low memory
// intact, the time stamp counter at the jump; then whether the page's RSDP
// is the one the probe finds itself (rsdp_search.cpp), and the memory checks
// (memory_checks.cpp): the probe inside one usable E820 record, the EFI boot
// memory map against the E820 table.
//
// The UEFI stub's road (loader id 0x21: the stub's PE entry, or a loader at
// its handover entry such as GRUB; or QEMU's loader id 0xb0 with an EFI
// hand-off record: OVMF's -kernel loading at the handover entry, with the
// page QEMU filled) differs in three ways: the PE entry builds a fresh page
// without a copy of the image's boot header, the firmware's IDT stays loaded,
// and rsdp_location may stay 0 (the kernel finds ACPI through the EFI
// configuration tables).
// Position-independent: it runs at the physical address the image chose,
// identity mapped.
#include "boot/image/boot_param_page.h"
#include "tests/loader/loader_record.h"
#include "tests/probe/probe.h"

namespace {

constexpr std::uint64_t page_2m = 0x200000;
constexpr std::uint64_t kernel_mapping_end = 0x40000000;  // virtual window of the kernel above its base
constexpr unsigned cmdline_bound = 4096;

std::uint64_t read_cr0() {
  std::uint64_t v;
  asm volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}

std::uint64_t read_cr4() {
  std::uint64_t v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}

std::uint64_t read_msr(std::uint32_t index) {
  std::uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return (std::uint64_t{hi} << 32) | lo;
}

void load_cr3(std::uint64_t v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }

std::uint16_t read_idtr_limit() {
  struct [[gnu::packed]] {
    std::uint16_t limit;
    std::uint64_t base;
  } idtr;
  asm volatile("sidt %0" : "=m"(idtr));
  return idtr.limit;
}

constexpr std::uint64_t cr0_pe = 1ull << 0;
constexpr std::uint64_t cr0_pg = 1ull << 31;
constexpr std::uint64_t cr4_pae = 1ull << 5;
constexpr std::uint64_t cr4_la57 = 1ull << 12;
constexpr std::uint32_t msr_efer = 0xc0000080;
constexpr std::uint64_t efer_lme = 1ull << 8;
constexpr std::uint64_t efer_lma = 1ull << 10;
constexpr std::uint64_t rflags_if = 1ull << 9;
constexpr std::uint8_t test_loader_id = 0xff;
constexpr std::uint8_t efi_stub_loader_id = 0x21;
constexpr std::uint8_t qemu_loader_id = 0xb0;

// What the stub's PE entry writes into the header fields of a fresh page.
constexpr std::uint16_t fresh_legacy_flag_word = 1;
constexpr std::uint16_t fresh_video_mode_request = 0xffff;
constexpr std::uint32_t fresh_initrd_address_limit = 0x7fffffff;

// Names of failed checks, in the order they were found.
struct failures {
  static constexpr unsigned capacity = 24;  // more than there are checks
  const char* names[capacity];
  unsigned count = 0;
  void add(const char* name) {
    if (count < capacity) names[count++] = name;
  }
};

// Link-time virtual address of a symbol whose run-time physical address is p.
std::uint64_t link_virtual(const void* p, std::uint64_t phys_base) {
  return PROBE_VIRT_BASE + (reinterpret_cast<std::uint64_t>(p) - phys_base);
}

void print_signed(const char* key, std::int64_t v) {
  report::put(key);
  report::put_char('=');
  report::put_signed_hex(v);
  report::put_char('\n');
}

void print_cmdline(std::uint64_t address) {
  report::put("cmdline=");
  if (address != 0) {
    const char* text = reinterpret_cast<const char*>(address);
    for (unsigned i = 0; i < cmdline_bound && text[i]; ++i) {
      const char c = text[i];
      report::put_char(c >= 0x20 && c < 0x7f ? c : '?');
    }
  }
  report::put_char('\n');
}

void print_e820(const boot_param_page& page) {
  report::put("e820_count=");
  report::put_decimal(page.e820_count);
  report::put_char('\n');
  for (std::uint32_t i = 0; i < e820_valid_count(page); ++i) {
    const e820_record& r = page.e820_records[i];
    report::put("e820=");
    report::put_hex(r.base);
    report::put_char(',');
    report::put_hex(r.length);
    report::put_char(',');
    report::put_decimal(r.type);
    report::put_char('\n');
  }
}

// An ACPI RSDP: "RSD PTR ", the first 20 bytes sum to 0, and from revision 2
// on the whole structure (its length field) sums to 0 as well.
bool rsdp_valid(std::uint64_t address) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(address);
  const char signature[] = "RSD PTR ";
  for (int i = 0; i < 8; ++i)
    if (b[i] != static_cast<std::uint8_t>(signature[i])) return false;
  std::uint8_t sum = 0;
  for (int i = 0; i < 20; ++i) sum += b[i];
  if (sum != 0) return false;
  if (b[15] < 2) return true;
  const std::uint32_t length = b[20] | b[21] << 8 | b[22] << 16 | std::uint32_t{b[23]} << 24;
  if (length < 36 || length > 4096) return false;
  for (std::uint32_t i = 0; i < length; ++i) sum += b[i];
  return sum == 0;
}

constexpr std::uint64_t efi_system_table_signature = 0x5453595320494249;  // "IBI SYST"
constexpr std::uint32_t efi_descriptor_min = 40;

std::uint32_t efi_tag(const efi_handoff_record& r) {
  std::uint32_t tag;
  __builtin_memcpy(&tag, r.loader_tag, 4);
  return tag;
}

bool efi_tagged(const efi_handoff_record& r) {
  return efi_tag(r) == efi_loader_tag_64 || efi_tag(r) == efi_loader_tag_32;
}

// The EFI hand-off record, when the tag names UEFI firmware: the system
// table's signature and a memory map of whole descriptors.
void check_efi_handoff(const efi_handoff_record& r, failures& failed) {
  if (!efi_tagged(r)) {
    report::put("efi=none\n");
    return;
  }
  const std::uint32_t tag = efi_tag(r);
  report::put(tag == efi_loader_tag_64 ? "efi=EL64\n" : "efi=EL32\n");
  const std::uint64_t systab = (std::uint64_t{r.system_table_high} << 32) | r.system_table_low;
  const std::uint64_t map = (std::uint64_t{r.memory_map_high} << 32) | r.memory_map_low;
  report::key_hex("efi_systab", systab);
  report::put("efi_memmap=");
  report::put_hex(map);
  report::put_char(',');
  report::put_hex(r.memory_map_bytes);
  report::put_char(',');
  report::put_hex(r.descriptor_size);
  report::put_char('\n');
  if (systab == 0 || *reinterpret_cast<const std::uint64_t*>(systab) != efi_system_table_signature)
    failed.add("efi_systab");
  if (map == 0 || r.descriptor_size < efi_descriptor_min || r.memory_map_bytes == 0 ||
      r.memory_map_bytes % r.descriptor_size != 0)
    failed.add("efi_memmap");
}

const char* verdict(bool asked, bool intact) { return !asked ? "none" : intact ? "ok" : "bad"; }

// The page's boot header: copied from the image ("HdrS" at 0x202), or fresh:
// the stub's own page, without a tag, holding the values the stub writes.
enum class header_kind { copied, fresh, bad };

// No table of names: the probe runs at its physical address, and a pointer
// in its data would hold the relocated virtual one.
const char* header_name(header_kind k) {
  return k == header_kind::copied ? "copied" : k == header_kind::fresh ? "fresh" : "bad";
}

header_kind header_state(const boot_header& h) {
  const char* tag = h.header_tag;
  if (tag[0] == 'H' && tag[1] == 'd' && tag[2] == 'r' && tag[3] == 'S') return header_kind::copied;
  const bool no_tag = tag[0] == 0 && tag[1] == 0 && tag[2] == 0 && tag[3] == 0;
  if (no_tag && h.loader_id == efi_stub_loader_id && h.legacy_flag_word == fresh_legacy_flag_word &&
      h.video_mode_request == fresh_video_mode_request && h.initrd_address_limit == fresh_initrd_address_limit)
    return header_kind::fresh;
  return header_kind::bad;
}

// The test loader's record: read only on our own tables, since the image
// maps no more memory than it uses itself and the IDT is gone (the page is
// not read here: it need not lie in the first 4 GiB).
void check_loader_record(const boot_header& header, std::uint64_t page_address, std::uint64_t phys_base,
                         std::uint64_t entry_tsc, failures& failed) {
  using namespace loader_record_layout;
  const auto& r = *reinterpret_cast<const loader_record*>(std::uint64_t{record_address});
  const bool present = header.loader_id == test_loader_id && r.magic == record_magic && r.size == sizeof r;
  report::put(present ? "loader_record=ok\n" : "loader_record=none\n");
  const std::uint32_t flags = present ? r.flags : 0;
  if (present && r.page != page_address) failed.add("page");

  // The output address, unless the image chose the addresses at random.
  if (flags & flag_output) {
    report::key_hex("expected_output", r.output);
    if (!(header.boot_load_flags & boot_protocol::load_flag_randomised) && r.output != phys_base)
      failed.add("output");
  }

  bool canaries_intact = true;
  if (flags & flag_canaries) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(r.canary_address);
    for (std::uint32_t i = 0; i < r.canary_count && canaries_intact; ++i) {
      if (words[i] != canary_word(i)) {
        canaries_intact = false;
        report::key_hex("canary_bad_at", r.canary_address + std::uint64_t{i} * 8);
      }
    }
    if (!canaries_intact) failed.add("canaries");
  }
  report::put("canaries=");
  report::put(verdict(flags & flag_canaries, canaries_intact));
  report::put_char('\n');

  bool low_intact = true;
  if (flags & flag_low_memory) {
    const auto* bytes = reinterpret_cast<const volatile std::uint8_t*>(r.low_start);
    for (std::uint64_t i = 0; i < r.low_end - r.low_start && low_intact; ++i) {
      if (bytes[i] != r.low_byte) {
        low_intact = false;
        report::key_hex("low_memory_bad_at", r.low_start + i);
      }
    }
    if (!low_intact) failed.add("low_memory");
  }
  report::put("low_memory=");
  report::put(verdict(flags & flag_low_memory, low_intact));
  report::put_char('\n');

  if (flags & flag_tsc) {
    report::put("tsc_loader=");
    report::put_decimal(r.tsc);
    report::put("\ntsc_entry=");
    report::put_decimal(entry_tsc);
    report::put("\ntsc_cycles=");
    report::put_decimal(entry_tsc - r.tsc);
    report::put_char('\n');
  }
}

}  // namespace

extern "C" void probe_main(std::uint64_t page_address, std::uint64_t entry_phys, std::uint64_t entry_flags,
                           std::uint64_t entry_tsc) {
  report::init();
  const auto& page = *reinterpret_cast<const boot_param_page*>(page_address);
  failures failed;

  const std::uint64_t phys_base = reinterpret_cast<std::uint64_t>(probe_image_start);
  const std::uint64_t size = reinterpret_cast<std::uint64_t>(probe_image_end) - phys_base;

  // The displacement seen by each relocation kind.
  const std::uint64_t target_link = link_virtual(&probe_reloc_target, phys_base);
  const std::int64_t d_a = static_cast<std::int64_t>(probe_reloc_field_a() - target_link);
  const std::int64_t d_c = static_cast<std::int64_t>(probe_reloc_field_c - target_link);
  const std::int64_t b_link =
      static_cast<std::int64_t>(PROBE_FIXED_ANCHOR - link_virtual(&probe_reloc_field_b, phys_base));
  const std::int64_t d_b = b_link - probe_reloc_field_b;
  const std::int64_t d = d_c;

  report::key_hex("entry_phys", entry_phys);
  print_signed("displacement", d);
  print_cmdline(page_cmdline_address(page));
  print_e820(page);
  report::put("initrd=");
  report::put_hex(page_initrd_address(page));
  report::put_char(',');
  report::put_hex(page_initrd_length(page));
  report::put_char('\n');
  report::key_hex("rsdp", page.rsdp_location);
  const bool la57 = (read_cr4() & cr4_la57) != 0;
  report::put(la57 ? "la57=1\n" : "la57=0\n");
  report::key_hex("loader_id", page.header.loader_id);
  report::key_hex("load_flags", page.header.boot_load_flags);
  report::key_hex("output", phys_base);
  print_signed("reloc_a", d_a);
  print_signed("reloc_b", d_b);
  print_signed("reloc_c", d_c);

  const bool stub_road = page.header.loader_id == efi_stub_loader_id ||
                         (page.header.loader_id == qemu_loader_id && efi_tagged(page.efi_handoff));
  const header_kind header_seen = header_state(page.header);
  report::put("header=");
  report::put(header_name(header_seen));
  report::put_char('\n');
  if (header_seen == header_kind::bad) failed.add("header");
  if (page.e820_count < 1 || page.e820_count > e820_table_slots) failed.add("e820");
  const bool relocations_agree = d_a == d && d_b == d;
  if (!relocations_agree) failed.add("relocation");
  const bool displacement_fits = d >= 0 && d % page_2m == 0 && PROBE_PHYS_BASE + d + size <= kernel_mapping_end;
  if (!displacement_fits) failed.add("displacement");
  if (phys_base % page_2m != 0) failed.add("alignment");
  const std::uint64_t efer = read_msr(msr_efer);
  if ((read_cr0() & (cr0_pg | cr0_pe)) != (cr0_pg | cr0_pe) || !(read_cr4() & cr4_pae) ||
      (efer & (efer_lme | efer_lma)) != (efer_lme | efer_lma))
    failed.add("long_mode");
  if (entry_flags & rflags_if) failed.add("interrupts");
  const std::uint16_t idtr_limit = read_idtr_limit();
  if (idtr_limit != 0 && !stub_road) failed.add("idt");
  const std::uint64_t page_rsdp = page.rsdp_location;
  const bool rsdp_invalid = page_rsdp != 0 && !rsdp_valid(page_rsdp);
  if (rsdp_invalid) failed.add("rsdp");
  check_efi_handoff(page.efi_handoff, failed);

  const boot_header header = page.header;
  const efi_handoff_record efi = page.efi_handoff;
  // The E820 records, read again on our own tables (the page need not lie in the first 4 GiB).
  static e820_record e820_copy[e820_table_slots];
  const std::uint32_t e820_count = e820_valid_count(page);
  for (std::uint32_t i = 0; i < e820_count; ++i) e820_copy[i] = page.e820_records[i];
  const e820_table_view e820{e820_copy, e820_count, header.param_chain_head};

  // Our own page tables: the first 4 GiB identity mapped, the relocated
  // virtual range when the relocations make sense, and the RAM disk.
  const std::uint64_t virtual_base = PROBE_VIRT_BASE + d;
  const bool virtual_usable = relocations_agree && displacement_fits && phys_base % page_2m == 0;
  const std::uint64_t initrd_address = page_initrd_address(page);
  const std::uint64_t initrd_length = page_initrd_length(page);
  const probe_tables tables = build_probe_page_tables(la57, phys_base, size, virtual_usable ? virtual_base : phys_base,
                                                      initrd_address, initrd_length);
  const std::uint64_t cr3 = tables.cr3;
  if (cr3 != 0) load_cr3(cr3);

  // Run through the relocated virtual address.
  const char* virt = "skipped";
  bool virt_ok = false;
  if (virtual_usable) {
    const auto expected = link_virtual(reinterpret_cast<const void*>(&probe_virtual_check), phys_base) + d;
    if (cr3 == 0) {
      virt = "no_tables";
    } else if (reinterpret_cast<std::uint64_t>(probe_virtual_entry) != expected) {
      virt = "bad_pointer";
    } else {
      const std::uint32_t bits = probe_virtual_entry(virtual_base, size);
      virt_ok = bits == 0;
      virt = bits == 0                        ? "ok"
             : (bits & virtual_check_rip)     ? "bad_rip"
             : (bits & virtual_check_magic)   ? "bad_magic"
                                              : "bad_table";
    }
  }
  report::put("virt=");
  report::put(virt);
  report::put_char('\n');
  if (!virt_ok) failed.add("virtual");

  report::key_hex("idtr_limit", idtr_limit);
  if (cr3 != 0) {
    probe_report_initrd_sum(initrd_address, initrd_length, tables.extra_mapped);
    check_loader_record(header, page_address, phys_base, entry_tsc, failed);
    // The RSDP as the probe finds it on its own must be the one the page
    // names; on the stub's road the page may name none.
    const std::uint64_t rsdp_found = probe_find_rsdp(efi, header.param_chain_head);
    report::key_hex("rsdp_found", rsdp_found);
    if (rsdp_found != 0 && rsdp_found != page_rsdp && !rsdp_invalid && !(stub_road && page_rsdp == 0))
      failed.add("rsdp");
    if (!probe_check_kernel_in_e820(e820, phys_base, size)) failed.add("kernel_in_e820");
    if (!probe_check_efi_map_table(e820, efi)) failed.add("efi_map_table");
  } else {
    probe_report_initrd_sum(initrd_address, initrd_length, false);
    report::put("loader_record=unmapped\n");
    failed.add("loader_record");
  }

  // Where the page and the command line lie, for checks of the kernel's placement.
  report::key_hex("page", page_address);
  report::key_hex("cmdline_at", page_cmdline_address(page));

  if (failed.count == 0) {
    report::put("probe: pass\n");
    report::exit_qemu(0);
  }
  report::put("probe: fail");
  for (unsigned i = 0; i < failed.count; ++i) {
    report::put_char(' ');
    report::put(failed.names[i]);
  }
  report::put_char('\n');
  report::exit_qemu(1);
}
