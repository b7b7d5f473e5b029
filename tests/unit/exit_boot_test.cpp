// Leaving boot services and the E820 table: the conversion of a memory map
// into the page's E820 table as tables of cases (descriptor sizes 40 and 48,
// merges, types, soft-reserved memory, records 128/129 with and without the
// extension, the extension node behind existing chain nodes, an empty map),
// its dry run agreeing with it; and exit_boot / leave_boot_services against
// the fake firmware of both widths: the handoff record, the extension buffer,
// the overflow caught before ExitBootServices, the retry with a fresh map and
// the halts after a failed ExitBootServices.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "efi/stub/exit_boot.h"
#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/options.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_firmware.h"

namespace {

using fake::efi_service;
using fake::firmware;

// These are the E820 types expected in the tables. kNone is only a marker in type_cases for a
// descriptor that must leave no record, so it is tested for before any type is compared.
constexpr std::uint32_t kUsable = 1, kReserved = 2, kAcpi = 3, kNvs = 4, kUnusable = 5, kPmem = 7,
                        kSoft = 0xefffffff, kNone = 0;
constexpr std::uint64_t kMiB = 0x100000;

// A copy of a packed field (gtest binds references).
template <typename T>
T v(T value) {
  return value;
}

// Builds one descriptor. The length is in 4 KiB pages, so 16 pages are 0x10000 bytes. The second
// field and the virtual address stay 0.
efi_memory_descriptor desc(std::uint32_t type, std::uint64_t start, std::uint64_t pages, std::uint64_t attr = 0) {
  return {type, 0, start, 0, pages, attr};
}

// A memory_map_buffer holding the descriptors, descriptor_size bytes apart.
struct host_map {
  // 64-bit words keep the header and the descriptors 8-byte aligned. Moving a host_map hands over
  // the vector's heap block, so addresses taken from map() stay valid as long as the storage lives
  // and is not reassigned.
  std::vector<std::uint64_t> storage;
  memory_map_buffer* map() { return reinterpret_cast<memory_map_buffer*>(storage.data()); }
};
// Lays the descriptors out with the stride the firmware reports rather than with
// sizeof(efi_memory_descriptor), which is 40. A stride of 48 therefore leaves 8 bytes between
// neighbours, and code that indexes the map as a plain array reads wrong descriptors from the
// second one on. The stride must be at least 40, or the copies would overlap.
host_map make_map(const std::vector<efi_memory_descriptor>& ds, std::uint32_t descriptor_size) {
  host_map m;
  const std::size_t bytes = sizeof(memory_map_buffer) + ds.size() * descriptor_size;
  // Dividing by 8 rounds down, so the extra word covers any remainder; it also keeps the storage
  // non-empty.
  m.storage.assign(bytes / 8 + 1, 0);
  auto* map = m.map();
  map->memory_map_size = ds.size() * descriptor_size;
  map->buffer_bytes = map->memory_map_size;
  map->descriptor_size = descriptor_size;
  map->descriptor_version = 1;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    unsigned char* at = memory_map_descriptors(map) + i * descriptor_size;
    std::memset(at, 0xa5, descriptor_size);  // padding bytes are not read
    std::memcpy(at, &ds[i], sizeof(efi_memory_descriptor));
  }
  return m;
}

// n descriptors of conventional memory with gaps between them: n records.
std::vector<efi_memory_descriptor> separate(unsigned n, std::uint32_t type = EfiConventionalMemory) {
  // Starts are 2 MiB apart from 4 GiB upwards and each range is only 64 KiB long, so no two touch
  // and none can merge. Descriptor i therefore becomes record i, which lets the tests compare
  // records with ds[i] directly.
  std::vector<efi_memory_descriptor> ds;
  for (unsigned i = 0; i < n; ++i) ds.push_back(desc(type, 0x100000000ull + i * 2 * kMiB, 16));
  return ds;
}

// A zeroed page with the context that the conversion works on. The context holds raw pointers to
// the page, to the handoff record inside it and to the extension storage. The page lives on the
// heap, so these pointers don't depend on where the fixture itself is.
struct page_fixture {
  std::unique_ptr<boot_param_page> page = std::make_unique<boot_param_page>();
  std::vector<std::uint64_t> extension_storage;
  exit_boot_context context{};

  page_fixture() {
    std::memset(page.get(), 0, sizeof(boot_param_page));
    // No extension buffer by default, so a table needing more than 128 records must fail unless
    // with_extension is called first.
    context = {page.get(), &page->efi_handoff, nullptr, 0};
  }
  void with_extension(std::uint32_t bytes) {
    // At least 8 bytes more than asked for are allocated, but only the exact size goes into the
    // context. For 36 bytes that is 6 words, or 48 bytes. The code under test must respect
    // extension_bytes, not the real size of the storage.
    extension_storage.assign(bytes / 8 + 2, 0);
    context.extension = reinterpret_cast<param_chain_node*>(extension_storage.data());
    context.extension_bytes = bytes;
  }
  // Call this only after with_extension, since it follows context.extension, which is null until
  // then. The records start directly at the node's data field.
  const e820_record* extension_records() const {
    return reinterpret_cast<const e820_record*>(context.extension->data);
  }
};

