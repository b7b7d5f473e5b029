// The boot entropy word against a plain model: the hash of the build version
// text's whole words and of the boot parameter page, the sources that are
// mixed in for each processor (RDRAND with its ten attempts, the time-stamp
// counter, the i8254 read-back with its bounded wait), and the multiply-fold.
#include "boot/placement/entropy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/lib/cpu_features.h"
#include "tests/fakes/fake_cpu.h"
#include "version_text.h"

namespace {

constexpr std::uint64_t fold_multiplier = 6728387515348454867u;  // 0x5d6008cbf3848dd3

// The model: rotate-xor over the text's whole words (at most 24, NUL
// included when it completes a word) and the page's 512 words.
std::uint64_t model_hash(const boot_param_page& page) {
  const char text[] = BUILD_VERSION_TEXT;
  std::size_t text_words = sizeof text / 8;
  if (text_words > 24) text_words = 24;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < text_words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, text + 8 * i, 8);
    h = std::rotr(h, 7) ^ w;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&page);
  for (std::size_t i = 0; i < 512; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * i, 8);
    h = std::rotr(h, 7) ^ w;
  }
  return h;
}

// Low plus high half of the 128-bit product.
std::uint64_t model_fold(std::uint64_t h) {
  const unsigned __int128 product = static_cast<unsigned __int128>(h) * fold_multiplier;
  return static_cast<std::uint64_t>(product) + static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t model_word(const boot_param_page& page, std::uint64_t mixed) {
  return model_fold(model_hash(page) ^ mixed);
}

// The i8254 on the fake port bus: the read-back command latches status, low
// and high byte of counter 0; the status shows a null count for the first
// null_reads commands.
struct fake_pit {
  std::uint16_t count = 0;
  unsigned null_reads = 0;
  unsigned commands = 0, reads = 0, other_writes = 0;
  std::vector<std::uint8_t> latched;

  void attach() {
    fake::cpu().on_out8 = [this](std::uint16_t port, std::uint8_t value) {
      if (port == 0x43 && value == 0xc2) {
        ++commands;
        const std::uint8_t status = commands <= null_reads ? 0x40 : 0x00;
        latched = {status, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
      } else {
        ++other_writes;
      }
    };
    fake::cpu().on_in8 = [this](std::uint16_t port) -> std::uint8_t {
      if (port != 0x40 || latched.empty()) return 0xff;
      ++reads;
      const std::uint8_t b = latched.front();
      latched.erase(latched.begin());
      return b;
    };
  }
};

class PlacementEntropy : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    reset_cpu_features();
    console_reset_for_tests();
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    for (std::size_t i = 0; i < sizeof page; ++i) reinterpret_cast<unsigned char*>(&page)[i] = static_cast<unsigned char>(i * 7 + 3);
    boot_param_ref = &page;
    pit.attach();
  }
  void TearDown() override {
    fake::reset_cpu();
    reset_cpu_features();
    console_reset_for_tests();
    boot_param_ref = nullptr;
  }

  static void processor(bool rdrand, bool tsc) {
    fake::cpu().set_cpuid(0, {1, 0, 0, 0});
    fake::cpu().set_cpuid(1, {0, 0, rdrand ? 1u << 30 : 0u, tsc ? 1u << 4 : 0u});
  }

  boot_param_page page{};
  fake_pit pit;
};

