// The stub's firmware memory, table and protection services against the fake
// firmware, each with 64-bit firmware (native calls) and 32-bit firmware
// (through firmware_call32): memory map snapshots and their failure paths,
// page allocation below a limit, page release by size, configuration-table
// lookup, making a range executable on both routes, and image remapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "tests/fakes/fake_firmware.h"

namespace {

using fake::efi_service;
using fake::firmware;

constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// Parameter: true = 64-bit firmware, false = 32-bit firmware.
class EfiMemory : public testing::TestWithParam<bool> {
 protected:
  // GetParam() picks the firmware width. Both service references are cleared, so
  // make_range_executable has neither of its routes until a test installs one, and the console
  // goes to the fake so that console_text() can be compared with the exact warnings.
  void SetUp() override {
    fake::reset_firmware(GetParam());
    dxe_services_ref = 0;
    memory_attribute_ref = 0;
    stub_console.output_string = firmware::output_string;
  }
  // The leak check comes first because it reads the fake's record of allocations, which the reset
  // below starts afresh. A test therefore has to release whatever it was handed, or it fails here
  // even if its own checks passed.
  void TearDown() override {
    if (check_leaks_) {
      for (const auto& a : fake::leaks())
        ADD_FAILURE() << "leaked " << (a.pool ? "pool" : "pages") << " of " << a.bytes << " bytes, type "
                      << a.memory_type;
    }
    stub_console.output_string = nullptr;
    dxe_services_ref = 0;
    memory_attribute_ref = 0;
    fake::reset_firmware(true);
    firmware_system_table = 0;
  }
  bool wide() const { return GetParam(); }
  bool check_leaks_ = true;
};

std::string width_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Firmware32"; }

// Runs body on a stack at low addresses, because 32-bit firmware takes pointers as 32-bit words
// and the locals of the code under test are handed to it. A variable whose address a test gives
// straight to the firmware has to be declared inside body. The result is built with {} before the
// call, so body must return a default-constructible type; use low_void for the rest.
template <typename F>
auto low(F body) {
  decltype(body()) result{};
  fake::run_on_low_stack([&] { result = body(); });
  return result;
}
// The form for bodies without a result. ASSERT_ macros need a function returning void, so they
// work in here, but a failing one leaves just the body and the test goes on after the call.
template <typename F>
void low_void(F body) {
  fake::run_on_low_stack(body);
}

// Each descriptor gets its own start and page count, so a wrong stride or order shows up:
// descriptor 0 is 0x100000 with 16 pages, descriptor 1 is 0x200000 with 17, descriptor 2 is
// 0x300000 with 18.
void set_map(unsigned descriptors) {
  firmware().memory_map.clear();
  for (unsigned i = 0; i < descriptors; ++i)
    firmware().memory_map.push_back({EfiConventionalMemory, 0, 0x100000ull * (i + 1), 0, 16 + i, EFI_MEMORY_WB});
}

// ---------------------------------------------------------------------------
// snapshot_memory_map

TEST_P(EfiMemory, SnapshotHoldsTheWholeMapBehindItsHeaderInLoaderDataPool) {
  set_map(3);
  memory_map_buffer* map = nullptr;
  ASSERT_EQ(low([&] { return snapshot_memory_map(&map, false); }), EFI_SUCCESS);
  ASSERT_NE(map, nullptr);
  // Room for the three descriptors of the map plus 32 spare ones: 144 + 1536 = 1680 bytes. The
  // spare room is needed because the pool allocation for the snapshot itself adds to the map that
  // is then read. With the 40-byte header the request is 1720 bytes.
  const std::uint64_t capacity = 3 * 48 + 32 * 48;
  ASSERT_EQ(firmware().pool_requests.size(), 1u);
  EXPECT_EQ(firmware().pool_requests[0].first, static_cast<std::uint32_t>(EfiLoaderData));
  EXPECT_EQ(firmware().pool_requests[0].second, 40 + capacity);
  EXPECT_EQ(map->buffer_bytes, capacity);
  EXPECT_EQ(map->memory_map_size, 4u * 48);  // the three and the pool block itself
  EXPECT_EQ(map->descriptor_size, 48u);
  EXPECT_EQ(map->descriptor_version, 1u);
  // The stored key must be the one still current after the call, so nothing may be allocated or
  // freed between the last GetMemoryMap and the return.
  EXPECT_EQ(map->map_key, firmware().map_key);
  for (unsigned i = 0; i < 3; ++i) {
    const efi_memory_descriptor* d = memory_map_descriptor(map, i);
    EXPECT_EQ(d->Type, static_cast<std::uint32_t>(EfiConventionalMemory));
    EXPECT_EQ(d->PhysicalStart, 0x100000ull * (i + 1));
    EXPECT_EQ(d->NumberOfPages, 16u + i);
  }
  // The descriptor that the allocation added names the snapshot's own block, which begins at the
  // header and not at the first descriptor.
  EXPECT_EQ(memory_map_descriptor(map, 3)->PhysicalStart, reinterpret_cast<std::uintptr_t>(map));
  EXPECT_TRUE(fake::config_tables().empty());
  // The snapshot belongs to the caller after success, so the test frees it.
  EXPECT_EQ(low([&] { return firmware::free_pool(map); }), EFI_SUCCESS);
}

TEST_P(EfiMemory, InstalledSnapshotIsAcpiReclaimPoolPublishedForTheKernel) {
  set_map(2);
  memory_map_buffer* map = nullptr;
  ASSERT_EQ(low([&] { return snapshot_memory_map(&map, true); }), EFI_SUCCESS);
  ASSERT_EQ(firmware().pool_requests.size(), 1u);
  EXPECT_EQ(firmware().pool_requests[0].first, static_cast<std::uint32_t>(EfiACPIReclaimMemory));
  const auto tables = fake::config_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].first.first, MEMORY_MAP_CONFIG_TABLE_GUID.first);
  EXPECT_EQ(tables[0].first.second, MEMORY_MAP_CONFIG_TABLE_GUID.second);
  EXPECT_EQ(tables[0].second, reinterpret_cast<std::uintptr_t>(map));
  EXPECT_EQ(config_table_find(MEMORY_MAP_CONFIG_TABLE_GUID), reinterpret_cast<std::uintptr_t>(map));
  // Two descriptors from set_map and one for the pool block: 3 * 48 = 144 bytes.
  EXPECT_EQ(map->memory_map_size, 3u * 48);
  // Installing a null pointer removes the entry. It has to happen before the pool is freed, or the
  // configuration table would for a moment name released memory.
  low_void([&] {
    EXPECT_EQ(firmware::install_configuration_table(MEMORY_MAP_CONFIG_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(firmware::free_pool(map), EFI_SUCCESS);
  });
}

// One failure case: the nth call of service answers injected, while descriptors and
// descriptor_size shape the map the fake reports. Both are needed, as some cases fail on a strange
// map without an injected error.
struct snapshot_failure {
  const char* name;
  efi_service service;  // count == none injected
  unsigned nth;
  efi_status injected;
  unsigned descriptors;
  std::uint64_t descriptor_size;
  bool install;
  // Trouble with the sizing call or its descriptor size is turned into EFI_LOAD_ERROR, while a
  // status from a later call is returned unchanged.
  efi_status expected;
  unsigned pool_requests;  // that the allocator carried out
};
// Lets GoogleTest print a failing parameter by its name instead of dumping the bytes of the
// struct.
void PrintTo(const snapshot_failure& c, std::ostream* os) { *os << c.name; }

// The sizing call is expected to fail with a too-small buffer, so a success is an error too: an
// empty map needs 0 bytes and ends in EFI_LOAD_ERROR. Descriptor sizes 32 and 0 are refused
// because a descriptor takes at least 40 bytes. Cases that stop before or at the pool allocation
// count 0 requests, later ones count 1.
const snapshot_failure snapshot_failures[] = {
    {"SizingCallFails", efi_service::GetMemoryMap, 1, EFI_DEVICE_ERROR, 4, 48, false, EFI_LOAD_ERROR, 0},
    {"SizingCallSucceedsOnAnEmptyMap", efi_service::count, 0, 0, 0, 48, false, EFI_LOAD_ERROR, 0},
    {"DescriptorSizeBelow40", efi_service::count, 0, 0, 4, 32, true, EFI_LOAD_ERROR, 0},
    {"DescriptorSizeZero", efi_service::count, 0, 0, 4, 0, false, EFI_LOAD_ERROR, 0},
    {"PoolAllocationFails", efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 4, 48, true, EFI_OUT_OF_RESOURCES, 0},
    {"InstallFails", efi_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, 4, 48, true,
     EFI_OUT_OF_RESOURCES, 1},
    {"SecondCallFailsInstalled", efi_service::GetMemoryMap, 2, EFI_DEVICE_ERROR, 4, 48, true, EFI_DEVICE_ERROR, 1},
    {"SecondCallFailsNotInstalled", efi_service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL, 4, 48, false,
     EFI_BUFFER_TOO_SMALL, 1},
};

class EfiMemorySnapshotFailure : public testing::TestWithParam<std::tuple<bool, snapshot_failure>> {
 protected:
  // The width is part of a tuple here, so the test body does the resetting for its case, and this
  // puts back the 64-bit default with no system table for the tests that follow.
  void TearDown() override {
    fake::reset_firmware(true);
    firmware_system_table = 0;
  }
};

TEST_P(EfiMemorySnapshotFailure, FreesTheBufferRemovesTheTableAndReturnsTheStatus) {
  const auto& [wide, c] = GetParam();
  fake::reset_firmware(wide);
  set_map(c.descriptors);
  firmware().descriptor_size = c.descriptor_size;
  // The value count stands for no injected failure; the odd map alone must then cause the error.
  if (c.service != efi_service::count) fake::fail_call(c.service, c.nth, c.injected);
  memory_map_buffer* map = nullptr;
  EXPECT_EQ(low([&] { return snapshot_memory_map(&map, c.install); }), c.expected);
  // The caller's pointer keeps its null on every failure, so it can't be left naming a block that
  // was already freed.
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(firmware().pool_requests.size(), c.pool_requests);
  EXPECT_TRUE(fake::leaks().empty());
  EXPECT_TRUE(fake::config_tables().empty());
  // The table is installed before the second GetMemoryMap, so a failure of that call comes with
  // the table already published. It takes another InstallConfigurationTable call to withdraw it,
  // hence 2.
  if (c.install && c.service == efi_service::GetMemoryMap && c.nth == 2)
    EXPECT_EQ(firmware().count(efi_service::InstallConfigurationTable), 2u);  // installed, then removed
}

// Two widths times eight cases give 16 tests. The name joins the case and the width, since
// GoogleTest needs names that are unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, EfiMemorySnapshotFailure,
                         testing::Combine(testing::Bool(), testing::ValuesIn(snapshot_failures)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) ? "Native" : "Firmware32");
                         });

