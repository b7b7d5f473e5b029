// The RSDP search (the loader's value, the EFI configuration tables of both
// layouts, the EBDA and the BIOS area with the checksums by revision, the
// halts of a UEFI page without tables) and the SRAT scan (the "acpi" and
// "acpi_rsdp" options, the XSDT or RSDT and their lengths, the memory affinity
// structures, the 2048 capacity).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/platform/acpi.h"
#include "boot/platform/efi_tables.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/unit/low_arena.h"
#include "tests/fakes/fake_uart.h"

namespace {

using test_memory::low_arena;

// Gives the integer form in which the boot page and the tables hold addresses. Some fields keep
// only 32 bits of it, so what they name has to lie below 4 GiB.
std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// Copies through memcpy, so p needs no alignment and may point into the middle of a byte vector.
template <typename T>
void put(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof(value));
}

// The sum wraps modulo 256. An ACPI structure is valid when its bytes add up to 0, so the negated
// sum of the other bytes is the checksum.
unsigned char byte_sum(const unsigned char* p, std::size_t n) {
  unsigned char sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<unsigned char>(sum + p[i]);
  return sum;
}

// Says which byte put_rsdp flips once both checksums are in place. A flip in byte 19 upsets the
// 20-byte sum and the 36-byte sum; a flip in byte 33 lies behind the first 20 bytes and upsets
// only the longer one.
enum class damage { none, checksum, extended_checksum };

// A 36-byte RSDP with both checksums right, unless damaged.
void put_rsdp(unsigned char* p, std::uint8_t revision, std::uint32_t rsdt = 0, std::uint64_t xsdt = 0,
              damage d = damage::none) {
  // Both checksum bytes have to be 0 while the sums are taken, and the caller's buffer may hold
  // anything.
  std::memset(p, 0, 36);
  std::memcpy(p, "RSD PTR ", 8);
  std::memcpy(p + 9, "OEMID ", 6);
  p[15] = revision;
  put<std::uint32_t>(p + 16, rsdt);
  put<std::uint32_t>(p + 20, 36);
  put<std::uint64_t>(p + 24, xsdt);
  // Byte 8 comes first because the 36-byte sum covers it too. If the first 20 bytes add up to
  // 0x2c, byte 8 becomes 0xd4 and the total wraps to 0.
  p[8] = static_cast<unsigned char>(-byte_sum(p, 20));
  p[32] = static_cast<unsigned char>(-byte_sum(p, 36));
  if (d == damage::checksum) p[19] ^= 0x10;
  if (d == damage::extended_checksum) p[33] ^= 0x10;
}