struct source_case {
  std::string name;
  bool rdrand, tsc;
  std::vector<std::optional<std::uint64_t>> random_values;
  unsigned pit_null_reads;
  std::uint64_t mixed;           // what the model xors in
  std::size_t random_left;       // RDRAND results not taken
  unsigned pit_commands;         // read-back commands sent
};
void PrintTo(const source_case& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t tsc_value = 0x123456789abcdef0;
constexpr std::uint16_t pit_value = 0xbeef;
constexpr std::uint64_t random_value = 0xfeedfacecafebeef;

std::vector<std::optional<std::uint64_t>> failures_then(unsigned failures, std::optional<std::uint64_t> last) {
  std::vector<std::optional<std::uint64_t>> v(failures, std::nullopt);
  v.push_back(last);
  return v;
}

const source_case source_cases[] = {
    {"timer_only", false, false, {}, 0, pit_value, 0, 1},
    {"timer_waits_for_a_loaded_count", false, false, {}, 3, pit_value, 0, 4},
    {"timer_that_never_settles_adds_nothing", false, false, {}, pit_readback_attempts + 5, 0, 0,
     pit_readback_attempts},
    {"rdrand_alone_leaves_the_timer_alone", true, false, {random_value}, 0, random_value, 0, 0},
    {"rdrand_succeeding_on_the_tenth_try", true, false, failures_then(9, random_value), 0, random_value, 0, 0},
    {"rdrand_failing_ten_times_falls_back_to_the_timer", true, false, failures_then(10, random_value), 0,
     pit_value, 1, 1},
    {"rdrand_failing_ten_times_with_tsc_mixes_tsc_only", true, true, failures_then(10, random_value), 0, tsc_value,
     1, 0},
    {"rdrand_and_tsc_both", true, true, {random_value}, 0, random_value ^ tsc_value, 0, 0},
    {"tsc_alone", false, true, {random_value}, 0, tsc_value, 1, 0},
};

class PlacementEntropySources : public PlacementEntropy, public testing::WithParamInterface<source_case> {};

TEST_P(PlacementEntropySources, MixesExactlyTheSourcesTheProcessorOffers) {
  const source_case& c = GetParam();
  processor(c.rdrand, c.tsc);
  for (const auto& v : c.random_values) fake::cpu().random_values.push_back(v);
  fake::cpu().tsc = tsc_value;
  pit.count = pit_value;
  pit.null_reads = c.pit_null_reads;

  EXPECT_EQ(random_boot_word("Physical"), model_word(page, c.mixed));
  EXPECT_EQ(fake::cpu().random_values.size(), c.random_left);
  EXPECT_EQ(pit.commands, c.pit_commands);
  EXPECT_EQ(pit.reads, 3 * c.pit_commands);  // status, low, high after each command
  EXPECT_EQ(pit.other_writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Placement, PlacementEntropySources, testing::ValuesIn(source_cases),
                         [](const testing::TestParamInfo<source_case>& i) { return i.param.name; });

TEST_F(PlacementEntropy, TimerGoesThroughThePortHooks) {
  processor(false, false);
  static unsigned hooked_writes;
  hooked_writes = 0;
  port_io_hooks.out_byte = [](std::uint8_t value, std::uint16_t port) {
    ++hooked_writes;
    port_out_byte(value, port);
  };
  pit.count = pit_value;
  EXPECT_EQ(random_boot_word("Virtual"), model_word(page, pit_value));
  EXPECT_EQ(hooked_writes, 1u);
}

TEST_F(PlacementEntropy, PurposeTextMakesNoDifference) {
  processor(true, true);
  fake::cpu().tsc_step = 0;
  fake::cpu().random_values = {random_value, random_value, random_value};
  const std::uint64_t physical = random_boot_word("Physical");
  EXPECT_EQ(random_boot_word("Virtual"), physical);
  EXPECT_EQ(random_boot_word("EFI"), physical);
}

TEST_F(PlacementEntropy, SameInputsGiveTheSameWordAndAnyPageByteChangesIt) {
  processor(false, false);
  pit.count = pit_value;
  const std::uint64_t first = random_boot_word("Physical");
  EXPECT_EQ(random_boot_word("Physical"), first);
  auto* bytes = reinterpret_cast<unsigned char*>(&page);
  for (std::size_t at : {std::size_t{0}, std::size_t{0x1ef}, std::size_t{0x211}, std::size_t{4095}}) {
    bytes[at] ^= 0x10;
    EXPECT_NE(random_boot_word("Physical"), first) << "page byte " << at;
    bytes[at] ^= 0x10;
  }
  EXPECT_EQ(random_boot_word("Physical"), first);
}

TEST_F(PlacementEntropy, FoldOfKnownHashes) {
  // The time-stamp counter steers the hash: it is the model's hash of the
  // fixed inputs xor the target. The folds are worked out by hand. (The
  // version text is read word by word inside its bounds only: ASan watches
  // the image's copy of it.)
  struct known {
    std::uint64_t hash, word;
  };
  const known cases[] = {
      {0, 0},
      {1, fold_multiplier},
      {2, 2 * fold_multiplier},  // no carry into the high half yet
      {0x8000000000000000u, 0x8000000000000000u + (fold_multiplier >> 1)},
      {~std::uint64_t{0}, ~std::uint64_t{0}},  // high M - 1, low 2^64 - M
  };
  processor(false, true);
  fake::cpu().tsc_step = 0;
  for (const known& k : cases) {
    fake::cpu().tsc = model_hash(page) ^ k.hash;
    EXPECT_EQ(random_boot_word("Physical"), k.word) << std::hex << k.hash;
  }
  EXPECT_EQ(pit.commands, 0u);
}

}  // namespace