// ---------------------------------------------------------------------------
// allocate_pages_below and free_pages_sized

struct limit_case {
  // The limit is inclusive: it is the last address the caller accepts, not the first one beyond.
  std::uint64_t highest;
  std::uint64_t handed64;
  // 32-bit firmware can't be given an address over 0xffffffff, so bigger limits are cut to that.
  std::uint64_t handed32;
};
// The address handed over is the last byte of a whole page. For 0x1ffe the page at 0x1000 is
// incomplete, which leaves 0xfff; 0x1fff completes it and stays as it is. 0x123456789 lies within
// the page at 0x123456000, so 64-bit firmware gets 0x123455fff and 32-bit firmware gets
// 0xffffffff.
const limit_case limit_cases[] = {
    {all_ones, all_ones, 0xffffffff},
    {0x1ffe, 0xfff, 0xfff},
    {0x1fff, 0x1fff, 0x1fff},
    {0xffffffff, 0xffffffff, 0xffffffff},
    {0x100000000, 0xffffffff, 0xffffffff},
    {0x123456789, 0x123455fff, 0xffffffff},
};

TEST_P(EfiMemory, AllocationHandsTheLastByteOfTheHighestWholePageAtOrBelowTheLimit) {
  for (const auto& c : limit_cases) {
    firmware().page_requests.clear();
    // An arbitrary start value that shows whether a failed call wrote to the output.
    std::uint64_t address = 0x5a5a;
    const efi_status status = low([&] { return allocate_pages_below(4096, &address, c.highest); });
    ASSERT_EQ(firmware().page_requests.size(), 1u) << std::hex << c.highest;
    const auto& r = firmware().page_requests[0];
    EXPECT_EQ(r.type, static_cast<std::uint32_t>(AllocateMaxAddress));
    EXPECT_EQ(r.memory_type, static_cast<std::uint32_t>(EfiLoaderData));
    EXPECT_EQ(r.pages, 1u);
    EXPECT_EQ(r.address, wide() ? c.handed64 : c.handed32) << std::hex << c.highest;
    if (status == EFI_SUCCESS) {
      // The last byte of the page handed out may equal the limit but not pass it.
      EXPECT_LE(address + 4095, r.address);
      low_void([&] { free_pages_sized(4096, address); });
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);  // the fake's memory lies above 0x1fff
      EXPECT_EQ(address, 0x5a5au);
    }
  }
}

