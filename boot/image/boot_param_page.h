// The boot parameter page: the 4 KiB record that every road fills and the
// kernel receives (its address in RSI), with its embedded records, the chain of
// extra boot data, and the rule that cleans a page copied from the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/image/boot_header.h"

#pragma pack(push, 1)

// 64 bytes at page offset 0.
struct screen_record {
  std::uint8_t cursor_column;        // 0x00
  std::uint8_t cursor_row;           // 0x01
  std::uint16_t extended_memory_kib; // 0x02
  std::uint16_t display_page;        // 0x04
  std::uint8_t bios_video_mode;      // 0x06
  std::uint8_t text_columns;         // 0x07
  std::uint8_t cursor_flags;         // 0x08
  std::uint8_t reserved_09;          // 0x09
  std::uint16_t ega_config_word;     // 0x0a
  std::uint8_t reserved_0c[2];       // 0x0c
  std::uint8_t text_rows;            // 0x0e
  std::uint8_t display_type;         // 0x0f
  std::uint16_t char_height;         // 0x10
  std::uint16_t fb_width;            // 0x12
  std::uint16_t fb_height;           // 0x14
  std::uint16_t fb_depth;            // 0x16
  std::uint32_t fb_base_low;         // 0x18
  std::uint32_t fb_size;             // 0x1c
  std::uint8_t reserved_20[4];       // 0x20
  std::uint16_t fb_line_bytes;       // 0x24
  std::uint8_t red_width;            // 0x26
  std::uint8_t red_lsb;
  std::uint8_t green_width;
  std::uint8_t green_lsb;
  std::uint8_t blue_width;
  std::uint8_t blue_lsb;
  std::uint8_t spare_width;
  std::uint8_t spare_lsb;            // 0x2d
  std::uint16_t vbe_pm_segment;      // 0x2e
  std::uint16_t vbe_pm_offset;       // 0x30
  std::uint16_t image_pages;         // 0x32
  std::uint16_t vbe_mode_flags;      // 0x34
  std::uint32_t fb_capabilities;     // 0x36
  std::uint32_t fb_base_high;        // 0x3a
  std::uint8_t reserved_3e[2];       // 0x3e
};

inline constexpr std::uint8_t display_type_vga = 0x01;
inline constexpr std::uint8_t display_type_vesa_lfb = 0x23;
inline constexpr std::uint8_t display_type_efi_fb = 0x70;
inline constexpr std::uint8_t bios_video_mode_monochrome = 7;

// 32 bytes at page offset 0x1c0.
struct efi_handoff_record {
  char loader_tag[4];                // "EL64" or "EL32"
  std::uint32_t system_table_low;
  std::uint32_t descriptor_size;
  std::uint32_t descriptor_version;
  std::uint32_t memory_map_low;
  std::uint32_t memory_map_bytes;
  std::uint32_t system_table_high;
  std::uint32_t memory_map_high;
};

// One range of the E820 table.
struct e820_record {
  std::uint64_t base;
  std::uint64_t length;
  std::uint32_t type;
};

enum class e820_type : std::uint32_t {
  usable = 1,
  reserved = 2,
  acpi_reclaimable = 3,
  acpi_nvs = 4,
  unusable = 5,
  persistent = 7,
  soft_reserved = 0xefffffff,
};

inline constexpr std::size_t e820_table_slots = 128;

struct boot_param_page {
  screen_record screen;                       // 0x000
  std::uint8_t kept_040[0x14];                // 0x040
  std::uint8_t unused_054[4];                 // 0x054
  std::uint8_t kept_058[8];                   // 0x058
  std::uint32_t bios_e980_info[4];            // 0x060
  std::uint64_t rsdp_location;                // 0x070
  std::uint8_t unused_078[8];                 // 0x078
  std::uint8_t kept_080[0x40];                // 0x080-0x0bf
  std::uint32_t initrd_address_high;          // 0x0c0
  std::uint32_t initrd_length_high;           // 0x0c4
  std::uint32_t cmdline_address_high;         // 0x0c8
  std::uint8_t unused_0cc[0x70];              // 0x0cc
  std::uint32_t cc_blob_location;             // 0x13c
  std::uint8_t edid_block[0x80];              // 0x140
  efi_handoff_record efi_handoff;             // 0x1c0
  std::uint32_t e801_memory_kib;              // 0x1e0
  std::uint32_t entry_scratch;                // 0x1e4
  std::uint8_t e820_count;                    // 0x1e8
  std::uint8_t disk_info_count;               // 0x1e9
  std::uint8_t mbr_signature_count;           // 0x1ea
  std::uint8_t keyboard_flags;                // 0x1eb
  std::uint8_t secure_boot_status;            // 0x1ec
  std::uint8_t unused_1ed[2];                 // 0x1ed
  std::uint8_t stale_copy_marker;             // 0x1ef
  std::uint8_t unused_1f0;                    // 0x1f0
  boot_header header;                         // 0x1f1
  std::uint8_t unused_26c[0x24];              // 0x26c
  std::uint32_t mbr_disk_signatures[16];      // 0x290
  e820_record e820_records[e820_table_slots]; // 0x2d0
  std::uint8_t unused_cd0[0x30];              // 0xcd0
  std::uint8_t disk_info_records[6 * 82];     // 0xd00
  std::uint8_t unused_eec[0x114];             // 0xeec
};

