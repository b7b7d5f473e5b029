// The firmware call seam against the fake firmware: each service in its
// native form and its 32-bit form (argument words, zeroed out-variables,
// status widening from bit 31 to bit 63), the narrowed Exit status, the
// console, and the fake's poisoning after ExitBootServices.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstring>
#include <functional>
#include <string>

#include "efi/stub/firmware.h"
#include "efi/stub/messages.h"
#include "tests/fakes/fake_firmware.h"

namespace {

using fake::efi_service;
using fake::firmware;

// Each call goes through the seam to the fake firmware twice, once per width, as the bool
// parameter selects 64-bit or 32-bit tables. The fixture resets the fake before every test, so
// call counts and recorded calls start afresh. Calls run inside run_on_low_stack because the
// 32-bit form passes 32-bit argument words, which must be able to hold the addresses of the
// caller's local variables. The tests then check the returned status and out-variables, and for
// 32-bit firmware also the entry point and argument words recorded in calls32.
class FirmwareSeam : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { fake::reset_firmware(GetParam()); }
  // Leaks are read before the reset because the records belong to the fake. The table address is
  // zeroed last, so it is zero after the test whatever the reset did with it.
  void TearDown() override {
    for (const auto& a : fake::leaks()) ADD_FAILURE() << "leaked " << a.bytes << " bytes";
    fake::reset_firmware(true);
    firmware_system_table = 0;
  }
  bool wide() const { return GetParam(); }
  // Meaningful only when wide() is false, since it reads the fake's boot services table with the
  // 32-bit layout. Its entries are compared with the function addresses in calls32.
  const efi_boot_services32& boot32() const {
    return *reinterpret_cast<const efi_boot_services32*>(firmware().boot_services);
  }
};

std::string width_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Firmware32"; }

TEST(FirmwareSeamStatus, ThirtyTwoBitStatusMovesBit31ToBit63) {
  // Only bit 31 moves and the low 31 bits stay: 0x80000002 becomes 0x8000000000000002, and
  // 0xffffffff becomes 0x800000007fffffff.
  const std::pair<std::uint32_t, efi_status> cases[] = {
      {0, EFI_SUCCESS},
      {0x80000002, EFI_INVALID_PARAMETER},
      {0x80000005, EFI_BUFFER_TOO_SMALL},
      {0x00000004, 4},  // a warning stays a warning
      {0xffffffff, 0x800000007fffffff},
  };
  for (const auto& [narrow, widened] : cases) {
    EXPECT_EQ(efi_status_from32(narrow), widened);
    if (narrow != 0xffffffff) EXPECT_EQ(efi_status_to32(widened), narrow);
  }
}

// Every seam function, with an injected failure: the caller sees the 64-bit
// status, whatever the firmware's width.
struct seam_call {
  const char* name;
  efi_service service;
  // A std::function rather than a plain function pointer, because some of the calls capture a
  // protocol or table address.
  std::function<efi_status()> call;
};