// The conversion tests, run once per descriptor size given by the parameter. They need no fake
// firmware: a hand-made map and a few globals of the stub are enough.
class ExitBootE820 : public testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    stub_options = {};
    // The handoff record takes its loader tag and system table address from these globals, so they
    // are set before each test. The address is only a number here, and the tests of this class
    // never use it as a pointer.
    firmware_is_64bit = 1;
    firmware_system_table = 0x12345678abcdull;
  }
  void TearDown() override {
    stub_options = {};
    firmware_system_table = 0;
  }
  // Fills the handoff record from the map, runs the dry run and the
  // conversion, and checks that both agree.
  efi_status convert(page_fixture& f, const std::vector<efi_memory_descriptor>& ds) {
    // The handoff record stores the address of the descriptors, not a copy, so the map is kept in
    // a member that outlives this call. A second call replaces it, and records filled earlier then
    // point to freed storage.
    map_ = make_map(ds, GetParam());
    // EXPECT is used here because googletest's ASSERT macros return without a value, which a
    // function returning a status can't do.
    EXPECT_EQ(fill_efi_handoff_record(map_.map(), &f.context), EFI_SUCCESS);
    // The dry run goes first, on the untouched page. The real exit depends on this agreement: the
    // check runs while an error can still be returned, and the conversion comes when it is too
    // late for one.
    const efi_status checked = e820_table_check(&f.context);
    const efi_status built = e820_table_build(&f.context);
    EXPECT_EQ(checked, built) << "the dry run must predict the conversion";
    return built;
  }
  host_map map_;
};

std::string size_name(const testing::TestParamInfo<std::uint32_t>& info) {
  return "DescriptorSize" + std::to_string(info.param);
}

// ---------------------------------------------------------------------------
// Types

struct type_case {
  std::uint32_t efi_type;
  std::uint64_t attribute;
  bool nosoftreserve;
  std::uint32_t e820;  // kNone: no record
};

// One row per UEFI type, followed by types without an E820 meaning and by the EFI_MEMORY_SP
// variants. Types 16 and 0x70000000 must give no record at all, not a reserved one.
const type_case type_cases[] = {
    {EfiReservedMemoryType, 0, false, kReserved},
    {EfiLoaderCode, 0, false, kUsable},
    {EfiLoaderData, 0, false, kUsable},
    {EfiBootServicesCode, 0, false, kUsable},
    {EfiBootServicesData, 0, false, kUsable},
    {EfiRuntimeServicesCode, 0, false, kReserved},
    {EfiRuntimeServicesData, 0, false, kReserved},
    {EfiConventionalMemory, 0, false, kUsable},
    {EfiUnusableMemory, 0, false, kUnusable},
    {EfiACPIReclaimMemory, 0, false, kAcpi},
    {EfiACPIMemoryNVS, 0, false, kNvs},
    {EfiMemoryMappedIO, 0, false, kReserved},
    {EfiMemoryMappedIOPortSpace, 0, false, kReserved},
    {EfiPalCode, 0, false, kReserved},
    {EfiPersistentMemory, 0, false, kPmem},
    {EfiUnacceptedMemoryType, 0, false, kUsable},
    {16, 0, false, kNone},
    {0x70000000, 0, false, kNone},
    // Soft-reserved memory, honoured unless "nosoftreserve".
    {EfiLoaderCode, EFI_MEMORY_SP, false, kSoft},
    {EfiLoaderData, EFI_MEMORY_SP, false, kSoft},
    {EfiBootServicesCode, EFI_MEMORY_SP, false, kSoft},
    {EfiBootServicesData, EFI_MEMORY_SP | EFI_MEMORY_WB, false, kSoft},
    {EfiConventionalMemory, EFI_MEMORY_SP, false, kSoft},
    {EfiConventionalMemory, EFI_MEMORY_SP, true, kUsable},
    {EfiBootServicesData, EFI_MEMORY_SP, true, kUsable},
    {EfiLoaderCode, EFI_MEMORY_SP, true, kUsable},
    // EFI_MEMORY_SP only matters for RAM types.
    {EfiACPIReclaimMemory, EFI_MEMORY_SP, false, kAcpi},
    {EfiUnacceptedMemoryType, EFI_MEMORY_SP, false, kUsable},
    {EfiPersistentMemory, EFI_MEMORY_SP, false, kPmem},
};

