// The media and measurement side of the fake UEFI firmware: a RAM-disk
// provider (EFI_LOAD_FILE2_PROTOCOL on the initrd media device path), volumes
// (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL with EFI_FILE_PROTOCOL handles over files
// held in memory), the device-path-from-text protocol, and the TCG2 and CC
// measurement protocols; plus loaded-image protocols with load options and
// device path nodes built as bytes.
// Each protocol is built in the layout of the current fake firmware's width:
// ms_abi functions, or function words that the fake firmware_call32 hands to
// the same handlers, which check argument words and zeroed out-variables.
// Every call is logged; failures are injected by call; file handles left
// open are reported. reset_media() after each fake::reset_firmware().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/stub/efi_types.h"

namespace fake {

enum class media_service {
  LoadFile,
  ConvertTextToDevicePath,
  OpenVolume,
  Open,
  Close,
  Read,
  GetInfo,
  HashLogExtendEvent,
  MapPcrToMrIndex,
  count,
};
const char* media_service_name(media_service service);

// Device path nodes as bytes: a node with its 4-byte header; a file-path
// media node (type 4, subtype 4) holding the text and its zero unit; the end
// of the entire path.
std::vector<std::uint8_t> device_node(std::uint8_t type, std::uint8_t subtype, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> file_path_node(const std::u16string& path);
std::vector<std::uint8_t> end_node();

// One LoadFile call as the provider saw it.
struct load_file_call {
  std::uint64_t file_path;
  std::vector<std::uint8_t> file_path_header;  // the 4 header bytes of its first node
  bool boot_policy;
  std::uint64_t size_in;  // *BufferSize on entry
  std::uint64_t buffer;
};

// The RAM-disk provider on the initrd media path.
struct ramdisk_provider {
  std::vector<std::uint8_t> bytes;
  // The status of the size query (the first call without a buffer).
  efi_status size_query_answer = EFI_BUFFER_TOO_SMALL;
  // When set, the size the loading call reports (after copying what fits).
  std::optional<std::uint64_t> reported_size;
  std::uint64_t handle = 0;
  std::uint64_t protocol = 0;
};

struct media_file {
  std::vector<std::uint8_t> bytes;
  bool directory = false;
  // When set, the FileSize that GetInfo reports in place of the bytes'.
  std::optional<std::uint64_t> reported_size;
};

// One Open call.
struct open_call {
  std::u16string name;
  std::uint64_t mode;
  std::uint64_t attributes;
};

// One HashLogExtendEvent call, with the event's bytes (its Size field says
// how many were taken).
struct measurement_call {
  std::uint64_t protocol;
  std::uint64_t flags;
  std::uint64_t data;
  std::uint64_t length;
  std::vector<std::uint8_t> event;
  std::vector<std::uint8_t> data_bytes;  // the measured range
};

struct media_state {
  std::optional<ramdisk_provider> provider;
  std::vector<load_file_call> load_file_calls;

  // Volumes by their simple-file-system protocol instance: files by the
  // name that Open receives (relative to the top directory).
  std::map<std::uint64_t, std::map<std::u16string, media_file>> volumes;
  std::vector<open_call> opened;
  std::vector<std::uint64_t> read_requests;  // *BufferSize of each Read
  std::vector<std::uint64_t> info_sizes;     // *BufferSize of each GetInfo
  std::uint64_t read_limit = ~std::uint64_t{0};  // the most one Read hands back
  // The n-th Read (from 1) answers success with 0 bytes; or reports one
  // byte more than asked (copying only what was asked).
  std::optional<unsigned> empty_read;
  std::optional<unsigned> overlong_read;

  // Device path from text: the paths ConvertTextToDevicePath makes (with
  // their end node), by text; any other text gives null. The texts asked.
  std::map<std::u16string, std::vector<std::uint8_t>> text_paths;
  std::vector<std::u16string> converted;

  // Measurement protocols.
  std::vector<measurement_call> measurements;
  std::vector<std::uint32_t> mapped_pcrs;  // MapPcrToMrIndex's PCR arguments
  std::uint32_t mr_index = 3;              // what MapPcrToMrIndex answers
  std::uint64_t tcg2_protocol = 0;
  std::uint64_t cc_protocol = 0;
  std::uint64_t text_to_path_protocol = 0;

  // Failure injection: the n-th call (from 1) of a service answers the
  // status and does nothing else.
  std::map<std::pair<media_service, unsigned>, efi_status> failures;
  unsigned calls[static_cast<std::size_t>(media_service::count)] = {};
  std::vector<media_service> call_log;

  unsigned count(media_service s) const { return calls[static_cast<std::size_t>(s)]; }
};

media_state& media();

// Clears the media state for the firmware that reset_firmware just built.
void reset_media();

void fail_media_call(media_service service, unsigned nth, efi_status status);

// A RAM-disk provider serving the bytes: its handle carries LoadFile2 and
// the initrd media path. Returns the protocol's address.
std::uint64_t install_ramdisk_provider(std::vector<std::uint8_t> bytes);

// A volume on the device handle (HandleProtocol answers its
// simple-file-system protocol) holding the files; with a device path (nodes
// without the end node) LocateDevicePath finds it too. Returns the
// protocol's address.
std::uint64_t install_volume(std::uint64_t handle, std::map<std::u16string, media_file> files,
                             const std::vector<std::uint8_t>& device_path = {});

// The device-path-from-text protocol, locatable by its GUID.
std::uint64_t install_text_to_path_protocol();
// The TCG2 protocol and the CC measurement protocol, locatable by GUID;
// HashLogExtendEvent answers answer after recording the call.
std::uint64_t install_tcg2_protocol(efi_status answer = EFI_SUCCESS);
std::uint64_t install_cc_protocol(efi_status answer = EFI_SUCCESS);

// A loaded-image protocol in the current width, below 4 GiB: the load
// options (bytes as given, below 4 GiB, exactly sized; none when empty) and
// the device handle.
std::uint64_t make_loaded_image(const std::vector<std::uint8_t>& load_options, std::uint64_t device_handle);
// UTF-16 bytes of a text, without a terminating zero.
std::vector<std::uint8_t> utf16_bytes(const std::u16string& text);

// File and volume handles opened and not closed.
unsigned open_file_handles();

// The function word of a service in the 32-bit layout: the same in every
// instance of its protocol.
std::uint32_t media_function_word32(media_service service);

}  // namespace fake