TEST_P(FirmwareSeam, EveryServiceReturnsTheFirmwareStatusInItsSixtyFourBitForm) {
  // Both addresses must exist before the table is built, as the lambdas capture them by value.
  const std::uint64_t attributes_protocol = fake::install_memory_attribute_protocol();
  const std::uint64_t dxe = fake::install_dxe_services();
  // The status comes from the injected failure, so arguments such as handle 0x1234 need no real
  // object behind them.
  const seam_call calls[] = {
      {"GetMemoryMap", efi_service::GetMemoryMap,
       [] {
         std::uint64_t size = 0, key = 0, descriptor_size = 0;
         std::uint32_t version = 0;
         return firmware::get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
       }},
      {"AllocatePool", efi_service::AllocatePool,
       [] {
         void* p = nullptr;
         return firmware::allocate_pool(EfiLoaderData, 64, &p);
       }},
      {"FreePool", efi_service::FreePool, [] { return firmware::free_pool(nullptr); }},
      {"AllocatePages", efi_service::AllocatePages,
       [] {
         // With AllocateMaxAddress the variable carries the highest acceptable address in, so all
         // ones sets no limit.
         std::uint64_t a = ~std::uint64_t{0};
         return firmware::allocate_pages(AllocateMaxAddress, EfiLoaderData, 1, &a);
       }},
      {"FreePages", efi_service::FreePages, [] { return firmware::free_pages(0x1000, 1); }},
      {"InstallConfigurationTable", efi_service::InstallConfigurationTable,
       [] { return firmware::install_configuration_table(MEMORY_MAP_CONFIG_TABLE_GUID, nullptr); }},
      {"HandleProtocol", efi_service::HandleProtocol,
       [] {
         void* p = nullptr;
         return firmware::handle_protocol(0x1234, EFI_LOADED_IMAGE_PROTOCOL_GUID, &p);
       }},
      {"LocateProtocol", efi_service::LocateProtocol,
       [] {
         void* p = nullptr;
         return firmware::locate_protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &p);
       }},
      {"ExitBootServices", efi_service::ExitBootServices, [] { return firmware::exit_boot_services(1, 0); }},
      {"Exit", efi_service::Exit, [] { return firmware::exit(1, EFI_SUCCESS, 0, nullptr); }},
      {"OutputString", efi_service::OutputString, [] { return firmware::output_string(u"x"); }},
      {"GetMemoryAttributes", efi_service::GetMemoryAttributes,
       [attributes_protocol] {
         std::uint64_t a = 0;
         return firmware::get_memory_attributes(attributes_protocol, 0, 0x1000, &a);
       }},
      {"SetMemoryAttributes", efi_service::SetMemoryAttributes,
       [attributes_protocol] { return firmware::set_memory_attributes(attributes_protocol, 0, 0x1000, 1); }},
      {"ClearMemoryAttributes", efi_service::ClearMemoryAttributes,
       [attributes_protocol] { return firmware::clear_memory_attributes(attributes_protocol, 0, 0x1000, 1); }},
      {"GetMemorySpaceDescriptor", efi_service::GetMemorySpaceDescriptor,
       [dxe] {
         efi_gcd_memory_space_descriptor64 d{};
         return firmware::get_memory_space_descriptor(dxe, 0, &d);
       }},
      {"SetMemorySpaceAttributes", efi_service::SetMemorySpaceAttributes,
       [dxe] { return firmware::set_memory_space_attributes(dxe, 0, 0x1000, EFI_MEMORY_WB); }},
  };
  // Two errors, whose top bit has to move from 31 to 63, and a warning of 4, which has to pass
  // unchanged.
  const efi_status statuses[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, 4};
  for (const auto& c : calls)
    for (unsigned i = 0; i < 3; ++i) {
      // The failure is armed for the next call of this service: after two rounds the count is 2,
      // so the third call fails.
      fake::fail_call(c.service, firmware().count(c.service) + 1, statuses[i]);
      // Zero is not among the injected statuses, so a call that never ran or reported success
      // fails the comparison.
      efi_status got = 0;
      fake::run_on_low_stack([&] { got = c.call(); });
      EXPECT_EQ(got, statuses[i]) << c.name;
    }
  // Each seam function must make exactly one firmware call: 16 functions with 3 statuses give 48
  // records.
  if (!wide()) EXPECT_EQ(firmware().calls32.size(), std::size(calls) * 3);
}

TEST_P(FirmwareSeam, GetMemoryMapGivesTheUpperHalvesCleared) {
  firmware().memory_map = {{EfiConventionalMemory, 0, 0x100000, 0, 8, 0}, {EfiLoaderData, 0, 0x200000, 0, 4, 0}};
  fake::run_on_low_stack([&] {
    // Garbage in every variable: the 32-bit form zeroes what the firmware fills.
    std::uint64_t size = 0xdead000000000000, key = ~std::uint64_t{0}, descriptor_size = ~std::uint64_t{0};
    std::uint32_t version = 0xffffffff;
    // Native firmware reads all 64 bits, so the garbage would claim a huge buffer behind a null
    // pointer. The 32-bit firmware sees only the low half, which is already 0.
    if (wide()) size = 0;
    EXPECT_EQ(firmware::get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    // Two descriptors of 48 bytes each.
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 1u);
    unsigned char buffer[96];
    // Refilled so that the successful call has to clear the upper half again. The size is kept, as
    // the 96 from the first call is now the buffer's size.
    key = ~std::uint64_t{0};
    EXPECT_EQ(firmware::get_memory_map(&size, buffer, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(key, firmware().map_key);
    efi_memory_descriptor second;
    // The second entry starts one reported descriptor size in, at 48, not at the size of the
    // struct. Copying avoids reading a struct from an unaligned byte buffer.
    std::memcpy(&second, buffer + 48, sizeof(second));
    EXPECT_EQ(second.PhysicalStart, 0x200000u);
  });
  if (!wide()) {
    ASSERT_EQ(firmware().calls32.size(), 2u);
    EXPECT_EQ(firmware().calls32[0].function, boot32().GetMemoryMap);
    EXPECT_EQ(firmware().calls32[0].words[1], 0u);  // no buffer
  }
}

TEST_P(FirmwareSeam, PoolAndProtocolOutPointersArriveWhole) {
  // The instance must lie in low memory, or its address would not fit the 32-bit out-variable.
  const std::uint64_t instance = reinterpret_cast<std::uintptr_t>(fake::low_memory(16));
  firmware().handle_protocols.push_back({{0x4321, EFI_LOADED_IMAGE_PROTOCOL_GUID}, instance});
  fake::run_on_low_stack([&] {
    // If the seam did not clear the variable, a 32-bit write of 0x1000 would leave
    // 0xffffffff00001000.
    void* p = reinterpret_cast<void*>(~std::uintptr_t{0});
    ASSERT_EQ(firmware::allocate_pool(EfiLoaderData, 100, &p), EFI_SUCCESS);
    // The lookup throws unless the pointer is exactly an address the fake handed out.
    EXPECT_EQ(firmware().live.at(reinterpret_cast<std::uintptr_t>(p)).bytes, 100u);
    EXPECT_EQ(firmware::free_pool(p), EFI_SUCCESS);
    void* found = reinterpret_cast<void*>(~std::uintptr_t{0});
    ASSERT_EQ(firmware::handle_protocol(0x4321, EFI_LOADED_IMAGE_PROTOCOL_GUID, &found), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found), instance);
    EXPECT_EQ(firmware::handle_protocol(0x4322, EFI_LOADED_IMAGE_PROTOCOL_GUID, &found), EFI_UNSUPPORTED);
    EXPECT_EQ(firmware::locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &found), EFI_NOT_FOUND);
  });
  if (!wide()) {
    const auto& w = firmware().calls32;
    // In order: allocate, free, two handle lookups and one locate, hence the indexes 0, 2 and 4
    // below.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].function, boot32().AllocatePool);
    EXPECT_EQ(w[0].words[0], static_cast<std::uint32_t>(EfiLoaderData));
    EXPECT_EQ(w[0].words[1], 100u);
    EXPECT_EQ(w[2].function, boot32().HandleProtocol);
    EXPECT_EQ(w[2].words[0], 0x4321u);
    EXPECT_EQ(w[4].function, boot32().LocateProtocol);
    EXPECT_EQ(w[4].words[1], 0u);  // no registration
  }
}