// The configuration-table GUIDs of the RSDP in memory form.
constexpr std::uint8_t acpi_20_guid_bytes[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                                 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr std::uint8_t acpi_10_guid_bytes[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                                 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
// Matches neither RSDP GUID, for entries that the search has to pass over.
constexpr std::uint8_t other_guid_bytes[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                               0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};

// Loading the 16 bytes as two 64-bit halves gives what a read from a firmware table gives, so a
// constant with its bytes in the wrong order fails here.
TEST(AcpiGuids, RsdpGuidsAreTheirMemoryForms) {
  std::uint64_t halves[2];
  std::memcpy(halves, acpi_20_guid_bytes, 16);
  EXPECT_EQ(EFI_ACPI_20_TABLE_GUID.first, halves[0]);
  EXPECT_EQ(EFI_ACPI_20_TABLE_GUID.second, halves[1]);
  std::memcpy(halves, acpi_10_guid_bytes, 16);
  EXPECT_EQ(ACPI_TABLE_GUID.first, halves[0]);
  EXPECT_EQ(ACPI_TABLE_GUID.second, halves[1]);
}

// The page, its command line, conventional memory behind the seam, and a
// serial console that records what a halt prints.
class AcpiTest : public testing::Test {
 protected:
  // Covers exactly the first MiB, so an index into low is also the physical address that a test
  // expects back.
  static constexpr std::size_t low_memory_size = 0x100000;

  void SetUp() override { reset(); }
  // Everything as SetUp leaves it, for each row of a table.
  void reset() {
    fake::reset_cpu();
    console_reset_for_tests();
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    // A new uart for each row keeps the output of an earlier halt out of the comparison with
    // halt_text.
    uart = fake::uart{0x3f8};
    uart.attach();
    serial_console_port = uart.base;

    // Conventional memory filled with a pattern that holds no signature.
    low.assign(low_memory_size, 0);
    // Neighbouring bytes differ by 7 modulo 256, while the "RS" of the signature needs a step of
    // 1, so no position can match by accident.
    for (std::size_t i = 0; i < low.size(); ++i) low[i] = static_cast<unsigned char>(i * 7 + 3);
    // Set after the fill, since assign may move the vector's storage.
    set_acpi_low_memory_for_tests(low.data(), low.size());
    // Segment 0x9fc0 is address 0x9fc00, so the EBDA's first KiB ends right below 0xa0000. Without
    // this write the fill pattern would be read as the segment.
    set_ebda_segment(0x9fc0);

    // Of the page's fields, reset rewrites only the command line address. Fixtures that change
    // rsdp_location or efi_handoff between rows set them again for each row.
    boot_param_ref = &page;
    set_cmdline("");
    // Keeps ranges stored by an earlier row from passing for this row's result.
    std::memset(srat_fixed_ranges, 0, sizeof(srat_fixed_ranges));
  }
  // The globals point into members of the fixture, so they are cleared before those members go
  // away.
  void TearDown() override {
    set_acpi_low_memory_for_tests(nullptr, 0);
    boot_param_ref = nullptr;
    fake::reset_cpu();
    console_reset_for_tests();
  }

  // The word at 0x40e holds a real-mode segment; the EBDA's address is 16 times its value.
  void set_ebda_segment(std::uint16_t segment) { put<std::uint16_t>(&low[0x40e], segment); }

  // The page stores only the address, so the text is kept in a member that outlives the call. Each
  // call replaces the text and stores the address anew.
  void set_cmdline(const std::string& text) {
    cmdline = text;
    const std::uint64_t address = address_of(cmdline.c_str());
    set_page_cmdline_address(page, address);
  }

  // The tag is four characters without a terminator, and the system table's address is split into
  // 32-bit halves. An address of 0 still leaves a page that claims EFI firmware.
  void set_efi_page(const char* tag, std::uint64_t systab) {
    std::memcpy(page.efi_handoff.loader_tag, tag, 4);
    page.efi_handoff.system_table_low = static_cast<std::uint32_t>(systab);
    page.efi_handoff.system_table_high = static_cast<std::uint32_t>(systab >> 32);
  }

  std::string halt_text(const char* message) {
    return std::string("\r\n\r\n") + message + "\r\n\r\n -- System halted";
  }

  fake::uart uart{0x3f8};
  std::vector<unsigned char> low;
  boot_param_page page{};
  std::string cmdline;
};

// The page also claims EFI firmware and a valid RSDP lies at 0xe0040, so getting 0xf5a30 back
// shows that rsdp_location is used before either source is consulted.
TEST_F(AcpiTest, TheLoadersValueWinsWithoutLookupOrScan) {
  page.rsdp_location = 0xf5a30;
  set_efi_page("EL64", 0);  // would halt if the EFI tables were looked at
  put_rsdp(&low[0xe0040], 0);
  set_acpi_low_memory_for_tests(nullptr, 0);  // a scan would fail the test
  EXPECT_EQ(acpi_rsdp_find(), 0xf5a30u);
}

TEST_F(AcpiTest, BiosScanFindsTheFirstValidRsdpAtA16ByteStep) {
  struct placed {
    // Must leave room for the 36 bytes that put_rsdp writes, even for revision 0. On the 16-byte
    // grid 0xfffd0 is the highest choice: it ends at 0xffff4, while 0xfffe0 would run past low.
    std::uint64_t at;
    std::uint8_t revision;
    damage d;
  };
  struct row {
    const char* what;
    std::uint16_t ebda_segment;
    std::vector<placed> rsdps;
    // The address of the RSDP, or 0 when the scan ends without one.
    std::uint64_t found;
  };
  // Revision 0 needs only 20 bytes inside the EBDA's first KiB, 0x9fc00 to 0x9ffff: from 0x9ffe0
  // they end at 0x9fff4 and fit, from 0x9fff0 they would end at 0xa0004 and do not. Segment 0x40
  // would put the EBDA at 0x400, and the RSDP at 0x410 is then passed over; segment 0x41 puts it
  // at 0x410 and finds that RSDP at once.
  const row rows[] = {
      {"the EBDA before the BIOS area", 0x9fc0, {{0xe0040, 0, damage::none}, {0x9fc20, 0, damage::none}}, 0x9fc20},
      {"the BIOS area when the EBDA holds none", 0x9fc0, {{0xf5a30, 0, damage::none}}, 0xf5a30},
      {"the last position of the EBDA's first KiB", 0x9fc0, {{0x9ffe0, 0, damage::none}}, 0x9ffe0},
      {"only the EBDA's first KiB", 0x9fc0, {{0xa0000, 0, damage::none}}, 0},
      {"a table cut by the EBDA's end", 0x9fc0, {{0x9fff0, 0, damage::none}}, 0},
      {"segment 0x40 is no EBDA", 0x40, {{0x410, 0, damage::none}, {0xfff00, 0, damage::none}}, 0xfff00},
      {"segment 0x41 is one", 0x41, {{0x410, 0, damage::none}, {0xfff00, 0, damage::none}}, 0x410},
      {"off the 16-byte grid", 0x9fc0, {{0xe0048, 0, damage::none}}, 0},
      {"revision 0 ignores bytes 20 to 35", 0x9fc0, {{0xe0040, 0, damage::extended_checksum}}, 0xe0040},
      {"revision 1 ignores them too", 0x9fc0, {{0xe0040, 1, damage::extended_checksum}}, 0xe0040},
      {"revision 2 checks them and the scan goes on", 0x9fc0,
       {{0xe0040, 2, damage::extended_checksum}, {0xe0080, 2, damage::none}}, 0xe0080},
      {"a wrong 20-byte checksum and the scan goes on", 0x9fc0,
       {{0x9fc00, 0, damage::checksum}, {0xe0040, 0, damage::checksum}, {0xf0000, 0, damage::none}}, 0xf0000},
      {"the last position of the BIOS area", 0x9fc0, {{0xfffd0, 2, damage::none}}, 0xfffd0},
      {"none anywhere", 0x9fc0, {}, 0},
  };
  for (const row& r : rows) {
    // Refills low as well, which removes the RSDPs of the row before.
    reset();
    set_ebda_segment(r.ebda_segment);
    for (const placed& p : r.rsdps) put_rsdp(&low[p.at], p.revision, 0x7fe14000, 0, p.d);
    EXPECT_EQ(acpi_rsdp_find(), r.found) << r.what;
  }
}

// The RSDP through the EFI configuration tables, for both table layouts.
template <typename Word>
class AcpiRsdpEfi : public AcpiTest {
 protected:
  // The loader tag has to agree with the width of Word, as it tells the search which table layout
  // to read.
  static constexpr const char* tag = sizeof(Word) == 8 ? "EL64" : "EL32";

  struct entry {
    const std::uint8_t* guid;
    Word vendor_table;
  };
  // Builds a system table and its configuration table in the arena and makes the page lead to
  // them. The system table is returned so that a test can still spoil it.
  efi_systab_view<Word>* use_tables(const std::vector<entry>& entries) {
    auto* systab = arena.make<efi_systab_view<Word>>();
    // The spare element gives even an empty list a real array. Its row then tests a count of 0 and
    // not a ConfigurationTable of 0, which halts.
    auto* array = arena.make<efi_config_entry<Word>>(entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(&array[i].VendorGuid, entries[i].guid, 16);
      array[i].VendorTable = entries[i].vendor_table;
    }
    // In the 32-bit layout the cast drops the upper half of the address, which is why the tables
    // come from low_arena.
    systab->ConfigurationTable = static_cast<Word>(address_of(array));
    systab->NumberOfTableEntries = static_cast<Word>(entries.size());
    set_efi_page(tag, address_of(systab));
    return systab;
  }

  // Not renewed by reset: tables of earlier rows stay allocated, but the page leads only to the
  // latest ones.
  low_arena arena;
};

using table_layouts = testing::Types<std::uint64_t, std::uint32_t>;
// Each typed test below runs once with 64-bit and once with 32-bit firmware words.
TYPED_TEST_SUITE(AcpiRsdpEfi, table_layouts);

TYPED_TEST(AcpiRsdpEfi, Acpi20TableFirstThenAcpi10ThenTheBiosAreas) {
  using entry = typename TestFixture::entry;
  struct row {
    const char* what;
    std::vector<entry> entries;
    bool bios_rsdp;
    std::uint64_t found;
  };
  // The two ACPI addresses differ, 0x7fe14014 and 0x7fe14000, so the result tells which entry was
  // taken. No RSDP is built at either; the search hands the entry's value back. An entry whose
  // table is 0 counts as absent, and the next source is tried.
  const row rows[] = {
      {"ACPI 2.0 only", {{other_guid_bytes, 0x1000}, {acpi_20_guid_bytes, 0x7fe14014}}, true, 0x7fe14014},
      {"ACPI 1.0 only", {{acpi_10_guid_bytes, 0x7fe14000}}, true, 0x7fe14000},
      {"ACPI 2.0 wins wherever it lies", {{acpi_10_guid_bytes, 0x7fe14000}, {acpi_20_guid_bytes, 0x7fe14014}},
       true, 0x7fe14014},
      {"ACPI 2.0 whose table is 0", {{acpi_20_guid_bytes, 0}, {acpi_10_guid_bytes, 0x7fe14000}}, true, 0x7fe14000},
      {"neither: the BIOS area", {{other_guid_bytes, 0x1000}}, true, 0xe0040},
      {"neither, and no RSDP below 1 MiB", {{other_guid_bytes, 0x1000}}, false, 0},
      {"an empty array", {}, true, 0xe0040},
  };
  for (const row& r : rows) {
    this->reset();
    if (r.bios_rsdp) put_rsdp(&this->low[0xe0040], 0);
    this->use_tables(r.entries);
    EXPECT_EQ(acpi_rsdp_find(), r.found) << r.what;
  }
}

TYPED_TEST(AcpiRsdpEfi, AUefiPageWithoutItsTablesHalts) {
  struct row {
    const char* what;
    bool systab;
    const char* message;
  };
  const row rows[] = {
      {"no system table", false, "EFI support advertised, but unable to locate system table."},
      {"no configuration table", true, "EFI config table not found."},
  };
  for (const row& r : rows) {
    this->reset();
    put_rsdp(&this->low[0xe0040], 0);  // not reached
    auto* systab = this->use_tables({{acpi_20_guid_bytes, 0x7fe14014}});
    systab->ConfigurationTable = 0;
    // Has to follow use_tables, which has just stored a valid system table address in the page.
    if (!r.systab) this->set_efi_page(this->tag, 0);
    // The fake halt throws, so the test gets control back and can read what was printed.
    EXPECT_THROW(acpi_rsdp_find(), fake::halted) << r.what;
    EXPECT_EQ(this->uart.transmitted, this->halt_text(r.message)) << r.what;
  }
}

// The system table alone would halt, since its ConfigurationTable is 0; the chain node supplies
// the missing address. The node has no entry count, so that is set in the system table.
TEST_F(AcpiTest, AnEfiDataNodeSuppliesTheArrayOn64BitFirmware) {
  low_arena arena;
  auto* systab = arena.make<efi_systab_view64>();
  systab->NumberOfTableEntries = 1;  // ConfigurationTable stays 0
  auto* array = arena.make<efi_config_entry64>();
  std::memcpy(&array->VendorGuid, acpi_10_guid_bytes, 16);
  array->VendorTable = 0x7fe14000;
  // The node: next, type and length, then 24 bytes of data.
  const std::uint64_t efi_data[5] = {0, std::uint64_t{24} << 32 | static_cast<std::uint32_t>(chain_type::chain_efi_data),
                                     0, 0, address_of(array)};
  // The node's second word packs type and length: 24 in the upper half and the type in the lower
  // half. The array's address is the last of the three data words, 16 bytes into the data.
  page.header.param_chain_head = address_of(efi_data);
  set_efi_page("EL64", address_of(systab));
  EXPECT_EQ(acpi_rsdp_find(), 0x7fe14000u);
}

// ACPI tables for the SRAT scan: an RSDP of revision 2 whose XSDT and RSDT
// each lead to their own SRAT, so that the ranges tell which one was walked,
// and an RSDP of revision 0 with the same two addresses.
class AcpiSrat : public AcpiTest {
 protected:
  static constexpr phys_range xsdt_ranges[] = {{0x100000, 0x7ff00000}, {0x100000000, 0x80000000}};
  static constexpr phys_range rsdt_ranges[] = {{0x40000000, 0x40000000}};

  void SetUp() override { reset_tables(); }
  // Builds from the leaves up, because each table stores the addresses of the next level: first
  // the SRATs, then the XSDT and RSDT, then the RSDPs.
  void reset_tables() {
    reset();
    // Releases the tables of the row before; the pointers and addresses kept in the fixture are
    // all set again below.
    arena = std::make_unique<low_arena>();
    // Comes first in both the XSDT and the RSDT, so the walk has to pass over a table that is no
    // SRAT.
    facp = table("FACP", {});
    srat_x = srat({memory_affinity(xsdt_ranges[0]), memory_affinity(xsdt_ranges[1])});
    srat_r = srat({memory_affinity(rsdt_ranges[0])});
    xsdt = sdt<std::uint64_t>("XSDT", {facp, srat_x});
    rsdt = sdt<std::uint32_t>("RSDT", {facp, srat_r});
    rsdp_v2 = arena->take(36);
    put_rsdp(rsdp_v2, 2, static_cast<std::uint32_t>(rsdt), xsdt);
    rsdp_v0 = arena->take(20);
    put_rsdp_v0(static_cast<std::uint32_t>(rsdt), xsdt);
    page.rsdp_location = address_of(rsdp_v2);
  }

  // A revision-0 RSDP is 20 bytes long; XsdtAddress lies behind it.
  void put_rsdp_v0(std::uint32_t rsdt_address, std::uint64_t xsdt_address) {
    // put_rsdp writes 36 bytes, more than rsdp_v0 has room for, so it works on a local buffer
    // whose first 20 bytes are copied.
    unsigned char v0[36];
    put_rsdp(v0, 0, rsdt_address, xsdt_address);
    std::memcpy(rsdp_v0, v0, 20);
  }

  using bytes = std::vector<unsigned char>;

  // A table of exactly length bytes (default: header and body): signature,
  // Length, then the body, cut or padded with zeros.
  std::uint64_t table(const char* signature, const bytes& body, std::uint32_t length = 0) {
    // A length of 0 means the natural size, so a table whose Length field is 0 cannot be made with
    // this helper.
    if (length == 0) length = static_cast<std::uint32_t>(36 + body.size());
    unsigned char* p = arena->take(length);
    // Header bytes other than the signature and Length stay 0, the checksum included; the scan
    // does not look at them.
    bytes all(36, 0);
    std::memcpy(all.data(), signature, 4);
    put<std::uint32_t>(all.data() + 4, length);
    all.insert(all.end(), body.begin(), body.end());
    // A length below the natural size cuts real content: an XSDT with one entry takes 36 + 8 = 44
    // bytes, so length 40 keeps only half of the entry.
    std::memcpy(p, all.data(), std::min<std::size_t>(length, all.size()));
    return address_of(p);
  }
  // Entry is the width of a table address, 8 bytes in an XSDT and 4 in an RSDT. Two entries thus
  // give a Length of 52 or 44. For the RSDT each address is cut to 32 bits.
  template <typename Entry>
  std::uint64_t sdt(const char* signature, const std::vector<std::uint64_t>& entries, std::uint32_t length = 0) {
    bytes body(entries.size() * sizeof(Entry));
    for (std::size_t i = 0; i < entries.size(); ++i)
      put<Entry>(body.data() + i * sizeof(Entry), static_cast<Entry>(entries[i]));
    return table(signature, body, length);
  }
  // The structures begin at offset 48, behind the 36-byte header and 12 reserved bytes.
  std::uint64_t srat(const std::vector<bytes>& structures, std::uint32_t length = 0) {
    bytes body(12, 0);  // reserved
    for (const bytes& s : structures) body.insert(body.end(), s.begin(), s.end());
    return table("SRAT", body, length);
  }
  static constexpr std::uint32_t enabled = 1, hot_pluggable = 2, non_volatile = 4;
  // Type 1, with the range's start at offset 8, its size at 16 and the flags at 28. A field is
  // written only when it fits whole, so that short structures can be made without writing past the
  // vector; size also goes into the structure's own length byte.
  static bytes memory_affinity(phys_range r, std::uint32_t flags = enabled, std::uint8_t size = 40) {
    bytes s(size, 0);
    s[0] = 1;
    s[1] = size;
    if (size >= 16) put<std::uint64_t>(&s[8], r.start);
    if (size >= 24) put<std::uint64_t>(&s[16], r.size);
    if (size >= 32) put<std::uint32_t>(&s[28], flags);
    return s;
  }
  // The filler 0xcc would show up as an absurd range if the walk took such a structure for memory.
  // The size must be at least 1, as the type is always written.
  static bytes other_structure(std::uint8_t type, std::uint8_t size) {
    bytes s(size, 0xcc);
    s[0] = type;
    if (size > 1) s[1] = size;
    return s;
  }
  // An XSDT that names only this SRAT, in use through the revision-2 RSDP.
  void use_srat(std::uint64_t table_address) {
    // Rewrites the RSDP that rsdp_location already names. The RSDT address is 0, so ranges can
    // only come from the given SRAT.
    put_rsdp(rsdp_v2, 2, 0, sdt<std::uint64_t>("XSDT", {table_address}));
  }

  // Writes no 0x prefix; digits is the least width, filled up with leading zeros.
  static std::string hex(std::uint64_t value, int digits = 0) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
  }

  // Compares as many slots as the result counts. On a wrong count it stops early, because the
  // slots would then add only misleading failures.
  void expect_ranges(int count, const std::vector<phys_range>& expected, const std::string& what) {
    EXPECT_EQ(count, static_cast<int>(expected.size())) << what;
    if (count != static_cast<int>(expected.size())) return;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(srat_fixed_ranges[i].start, expected[i].start) << what << " [" << i << "]";
      EXPECT_EQ(srat_fixed_ranges[i].size, expected[i].size) << what << " [" << i << "]";
    }
  }

  std::unique_ptr<low_arena> arena;
  std::uint64_t facp = 0, srat_x = 0, srat_r = 0, xsdt = 0, rsdt = 0;
  unsigned char* rsdp_v2 = nullptr;
  unsigned char* rsdp_v0 = nullptr;
};