TEST_P(ExitBootE820, EachUefiTypeGivesItsE820Type) {
  // Each row gets a new page, so a record left by one row can't satisfy the next. An ASSERT that
  // fails ends the whole test, and the trace names the row it stopped at.
  for (const auto& c : type_cases) {
    SCOPED_TRACE("UEFI type " + std::to_string(c.efi_type) + " attr " + std::to_string(c.attribute) +
                 (c.nosoftreserve ? " nosoftreserve" : ""));
    // This has to be set before convert, since both the dry run and the conversion depend on the
    // option.
    stub_options.nosoftreserve = c.nosoftreserve;
    page_fixture f;
    ASSERT_EQ(convert(f, {desc(c.efi_type, 0x40000000, 3, c.attribute)}), EFI_SUCCESS);
    if (c.e820 == kNone) {
      EXPECT_EQ(f.page->e820_count, 0u);
      continue;
    }
    ASSERT_EQ(f.page->e820_count, 1u);
    EXPECT_EQ(v(f.page->e820_records[0].base), 0x40000000u);
    // Three pages give 0x3000 bytes, which shows that page counts are converted to bytes.
    EXPECT_EQ(v(f.page->e820_records[0].length), 3 * 4096u);
    EXPECT_EQ(v(f.page->e820_records[0].type), c.e820);
    // The E801 size is the same fixed value for every type, reserved ones included, so it is not
    // derived from the map.
    EXPECT_EQ(f.page->e801_memory_kib, 0x8000u);
  }
}

// ---------------------------------------------------------------------------
// Merges

struct record {
  // An unpacked copy of an E820 record. The defaulted comparison makes whole tables comparable
  // with one EXPECT_EQ.
  std::uint64_t base, length;
  std::uint32_t type;
  bool operator==(const record&) const = default;
};
// Lets googletest print readable records when two tables differ; without it a failure would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const record& r) {
  return os << "{" << std::hex << r.base << ", " << r.length << ", " << r.type << "}";
}
// Reads only the records in the page. Those in an extension node are not included, so this suits
// tables of up to 128 records.
std::vector<record> table_of(const boot_param_page& page) {
  std::vector<record> out;
  for (unsigned i = 0; i < page.e820_count; ++i)
    out.push_back({page.e820_records[i].base, page.e820_records[i].length, page.e820_records[i].type});
  return out;
}

struct merge_case {
  const char* name;
  std::vector<efi_memory_descriptor> map;
  std::vector<record> expected;
};

