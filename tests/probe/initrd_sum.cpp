// The RAM disk's checksum for the report: the CRC-32 that zlib computes
// (reflected polynomial 0xedb88320, all ones in and out) over the bytes the
// page names, so that a scenario compares address, length and content with
// the files it gave the loader. Runs on the probe's own page tables.
#include "tests/probe/probe.h"

namespace {

struct crc_table {
  std::uint32_t entry[256];
};

constexpr crc_table make_crc_table() {
  crc_table t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t.entry[i] = c;
  }
  return t;
}

constexpr crc_table crc32_table = make_crc_table();
static_assert(crc32_table.entry[1] == 0x77073096 && crc32_table.entry[255] == 0x2d02ef8d);

std::uint32_t crc32(std::uint64_t address, std::uint64_t length) {
  const auto* bytes = reinterpret_cast<const volatile std::uint8_t*>(address);
  std::uint32_t c = 0xffffffffu;
  for (std::uint64_t i = 0; i < length; ++i) c = crc32_table.entry[(c ^ bytes[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace

void probe_report_initrd_sum(std::uint64_t address, std::uint64_t length, bool mapped) {
  report::put("initrd_sum=");
  if (length == 0) {
    report::put("none\n");
  } else if (!mapped) {
    report::put("unmapped\n");
  } else {
    report::put_hex(crc32(address, length));
    report::put_char('\n');
  }
}