TEST_P(EfiMemory, AllocationOfSizesRoundsUpToWholePages) {
  // The last pair is 0x3fa9 whole pages and 0xb84 bytes over, so 0x3faa pages.
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{1, 1}, {4096, 1}, {4097, 2}, {0x3fa9b84, 0x3faa}};
  for (const auto& [bytes, pages] : sizes) {
    firmware().page_requests.clear();
    std::uint64_t address = 0;
    ASSERT_EQ(low([&] { return allocate_pages_below(bytes, &address, all_ones); }), EFI_SUCCESS);
    EXPECT_EQ(firmware().page_requests.at(0).pages, pages);
    EXPECT_EQ(firmware().live.at(address).bytes, pages * 4096);
    EXPECT_EQ(address & 0xfff, 0u);
    low_void([&] { free_pages_sized(bytes, address); });
    // The release is given bytes, not pages, and must round exactly as the allocation did;
    // otherwise part of the block would stay allocated or a neighbouring page would be freed.
    EXPECT_EQ(firmware().page_releases.back().pages, pages);
  }
}

// Even with the limit 0xffe the first page, 0 to 0xfff, lacks a byte, so no whole page fits. The
// case must be caught before the firmware call: the last byte below page 0 would be 0 - 1, which
// wraps to all ones and would mean no limit at all.
TEST_P(EfiMemory, LimitBelowTheFirstWholePageFindsNothingWithoutAskingTheFirmware) {
  for (std::uint64_t highest : {0ull, 1ull, 0xffeull}) {
    std::uint64_t address = 7;
    EXPECT_EQ(low([&] { return allocate_pages_below(4096, &address, highest); }), EFI_NOT_FOUND);
    EXPECT_EQ(address, 7u);
  }
  EXPECT_EQ(firmware().count(efi_service::AllocatePages), 0u);
}