// Ranges merge by E820 type, not by UEFI type: conventional memory and boot-services data both
// become usable. For the first case, 16 pages at 0x100000 and 16 pages at 0x110000 give one record
// of 0x20000 bytes. Merging looks only at the record written last, so descriptors that are out of
// address order stay separate even where they touch.
TEST_P(ExitBootE820, ContiguousRangesOfOneTypeMerge) {
  const std::uint64_t a = 0x100000;
  const merge_case cases[] = {
      {"conventional and boot-services data, contiguous",
       {desc(EfiConventionalMemory, a, 16), desc(EfiBootServicesData, a + 0x10000, 16)},
       {{a, 0x20000, kUsable}}},
      {"three usable in a row, then reserved",
       {desc(EfiLoaderCode, a, 1), desc(EfiLoaderData, a + 0x1000, 1), desc(EfiConventionalMemory, a + 0x2000, 2),
        desc(EfiReservedMemoryType, a + 0x4000, 1)},
       {{a, 0x4000, kUsable}, {a + 0x4000, 0x1000, kReserved}}},
      {"contiguous but different types stay apart",
       {desc(EfiConventionalMemory, a, 1), desc(EfiACPIReclaimMemory, a + 0x1000, 1)},
       {{a, 0x1000, kUsable}, {a + 0x1000, 0x1000, kAcpi}}},
      {"a gap keeps them apart",
       {desc(EfiConventionalMemory, a, 1), desc(EfiConventionalMemory, a + 0x2000, 1)},
       {{a, 0x1000, kUsable}, {a + 0x2000, 0x1000, kUsable}}},
      {"only the previous record is extended",
       {desc(EfiConventionalMemory, a, 1), desc(EfiReservedMemoryType, a + 0x2000, 1),
        desc(EfiConventionalMemory, a + 0x1000, 1)},
       {{a, 0x1000, kUsable}, {a + 0x2000, 0x1000, kReserved}, {a + 0x1000, 0x1000, kUsable}}},
      {"unaccepted memory merges with usable neighbours",
       {desc(EfiConventionalMemory, a, 1), desc(EfiUnacceptedMemoryType, a + 0x1000, 4),
        desc(EfiBootServicesCode, a + 0x5000, 1)},
       {{a, 0x6000, kUsable}}},
      {"soft-reserved does not merge with usable",
       {desc(EfiConventionalMemory, a, 1), desc(EfiConventionalMemory, a + 0x1000, 1, EFI_MEMORY_SP),
        desc(EfiConventionalMemory, a + 0x2000, 1, EFI_MEMORY_SP)},
       {{a, 0x1000, kUsable}, {a + 0x1000, 0x2000, kSoft}}},
      {"a skipped type leaves the previous record in place",
       {desc(EfiConventionalMemory, a, 1), desc(20, a + 0x1000, 0), desc(EfiConventionalMemory, a + 0x1000, 1)},
       {{a, 0x2000, kUsable}}},
      {"reserved ranges merge too",
       {desc(EfiMemoryMappedIO, 0xfe000000, 16), desc(EfiRuntimeServicesData, 0xfe010000, 16)},
       {{0xfe000000, 0x20000, kReserved}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page_fixture f;
    ASSERT_EQ(convert(f, c.map), EFI_SUCCESS);
    EXPECT_EQ(table_of(*f.page), c.expected);
  }
}

TEST_P(ExitBootE820, NosoftreserveMakesSoftReservedMemoryUsableAndMergeable) {
  // The same two pages without the option would give a usable and a soft-reserved record. With it
  // both are usable and contiguous, so 0x1000 + 0x1000 bytes become one record.
  stub_options.nosoftreserve = 1;
  page_fixture f;
  ASSERT_EQ(convert(f, {desc(EfiConventionalMemory, 0x100000, 1),
                        desc(EfiConventionalMemory, 0x101000, 1, EFI_MEMORY_SP)}),
            EFI_SUCCESS);
  EXPECT_EQ(table_of(*f.page), (std::vector<record>{{0x100000, 0x2000, kUsable}}));
}

TEST_P(ExitBootE820, EmptyMapGivesNoRecordsAndTheE801Size) {
  page_fixture f;
  // Values that differ from the expected ones prove that the conversion writes both fields even
  // when there is nothing to convert.
  f.page->e820_count = 9;
  f.page->e801_memory_kib = 1;
  ASSERT_EQ(convert(f, {}), EFI_SUCCESS);
  EXPECT_EQ(f.page->e820_count, 0u);
  EXPECT_EQ(f.page->e801_memory_kib, 0x8000u);
  EXPECT_EQ(f.page->header.param_chain_head, 0u);
}

// ---------------------------------------------------------------------------
// Records 128 and 129, the extension node

struct count_case {
  // One row of the boundary table. The extension size is given as the number of descriptors in a
  // sizing snapshot, so the rows also test the arithmetic of e820_extension_bytes.
  const char* name;
  unsigned descriptors;
  bool last_contiguous;            // the last descriptor extends the one before
  std::uint32_t extension_for_k;   // 0: no extension buffer; else sized for a k-descriptor snapshot
  efi_status status;
  unsigned page_count;             // e820_count on success
  unsigned node_records;           // records in the extension node (0: no node)
};

// A snapshot of 97 descriptors gives 36 bytes, a 16-byte node header and one 20-byte record; 98
// gives 56 bytes and room for two. The space check is stricter than the final table: once record
// 129 is needed, a further descriptor counts towards the space even if it merges. So 130
// descriptors with the last one contiguous fail with 36 bytes, though only one record would end up
// in the node.
const count_case count_cases[] = {
    {"128 records, no extension", 128, false, 0, EFI_SUCCESS, 128, 0},
    {"128 records, unused extension", 128, false, 97, EFI_SUCCESS, 128, 0},
    {"129 records without extension", 129, false, 0, EFI_BUFFER_TOO_SMALL, 0, 0},
    {"129 records with a 36-byte extension", 129, false, 97, EFI_SUCCESS, 128, 1},
    {"130 records with a 36-byte extension", 130, false, 97, EFI_BUFFER_TOO_SMALL, 0, 0},
    {"130 records with room for two", 130, false, 98, EFI_SUCCESS, 128, 2},
    {"129th descriptor extends record 128", 129, true, 0, EFI_SUCCESS, 128, 0},
    {"130th descriptor extends record 129 (need counts it)", 130, true, 97, EFI_BUFFER_TOO_SMALL, 0, 0},
    {"130th descriptor extends record 129, room for two", 130, true, 98, EFI_SUCCESS, 128, 1},
    {"200 records with a large extension", 200, false, 200, EFI_SUCCESS, 128, 72},
};

TEST_P(ExitBootE820, RecordsBeyond128GoIntoTheExtensionNode) {
  for (const auto& c : count_cases) {
    SCOPED_TRACE(c.name);
    page_fixture f;
    if (c.extension_for_k) f.with_extension(e820_extension_bytes(c.extension_for_k));
    f.page->e820_count = 0x33;  // left unchanged on failure
    auto ds = separate(c.descriptors);
    // Moves the last descriptor to the end of the one before it, 16 pages further on, so that it
    // extends that record. With 129 descriptors this is the last record in the page, with 130 it
    // is the first in the node.
    if (c.last_contiguous) ds.back().PhysicalStart = ds[ds.size() - 2].PhysicalStart + 16 * 4096;
    ASSERT_EQ(convert(f, ds), c.status);
    if (c.status != EFI_SUCCESS) {
      // A failed conversion must leave no trace: the old count stays and no node is linked, even
      // when an extension buffer was supplied.
      EXPECT_EQ(f.page->e820_count, 0x33u);
      EXPECT_EQ(f.page->header.param_chain_head, 0u);
      continue;
    }
    EXPECT_EQ(f.page->e820_count, c.page_count);
    // Record 128 sits at index 127 and must still be the 128th descriptor. The node then continues
    // at ds[128] without a gap or a repeat.
    EXPECT_EQ(v(f.page->e820_records[127].base), ds[127].PhysicalStart);
    if (c.node_records == 0) {
      EXPECT_EQ(f.page->header.param_chain_head, 0u);
      if (c.last_contiguous) EXPECT_EQ(v(f.page->e820_records[127].length), 2 * 16 * 4096u);
      continue;
    }
    ASSERT_EQ(f.page->header.param_chain_head, reinterpret_cast<std::uintptr_t>(f.context.extension));
    EXPECT_EQ(f.context.extension->next, 0u);
    EXPECT_EQ(f.context.extension->type, 1u);
    // The length counts only the records, 20 bytes each, and not the node header: 72 records give
    // 1440.
    EXPECT_EQ(f.context.extension->length, c.node_records * 20u);
    const e820_record* r = f.extension_records();
    EXPECT_EQ(v(r[0].base), ds[128].PhysicalStart);
    EXPECT_EQ(v(r[0].type), kUsable);
    // The merged length is expected only when descriptor 130 extended record 129: two ranges of
    // 0x10000 bytes give 0x20000. It shows that merging also works inside the node.
    EXPECT_EQ(v(r[0].length), (c.last_contiguous && c.descriptors == 130 ? 2 : 1) * 16 * 4096u);
    EXPECT_EQ(v(r[c.node_records - 1].base), ds[128 + c.node_records - 1].PhysicalStart);
  }
}

TEST_P(ExitBootE820, ExtensionNodeIsAppendedAfterExistingNodes) {
  for (unsigned existing : {0u, 1u, 3u}) {
    SCOPED_TRACE(std::to_string(existing) + " existing nodes");
    page_fixture f;
    // The outer vector is never resized after this, so the addresses stored in head and next stay
    // valid. Four words per node hold its header and the 8 data bytes announced in length.
    std::vector<std::vector<std::uint64_t>> nodes(existing, std::vector<std::uint64_t>(4, 0));
    for (unsigned i = 0; i < existing; ++i) {
      auto* node = reinterpret_cast<param_chain_node*>(nodes[i].data());
      node->type = 3;
      node->length = 8;
      // The first node hangs off the page header and each later one off its predecessor, which
      // gives a chain in index order.
      if (i == 0)
        f.page->header.param_chain_head = reinterpret_cast<std::uintptr_t>(node);
      else
        reinterpret_cast<param_chain_node*>(nodes[i - 1].data())->next = reinterpret_cast<std::uintptr_t>(node);
    }
    f.with_extension(e820_extension_bytes(97));
    ASSERT_EQ(convert(f, separate(129)), EFI_SUCCESS);
    const auto ext = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(f.context.extension));
    std::vector<std::uint64_t> chain;
    param_chain_walk(f.page->header.param_chain_head, [&](const param_chain_node* n) {
      chain.push_back(reinterpret_cast<std::uintptr_t>(n));
      return true;
    });
    // The new node must come last and the old ones must keep their order, so nothing already in
    // the chain is lost or moved.
    ASSERT_EQ(chain.size(), existing + 1);
    EXPECT_EQ(chain.back(), ext);
    for (unsigned i = 0; i < existing; ++i) EXPECT_EQ(chain[i], reinterpret_cast<std::uintptr_t>(nodes[i].data()));
  }
}

TEST_P(ExitBootE820, CyclicChainIsRefusedByTheDryRun) {
  page_fixture f;
  std::vector<std::uint64_t> node_storage(4, 0);
  auto* node = reinterpret_cast<param_chain_node*>(node_storage.data());
  // The node points to itself, so a search for the end of the chain would never finish. 129
  // separate records force the use of the extension node and with it that search.
  node->next = reinterpret_cast<std::uintptr_t>(node);
  f.page->header.param_chain_head = node->next;
  f.with_extension(e820_extension_bytes(97));
  auto m = make_map(separate(129), GetParam());
  fill_efi_handoff_record(m.map(), &f.context);
  // Only the dry run is called, not convert, which would also start the conversion on the cyclic
  // chain. Refusing here matters because the dry run is the last step that can still report an
  // error.
  EXPECT_EQ(e820_table_check(&f.context), EFI_LOAD_ERROR);
}

// 40 is the size of the descriptor structure itself, 48 a stride with padding after each
// descriptor.
INSTANTIATE_TEST_SUITE_P(ExitBootSizes, ExitBootE820, testing::Values(40u, 48u), size_name);

TEST(ExitBootHandoff, RecordHoldsTheMapAndTheSystemTable) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "64-bit" : "32-bit");
    firmware_is_64bit = wide;
    // The two halves differ, so swapped or truncated words show up: the low word must be
    // 0x22334455 and the high word 0x11.
    firmware_system_table = 0x0000001122334455ull;
    page_fixture f;
    auto m = make_map(separate(3), 48);
    // A version other than the 1 that make_map writes shows that the field is copied from the map
    // and not a constant.
    m.map()->descriptor_version = 7;
    EXPECT_EQ(fill_efi_handoff_record(m.map(), &f.context), EFI_SUCCESS);
    const efi_handoff_record& h = f.page->efi_handoff;
    EXPECT_EQ(std::string(h.loader_tag, 4), wide ? "EL64" : "EL32");
    const auto descriptors = reinterpret_cast<std::uintptr_t>(memory_map_descriptors(m.map()));
    EXPECT_EQ(h.system_table_low, 0x22334455u);
    EXPECT_EQ(h.system_table_high, 0x11u);
    EXPECT_EQ(h.descriptor_size, 48u);
    EXPECT_EQ(h.descriptor_version, 7u);
    EXPECT_EQ(h.memory_map_low, static_cast<std::uint32_t>(descriptors));
    EXPECT_EQ(h.memory_map_high, static_cast<std::uint32_t>(std::uint64_t{descriptors} >> 32));
    EXPECT_EQ(h.memory_map_bytes, 3 * 48u);
  }
  // The loop ends with the 32-bit setting, and these are globals shared with other tests, so they
  // are put back by hand.
  firmware_is_64bit = 1;
  firmware_system_table = 0;
}

