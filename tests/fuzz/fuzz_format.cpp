// libFuzzer target: the formatter with format strings and arguments from the
// input. A scan of the format plans the arguments (numbers from the input,
// pointers to NUL-terminated byte and UTF-16 texts from the input, or null
// for strings); the output must stay inside a buffer of exactly the given
// size, give the same count at every size, and be a prefix of the untruncated
// output apart from a multi-byte sequence cut at the end.
//
// Input: two bytes of buffer size (little-endian, mod 600), the format up to
// a NUL (at most 200 bytes), then the bytes the arguments are drawn from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/lib/format.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t slot_count = 16;

enum class kind { number, byte_text, utf16_text };

// The arguments the format takes, in order, by the conversion grammar; the
// format is cut before the first conversion that would need more slots.
std::vector<kind> plan_arguments(std::string& format) {
  std::vector<kind> kinds;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    const std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    std::vector<kind> needs;
    while (i < format.size() && std::strchr("-+ #0", format[i])) ++i;
    if (i < format.size() && format[i] == '*') {
      needs.push_back(kind::number);
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        needs.push_back(kind::number);
        ++i;
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
      }
    }
    std::size_t ls = 0;
    if (i < format.size() && format[i] == 'h') {
      ++i;
      if (i < format.size() && format[i] == 'h') ++i;
    } else if (i < format.size() && format[i] == 'l') {
      ++i;
      ls = 1;
      if (i < format.size() && format[i] == 'l') ++i, ls = 2;
    }
    const char conversion = i < format.size() ? format[i] : '\0';
    bool known = true;
    if (std::strchr("cdiuoxXp", conversion) && conversion != '\0') {
      needs.push_back(kind::number);
    } else if (conversion == 's') {
      needs.push_back(ls == 1 ? kind::utf16_text : kind::byte_text);
    } else {
      known = false;  // the formatter stops here, taking what it fetched so far
    }
    if (kinds.size() + needs.size() > slot_count) {
      format.resize(start);
      break;
    }
    kinds.insert(kinds.end(), needs.begin(), needs.end());
    if (!known) break;
    ++i;
  }
  return kinds;
}

struct pool {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint64_t number() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
};

int format_slots(char* buffer, std::size_t size, const std::string& format, const std::uint64_t* s) {
  return format_to_buffer(buffer, size, format.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8],
                          s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
}

unsigned sequence_length(unsigned char lead) { return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t buffer_size = (data[0] | (data[1] << 8)) % 600;
  const std::uint8_t* p = data + 2;
  const std::uint8_t* const end = data + size;
  std::size_t format_length = 0;
  while (p + format_length < end && p[format_length] && format_length < 200) ++format_length;
  std::string format(reinterpret_cast<const char*>(p), format_length);
  p += format_length;
  if (p < end) ++p;  // its NUL
  pool args{p, static_cast<std::size_t>(end - p)};

  // Texts for %s and %ls: each takes a length and that many bytes or units;
  // the room is reserved so that their addresses stay put.
  std::vector<std::string> byte_texts;
  std::vector<std::u16string> utf16_texts;
  byte_texts.reserve(slot_count);
  utf16_texts.reserve(slot_count);
  std::uint64_t slots[slot_count] = {};
  const std::vector<kind> kinds = plan_arguments(format);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == kind::number) {
      slots[i] = args.number();
      continue;
    }
    const std::uint8_t choice = args.byte();
    if (choice == 0xff) continue;  // a null string
    const std::size_t length = choice % 24;
    if (kinds[i] == kind::byte_text) {
      std::string& t = byte_texts.emplace_back();
      for (std::size_t k = 0; k < length; ++k) t += static_cast<char>(args.byte() | 1);
      slots[i] = reinterpret_cast<std::uintptr_t>(t.c_str());
    } else {
      std::u16string& t = utf16_texts.emplace_back();
      for (std::size_t k = 0; k < length; ++k) {
        const auto unit = static_cast<std::uint16_t>(args.byte() | (args.byte() << 8));
        t += static_cast<char16_t>(unit ? unit : 0xd800);
      }
      slots[i] = reinterpret_cast<std::uintptr_t>(t.c_str());
    }
  }

  constexpr std::size_t roomy = 1 << 16;
  std::unique_ptr<char[]> full(new char[roomy]);
  const int count = format_slots(full.get(), roomy, format, slots);
  check(count >= 0);

  // Exactly buffer_size bytes, so any store beyond them is caught.
  std::unique_ptr<char[]> small(new char[buffer_size ? buffer_size : 1]);
  std::memset(small.get(), 0x5a, buffer_size ? buffer_size : 1);
  check(format_slots(buffer_size ? small.get() : nullptr, buffer_size, format, slots) == count);
  if (buffer_size == 0) return 0;

  const std::size_t terminator = std::min<std::size_t>(static_cast<std::size_t>(count), buffer_size - 1);
  check(small[terminator] == '\0');
  if (static_cast<std::size_t>(count) >= roomy) return 0;
  for (std::size_t i = 0; i < terminator; ++i) {
    if (small[i] == full[i]) continue;
    // A multi-byte sequence that would reach the last byte leaves a NUL.
    const auto lead = static_cast<unsigned char>(full[i]);
    check(small[i] == '\0' && lead >= 0xc0 && i + sequence_length(lead) >= buffer_size);
    break;
  }
  return 0;
}