TEST_P(EfiMemory, AllocationFailureIsReturnedAndLeavesTheAddress) {
  fake::fail_call(efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  std::uint64_t address = 7;
  EXPECT_EQ(low([&] { return allocate_pages_below(4096, &address, all_ones); }), EFI_OUT_OF_RESOURCES);
  // A caller may keep an earlier value in the variable, because it is written on success only.
  EXPECT_EQ(address, 7u);
}

// Checks the words that cross into 32-bit firmware, which is why it is a plain test without the
// width parameter and does its own leak check and resets at the end. 8192 bytes make the page
// count 2.
TEST(EfiMemoryGate, AllocationPassesTypeMemoryTypePagesAndTheAddressVariableAsWords) {
  fake::reset_firmware(false);
  std::uint64_t address = 0;
  ASSERT_EQ(low([&] { return allocate_pages_below(8192, &address, 0x7fffffff); }), EFI_SUCCESS);
  ASSERT_EQ(firmware().calls32.size(), 1u);
  const auto& call = firmware().calls32[0];
  EXPECT_EQ(call.function, reinterpret_cast<efi_boot_services32*>(firmware().boot_services)->AllocatePages);
  EXPECT_EQ(call.words[0], static_cast<std::uint32_t>(AllocateMaxAddress));
  EXPECT_EQ(call.words[1], static_cast<std::uint32_t>(EfiLoaderData));
  EXPECT_EQ(call.words[2], 2u);
  // This word is the address of a variable inside the call, so its value can't be predicted; it
  // just has to be present.
  EXPECT_NE(call.words[3], 0u);
  low_void([&] { free_pages_sized(8192, address); });
  const auto& release = firmware().calls32.back();
  EXPECT_EQ(release.function, reinterpret_cast<efi_boot_services32*>(firmware().boot_services)->FreePages);
  // FreePages takes a 64-bit physical address, which fills two words, low half first. The page
  // count therefore sits in the third word.
  EXPECT_EQ(release.words[0], static_cast<std::uint32_t>(address));
  EXPECT_EQ(release.words[1], 0u);
  EXPECT_EQ(release.words[2], 2u);
  EXPECT_TRUE(fake::leaks().empty());
  fake::reset_firmware(true);
  firmware_system_table = 0;
}

// Zero bytes round to zero pages, so the firmware isn't called even though the address is a live
// block. The later call with 1 byte rounds up to one page and also releases the block for the leak
// check.
TEST_P(EfiMemory, FreeOfZeroBytesFreesNothing) {
  std::uint64_t address = 0;
  ASSERT_EQ(low([&] { return allocate_pages_below(4096, &address, all_ones); }), EFI_SUCCESS);
  low_void([&] { free_pages_sized(0, address); });
  EXPECT_EQ(firmware().count(efi_service::FreePages), 0u);
  low_void([&] { free_pages_sized(1, address); });
  EXPECT_EQ(firmware().count(efi_service::FreePages), 1u);
  EXPECT_EQ(firmware().page_releases.at(0).pages, 1u);
}

// ExitBootServices accepts only the current map key, so the snapshot tests mean something only if
// the fake changes its key with each allocation and each release. Every key is compared with the
// one before it.
TEST_P(EfiMemory, MapKeyChangesOnEveryAllocationAndFree) {
  std::vector<std::uint64_t> keys{firmware().map_key};
  std::uint64_t address = 0;
  low_void([&] {
    void* pool = nullptr;  // the firmware writes it: on the low stack
    ASSERT_EQ(allocate_pages_below(4096, &address, all_ones), EFI_SUCCESS);
    keys.push_back(firmware().map_key);
    ASSERT_EQ(firmware::allocate_pool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
    keys.push_back(firmware().map_key);
    free_pages_sized(4096, address);
    keys.push_back(firmware().map_key);
    ASSERT_EQ(firmware::free_pool(pool), EFI_SUCCESS);
    keys.push_back(firmware().map_key);
  });
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[i - 1]);
}

// ---------------------------------------------------------------------------
// config_table_find

TEST_P(EfiMemory, ConfigTableLookupReturnsTheFirstEntryOfTheGuid) {
  const efi_guid_halves a = efi_guid_from_parts(0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9, 0xbcef98120031);
  const efi_guid_halves b = efi_guid_from_parts(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080c73c8881);
  // The second half is read from memory as a little-endian word, so bit 63 belongs to the
  // sixteenth byte. This entry goes in ahead of the real one: a lookup comparing anything less
  // than the whole GUID would return 0x1000.
  const efi_guid_halves a_near = {a.first, a.second ^ (std::uint64_t{1} << 63)};  // last byte differs
  EXPECT_EQ(config_table_find(a), 0u);  // no entries
  fake::add_config_table(a_near, 0x1000);
  fake::add_config_table(b, 0x2000);
  fake::add_config_table(a, 0x3000);
  fake::add_config_table(a, 0x4000);
  EXPECT_EQ(config_table_find(a), 0x3000u);
  EXPECT_EQ(config_table_find(b), 0x2000u);
  EXPECT_EQ(config_table_find(a_near), 0x1000u);
  EXPECT_EQ(config_table_find(MEMORY_MAP_CONFIG_TABLE_GUID), 0u);
  EXPECT_TRUE(firmware().calls32.empty());  // read in memory, no firmware call
}

// ---------------------------------------------------------------------------
// make_range_executable

TEST_P(EfiMemory, AttributeRouteMakesEveryTouchedPageReadOnlyThenExecutable) {
  memory_attribute_ref = fake::install_memory_attribute_protocol();
  dxe_services_ref = fake::install_dxe_services();  // not used when the protocol is there
  EXPECT_EQ(low([] { return make_range_executable(0x100800, 0x1000); }), EFI_SUCCESS);
  const auto& calls = firmware().attribute_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, efi_service::SetMemoryAttributes);
  EXPECT_EQ(calls[0].base, 0x100000u);
  EXPECT_EQ(calls[0].length, 0x2000u);
  EXPECT_EQ(calls[0].attributes, EFI_MEMORY_RO);
  EXPECT_EQ(calls[1].service, efi_service::ClearMemoryAttributes);
  EXPECT_EQ(calls[1].base, 0x100000u);
  EXPECT_EQ(calls[1].length, 0x2000u);
  EXPECT_EQ(calls[1].attributes, EFI_MEMORY_XP);
  EXPECT_EQ(firmware().count(efi_service::GetMemorySpaceDescriptor), 0u);
  EXPECT_EQ(fake::console_text(), "");
}