// ---------------------------------------------------------------------------
// exit_boot and leave_boot_services against the fake firmware

class ExitBootFirmware : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fresh();
    stub_options = {};
  }
  // A new firmware (which releases low memory) and a new zeroed page.
  void fresh() {
    // The page must be fetched again after every reset, because the reset releases the low memory
    // it came from. A context built from page_ before fresh() would point to released memory.
    fake::reset_firmware(GetParam());
    fake::reset_cpu();
    page_ = static_cast<boot_param_page*>(fake::low_memory(sizeof(boot_param_page)));
  }
  void TearDown() override {
    stub_options = {};
    fake::reset_firmware(true);
    fake::reset_cpu();
    firmware_system_table = 0;
  }
  bool wide() const { return GetParam(); }

  efi_status run_exit_boot() {
    efi_status s = 0;
    // The status comes back through a captured variable, since the code runs on another stack. A
    // halt leaves this call as a fake::halted exception instead of a status.
    fake::run_on_low_stack([&] { s = exit_boot(0x5151, page_); });
    return s;
  }
  // The installed final map.
  memory_map_buffer* installed_map() {
    // Looks up the map by its configuration table GUID, both halves of it, as a later consumer
    // would. Returns null when no map was installed, so callers check the result before using it.
    for (const auto& [guid, table] : fake::config_tables())
      if (guid.first == MEMORY_MAP_CONFIG_TABLE_GUID.first && guid.second == MEMORY_MAP_CONFIG_TABLE_GUID.second)
        return reinterpret_cast<memory_map_buffer*>(static_cast<std::uintptr_t>(table));
    return nullptr;
  }
  // Base descriptors above 4 GiB, apart from every fake allocation.
  void set_map(unsigned n) {
    firmware().memory_map = separate(n);
    // Giving the first descriptor its own type makes record 0 recognisable and shows that types
    // survive the way through the firmware. n must be at least 1.
    firmware().memory_map[0].Type = EfiACPIMemoryNVS;
  }
  // The map the fake firmware reports has a descriptor for each base entry and each live
  // allocation, so the result changes whenever pool memory is allocated or freed. When it is
  // called matters.
  std::uint64_t current_descriptors() const { return firmware().memory_map.size() + firmware().live.size(); }

  boot_param_page* page_ = nullptr;
};

