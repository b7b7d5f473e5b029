// The initial RAM disk of the UEFI road: loaded from the LoadFile2 media
// device path (and measured) or from the files that "initrd=" names,
// published as a configuration table and handed to the kernel in the boot
// parameter page; and the TCG tagged-event measurement that the RAM disk and
// the raw load options share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/stub/efi_types.h"

// The configuration table of a loaded RAM disk (TAVRO_EFI_INITRD_MEDIA_GUID),
// EfiLoaderData pool that belongs to the kernel once installed.
struct initrd_record {
  std::uint64_t address;
  std::uint64_t length;
};
static_assert(offsetof(initrd_record, address) == 0);
static_assert(offsetof(initrd_record, length) == 8);
static_assert(sizeof(initrd_record) == 16);

// The device path on which a RAM-disk provider publishes its LoadFile2: one
// vendor media node (20 bytes) with TAVRO_EFI_INITRD_MEDIA_GUID, then the
// end node.
inline constexpr std::size_t initrd_media_path_bytes = 24;
inline constexpr std::uint8_t initrd_media_path[initrd_media_path_bytes] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,  // vendor media node
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// The node's GUID bytes are those of TAVRO_EFI_INITRD_MEDIA_GUID.
constexpr bool initrd_media_path_names_its_guid() {
  for (unsigned i = 0; i < 8; ++i) {
    if (initrd_media_path[4 + i] != static_cast<std::uint8_t>(TAVRO_EFI_INITRD_MEDIA_GUID.first >> (8 * i)))
      return false;
    if (initrd_media_path[12 + i] != static_cast<std::uint8_t>(TAVRO_EFI_INITRD_MEDIA_GUID.second >> (8 * i)))
      return false;
  }
  return true;
}
static_assert(initrd_media_path_names_its_guid());

// Loads the RAM disk, installs its record and stores the record's address in
// *record (when record is not null). The media device path wins; the
// "initrd=" files of the load options are read only when no provider sits on
// it and the loaded image is known (PE entry). EFI_SUCCESS also when there is
// none, or with "noinitrd"; *record is then not written. On failure the
// status, after "ERROR: Failed to load initrd: 0x%lx\n", with nothing of this
// step left allocated.
efi_status fetch_initial_ramdisk(std::uint64_t loaded_image, std::uint64_t soft_limit, std::uint64_t hard_limit,
                                 initrd_record** record);

// The events measure_event_record logs: this one and the raw load options
// (measured_load_options of options.h).
inline constexpr std::uint32_t measured_initrd = 0;

// One constant description of an event: PCR, tagged-event id, and the
// event text with its NUL (data_size bytes of data).
struct measurement_record {
  std::uint32_t pcr_index;
  std::uint32_t event_id;
  std::uint32_t data_size;
  char data[52];
};
static_assert(offsetof(measurement_record, pcr_index) == 0);
static_assert(offsetof(measurement_record, event_id) == 4);
static_assert(offsetof(measurement_record, data_size) == 8);
static_assert(offsetof(measurement_record, data) == 12);
static_assert(sizeof(measurement_record) == 64);

// The records of measured_initrd and measured_load_options, in that order.
inline constexpr measurement_record measurement_records[2] = {
    {9, 0x8f3b22ec, 13, "Tavro initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// data_size counts the text and its NUL.
constexpr bool measurement_sizes_fit(const measurement_record& r) {
  std::uint32_t n = 0;
  while (n < sizeof r.data && r.data[n] != 0) ++n;
  return r.data_size == n + 1;
}
static_assert(measurement_sizes_fit(measurement_records[0]) && measurement_sizes_fit(measurement_records[1]));

// The event handed to HashLogExtendEvent: the TCG2 (or CC) event header,
// then a TCG tagged event (EV_EVENT_TAG) whose data follows at offset 26.
struct __attribute__((packed)) tagged_event_header {
  efi_tcg2_event_header header;
  std::uint32_t taggedEventID;
  std::uint32_t taggedEventDataSize;
};
static_assert(offsetof(tagged_event_header, header) == 0);
static_assert(offsetof(tagged_event_header, taggedEventID) == 18);
static_assert(offsetof(tagged_event_header, taggedEventDataSize) == 22);
static_assert(sizeof(tagged_event_header) == 26);

// Extends the record's PCR (through the TCG2 protocol, else through the CC
// measurement protocol's register for it) with a digest of
// [data, data + size) and logs the record's tagged event. EFI_SUCCESS;
// EFI_UNSUPPORTED, silently, when the firmware has neither protocol;
// EFI_INVALID_PARAMETER for an unknown event; else the failing firmware
// status after "WARNING: Failed to measure data for event %d: 0x%lx\n".
efi_status measure_event_record(std::uint64_t data, std::uint64_t size, std::uint32_t event);

// measure_event_record in the form of stub_option_firmware's hook.
std::uint64_t measure_option_event(const void* data, std::uint64_t size, int event);