// The chain of extra boot data (head in boot_header::param_chain_head).
struct param_chain_node {
  std::uint64_t next;    // physical address of the next node, 0 ends the chain
  std::uint32_t type;
  std::uint32_t length;  // bytes of data
  std::uint8_t data[];   // from node offset 0x10
};

enum class chain_type : std::uint32_t {
  chain_e820_extension = 1,
  chain_pci_rom = 3,
  chain_efi_data = 4,
  chain_apple_properties = 5,
  chain_cc_blob = 7,
  chain_indirect = 0x80000000u,
};

// Body of a chain_indirect node: a block elsewhere in memory.
struct indirect_node_body {
  std::uint32_t type;      // the kind of the block; never chain_indirect
  std::uint32_t reserved;
  std::uint64_t length;
  std::uint64_t address;
};

// One range of the page that the cleaning rule keeps.
struct param_range {
  std::uint32_t offset;
  std::uint32_t length;
};

#pragma pack(pop)

static_assert(sizeof(screen_record) == 64);
static_assert(offsetof(screen_record, cursor_row) == 0x01);
static_assert(offsetof(screen_record, extended_memory_kib) == 0x02);
static_assert(offsetof(screen_record, display_page) == 0x04);
static_assert(offsetof(screen_record, bios_video_mode) == 0x06);
static_assert(offsetof(screen_record, text_columns) == 0x07);
static_assert(offsetof(screen_record, cursor_flags) == 0x08);
static_assert(offsetof(screen_record, ega_config_word) == 0x0a);
static_assert(offsetof(screen_record, text_rows) == 0x0e);
static_assert(offsetof(screen_record, display_type) == 0x0f);
static_assert(offsetof(screen_record, char_height) == 0x10);
static_assert(offsetof(screen_record, fb_width) == 0x12);
static_assert(offsetof(screen_record, fb_height) == 0x14);
static_assert(offsetof(screen_record, fb_depth) == 0x16);
static_assert(offsetof(screen_record, fb_base_low) == 0x18);
static_assert(offsetof(screen_record, fb_size) == 0x1c);
static_assert(offsetof(screen_record, fb_line_bytes) == 0x24);
static_assert(offsetof(screen_record, red_width) == 0x26);
static_assert(offsetof(screen_record, spare_lsb) == 0x2d);
static_assert(offsetof(screen_record, vbe_pm_segment) == 0x2e);
static_assert(offsetof(screen_record, vbe_pm_offset) == 0x30);
static_assert(offsetof(screen_record, image_pages) == 0x32);
static_assert(offsetof(screen_record, vbe_mode_flags) == 0x34);
static_assert(offsetof(screen_record, fb_capabilities) == 0x36);
static_assert(offsetof(screen_record, fb_base_high) == 0x3a);

static_assert(sizeof(efi_handoff_record) == 32);
static_assert(offsetof(efi_handoff_record, system_table_low) == 0x04);
static_assert(offsetof(efi_handoff_record, descriptor_size) == 0x08);
static_assert(offsetof(efi_handoff_record, descriptor_version) == 0x0c);
static_assert(offsetof(efi_handoff_record, memory_map_low) == 0x10);
static_assert(offsetof(efi_handoff_record, memory_map_bytes) == 0x14);
static_assert(offsetof(efi_handoff_record, system_table_high) == 0x18);
static_assert(offsetof(efi_handoff_record, memory_map_high) == 0x1c);

static_assert(sizeof(e820_record) == 20);
static_assert(offsetof(e820_record, length) == 8);
static_assert(offsetof(e820_record, type) == 16);