std::string width_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Firmware32"; }

TEST_P(ExitBootFirmware, LeavesBootServicesAndFillsHandoffAndE820) {
  for (std::uint64_t descriptor_size : {40u, 48u}) {
    SCOPED_TRACE("descriptor size " + std::to_string(descriptor_size));
    fresh();
    // This has to follow fresh(), which replaces the firmware state and with it the descriptor
    // size.
    firmware().descriptor_size = descriptor_size;
    set_map(3);
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_TRUE(firmware().boot_services_exited);
    EXPECT_EQ(firmware().count(efi_service::ExitBootServices), 1u);

    memory_map_buffer* map = installed_map();
    ASSERT_NE(map, nullptr);
    const efi_handoff_record& h = page_->efi_handoff;
    EXPECT_EQ(std::string(h.loader_tag, 4), wide() ? "EL64" : "EL32");
    EXPECT_EQ((std::uint64_t{h.system_table_high} << 32) | h.system_table_low, firmware().system_table);
    EXPECT_EQ(h.descriptor_size, descriptor_size);
    EXPECT_EQ(h.descriptor_version, 1u);
    EXPECT_EQ((std::uint64_t{h.memory_map_high} << 32) | h.memory_map_low,
              reinterpret_cast<std::uintptr_t>(memory_map_descriptors(map)));
    EXPECT_EQ(h.memory_map_bytes, map->memory_map_size);

    // The three base descriptors lead the table; the final map's own pool
    // block follows (no extension buffer for so few descriptors).
    const unsigned n = h.memory_map_bytes / h.descriptor_size;
    EXPECT_EQ(page_->e820_count, n);
    ASSERT_GE(page_->e820_count, 3u);
    EXPECT_EQ(v(page_->e820_records[0].type), kNvs);
    EXPECT_EQ(v(page_->e820_records[1].base), firmware().memory_map[1].PhysicalStart);
    EXPECT_EQ(v(page_->e820_records[2].type), kUsable);
    EXPECT_EQ(page_->e801_memory_kib, 0x8000u);
    EXPECT_EQ(page_->header.param_chain_head, 0u);
    // Sizing snapshot (loader data, freed) and final map (ACPI reclaim).
    ASSERT_EQ(firmware().pool_requests.size(), 2u);
    EXPECT_EQ(firmware().pool_requests[0].first, static_cast<std::uint32_t>(EfiLoaderData));
    EXPECT_EQ(firmware().pool_requests[1].first, static_cast<std::uint32_t>(EfiACPIReclaimMemory));
    EXPECT_EQ(firmware().pool_frees, 1u);
  }
}

