// The boot entropy word (see entropy.h). Nothing is kept between calls.
#include "boot/placement/entropy.h"

#include <bit>
#include <cstddef>

#include "boot/arch/cpu.h"
#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/lib/cpu_features.h"
#include "version_text.h"

namespace {

// The image's own copy of the build version text, NUL included.
constexpr char build_version_text[] = BUILD_VERSION_TEXT;

// The whole 8-byte words of the text, at most 24 (the first 192 bytes).
constexpr std::size_t version_words_hashed =
    sizeof build_version_text / 8 < 24 ? sizeof build_version_text / 8 : 24;

constexpr std::uint64_t fold_multiplier = 0x5d6008cbf3848dd3;

// i8254 ports and the read-back command that latches count and status of counter 0.
constexpr std::uint16_t pit_counter0_port = 0x40;
constexpr std::uint16_t pit_command_port = 0x43;
constexpr std::uint8_t pit_readback_counter0 = 0xc2;
constexpr std::uint8_t pit_status_null_count = 0x40;

std::uint64_t load_le64(const void* at) {
  const auto* b = static_cast<const unsigned char*>(at);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

std::uint64_t hash_words(std::uint64_t h, const void* area, std::size_t words) {
  const auto* p = static_cast<const unsigned char*>(area);
  for (std::size_t i = 0; i < words; ++i) h = std::rotr(h, 7) ^ load_le64(p + 8 * i);
  return h;
}

bool rdrand_value(std::uint64_t* value) {
  for (unsigned i = 0; i < rdrand_attempts; ++i)
    if (arch::read_random64(value)) return true;
  return false;
}

// Counter 0 of the i8254 once it reports a loaded count; false when it never does.
bool pit_count(std::uint64_t* count) {
  for (unsigned i = 0; i < pit_readback_attempts; ++i) {
    port_io_hooks.out_byte(pit_readback_counter0, pit_command_port);
    const std::uint8_t status = port_io_hooks.in_byte(pit_counter0_port);
    const std::uint8_t low = port_io_hooks.in_byte(pit_counter0_port);
    const std::uint8_t high = port_io_hooks.in_byte(pit_counter0_port);
    if (!(status & pit_status_null_count)) {
      *count = std::uint64_t{high} << 8 | low;
      return true;
    }
  }
  return false;
}

std::uint64_t multiply_fold(std::uint64_t h) {
  const unsigned __int128 product = static_cast<unsigned __int128>(h) * fold_multiplier;
  return static_cast<std::uint64_t>(product) + static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

std::uint64_t random_boot_word(const char*) {
  std::uint64_t h = hash_words(0, build_version_text, version_words_hashed);
  h = hash_words(h, boot_param_ref, sizeof(boot_param_page) / 8);

  std::uint64_t value = 0;
  const bool have_random = cpu_feature_present(cpu_feature_rdrand) && rdrand_value(&value);
  if (have_random) h ^= value;
  const bool have_tsc = cpu_feature_present(cpu_feature_tsc);
  if (have_tsc) h ^= arch::read_tsc();
  if (!have_random && !have_tsc && pit_count(&value)) h ^= value;

  return multiply_fold(h);
}