static_assert(sizeof(boot_param_page) == 4096);
static_assert(offsetof(boot_param_page, kept_040) == 0x040);
static_assert(offsetof(boot_param_page, kept_058) == 0x058);
static_assert(offsetof(boot_param_page, bios_e980_info) == 0x060);
static_assert(offsetof(boot_param_page, rsdp_location) == 0x070);
static_assert(offsetof(boot_param_page, kept_080) == 0x080);
static_assert(offsetof(boot_param_page, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_param_page, initrd_length_high) == 0x0c4);
static_assert(offsetof(boot_param_page, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_param_page, cc_blob_location) == 0x13c);
static_assert(offsetof(boot_param_page, edid_block) == 0x140);
static_assert(offsetof(boot_param_page, efi_handoff) == 0x1c0);
static_assert(offsetof(boot_param_page, e801_memory_kib) == 0x1e0);
static_assert(offsetof(boot_param_page, entry_scratch) == 0x1e4);
static_assert(offsetof(boot_param_page, e820_count) == 0x1e8);
static_assert(offsetof(boot_param_page, disk_info_count) == 0x1e9);
static_assert(offsetof(boot_param_page, mbr_signature_count) == 0x1ea);
static_assert(offsetof(boot_param_page, keyboard_flags) == 0x1eb);
static_assert(offsetof(boot_param_page, secure_boot_status) == 0x1ec);
static_assert(offsetof(boot_param_page, stale_copy_marker) == 0x1ef);
static_assert(offsetof(boot_param_page, header) == 0x1f1);
static_assert(offsetof(boot_param_page, mbr_disk_signatures) == 0x290);
static_assert(offsetof(boot_param_page, e820_records) == 0x2d0);
static_assert(offsetof(boot_param_page, disk_info_records) == 0xd00);

static_assert(sizeof(param_chain_node) == 16);
static_assert(offsetof(param_chain_node, type) == 8);
static_assert(offsetof(param_chain_node, length) == 12);
static_assert(sizeof(indirect_node_body) == 24);
static_assert(offsetof(indirect_node_body, length) == 8);
static_assert(offsetof(indirect_node_body, address) == 16);
static_assert(sizeof(param_range) == 8);

inline constexpr std::uint32_t efi_loader_tag_64 = 0x34364c45;  // "EL64"
inline constexpr std::uint32_t efi_loader_tag_32 = 0x32334c45;  // "EL32"

// The page in use; set by the routines that receive the page, read by those
// that need it without receiving it. Zero-initialised data.
extern "C" boot_param_page* boot_param_ref;

// Valid records of the E820 table. A page copied from the file's first sector
// can carry the 0xff fill byte in e820_count; every reader goes through here.
inline std::uint32_t e820_valid_count(const boot_param_page& page) {
  return page.e820_count < e820_table_slots ? page.e820_count : e820_table_slots;
}

// Command line and RAM disk addresses assembled from their two halves.
inline std::uint64_t page_cmdline_address(const boot_param_page& page) {
  return (std::uint64_t{page.cmdline_address_high} << 32) | page.header.cmdline_address;
}
inline void set_page_cmdline_address(boot_param_page& page, std::uint64_t address) {
  page.header.cmdline_address = static_cast<std::uint32_t>(address);
  page.cmdline_address_high = static_cast<std::uint32_t>(address >> 32);
}
inline std::uint64_t page_initrd_address(const boot_param_page& page) {
  return (std::uint64_t{page.initrd_address_high} << 32) | page.header.initrd_address;
}
inline std::uint64_t page_initrd_length(const boot_param_page& page) {
  return (std::uint64_t{page.initrd_length_high} << 32) | page.header.initrd_length;
}

// The ranges of a stale page that the cleaning keeps, in the order they are copied.
inline constexpr std::size_t preserved_param_range_count = 20;
extern const param_range preserved_param_ranges[preserved_param_range_count];

// Cleans a page that a loader filled wholesale from the file's first sector:
// when stale_copy_marker is non-zero, every byte outside the preserved ranges
// becomes 0 (the marker included). scratch is a 4 KiB page of the caller's.
// Returns true when the page was cleaned.
bool clean_stale_param_page(boot_param_page* page, boot_param_page* scratch);

// The chain walk, bounded so that a cycle in a faulty loader's page ends.
inline constexpr std::uint32_t param_chain_walk_bound = 1024;

enum class chain_walk_result { complete, bound_reached };

// Calls visit(node) for every node of the chain that starts at head, at most
// param_chain_walk_bound of them; visit returns false to stop early (which
// counts as complete). A physical address is used as a pointer (identity map).
template <typename Visit>
chain_walk_result param_chain_walk(std::uint64_t head, Visit&& visit) {
  std::uint64_t at = head;
  for (std::uint32_t seen = 0; at != 0; ++seen) {
    if (seen == param_chain_walk_bound) return chain_walk_result::bound_reached;
    auto* node = reinterpret_cast<const param_chain_node*>(static_cast<std::uintptr_t>(at));
    if (!visit(node)) return chain_walk_result::complete;
    at = node->next;
  }
  return chain_walk_result::complete;
}
