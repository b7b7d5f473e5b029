// The RSDP search: the loader's value first, then a 16-byte-step scan that
// checks the signature and the checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/platform/acpi.h"

namespace {

void put_rsdp(unsigned char* p, unsigned char revision, bool good_extended) {
  std::memset(p, 0, 36);
  std::memcpy(p, "RSD PTR ", 8);
  p[15] = revision;
  p[16] = 0x34;  // some RSDT address byte
  unsigned char sum = 0;
  for (int i = 0; i < 20; ++i) sum = static_cast<unsigned char>(sum + p[i]);
  p[8] = static_cast<unsigned char>(-sum);  // checksum byte
  p[24] = 0x77;                             // XSDT address byte
  sum = 0;
  for (int i = 0; i < 36; ++i) sum = static_cast<unsigned char>(sum + p[i]);
  p[32] = static_cast<unsigned char>(-sum + (good_extended ? 0 : 1));  // extended checksum byte
}

struct area {
  // 0x400 bytes are scanned; the slack behind them lets a table straddle the end.
  alignas(16) std::vector<unsigned char> bytes = std::vector<unsigned char>(0x440, 0xa5);
  static constexpr std::uint64_t scanned = 0x400;
  std::uintptr_t base() { return reinterpret_cast<std::uintptr_t>(bytes.data()); }
};

TEST(AcpiRsdp, ScanFindsTheFirstValidTableAtA16ByteStep) {
  struct row {
    const char* what;
    unsigned at;
    unsigned char revision;
    bool good_extended;
    bool found;
  };
  const row rows[] = {
      {"revision 0, good checksum", 0x40, 0, true, true},
      {"revision 0 ignores the extended checksum", 0x40, 0, false, true},
      {"revision 2 with a good extended checksum", 0x80, 2, true, true},
      {"revision 2 with a bad extended checksum", 0x80, 2, false, false},
      {"off the 16-byte grid", 0x48, 0, true, false},
  };
  for (const row& r : rows) {
    area a;
    put_rsdp(a.bytes.data() + r.at, r.revision, r.good_extended);
    EXPECT_EQ(rsdp_scan(a.base(), area::scanned), r.found ? a.base() + r.at : 0) << r.what;
  }
}

TEST(AcpiRsdp, AWrongChecksumDoesNotStopTheScan) {
  area a;
  put_rsdp(a.bytes.data() + 0x10, 0, true);
  a.bytes[0x10 + 19] ^= 1;  // breaks the 20-byte checksum
  put_rsdp(a.bytes.data() + 0x100, 0, true);
  EXPECT_EQ(rsdp_scan(a.base(), area::scanned), a.base() + 0x100);
}

TEST(AcpiRsdp, ATableCutByTheEndOfTheAreaIsNotRead) {
  area a;
  put_rsdp(a.bytes.data() + 0x3f0, 0, true);  // only 16 of its 20 bytes lie inside
  EXPECT_EQ(rsdp_scan(a.base(), area::scanned), 0u);
}

TEST(AcpiRsdp, TheLoadersValueWins) {
  boot_param_page page{};
  page.rsdp_location = 0xf5a30;
  boot_param_page* saved = boot_param_ref;
  boot_param_ref = &page;
  EXPECT_EQ(acpi_rsdp_find(), 0xf5a30u);
  boot_param_ref = saved;
}

}  // namespace