TEST_F(AcpiSrat, OptionsAndTablesChooseTheSratThatIsWalked) {
  using self = std::remove_reference_t<decltype(*this)>;
  using change = void (*)(self&);
  const std::vector<phys_range> by_xsdt(std::begin(xsdt_ranges), std::end(xsdt_ranges));
  const std::vector<phys_range> by_rsdt(std::begin(rsdt_ranges), std::end(rsdt_ranges));
  const std::vector<phys_range> none;
  struct row {
    const char* what;
    // "@v0/16" stands for the same address as "@v0", padded to 16 digits.
    std::string cmdline;  // "@v0", "@v2" stand for the RSDPs' addresses in hexadecimal
    change setup;
    std::vector<phys_range> expected;
  };
  const change nothing = [](self&) {};
  const change use_v0 = [](self& t) { t.page.rsdp_location = address_of(t.rsdp_v0); };
  const change no_rsdp = [](self& t) { t.page.rsdp_location = 0; };
  // An XSDT holds its first entry from Length 44 on (36 + 8), an RSDT from 40 on (36 + 4); one
  // byte less gives no entry. The RSDT replaces the XSDT for acpi=rsdt, revision 0 or XsdtAddress
  // 0, but not for an XSDT that is too short. An acpi_rsdp value may have 18 characters, "0x" and
  // 16 digits. One that is longer, empty, 0 or no plain number is ignored, and rsdp_location stays
  // in use.
  const row rows[] = {
      {"the XSDT by default", "", nothing, by_xsdt},
      {"acpi=off", "acpi=off", nothing, none},
      {"a longer value that begins with off", "acpi=offline", nothing, by_xsdt},
      {"the last acpi option counts", "acpi=off acpi=force", nothing, by_xsdt},
      {"acpi=off last", "acpi=rsdt acpi=off", nothing, none},
      {"acpi=rsdt takes the RSDT", "acpi=rsdt", nothing, by_rsdt},
      {"a longer value that begins with rsdt", "acpi=rsdts", nothing, by_xsdt},
      {"a revision-0 RSDP has no XSDT", "", use_v0, by_rsdt},
      {"XsdtAddress 0: the RSDT", "", [](self& t) { put_rsdp(t.rsdp_v2, 2, static_cast<std::uint32_t>(t.rsdt), 0); },
       by_rsdt},
      {"acpi_rsdp= overrides rsdp_location", "acpi_rsdp=@v0", nothing, by_rsdt},
      {"acpi_rsdp= with 0x", "acpi_rsdp=0x@v0", nothing, by_rsdt},
      {"acpi_rsdp= without rsdp_location", "acpi_rsdp=@v2", no_rsdp, by_xsdt},
      {"acpi_rsdp= that is no number", "acpi_rsdp=zz", nothing, by_xsdt},
      {"acpi_rsdp= with a number and more", "acpi_rsdp=@v0,1", nothing, by_xsdt},
      {"acpi_rsdp=0", "acpi_rsdp=0", nothing, by_xsdt},
      {"acpi_rsdp= empty", "acpi_rsdp=", nothing, by_xsdt},
      {"acpi_rsdp= of 18 characters fits", "acpi_rsdp=0x@v0/16", nothing, by_rsdt},
      {"acpi_rsdp= of 19 characters does not fit", "acpi_rsdp=0x0@v0/16", nothing, by_xsdt},
      {"no RSDP", "", no_rsdp, none},
      {"acpi_rsdp=0 and no RSDP", "acpi_rsdp=0", no_rsdp, none},
      {"no RSDT: nothing", "",
       [](self& t) {
         // The XSDT address passed here never reaches the RSDP's 20 bytes, so with an RSDT address
         // of 0 no table is left.
         t.put_rsdp_v0(0, t.xsdt);
         t.page.rsdp_location = address_of(t.rsdp_v0);
       },
       none},
      {"XSDT of Length 40: the RSDT is not tried", "",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, static_cast<std::uint32_t>(t.rsdt), t.sdt<std::uint64_t>("XSDT", {t.srat_x}, 40)); },
       none},
      {"XSDT of Length 43", "",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, static_cast<std::uint32_t>(t.rsdt), t.sdt<std::uint64_t>("XSDT", {t.srat_x}, 43)); },
       none},
      {"XSDT of Length 44 holds one entry", "",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, 0, t.sdt<std::uint64_t>("XSDT", {t.srat_x}, 44)); }, by_xsdt},
      {"XSDT whose Length ends before the SRAT's entry", "",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, 0, t.sdt<std::uint64_t>("XSDT", {t.facp, t.srat_x}, 44)); }, none},
      {"RSDT of Length 39", "acpi=rsdt",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, static_cast<std::uint32_t>(t.sdt<std::uint32_t>("RSDT", {t.srat_r}, 39)), t.xsdt); },
       none},
      {"RSDT of Length 40 holds one entry", "acpi=rsdt",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, static_cast<std::uint32_t>(t.sdt<std::uint32_t>("RSDT", {t.srat_r}, 40)), t.xsdt); },
       by_rsdt},
      {"zero entries and other tables are passed over", "",
       [](self& t) { put_rsdp(t.rsdp_v2, 2, 0, t.sdt<std::uint64_t>("XSDT", {0, t.facp, 0, t.srat_x, t.srat_r})); },
       by_xsdt},
      {"no SRAT", "", [](self& t) { put_rsdp(t.rsdp_v2, 2, 0, t.sdt<std::uint64_t>("XSDT", {t.facp})); }, none},
      {"the RSDP itself is not checked", "",
       [](self& t) {
         t.rsdp_v2[0] = 'X';  // signature
         t.rsdp_v2[8] ^= 1;   // checksum
       },
       by_xsdt},
      {"only the SRAT's signature is compared", "",
       [](self& t) {
         // Reached through a new XSDT but filled with the RSDT's range, so by_rsdt shows that this
         // table was walked and not srat_x.
         const std::uint64_t unchecked = t.srat({memory_affinity(rsdt_ranges[0])});
         reinterpret_cast<unsigned char*>(unchecked)[8] = 0x77;  // revision
         reinterpret_cast<unsigned char*>(unchecked)[9] ^= 0x55;  // checksum
         t.use_srat(unchecked);
       },
       by_rsdt},
  };
  for (const row& r : rows) {
    reset_tables();
    std::string line = r.cmdline;
    // Repeats until the token is gone, which ends because the hexadecimal text put in its place
    // contains no "@".
    const auto substitute = [&line](const std::string& token, const std::string& value) {
      for (std::size_t at; (at = line.find(token)) != std::string::npos;) line.replace(at, token.size(), value);
    };
    // The longer token goes first: "@v0" is its beginning and would otherwise turn it into an
    // address followed by "/16".
    substitute("@v0/16", hex(address_of(rsdp_v0), 16));
    substitute("@v0", hex(address_of(rsdp_v0)));
    substitute("@v2", hex(address_of(rsdp_v2)));
    set_cmdline(line);
    // Runs after the addresses were put into the command line. The setups change the RSDPs in
    // place or repoint the page, so those addresses stay right.
    r.setup(*this);
    expect_ranges(srat_fixed_ranges_collect(), r.expected, r.what);
  }
}

