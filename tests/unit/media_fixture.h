// The fixture of the RAM-disk and load-file tests: fake firmware and fake
// media of the test's width (64-bit or 32-bit), the stub's messages on the
// fake console, the stub's state cleared before and after, every file handle
// closed at the end (and the 32-bit form alone); helpers for texts, patterns,
// GUIDs and addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "efi/stub/firmware.h"
#include "efi/stub/load_files.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_media.h"

namespace media_test {

inline constexpr std::uint64_t all_ones = ~std::uint64_t{0};
inline constexpr std::uint64_t soft_limit = 0x7fffffff;
inline constexpr std::uint64_t boot_device = 0xb007d000;

inline std::uint64_t console_sink(const char16_t* text) { return firmware::output_string(text); }

// n bytes that differ with the seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return bytes;
}

inline std::vector<std::uint8_t> bytes_at(std::uint64_t address, std::uint64_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
  return {p, p + n};
}

inline std::string hex(std::uint64_t value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

// A levelled message as the console shows it.
inline std::string shown(const std::string& text) { return "EFI stub: " + text + "\r\n"; }

inline bool same_guid(efi_guid_halves a, efi_guid_halves b) { return a.first == b.first && a.second == b.second; }

template <typename T = void>
T* at(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}
inline std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class MediaFixture : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { fresh(); }
  // A fresh firmware of the test's width, for each case of a table.
  void fresh() {
    EXPECT_EQ(fake::open_file_handles(), 0u) << "file or volume handles left open";
    fake::reset_firmware(wide());
    fake::reset_media();
    clear_stub_state();
    stub_console.output_string = console_sink;
  }
  void TearDown() override {
    EXPECT_EQ(fake::open_file_handles(), 0u) << "file or volume handles left open";
    clear_stub_state();
    fake::reset_firmware(true);
    fake::reset_media();
    firmware_system_table = 0;
  }
  static void clear_stub_state() {
    stub_options = {};
    stub_log_level = stub_log_level_default;
    stub_console = {};
    stub_option_firmware = {};
    text_to_path_ref = 0;
  }

  bool wide() const { return GetParam(); }
  // The highest address the firmware's allocations may reach.
  std::uint64_t top() const { return wide() ? all_ones : 0xffffffff; }

  // The body on a stack below 4 GiB, as 32-bit firmware needs it.
  static void on_firmware_stack(const std::function<void()>& body) { fake::run_on_low_stack(body); }

  // A loaded image on the boot device with these load options (UTF-16).
  std::uint64_t image_with(const std::u16string& options) {
    return fake::make_loaded_image(fake::utf16_bytes(options), boot_device);
  }

  // The boot device's volume.
  std::uint64_t boot_volume(std::map<std::u16string, fake::media_file> files) {
    return fake::install_volume(boot_device, std::move(files));
  }

  static std::string console() { return fake::console_text(); }
  static std::size_t live_blocks() { return fake::leaks().size(); }
};

// The 32-bit form alone, for the argument words of its calls.
class MediaFirmware32 : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_firmware(false);
    fake::reset_media();
  }
  void TearDown() override {
    EXPECT_EQ(fake::open_file_handles(), 0u) << "file or volume handles left open";
    fake::reset_firmware(true);
    fake::reset_media();
    firmware_system_table = 0;
  }
};

inline std::string width_name(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Native" : "Firmware32";
}

}  // namespace media_test
