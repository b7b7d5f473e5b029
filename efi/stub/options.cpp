// The UEFI stub's option flags and their parse, the EFI_LOAD_OPTION test and
// the UTF-16 load options to UTF-8 command line conversion.
#include "efi/stub/options.h"

#include "boot/image/sections.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/format.h"
#include "boot/lib/string.h"
#include "efi/stub/efi_types.h"
#include "efi/stub/messages.h"

// Turns the firmware's load options into a command line, and a command line into option flags.
// load_options_to_cmdline offers the raw bytes for measurement, strips an EFI_LOAD_OPTION wrapper,
// counts the UTF-8 bytes and then converts into a pool buffer of just that size.
// apply_stub_options walks the arguments of a private copy and records them in stub_options and
// stub_log_level. The two paths share the pool hooks and stub_options, where the unwrapping step
// also keeps its warned marks.
stub_option_flags stub_options;
BOOT_PERSISTENT stub_option_services stub_option_firmware;

namespace {

// Bits of EFI_LOAD_OPTION.Attributes that may be set: 0, 3 and 8-12.
constexpr std::uint32_t load_option_reserved_attributes = 0xffffe0f6;
constexpr std::uint32_t load_option_header_size = 6;  // Attributes, FilePathListLength
constexpr std::uint32_t device_path_header_size = 4;  // Type, SubType, Length
constexpr std::uint8_t device_path_end_type = 0x7f;
constexpr std::uint8_t device_path_end_entire = 0xff;

// Little-endian fields at any alignment: firmware records need not be aligned.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t read32(const std::uint8_t* p) { return read16(p) | static_cast<std::uint32_t>(read16(p + 2)) << 16; }
std::uint64_t read64(const std::uint8_t* p) { return read32(p) | static_cast<std::uint64_t>(read32(p + 4)) << 32; }

bool is_high_surrogate(std::uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// The UTF-8 length of the load-option text: it ends at a 0 unit, a LF or a
// high surrogate in the last unit; past STUB_CMDLINE_MAX bytes it is the
// count before the last white space outside double quotes (0 without one).
std::uint32_t cmdline_length(const void* options, std::uint32_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(options);
  // Null options count as no text, and an odd trailing byte is ignored: 7 bytes give 3 units.
  const std::uint32_t units = bytes ? size / 2 : 0;
  std::uint32_t count = 0;
  std::uint32_t cmdline_cut_length = 0;
  bool in_quotes = false;
  for (std::uint32_t i = 0; i < units;) {
    const std::uint16_t unit = read16(bytes + 2 * i);
    if (unit == 0 || unit == '\n') break;
    if (unit == '"') {
      in_quotes = !in_quotes;
      count += 1;
      i += 1;
    } else if (unit < 0x80) {
      if ((char_class_table[static_cast<unsigned char>(unit)] & char_class_space) && !in_quotes) {
        // Recorded before the space is counted, so a cut drops the space itself: in "root=x quiet"
        // the cut length becomes 6.
        cmdline_cut_length = count;
      }
      count += 1;
      i += 1;
    } else if (unit < 0x800) {
      count += 2;
      i += 1;
    } else if (is_high_surrogate(unit)) {
      // The second half would lie past the end of the options, so the text stops before this unit.
      if (i + 1 == units) break;
      const bool pair = is_low_surrogate(read16(bytes + 2 * (i + 1)));
      // The pair d83d de00 is one character of 4 bytes and uses up two units. An unpaired half
      // counts 3 bytes, and the unit after it is examined on its own.
      count += pair ? 4 : 3;
      i += pair ? 2 : 1;
    } else {
      count += 3;
      i += 1;
    }
    // Tested after each character, so exactly 0x7ff bytes still pass. The cut length was taken
    // while the count was within the limit, so it never exceeds it: a space at count 2047 brings
    // the count to 2048 and 2047 is returned.
    if (count > STUB_CMDLINE_MAX) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                       static_cast<int>(cmdline_cut_length));
      return cmdline_cut_length;
    }
  }
  return count;
}

// The first two flags are assigned on each call, so the last "efi" list decides them. The DMA flag
// and the log level change only when their word is present and otherwise keep an earlier setting.
void apply_efi_list(const char* list) {
  stub_options.nochunk = option_list_contains(list, "nochunk");
  stub_options.nosoftreserve = option_list_contains(list, "nosoftreserve");
  if (option_list_contains(list, "disable_early_pci_dma")) stub_options.disable_early_pci_dma = 1;
  // Tested after the positive form, so this one wins when a list holds both.
  if (option_list_contains(list, "no_disable_early_pci_dma")) stub_options.disable_early_pci_dma = 0;
  if (option_list_contains(list, "debug")) stub_log_level = stub_log_level_debug;
}

// One argument; false for the bare "--" that ends the parse.
bool apply_argument(const char* name, char* value) {
  const auto is = [name](const char* option) { return BOOT_STRING_NAME(strcmp)(name, option) == 0; };
  if (is("--")) return value != nullptr;
  if (is("nokaslr")) {
    stub_options.nokaslr = 1;
  } else if (is("quiet")) {
    stub_log_level = stub_log_level_quiet;
  } else if (is("noinitrd")) {
    stub_options.noinitrd = 1;
  } else if (is("no5lvl")) {
    stub_options.no5lvl = 1;
  } else if (!value) {
    // The remaining options need a value.
  } else if (is("mem_encrypt")) {
    // "on" wins over "off" in the same list; a value with neither leaves the flag as it was.
    if (option_list_contains(value, "on")) stub_options.mem_encrypt = 1;
    else if (option_list_contains(value, "off")) stub_options.mem_encrypt = -1;
  } else if (is("efi")) {
    apply_efi_list(value);
  } else if (is("video")) {
    constexpr char efifb_prefix[] = "efifb:";
    constexpr std::size_t efifb_length = sizeof efifb_prefix - 1;
    if (BOOT_STRING_NAME(strncmp)(value, efifb_prefix, efifb_length) == 0 &&
        stub_option_firmware.parse_video_options) {
      // The pointer leads into the pool copy that apply_stub_options frees after the parse, so the
      // hook must not keep it.
      stub_option_firmware.parse_video_options(value + efifb_length);
    }
  }
  return true;
}

}  // namespace