TEST_F(AcpiSrat, WalkStoresTheFixedRangesOfWellFormedMemoryAffinityStructures) {
  constexpr phys_range a{0x0, 0xa0000}, b{0x100000, 0x3ff00000}, c{0x100000000, 0x40000000};
  struct row {
    const char* what;
    std::vector<bytes> structures;
    std::uint32_t cut;  // bytes of the structures inside the SRAT's Length; 0: all
    std::vector<phys_range> expected;
  };
  // A zero-length structure, or a memory affinity structure that is too short or cut, discards the
  // whole result, even the ranges found before it. With cut 79 the second structure has 39 of its
  // 40 bytes and the result is 0. With cut 42 two bytes are left and ignored; with cut 43 the
  // three bytes are read as a type 1 structure of length 0, again giving 0.
  const row rows[] = {
      {"hot-pluggable, then fixed", {memory_affinity(a, enabled | hot_pluggable), memory_affinity(b)}, 0, {b}},
      {"only the hot-pluggable flag counts",
       {memory_affinity(a, 0), memory_affinity(b, enabled | non_volatile), memory_affinity(c, hot_pluggable)}, 0,
       {a, b}},
      {"a range of length 0 is skipped", {memory_affinity({0x200000, 0}), memory_affinity(c)}, 0, {c}},
      {"other structures are skipped",
       {other_structure(0, 16), memory_affinity(a), other_structure(2, 24), memory_affinity(b),
        other_structure(3, 12)},
       0, {a, b}},
      {"a longer memory affinity structure", {memory_affinity(a, enabled, 48), memory_affinity(b)}, 0, {a, b}},
      {"a structure of Length 0 ends the walk with 0", {memory_affinity(a), other_structure(0, 16), {0, 0, 0, 0}},
       0, {}},
      {"a memory affinity structure shorter than 40 gives 0", {memory_affinity(a), memory_affinity(b, enabled, 39)},
       0, {}},
      {"a memory affinity structure past the table's end gives 0", {memory_affinity(a), memory_affinity(b)}, 79, {}},
      {"another structure past the table's end is not read", {memory_affinity(a), other_structure(0, 16)}, 43, {a}},
      {"fewer than three bytes left end the walk", {memory_affinity(a), {1, 0, 0}}, 42, {a}},
      {"three bytes left are read", {memory_affinity(a), {1, 0, 0}}, 43, {}},
      {"no structures", {}, 0, {}},
  };
  for (const row& r : rows) {
    reset_tables();
    std::uint32_t length = 0;
    // The 48 bytes before the structures count towards Length, so a cut of 79 gives 127.
    if (r.cut != 0) length = 48 + r.cut;
    use_srat(srat(r.structures, length));
    expect_ranges(srat_fixed_ranges_collect(), r.expected, r.what);
  }
}