TEST_P(ExitBootFirmware, ExtensionBufferIsSizedFromTheSizingSnapshot) {
  // The switch lies between 95 and 96 base descriptors. With no other live block, 95 plus the
  // snapshot's own block make k = 96, which needs no buffer. 96 make k = 97 and a request of 16 +
  // 20 = 36 bytes, and 150 make k = 151 and 16 + 20 * 55 = 1116 bytes.
  const struct {
    unsigned base;
    bool extension;
  } cases[] = {{95, false}, {96, true}, {150, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " base descriptors");
    fresh();
    // The expected k must be computed before the run, as the run itself changes the set of live
    // allocations.
    set_map(c.base);
    // The sizing snapshot also sees its own pool block.
    const auto k = static_cast<std::uint32_t>(current_descriptors() + 1);
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    if (!c.extension) {
      EXPECT_LE(k, 96u);
      EXPECT_EQ(firmware().pool_requests.size(), 2u);
      continue;
    }
    ASSERT_EQ(firmware().pool_requests.size(), 3u);
    EXPECT_EQ(firmware().pool_requests[1].first, static_cast<std::uint32_t>(EfiLoaderData));
    EXPECT_EQ(firmware().pool_requests[1].second, 16 + 20 * (k - 96u));
    const unsigned n = page_->efi_handoff.memory_map_bytes / page_->efi_handoff.descriptor_size;
    // Sizing from 96 descriptors leaves 32 records in reserve for the map to grow before the final
    // snapshot. A buffer may therefore exist without being needed, and it must then stay out of
    // the chain.
    if (n > 128) {
      EXPECT_EQ(page_->e820_count, 128u);
      ASSERT_NE(page_->header.param_chain_head, 0u);
      auto* node = reinterpret_cast<param_chain_node*>(static_cast<std::uintptr_t>(page_->header.param_chain_head));
      EXPECT_EQ(node->type, 1u);
      EXPECT_EQ(node->length, (n - 128) * 20u);
    } else {
      EXPECT_EQ(page_->e820_count, n);
      EXPECT_EQ(page_->header.param_chain_head, 0u);  // allocated but not linked
    }
  }
}

TEST_P(ExitBootFirmware, OverflowIsCaughtBeforeExitBootServices) {
  set_map(130);
  // leave_boot_services is called directly with a context that has no extension buffer, because
  // exit_boot would allocate one for a map this large.
  exit_boot_context context{page_, &page_->efi_handoff, nullptr, 0};
  page_->e820_count = 0x44;
  efi_status s = 0;
  // The callback runs the dry run on the final map before ExitBootServices, so 130 separate
  // records are refused while boot services still work. The caller gets a status, the page keeps
  // its old count and nothing halts.
  fake::run_on_low_stack([&] { s = leave_boot_services(0x5151, &context, exit_boot_pre_exit); });
  EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(firmware().count(efi_service::ExitBootServices), 0u);
  EXPECT_FALSE(firmware().boot_services_exited);
  EXPECT_EQ(page_->e820_count, 0x44u);
  EXPECT_EQ(fake::cpu().halts, 0u);
}