bool honour_soft_reserved() { return !stub_options.nosoftreserve; }

std::uint64_t apply_stub_options(const char* cmdline) {
  if (!cmdline) return 0;
  const std::size_t length = BOOT_STRING_NAME(strnlen)(cmdline, STUB_CMDLINE_MAX);
  void* pool = nullptr;
  const std::uint64_t status = stub_option_firmware.allocate_pool(length + 1, &pool);
  if (status != 0) return status;
  char* const copy = static_cast<char*>(pool);
  // Splitting works on writable text, so it is given this copy and the caller's line stays
  // untouched.
  BOOT_STRING_NAME(memcpy)(copy, cmdline, length);
  copy[length] = '\0';

  for (char* p = skip_whitespace(copy); *p;) {
    char* name = nullptr;
    char* value = nullptr;
    p = split_next_argument(p, &name, &value);
    // Leaves the loop rather than the function, so the copy is still freed.
    if (!apply_argument(name, value)) break;
  }
  stub_option_firmware.free_pool(copy);
  return 0;
}

void unwrap_load_option(const void** options, std::uint32_t* size) {
  const auto* bytes = static_cast<const std::uint8_t*>(*options);
  const std::uint32_t total = *size;
  if (!bytes || total < load_option_header_size) return;
  // Plain text fails here: "ro" reads as 0x006f0072, which has bits outside the permitted ones.
  if (read32(bytes) & load_option_reserved_attributes) return;
  const std::uint16_t file_path_list_length = read16(bytes + 4);

  // Description: UTF-16 up to and including its 0 unit.
  std::uint32_t at = load_option_header_size;
  for (;;) {
    // at never passes total, here or in the node walk, so this unsigned subtraction cannot wrap.
    if (total - at < 2) return;
    const std::uint16_t unit = read16(bytes + at);
    at += 2;
    if (unit == 0) break;
  }
  const std::uint32_t description_end = at;

  // FilePathList: nodes up to and including the end of the entire path.
  for (;;) {
    if (total - at < device_path_header_size) return;
    const std::uint8_t type = bytes[at];
    const std::uint8_t subtype = bytes[at + 1];
    const std::uint16_t length = read16(bytes + at + 2);
    // The lower bound makes every step advance, so a zero length cannot loop forever; the upper
    // bound keeps at within the record.
    if (length < device_path_header_size || length > total - at) return;
    at += length;
    // The mask accepts 0x7f and 0xff as the end type. An end node with another subtype does not
    // stop the walk.
    if ((type & device_path_end_type) == device_path_end_type && subtype == device_path_end_entire) break;
  }
  // The nodes walked must add up to the declared length exactly. Until this test has passed, the
  // caller's pointer and size are unchanged.
  if (at - description_end != file_path_list_length) return;

  const std::uint32_t rest = total - at;
  *options = rest ? bytes + at : nullptr;
  *size = rest;
  if (!stub_options.warned_load_option_record) {
    stub_options.warned_load_option_record = 1;
    stub_log_message(STUB_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!stub_options.warned_optional_data) {
    stub_options.warned_optional_data = 1;
    stub_log_message(STUB_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
}

loaded_image_fields read_loaded_image(const void* loaded_image, bool firmware_64bit) {
  const auto* image = static_cast<const std::uint8_t*>(loaded_image);
  if (firmware_64bit) {
    using layout = efi_loaded_image_protocol64;
    return {read64(image + offsetof(layout, DeviceHandle)),
            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(read64(image + offsetof(layout, LoadOptions)))),
            read32(image + offsetof(layout, LoadOptionsSize))};
  }
  using layout = efi_loaded_image_protocol32;
  // The 32-bit layout holds 4-byte handles and pointers, which are widened with zeros.
  return {read32(image + offsetof(layout, DeviceHandle)),
          reinterpret_cast<const void*>(static_cast<std::uintptr_t>(read32(image + offsetof(layout, LoadOptions)))),
          read32(image + offsetof(layout, LoadOptionsSize))};
}

char* load_options_to_cmdline(const void* loaded_image, bool firmware_64bit) {
  const loaded_image_fields image = read_loaded_image(loaded_image, firmware_64bit);
  std::uint32_t size = image.options_size;
  const void* options = image.options;
  // Runs before unwrapping, so the measurement covers the bytes as the firmware passed them,
  // wrapper included.
  if (size != 0 && options && stub_option_firmware.measure_event_record) {
    stub_option_firmware.measure_event_record(options, size, measured_load_options);
  }

  unwrap_load_option(&options, &size);
  const std::uint32_t length = cmdline_length(options, size);

  void* pool = nullptr;
  // An empty line still asks for one byte, so a null result means only that the allocation failed.
  if (stub_option_firmware.allocate_pool(length + 1, &pool) != 0) return nullptr;
  char* const cmdline = static_cast<char*>(pool);
  // options may be null when the length is 0, so the formatter is not called then. Otherwise the
  // byte count goes in as the precision, which applies the cut worked out by cmdline_length.
  if (length == 0) cmdline[0] = '\0';
  else format_to_buffer(cmdline, length + 1, "%.*ls", static_cast<int>(length), options);
  return cmdline;
}