// Length 40 ends inside the reserved bytes, 8 short of the first structure. Taken as an unsigned
// number of bytes left, 40 - 48 would wrap and lead the walk far past the table.
TEST_F(AcpiSrat, ASratShorterThanItsHeaderHoldsNoRange) {
  use_srat(table("SRAT", bytes(12, 0), 40));
  EXPECT_EQ(srat_fixed_ranges_collect(), 0);
}

TEST_F(AcpiSrat, TheArrayOf2048SlotsGivesAtMost2047Ranges) {
  // Starts are 2 MiB apart and sizes are 1 MiB, so the ranges neither touch nor repeat and each
  // slot shows which structure filled it.
  const auto range_of = [](std::size_t i) { return phys_range{0x100000000 + i * 0x200000, 0x100000}; };
  struct row {
    std::size_t fixed, hot_pluggable;
    int count;
  };
  // Filling the last slot already counts as overflow, so 2048 fixed ranges give 0 while 2047 are
  // all returned. Hot-pluggable ones take up no slot.
  const row rows[] = {{2047, 0, 2047}, {2047, 10, 2047}, {2048, 0, 0}, {2049, 0, 0}};
  for (const row& r : rows) {
    reset_tables();
    std::vector<bytes> structures;
    // These come first: if they were stored, slot 2046 would hold range 2036 and the check of the
    // last slot would fail.
    for (std::size_t i = 0; i < r.hot_pluggable; ++i)
      structures.push_back(memory_affinity(range_of(i), enabled | hot_pluggable));
    for (std::size_t i = 0; i < r.fixed; ++i) structures.push_back(memory_affinity(range_of(i)));
    use_srat(srat(structures));
    EXPECT_EQ(srat_fixed_ranges_collect(), r.count) << r.fixed << " fixed, " << r.hot_pluggable << " hot-pluggable";
    // Every slot written before the result (2048 of them for the 0 results).
    const std::size_t written = r.fixed < srat_fixed_range_slots ? r.fixed : srat_fixed_range_slots;
    // With 2049 structures the last slot must still hold range 2047, so the one too many has
    // overwritten nothing.
    for (std::size_t i : {std::size_t{0}, written - 1}) {
      EXPECT_EQ(srat_fixed_ranges[i].start, range_of(i).start) << r.fixed << " [" << i << "]";
      EXPECT_EQ(srat_fixed_ranges[i].size, range_of(i).size) << r.fixed << " [" << i << "]";
    }
  }
}

}  // namespace
