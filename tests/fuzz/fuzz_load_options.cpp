// libFuzzer target: the UEFI stub's load options and options. The input is
// taken as raw load options: the EFI_LOAD_OPTION test and the UTF-16 to UTF-8
// conversion with its 2047-byte cut are checked against a plain model, and
// the option parse runs over the line made and over the input read as a byte
// line, each checked against a model of the option table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/cmdline.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"

// The command-line searches of the boot page, unused here, name it.
extern "C" {
boot_param_page* boot_param_ref;
}

// The memory routines warn through the early console, which is not part of
// this target; nothing here copies overlapping memory.
void report_warning(const char*) { std::abort(); }

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// --- The fake firmware ---

std::map<void*, std::uint64_t> pool;
std::string console;
struct measurement {
  const void* data;
  std::uint64_t size;
  int event;
};
std::vector<measurement> measurements;
std::vector<std::string> video_values;

std::uint64_t allocate_pool(std::uint64_t size, void** buffer) {
  *buffer = std::malloc(size);
  pool[*buffer] = size;
  return 0;
}
std::uint64_t free_pool(void* buffer) {
  check(pool.erase(buffer) == 1);
  std::free(buffer);
  return 0;
}
std::uint64_t measure(const void* data, std::uint64_t size, int event) {
  measurements.push_back({data, size, event});
  return 0;
}
void parse_video(char* value) { video_values.emplace_back(value); }
std::uint64_t output_string(const char16_t* text) {
  for (; *text; ++text) console += static_cast<char>(*text);
  return 0;
}

// --- The load-option model ---

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Offset of the OptionalData when the bytes are a whole EFI_LOAD_OPTION.
std::optional<std::size_t> model_optional_data(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return std::nullopt;
  const std::uint32_t attributes = read16(data) | static_cast<std::uint32_t>(read16(data + 2)) << 16;
  if (attributes & ~std::uint32_t{0x1f09}) return std::nullopt;
  std::size_t at = 6;
  while (true) {
    if (at + 2 > size) return std::nullopt;
    at += 2;
    if (read16(data + at - 2) == 0) break;
  }
  const std::size_t paths = at;
  while (true) {
    if (at + 4 > size) return std::nullopt;
    const std::size_t length = read16(data + at + 2);
    if (length < 4 || at + length > size) return std::nullopt;
    const bool end = (data[at] & 0x7f) == 0x7f && data[at + 1] == 0xff;
    at += length;
    if (end) break;
  }
  if (at - paths != read16(data + 4)) return std::nullopt;
  return at;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

struct model_line {
  std::string text;
  bool cut = false;
  std::size_t cut_length = 0;
  bool ends_with_lone_high = false;  // its last character is a U+FFFD of a lone high surrogate
};

// The text decoded character by character; the line is the longest prefix of
// at most 2047 bytes, or, when the text is longer, the prefix before the last
// white space outside double quotes that lies within it.
model_line model_cmdline(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(read16(data + i));
  std::string full;
  struct cut_point {
    std::size_t offset;       // bytes before white space outside quotes
    bool after_lone_high;  // the character before it is a lone high surrogate's
  };
  std::vector<cut_point> cuts;
  bool quoted = false;
  bool last_lone_high = false;
  std::size_t i = 0;
  model_line line;
  for (; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u == 0 || u == '\n') break;
    if (u == '"') quoted = !quoted;
    if (u < 0x80 && !quoted && (char_class_table[static_cast<unsigned char>(u)] & char_class_space)) {
      cuts.push_back({full.size(), last_lone_high});
    }
    last_lone_high = false;
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 == units.size()) break;
      const std::uint32_t next = units[i + 1];
      if (next >= 0xdc00 && next <= 0xdfff) {
        append_utf8(full, 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
        ++i;
      } else {
        append_utf8(full, 0xfffd);
        last_lone_high = true;
      }
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      append_utf8(full, 0xfffd);
    } else {
      append_utf8(full, u);
    }
    if (full.size() > STUB_CMDLINE_MAX) {
      line.cut = true;
      line.cut_length = cuts.empty() ? 0 : cuts.back().offset;
      line.ends_with_lone_high = !cuts.empty() && cuts.back().after_lone_high;
      line.text = full.substr(0, line.cut_length);
      return line;
    }
    line.ends_with_lone_high = last_lone_high;
  }
  line.text = full;
  return line;
}

// --- The option-table model ---

bool list_has(const std::string& list, const std::string& word) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    if (list.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == word) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

struct model_options {
  stub_option_flags flags{};
  std::int32_t level = stub_log_level_default;
  std::vector<std::string> videos;
};

