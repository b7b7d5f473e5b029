// libFuzzer target: the raw-line searches, the boot-page searches, the comma
// list test and the in-place argument walk over lines and option names from
// the input, each search checked against a plain model of words.
//
// Input: one byte n (mod 32), n bytes of option name, one byte of buffer
// size (mod 80), then the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/cmdline.h"

extern "C" {
boot_param_page* boot_param_ref;
}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The line's words: maximal runs of bytes above 0x20, with their positions.
struct word {
  std::string text;
  std::size_t position;
};

std::vector<word> words_of(const std::string& line) {
  std::vector<word> words;
  for (std::size_t i = 0; i < line.size();) {
    if (static_cast<unsigned char>(line[i]) <= 0x20) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && static_cast<unsigned char>(line[j]) > 0x20) ++j;
    words.push_back({line.substr(i, j - i), i});
    i = j;
  }
  return words;
}

void check_searches(const std::string& line, const std::string& option, int size) {
  const std::vector<word> words = words_of(line);
  int expected_length = -1;
  std::string expected_value;
  int expected_position = 0;
  if (!option.empty()) {
    for (const word& w : words) {
      if (w.text.compare(0, option.size() + 1, option + "=") == 0) {
        expected_value = w.text.substr(option.size() + 1);
        expected_length = static_cast<int>(expected_value.size());
      }
      if (!expected_position && w.text == option) expected_position = static_cast<int>(w.position) + 1;
    }
  }

  // The buffer is exactly size bytes, so any store past it is caught.
  std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
  const int length = find_option_value(line.c_str(), option.c_str(), size > 0 ? buffer.get() : nullptr, size);
  check(length == expected_length);
  if (size > 0) {
    const std::size_t copied = expected_length < 0 ? 0 : std::min<std::size_t>(expected_value.size(), size - 1);
    check(std::strlen(buffer.get()) == copied);
    check(expected_value.compare(0, copied, buffer.get()) == 0);
  }
  check(find_option_word(line.c_str(), option.c_str()) == expected_position);

  // The same through the boot parameter page.
  static boot_param_page page;
  const auto address = reinterpret_cast<std::uint64_t>(line.c_str());
  set_page_cmdline_address(page, address);
  boot_param_ref = &page;
  check(boot_cmdline_address() == address);
  check(boot_find_option_value(option.c_str(), size > 0 ? buffer.get() : nullptr, size) == expected_length);
  check(boot_find_option_word(option.c_str()) == expected_position);
}

// An element matches when the bytes at its start equal the word and a ',' or
// the end follows; no element starts at the terminating NUL.
void check_list(const std::string& line, const std::string& option) {
  bool expected = false;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t after = start + option.size();
    if (line.compare(start, option.size(), option) == 0 && (after == line.size() || line[after] == ',')) {
      expected = true;
    }
    const std::size_t comma = line.find(',', start);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  check(option_list_contains(line.c_str(), option.c_str()) == expected);
}

void check_walk(const std::string& line) {
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  char* const begin = copy.data();
  char* const end = begin + line.size();
  const auto inside = [&](const char* p) { return p >= begin && p <= end; };
  for (char* p = skip_whitespace(begin); *p;) {
    char* name = nullptr;
    char* value = nullptr;
    char* next = split_next_argument(p, &name, &value);
    check(inside(name) && (value == nullptr || inside(value)) && inside(next));
    check(next > p);  // every argument makes progress
    check(*next == '\0' || !(char_class_table[*next] & char_class_space));
    check(std::strlen(name) <= static_cast<std::size_t>(next - p));
    p = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t option_length = std::min<std::size_t>(data[0] % 32, size - 1);
  const std::string option_bytes(reinterpret_cast<const char*>(data + 1), option_length);
  const std::string option = option_bytes.c_str();  // up to an embedded NUL
  std::size_t at = 1 + option_length;
  if (at >= size) return 0;
  const int buffer_size = data[at++] % 80;
  const std::string line_bytes(reinterpret_cast<const char*>(data + at), size - at);
  const std::string line = line_bytes.c_str();

  check_searches(line, option, buffer_size);
  check_list(line, option);
  check_walk(line);
  return 0;
}