// Each 64-bit argument becomes two words, low half first: 0x123456789000 gives 0x56789000 and
// 0x1234, and the length 0x100000000 gives 0 and 1. A length cut to 32 bits would be zero. The
// protocol pointer in front takes a single word.
TEST_P(EfiMemory, AttributeRouteAboveFourGiBSplitsEveryValueIntoTwoWords) {
  memory_attribute_ref = fake::install_memory_attribute_protocol();
  EXPECT_EQ(low([] { return make_range_executable(0x123456789000, 0x100000000); }), EFI_SUCCESS);
  const auto& calls = firmware().attribute_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].base, 0x123456789000u);
  EXPECT_EQ(calls[0].length, 0x100000000u);
  if (!wide()) {
    const auto& w = firmware().calls32.at(0).words;
    EXPECT_EQ(w[0], static_cast<std::uint32_t>(memory_attribute_ref));
    EXPECT_EQ(w[1], 0x56789000u);
    EXPECT_EQ(w[2], 0x1234u);
    EXPECT_EQ(w[3], 0u);
    EXPECT_EQ(w[4], 1u);
    EXPECT_EQ(w[5], static_cast<std::uint32_t>(EFI_MEMORY_RO));
    EXPECT_EQ(w[6], 0u);
  }
}

TEST_P(EfiMemory, AttributeRouteFailuresWarnAndReturnTheStatus) {
  struct failure {
    efi_service service;
    const char* message;
    // Number of attribute calls that went through. A failed set stops before the clear, so 0; a
    // failed clear comes after a set that succeeded, so 1.
    std::size_t calls;
  } cases[] = {
      {efi_service::SetMemoryAttributes, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", 0},
      {efi_service::ClearMemoryAttributes, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n", 1},
  };
  for (const auto& c : cases) {
    // Starting afresh per case puts the call counts, from which the nth failure is reckoned, and
    // the console text back to empty. It also drops the protocol, which is then installed again.
    fake::reset_firmware(wide());
    memory_attribute_ref = fake::install_memory_attribute_protocol();
    fake::fail_call(c.service, 1, EFI_ACCESS_DENIED);
    EXPECT_EQ(low([] { return make_range_executable(0x200000, 0x1000); }), EFI_ACCESS_DENIED);
    EXPECT_EQ(fake::console_text(), c.message);
    EXPECT_EQ(firmware().attribute_calls.size(), c.calls);
  }
}

// Having no means to change protection counts as success. The function relies on the two
// references alone and doesn't search for the protocol.
TEST_P(EfiMemory, WithoutProtocolOrDxeServicesNothingChanges) {
  EXPECT_EQ(low([] { return make_range_executable(0x200000, 0x1000); }), EFI_SUCCESS);
  EXPECT_TRUE(firmware().attribute_calls.empty());
  EXPECT_EQ(firmware().count(efi_service::LocateProtocol), 0u);
}

// The GCD memory space of the DXE route tests.
void set_gcd() {
  // Five adjoining ranges of 1 MiB, as base, length, type and attributes. Just the first, fourth
  // and fifth are protected system memory; the second is protected but is device space, and the
  // third is system memory without protection.
  firmware().gcd = {
      {0x000000, 0x100000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP},
      {0x100000, 0x100000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_XP},
      {0x200000, 0x100000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
      {0x300000, 0x100000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_RO},
      {0x400000, 0x100000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP},
  };
}

// The request 0x80800 to 0x380800 rounds outwards to 0x80000 to 0x381000. The first range is
// clipped to 0x80000 to 0x100000, the fourth to 0x300000 to 0x381000, hence 0x81000 bytes. The
// attributes written are the old ones less XP and RO, so the caching type WB survives.
TEST_P(EfiMemory, DxeRouteUnprotectsOnlyProtectedSystemMemoryClippedToTheRoundedRange) {
  dxe_services_ref = fake::install_dxe_services();
  set_gcd();
  EXPECT_EQ(low([] { return make_range_executable(0x80800, 0x300000); }), EFI_SUCCESS);
  const auto& calls = firmware().attribute_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, efi_service::SetMemorySpaceAttributes);
  EXPECT_EQ(calls[0].base, 0x80000u);
  EXPECT_EQ(calls[0].length, 0x80000u);
  EXPECT_EQ(calls[0].attributes, EFI_MEMORY_WB);
  EXPECT_EQ(calls[1].base, 0x300000u);
  EXPECT_EQ(calls[1].length, 0x81000u);
  EXPECT_EQ(calls[1].attributes, EFI_MEMORY_WB);
  EXPECT_EQ(firmware().count(efi_service::GetMemorySpaceDescriptor), 4u);  // ends at 0x380800
  EXPECT_EQ(fake::console_text(), "");
}

// Ranges two and three are both looked up, giving 2 descriptor calls, but neither qualifies:
// clearing attributes on device space or where none are set must not happen.
TEST_P(EfiMemory, DxeRouteLeavesUnprotectedAndNonSystemMemoryAlone) {
  dxe_services_ref = fake::install_dxe_services();
  set_gcd();
  EXPECT_EQ(low([] { return make_range_executable(0x100000, 0x200000); }), EFI_SUCCESS);
  EXPECT_TRUE(firmware().attribute_calls.empty());
  EXPECT_EQ(firmware().count(efi_service::GetMemorySpaceDescriptor), 2u);
}

// Unlike the protocol route, this one reports success after a failure, so the caller sees the
// warning text only. The walk ends at the first refusal, leaving the fourth range untouched. The
// end address printed is exclusive.
TEST_P(EfiMemory, DxeRouteFailureWarnsStopsAndSucceeds) {
  dxe_services_ref = fake::install_dxe_services();
  set_gcd();
  fake::fail_call(efi_service::SetMemorySpaceAttributes, 1, EFI_UNSUPPORTED);
  EXPECT_EQ(low([] { return make_range_executable(0x80800, 0x300000); }), EFI_SUCCESS);
  EXPECT_EQ(fake::console_text(),
            "EFI stub: WARNING: Unable to unprotect memory range [00080000,00100000]: 8000000000000003\r\n");
  EXPECT_EQ(firmware().count(efi_service::SetMemorySpaceAttributes), 1u);
  EXPECT_EQ(firmware().count(efi_service::GetMemorySpaceDescriptor), 1u);
}

TEST_P(EfiMemory, DxeRouteStopsWhereTheMemorySpaceEndsOrDoesNotAdvance) {
  dxe_services_ref = fake::install_dxe_services();
  set_gcd();
  // Beyond the last range: GetMemorySpaceDescriptor fails at 0x500000.
  EXPECT_EQ(low([] { return make_range_executable(0x480000, 0x200000); }), EFI_SUCCESS);
  // The lookup at 0x480000 finds the last range, and the next one at 0x500000 fails and ends the
  // walk, though the request runs on to 0x680000. The part already changed stays changed.
  EXPECT_EQ(firmware().count(efi_service::GetMemorySpaceDescriptor), 2u);
  ASSERT_EQ(firmware().attribute_calls.size(), 1u);
  EXPECT_EQ(firmware().attribute_calls[0].base, 0x480000u);
  EXPECT_EQ(firmware().attribute_calls[0].length, 0x80000u);

  // A descriptor that ends at or before the address asked for.
  fake::reset_firmware(wide());
  dxe_services_ref = fake::install_dxe_services();
  // A zero-length range ends where it starts, so the next address would equal this one and the
  // walk would never finish. It must stop after one lookup and without a change, even though XP is
  // set.
  firmware().on_memory_space_descriptor = [](std::uint64_t address, efi_gcd_memory_space_descriptor64& d) {
    d = {address, 0, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, 0, 0};
    return EFI_SUCCESS;
  };
  EXPECT_EQ(low([] { return make_range_executable(0x200000, 0x100000); }), EFI_SUCCESS);
  EXPECT_EQ(firmware().count(efi_service::GetMemorySpaceDescriptor), 1u);
  EXPECT_TRUE(firmware().attribute_calls.empty());
}

// ---------------------------------------------------------------------------
// protect_image_sections

TEST_P(EfiMemory, ImageWithoutXpGetsItsDataNonExecutable) {
  fake::install_memory_attribute_protocol();
  low_void([] { protect_image_sections(0x1000000, 0x30000, 0x10000); });
  const auto& calls = firmware().attribute_calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].service, efi_service::GetMemoryAttributes);
  EXPECT_EQ(calls[0].base, 0x1000000u);
  EXPECT_EQ(calls[0].length, 0x30000u);
  EXPECT_EQ(calls[1].service, efi_service::SetMemoryAttributes);
  EXPECT_EQ(calls[1].length, 0x10000u);
  EXPECT_EQ(calls[1].attributes, EFI_MEMORY_RO);
  EXPECT_EQ(calls[2].service, efi_service::SetMemoryAttributes);
  EXPECT_EQ(calls[2].base, 0x1010000u);
  EXPECT_EQ(calls[2].length, 0x20000u);
  EXPECT_EQ(calls[2].attributes, EFI_MEMORY_XP);
}

