// The boot header of the image file (file offset 0x1f1, also boot_param_page
// offset 0x1f1), the record for loaders that it points to, and the other fixed
// protocol values of the file layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot_protocol {

// File layout fixed by the boot protocol and the PE format.
inline constexpr std::uint32_t header_offset = 0x1f1;        // boot_header in the file and the page
inline constexpr std::uint32_t setup_entry_jump_offset = 0x200;
inline constexpr std::uint32_t setup_entry_offset = 0x26c;   // target of the jump at 0x200
inline constexpr std::uint32_t compat_record_offset = 0x4000;
inline constexpr std::uint32_t real_mode_size = 0x5000;      // file offset of _head
inline constexpr std::uint32_t entry64_offset = 0x200;       // image_entry64 - image_entry32
inline constexpr std::uint32_t handover_entry64_distance = 0x200;
inline constexpr std::uint32_t version_text_offset = 0x4300; // the text is at this + 0x200
inline constexpr std::uint16_t header_revision = 0x020f;     // boot protocol 2.15
inline constexpr std::uint64_t kernel_link_address = 0x1000000;
inline constexpr std::uint64_t kernel_virtual_base = 0xffffffff81000000ull;
inline constexpr std::uint32_t default_image_alignment = 0x200000;

// boot_load_flags bits
inline constexpr std::uint8_t load_flag_loaded_high = 0x01;
inline constexpr std::uint8_t load_flag_randomised = 0x02;
inline constexpr std::uint8_t load_flag_heap_usable = 0x80;
// extended_load_flags bit set when memory encryption is requested
inline constexpr std::uint16_t ext_load_flag_mem_encrypt = 0x80;

}  // namespace boot_protocol

#pragma pack(push, 1)

// 0x7b bytes; offsets in the comments are page (and file) offsets.
struct boot_header {
  std::uint8_t setup_sector_count;       // 0x1f1
  std::uint16_t legacy_flag_word;        // 0x1f2
  std::uint32_t image_paragraphs;        // 0x1f4
  std::uint16_t obsolete_ram_word;       // 0x1f8
  std::uint16_t video_mode_request;      // 0x1fa
  std::uint16_t legacy_device_word;      // 0x1fc
  std::uint16_t boot_signature;          // 0x1fe
  std::uint8_t entry_jump[2];            // 0x200
  char header_tag[4];                    // 0x202 "HdrS"
  std::uint16_t header_revision;         // 0x206
  std::uint32_t realmode_hook;           // 0x208
  std::uint16_t legacy_load_segment;     // 0x20c
  std::uint16_t version_text_offset;     // 0x20e
  std::uint8_t loader_id;                // 0x210
  std::uint8_t boot_load_flags;          // 0x211
  std::uint16_t legacy_move_size;        // 0x212
  std::uint32_t pm_entry_address;        // 0x214
  std::uint32_t initrd_address;          // 0x218
  std::uint32_t initrd_length;           // 0x21c
  std::uint32_t legacy_bootsect_hook;    // 0x220
  std::uint16_t setup_heap_end;          // 0x224
  std::uint8_t loader_version_ext;       // 0x226
  std::uint8_t loader_type_ext;          // 0x227
  std::uint32_t cmdline_address;         // 0x228
  std::uint32_t initrd_address_limit;    // 0x22c
  std::uint32_t image_alignment;         // 0x230
  std::uint8_t image_relocatable;        // 0x234
  std::uint8_t least_alignment_log2;     // 0x235
  std::uint16_t extended_load_flags;     // 0x236
  std::uint32_t cmdline_max;             // 0x238
  std::uint32_t loader_platform_word;    // 0x23c
  std::uint64_t loader_platform_data;    // 0x240
  std::uint32_t payload_start;           // 0x248
  std::uint32_t payload_bytes;           // 0x24c
  std::uint64_t param_chain_head;        // 0x250
  std::uint64_t preferred_load_address;  // 0x258
  std::uint32_t working_area_size;       // 0x260
  std::uint32_t handover_entry_offset;   // 0x264
  std::uint32_t image_info_offset;       // 0x268
};