TEST_P(FirmwareSeam, ExitHandsTheStatusNarrowedToThirtyTwoBitFirmware) {
  // The fake's Exit returns to the caller, unlike a successful one on real firmware, so the status
  // can be checked.
  fake::run_on_low_stack([] { EXPECT_EQ(firmware::exit(0x77, EFI_LOAD_ERROR, 0, nullptr), EFI_SUCCESS); });
  EXPECT_EQ(firmware().exit_status, EFI_LOAD_ERROR);
  if (!wide()) {
    ASSERT_EQ(firmware().calls32.size(), 1u);
    EXPECT_EQ(firmware().calls32[0].function, boot32().Exit);
    EXPECT_EQ(firmware().calls32[0].words[0], 0x77u);
    // EFI_LOAD_ERROR is 0x8000000000000001, and bit 63 comes down to bit 31.
    EXPECT_EQ(firmware().calls32[0].words[1], 0x80000001u);
  }
}

TEST_P(FirmwareSeam, StubMessagesReachTheFirmwareConsole) {
  // The console hook is global, so it is set just for this message and cleared before the checks.
  stub_console.output_string = firmware::output_string;
  fake::run_on_low_stack([] { stub_log_message(STUB_LOG_WARNING "WARNING: at %s\n", "here"); });
  stub_console.output_string = nullptr;
  EXPECT_EQ(fake::console_text(), "EFI stub: WARNING: at here\r\n");
  if (!wide()) {
    const auto* con_out = reinterpret_cast<const efi_simple_text_output_protocol32*>(firmware().con_out);
    ASSERT_FALSE(firmware().calls32.empty());
    EXPECT_EQ(firmware().calls32[0].function, con_out->OutputString);
    // The first argument word is the protocol's own address, which OutputString takes as its This
    // pointer.
    EXPECT_EQ(firmware().calls32[0].words[0], static_cast<std::uint32_t>(firmware().con_out));
  }
}

TEST_P(FirmwareSeam, ExitBootServicesNeedsTheCurrentKeyAndPoisonsEveryLaterService) {
  fake::run_on_low_stack([] {
    // A stale key must be refused without ending boot services, so the second call can still
    // succeed.
    EXPECT_EQ(firmware::exit_boot_services(1, firmware().map_key + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware::exit_boot_services(1, firmware().map_key), EFI_SUCCESS);
  });
  EXPECT_TRUE(firmware().boot_services_exited);
  testing::TestPartResultArray failures;
  {
    // The fake reports a late call as a test failure, which is caught here instead of failing this
    // test. The block ends before the checks below, so their own failures are reported normally.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    fake::run_on_low_stack([] {
      void* p = nullptr;
      EXPECT_EQ(firmware::allocate_pool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED);
    });
  }
  // Exactly one failure means the fake complained and the status check inside the lambda held,
  // since a wrong status would have added a second.
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("AllocatePool called after"),
            std::string::npos);
  EXPECT_TRUE(fake::leaks().empty());
}

// Bool() yields false and true, so each test runs as Firmware32 and as Native.
INSTANTIATE_TEST_SUITE_P(Widths, FirmwareSeam, testing::Bool(), width_name);

}  // namespace