TEST_P(ExitBootFirmware, FailuresBeforeExitBootServicesAreReturned) {
  // The same second AllocatePool call means different things depending on the map. With 120 base
  // descriptors it is the extension buffer; with 3 no such buffer is needed, so it is the final
  // snapshot.
  const struct {
    const char* name;
    efi_service service;
    unsigned nth;
    unsigned base;
  } cases[] = {
      {"sizing snapshot", efi_service::GetMemoryMap, 1, 3},
      {"extension buffer", efi_service::AllocatePool, 2, 120},
      {"final snapshot", efi_service::AllocatePool, 2, 3},
      {"final map install", efi_service::InstallConfigurationTable, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_map(c.base);
    fake::fail_call(c.service, c.nth, EFI_OUT_OF_RESOURCES);
    const efi_status s = run_exit_boot();
    EXPECT_NE(s, EFI_SUCCESS);
    EXPECT_EQ(firmware().count(efi_service::ExitBootServices), 0u);
    EXPECT_FALSE(firmware().boot_services_exited);
    // Boot services are still running after these failures, so whatever was allocated on the way
    // must have been freed again.
    for (const auto& a : fake::leaks()) ADD_FAILURE() << "leaked " << a.bytes << " bytes, type " << a.memory_type;
  }
}

TEST_P(ExitBootFirmware, StaleMapKeyIsRetriedOnceWithAFreshMap) {
  set_map(4);
  exit_boot_context context{page_, &page_->efi_handoff, nullptr, 0};
  // Being static, the counter needs no capture, so the lambda can still be passed as a plain
  // function pointer. It keeps its value between the runs for both widths and must be reset here.
  static unsigned callbacks;
  callbacks = 0;
  // The first callback run changes the firmware's map behind the stub's back.
  auto callback = [](memory_map_buffer* map, exit_boot_context* ctx) -> efi_status {
    // The change happens after the final snapshot and before ExitBootServices, so the key the stub
    // holds is out of date and the first exit call is refused. On the second run the map stays as
    // it is and the call succeeds.
    if (++callbacks == 1) {
      firmware().memory_map.push_back(desc(EfiConventionalMemory, 0x200000000ull, 1));
      ++firmware().map_key;
    }
    return exit_boot_pre_exit(map, ctx);
  };
  efi_status s = 0;
  fake::run_on_low_stack([&] { s = leave_boot_services(0x5151, &context, callback); });
  ASSERT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(callbacks, 2u);
  EXPECT_EQ(firmware().count(efi_service::ExitBootServices), 2u);
  EXPECT_EQ(firmware().count(efi_service::GetMemoryMap), 3u);  // snapshot (size query and fill), retry
  EXPECT_TRUE(firmware().boot_services_exited);
  // The handoff record describes the fresh map, the new descriptor included.
  memory_map_buffer* map = installed_map();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(page_->efi_handoff.memory_map_bytes, map->memory_map_size);
  // Evaluated after the exit, so it counts the added descriptor and the blocks still live. The old
  // map would be at least one short.
  EXPECT_EQ(map->memory_map_size / map->descriptor_size, current_descriptors());
  // leave_boot_services only fills and checks the handoff record; the conversion is a separate
  // step, done here by hand to show that the new range at 8 GiB reaches the table.
  ASSERT_EQ(e820_table_build(&context), EFI_SUCCESS);
  bool found = false;
  for (unsigned i = 0; i < page_->e820_count; ++i) found |= page_->e820_records[i].base == 0x200000000ull;
  EXPECT_TRUE(found);
}

TEST_P(ExitBootFirmware, InjectedInvalidParameterIsRetriedThroughExitBoot) {
  set_map(5);
  // Here the map does not change at all; the status alone must trigger the retry. The run goes
  // through exit_boot, so the conversion after a retry is covered too.
  fake::fail_call(efi_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_EQ(firmware().count(efi_service::ExitBootServices), 2u);
  EXPECT_TRUE(firmware().boot_services_exited);
  EXPECT_EQ(page_->e820_count, page_->efi_handoff.memory_map_bytes / page_->efi_handoff.descriptor_size);
}

// After the first ExitBootServices call there is no way back to the caller, whether or not the
// call succeeded. So each case must end in a halt, without console output, without a call to Exit
// and without freeing memory.
TEST_P(ExitBootFirmware, FailureAfterTheFirstExitBootServicesHalts) {
  const struct {
    const char* name;
    std::vector<std::pair<efi_service, unsigned>> fail;
    efi_status status;
    unsigned exit_calls;
  } cases[] = {
      {"invalid parameter twice", {{efi_service::ExitBootServices, 1}, {efi_service::ExitBootServices, 2}},
       EFI_INVALID_PARAMETER, 2},
      {"other first failure, no retry", {{efi_service::ExitBootServices, 1}}, EFI_UNSUPPORTED, 1},
      {"retry GetMemoryMap fails", {{efi_service::ExitBootServices, 1}, {efi_service::GetMemoryMap, 5}},
       EFI_INVALID_PARAMETER, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_map(3);
    for (const auto& [service, nth] : c.fail) fake::fail_call(service, nth, c.status);
    // The fake CPU turns a halt into this exception, which is what lets the test go on and inspect
    // the state afterwards.
    EXPECT_THROW(run_exit_boot(), fake::halted);
    EXPECT_EQ(fake::cpu().halts, 1u);
    EXPECT_EQ(firmware().count(efi_service::ExitBootServices), c.exit_calls);
    EXPECT_FALSE(firmware().exit_status.has_value());
    EXPECT_EQ(firmware().count(efi_service::OutputString), 0u);
    // Nothing but GetMemoryMap and ExitBootServices after the first exit call.
    EXPECT_EQ(firmware().count(efi_service::FreePool), 1u);  // the sizing snapshot only
  }
}

TEST_P(ExitBootFirmware, SoftReservedHonouredUnlessNosoftreserve) {
  for (bool nosoftreserve : {false, true}) {
    SCOPED_TRACE(nosoftreserve ? "nosoftreserve" : "honoured");
    fresh();
    // fresh() does not touch the stub's options, so each pass sets the value itself.
    stub_options.nosoftreserve = nosoftreserve;
    set_map(2);
    // Descriptor 1 is used because set_map turns descriptor 0 into ACPI NVS, a type the attribute
    // has no bearing on.
    firmware().memory_map[1].Attribute = EFI_MEMORY_SP;
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(v(page_->e820_records[1].type), nosoftreserve ? kUsable : kSoft);
  }
}

INSTANTIATE_TEST_SUITE_P(ExitBootWidths, ExitBootFirmware, testing::Bool(), width_name);

}  // namespace