// 16 bytes for loaders, at _head + image_info_offset.
struct image_info_record {
  char magic[4];                   // "QToP"
  std::uint32_t fixed_size;        // 0x10
  std::uint32_t total_size;        // 0x10
  std::uint32_t chain_type_word;   // chain_indirect | 9
};

// The .compat entry record at file offset 0x4000.
struct compat_entry_record {
  std::uint8_t type;       // 1
  std::uint8_t length;     // 8
  std::uint16_t machine;   // 0x014c (IA-32)
  std::uint32_t entry;     // RVA of compat_pe_entry32
};

#pragma pack(pop)

#define BOOT_HEADER_AT(field, page_offset) \
  static_assert(offsetof(boot_header, field) + 0x1f1 == (page_offset), #field)
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(legacy_flag_word, 0x1f2);
BOOT_HEADER_AT(image_paragraphs, 0x1f4);
BOOT_HEADER_AT(obsolete_ram_word, 0x1f8);
BOOT_HEADER_AT(video_mode_request, 0x1fa);
BOOT_HEADER_AT(legacy_device_word, 0x1fc);
BOOT_HEADER_AT(boot_signature, 0x1fe);
BOOT_HEADER_AT(entry_jump, 0x200);
BOOT_HEADER_AT(header_tag, 0x202);
BOOT_HEADER_AT(header_revision, 0x206);
BOOT_HEADER_AT(realmode_hook, 0x208);
BOOT_HEADER_AT(legacy_load_segment, 0x20c);
BOOT_HEADER_AT(version_text_offset, 0x20e);
BOOT_HEADER_AT(loader_id, 0x210);
BOOT_HEADER_AT(boot_load_flags, 0x211);
BOOT_HEADER_AT(legacy_move_size, 0x212);
BOOT_HEADER_AT(pm_entry_address, 0x214);
BOOT_HEADER_AT(initrd_address, 0x218);
BOOT_HEADER_AT(initrd_length, 0x21c);
BOOT_HEADER_AT(legacy_bootsect_hook, 0x220);
BOOT_HEADER_AT(setup_heap_end, 0x224);
BOOT_HEADER_AT(loader_version_ext, 0x226);
BOOT_HEADER_AT(loader_type_ext, 0x227);
BOOT_HEADER_AT(cmdline_address, 0x228);
BOOT_HEADER_AT(initrd_address_limit, 0x22c);
BOOT_HEADER_AT(image_alignment, 0x230);
BOOT_HEADER_AT(image_relocatable, 0x234);
BOOT_HEADER_AT(least_alignment_log2, 0x235);
BOOT_HEADER_AT(extended_load_flags, 0x236);
BOOT_HEADER_AT(cmdline_max, 0x238);
BOOT_HEADER_AT(loader_platform_word, 0x23c);
BOOT_HEADER_AT(loader_platform_data, 0x240);
BOOT_HEADER_AT(payload_start, 0x248);
BOOT_HEADER_AT(payload_bytes, 0x24c);
BOOT_HEADER_AT(param_chain_head, 0x250);
BOOT_HEADER_AT(preferred_load_address, 0x258);
BOOT_HEADER_AT(working_area_size, 0x260);
BOOT_HEADER_AT(handover_entry_offset, 0x264);
BOOT_HEADER_AT(image_info_offset, 0x268);
#undef BOOT_HEADER_AT
static_assert(sizeof(boot_header) == 0x7b);
static_assert(sizeof(image_info_record) == 16);
static_assert(offsetof(image_info_record, chain_type_word) == 12);
static_assert(sizeof(compat_entry_record) == 8);
static_assert(offsetof(compat_entry_record, entry) == 4);