model_options model_parse(const char* cmdline) {
  model_options m;
  std::string line(cmdline, strnlen(cmdline, STUB_CMDLINE_MAX));
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  for (char* p = skip_whitespace(copy.data()); *p;) {
    char* name_text = nullptr;
    char* value_text = nullptr;
    p = split_next_argument(p, &name_text, &value_text);
    const std::string name = name_text;
    if (name == "--") {
      if (!value_text) break;
      continue;
    }
    if (name == "nokaslr") m.flags.nokaslr = 1;
    else if (name == "quiet") m.level = 3;
    else if (name == "noinitrd") m.flags.noinitrd = 1;
    else if (name == "no5lvl") m.flags.no5lvl = 1;
    if (!value_text) continue;
    const std::string value = value_text;
    if (name == "mem_encrypt") {
      if (list_has(value, "on")) m.flags.mem_encrypt = 1;
      else if (list_has(value, "off")) m.flags.mem_encrypt = -1;
    } else if (name == "efi") {
      m.flags.nochunk = list_has(value, "nochunk");
      m.flags.nosoftreserve = list_has(value, "nosoftreserve");
      if (list_has(value, "disable_early_pci_dma")) m.flags.disable_early_pci_dma = 1;
      if (list_has(value, "no_disable_early_pci_dma")) m.flags.disable_early_pci_dma = 0;
      if (list_has(value, "debug")) m.level = 10;
    } else if (name == "video" && value.rfind("efifb:", 0) == 0) {
      m.videos.push_back(value.substr(6));
    }
  }
  return m;
}

void check_parse(const char* cmdline) {
  stub_options = {};
  stub_log_level = stub_log_level_default;
  video_values.clear();
  const model_options m = model_parse(cmdline);
  check(apply_stub_options(cmdline) == 0);
  check(pool.empty());
  check(stub_options.mem_encrypt == m.flags.mem_encrypt);
  check(stub_options.nokaslr == m.flags.nokaslr);
  check(stub_options.nochunk == m.flags.nochunk);
  check(stub_options.disable_early_pci_dma == m.flags.disable_early_pci_dma);
  check(stub_options.nosoftreserve == m.flags.nosoftreserve);
  check(stub_options.noinitrd == m.flags.noinitrd);
  check(stub_options.no5lvl == m.flags.no5lvl);
  check(stub_options.warned_load_option_record == 0 && stub_options.warned_optional_data == 0);
  check(honour_soft_reserved() == !m.flags.nosoftreserve);
  check(stub_log_level == m.level);
  check(video_values == m.videos);
}

const char warnings[] =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

// Returns the command line made.
std::string check_conversion(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::size_t> optional = model_optional_data(data, size);
  // The formatter reads whole UTF-16 units: place the text so that the units
  // it converts are aligned. Exactly sized, so any read past it is caught.
  const std::size_t shift = optional && *optional % 2 ? 1 : 0;
  std::vector<std::uint8_t> storage(size + shift);
  std::uint8_t* const options = storage.data() + shift;
  if (size) std::memcpy(options, data, size);
  const void* const address = size ? options : nullptr;

  unsigned char image[0x40] = {};
  const auto size32 = static_cast<std::uint32_t>(size);
  const auto address64 = reinterpret_cast<std::uint64_t>(address);
  std::memcpy(image + 0x30, &size32, 4);
  std::memcpy(image + 0x38, &address64, 8);

  stub_options = {};
  stub_log_level = stub_log_level_default;
  console.clear();
  measurements.clear();
  char* const cmdline = load_options_to_cmdline(image, true);
  check(cmdline != nullptr);
  check(pool.count(cmdline) == 1);

  // Measured raw, when there is something.
  check(measurements.size() == (size ? 1u : 0u));
  if (size) check(measurements[0].data == address && measurements[0].size == size && measurements[0].event == 1);

  const std::uint8_t* text = options;
  std::size_t text_size = size;
  if (optional) {
    text = options + *optional;
    text_size = size - *optional;
  }
  const model_line expected = model_cmdline(text, text_size);
  const std::string made = cmdline;
  check(made.size() <= STUB_CMDLINE_MAX);
  check(pool[cmdline] == (expected.cut ? expected.cut_length : expected.text.size()) + 1);
  // The formatter leaves out a lone high surrogate's U+FFFD when it would
  // reach exactly the end.
  check(made == expected.text || (expected.ends_with_lone_high && made + "\xef\xbf\xbd" == expected.text));

  std::string messages = optional ? warnings : "";
  if (expected.cut) {
    messages += "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(expected.cut_length) +
                " bytes\r\n";
  }
  check(console == messages);
  check(stub_options.warned_load_option_record == (optional ? 1 : 0));
  free_pool(cmdline);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stub_option_firmware = {allocate_pool, free_pool, measure, parse_video};
  stub_console.output_string = output_string;

  const std::string made = check_conversion(data, size);
  check_parse(made.c_str());

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_parse(bytes.c_str());
  check(pool.empty());
  return 0;
}
