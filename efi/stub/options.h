// The UEFI stub's own options and its load options: the option flags and
// their parse from the kernel command line, the workaround for firmware that
// hands over a whole EFI_LOAD_OPTION, the conversion of the UTF-16 load
// options into the UTF-8 command line, and the soft-reserved memory query.
// Pool memory, the load-option measurement and the graphics option parse sit
// behind stub_option_firmware, which the stub's entry fills at run time.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest command line in bytes, NUL not counted, that the option parse
// reads and that the load-option conversion makes.
inline constexpr std::uint32_t STUB_CMDLINE_MAX = 0x7ff;

// The event of measure_event_record for the raw load options.
inline constexpr int measured_load_options = 1;

struct stub_option_flags {
  std::int32_t mem_encrypt;  // 1 "on", -1 "off", 0 not given
  std::uint8_t nokaslr;
  std::uint8_t nochunk;
  std::uint8_t warned_load_option_record;
  std::uint8_t warned_optional_data;
  std::uint8_t disable_early_pci_dma;
  std::uint8_t nosoftreserve;
  std::uint8_t noinitrd;
  std::uint8_t no5lvl;
};
static_assert(sizeof(stub_option_flags) == 12);

// Zero at start on every road; written by apply_stub_options and
// unwrap_load_option only.
extern stub_option_flags stub_options;

// What the option code asks of the firmware. allocate_pool (EfiLoaderData,
// returns an EFI status, 0 for success) and free_pool must be set before
// apply_stub_options or load_options_to_cmdline runs; a null
// measure_event_record or parse_video_options is skipped.
struct stub_option_services {
  std::uint64_t (*allocate_pool)(std::uint64_t size, void** buffer);
  std::uint64_t (*free_pool)(void* buffer);
  std::uint64_t (*measure_event_record)(const void* data, std::uint64_t size, int event);
  void (*parse_video_options)(char* value);
};
extern stub_option_services stub_option_firmware;

// Parses the first STUB_CMDLINE_MAX bytes of the command line (a private pool
// copy) into stub_options and stub_log_level. 0 (also for a null line), or
// the status of the failed allocation with nothing changed.
std::uint64_t apply_stub_options(const char* cmdline);

// Whether memory with EFI_MEMORY_SP stays out of usable memory: true unless
// the "efi" list held "nosoftreserve", so always true on the legacy roads.
bool honour_soft_reserved();

// When *options (size bytes) is a whole EFI_LOAD_OPTION, both become its
// OptionalData (null when there is none) and the two firmware-bug warnings
// are printed, each once per boot; otherwise nothing changes.
void unwrap_load_option(const void** options, std::uint32_t* size);

// What the stub reads of an EFI_LOADED_IMAGE_PROTOCOL in its 64-bit or
// 32-bit layout (fields read at any alignment).
struct loaded_image_fields {
  std::uint64_t device_handle;
  const void* options;
  std::uint32_t options_size;  // bytes
};
loaded_image_fields read_loaded_image(const void* loaded_image, bool firmware_64bit);

// The NUL-terminated UTF-8 command line (at most STUB_CMDLINE_MAX bytes, cut
// at white space outside double quotes when longer) made from the load
// options of an EFI_LOADED_IMAGE_PROTOCOL in its 64-bit or 32-bit layout, in
// a new pool buffer; null when the allocation fails.
char* load_options_to_cmdline(const void* loaded_image, bool firmware_64bit);