// The reverse case: the whole image is already non-executable, so the data needs no call and XP is
// cleared on the code alone.
TEST_P(EfiMemory, ImageWithXpGetsItsCodeExecutableOnly) {
  fake::install_memory_attribute_protocol();
  firmware().memory_attributes_answer = EFI_MEMORY_XP;
  low_void([] { protect_image_sections(0x1000000, 0x30000, 0x10000); });
  const auto& calls = firmware().attribute_calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].service, efi_service::ClearMemoryAttributes);
  EXPECT_EQ(calls[2].base, 0x1000000u);
  EXPECT_EQ(calls[2].length, 0x10000u);
  EXPECT_EQ(calls[2].attributes, EFI_MEMORY_XP);
}

// The function returns nothing, so the console text is the only sign of a failure, and a missing
// protocol is silent. The answer column steers the branch: the clear is reached only with XP
// reported, and the second set, the one for the data, only without it.
TEST_P(EfiMemory, ImageRemapFailuresAreWarnings) {
  struct failure {
    efi_service service;
    unsigned nth;
    std::uint64_t answer;
    const char* message;
  } cases[] = {
      {efi_service::LocateProtocol, 1, 0, ""},
      {efi_service::GetMemoryAttributes, 1, 0,
       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000002\r\n"},
      {efi_service::SetMemoryAttributes, 1, 0, "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
      {efi_service::ClearMemoryAttributes, 1, EFI_MEMORY_XP,
       "EFI stub: WARNING: Failed to remap code region executable\r\n"},
      {efi_service::SetMemoryAttributes, 2, 0, "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
  };
  for (const auto& c : cases) {
    fake::reset_firmware(wide());
    fake::install_memory_attribute_protocol();
    firmware().memory_attributes_answer = c.answer;
    fake::fail_call(c.service, c.nth, EFI_INVALID_PARAMETER);
    low_void([] { protect_image_sections(0x1000000, 0x30000, 0x10000); });
    EXPECT_EQ(fake::console_text(), c.message) << fake::service_name(c.service);
  }
}

// This function searches for the protocol itself on each call instead of using
// memory_attribute_ref, so one lookup is expected.
TEST_P(EfiMemory, ImageRemapWithoutProtocolDoesNothing) {
  low_void([] { protect_image_sections(0x1000000, 0x30000, 0x10000); });
  EXPECT_EQ(firmware().count(efi_service::LocateProtocol), 1u);
  EXPECT_TRUE(firmware().attribute_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiMemory, testing::Bool(), width_name);

}  // namespace
