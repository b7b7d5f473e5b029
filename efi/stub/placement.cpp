// The UEFI stub's placement choices: blocker scan, AMI rule, seed restriction
// and the random slot allocation through the firmware seam.
#include "efi/stub/placement.h"

#include "boot/lib/cmdline.h"
#include "boot/lib/string.h"
#include "boot/platform/efi_tables.h"
#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"

// Decides how random the kernel's physical address may be, then allocates it. A command-line scan
// leaves its finding in kaslr_blocker_option, which restrict_physical_seed reads later, so the
// scan has to run first. That function clears the seed's low half on a blocker or on old AMI
// firmware; the caller passes this half as the random number of random_slot_allocate, where 0
// selects the first slot. The allocator counts the slots of every memory region, then walks the
// same map again to find the chosen one.
constexpr kaslr_blocker_record kaslr_blocker_table[kaslr_blocker_count] = {
    {"mem="}, {"memmap="}, {"hugepages="}};

const char* kaslr_blocker_option;

namespace {

// "American Megatrends" in UTF-16 with its NUL: 20 units, 40 bytes.
constexpr char16_t ami_vendor[] = u"American Megatrends";
static_assert(sizeof(ami_vendor) == 40);

// Both helpers need p to be a power of two, because p - 1 serves as the mask: round_up(0x1234,
// 0x1000) is 0x2000 and round_down gives 0x1000.
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t p) { return (value + p - 1) & ~(p - 1); }
constexpr std::uint64_t round_down(std::uint64_t value, std::uint64_t p) { return value & ~(p - 1); }

}  // namespace

const char* find_kaslr_blocker(const char* line) {
  if (!line) return nullptr;
  for (const auto& record : kaslr_blocker_table) {
    // Searching again from p + 1 steps past a hit inside a word: in "xmem= mem=4G" the hit at
    // index 1 follows 'x' and is passed over, the one at index 6 follows a space and counts.
    for (const char* p = BOOT_STRING_NAME(strstr)(line, record.text); p;
         p = BOOT_STRING_NAME(strstr)(p + 1, record.text)) {
      if (p == line || (char_class_table[static_cast<unsigned char>(p[-1])] & char_class_space)) return record.text;
    }
  }
  return nullptr;
}

void scan_kaslr_blockers(std::uint64_t cmdline_address) {
  if (!cmdline_address) return;
  const char* found = find_kaslr_blocker(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(cmdline_address)));
  if (found) kaslr_blocker_option = found;
}

bool firmware_is_old_ami() {
  if (!firmware_system_table) return false;
  std::uint32_t revision;
  std::uint64_t vendor;
  if (firmware_is_64bit) {
    const auto* table = reinterpret_cast<const efi_systab_view64*>(static_cast<std::uintptr_t>(firmware_system_table));
    revision = table->Hdr.Revision;
    vendor = table->FirmwareVendor;
  } else {
    const auto* table = reinterpret_cast<const efi_systab_view32*>(static_cast<std::uintptr_t>(firmware_system_table));
    revision = table->Hdr.Revision;
    vendor = table->FirmwareVendor;
  }
  // The revision is tested first, so newer firmware never has its vendor string read. Comparing
  // the NUL as well rejects a longer name that merely starts with the same text.
  if (revision > stub_ami_last_revision || !vendor) return false;
  return BOOT_STRING_NAME(memcmp)(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(vendor)), ami_vendor,
                                  sizeof(ami_vendor)) == 0;
}

std::uint64_t restrict_physical_seed(std::uint64_t seed) {
  if (firmware_is_old_ami()) {
    stub_log_message(STUB_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
  } else if (kaslr_blocker_option) {
    stub_log_message(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                     kaslr_blocker_option);
  } else {
    return seed;
  }
  // The high half stays: 0x1234567889abcdef becomes 0x1234567800000000.
  return seed & ~std::uint64_t{0xffffffff};
}

efi_status firmware_random_bytes(std::uint64_t size, void* buffer) {
  void* rng = nullptr;
  const efi_status status = firmware::locate_protocol(EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
  if (status != EFI_SUCCESS) return status;
  return firmware::get_rng(reinterpret_cast<std::uintptr_t>(rng), size, buffer);
}

efi_status random_slot_allocate(std::uint64_t size, std::uint64_t align, std::uint64_t* address,
                                std::uint32_t random, std::uint32_t memory_type, std::uint64_t lowest,
                                std::uint64_t highest) {
  memory_map_buffer* map = nullptr;
  const efi_status snapshot = snapshot_memory_map(&map, false);
  if (snapshot != EFI_SUCCESS) return snapshot;

  if (align < efi_page_size) align = efi_page_size;
  // Keeps address 0 from ever being handed out as a slot.
  if (lowest == 0) lowest = align;
  const std::uint64_t bytes = round_up(size, efi_page_size);
  std::uint64_t p = 1;
  while (p <= align / 2) p <<= 1;  // the largest power of two not above align

  const std::uint64_t count = map->memory_map_size / map->descriptor_size;
  const bool soft_reserved_out = honour_soft_reserved();
  std::uint64_t total = 0;
  std::uint64_t mirrored = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    efi_memory_descriptor* d = memory_map_descriptor(map, i);
    std::uint64_t slots = 0;
    if (d->Type == EfiConventionalMemory && !(d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) &&
        !(soft_reserved_out && (d->Attribute & EFI_MEMORY_SP)) && d->NumberOfPages) {
      std::uint64_t last = d->PhysicalStart + d->NumberOfPages * efi_page_size - 1;
      if (last > highest) last = highest;
      if (last >= bytes) {
        // For 0x800000 bytes at 2 MiB alignment in free memory 0x1000000 to 0x1ffffff, first is
        // 0x1000000 and top is 0x1800000, which makes 5 slots.
        const std::uint64_t first = round_up(d->PhysicalStart > lowest ? d->PhysicalStart : lowest, p);
        const std::uint64_t top = round_down(last - bytes + 1, p);
        if (top >= first) slots = (top - first) / p + 1;
      }
    }
    // VirtualStart of the private map copy holds the slot count for the second pass; regions that
    // don't qualify store 0 and are stepped over there.
    d->VirtualStart = slots;
    total += slots;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += slots;
  }
  if (mirrored) total = mirrored;

  // The product needs 128 bits. The result stays below total: 5 slots and random 0x80000000 give
  // slot 2, at 0x1400000 in the region above.
  std::uint64_t target = static_cast<std::uint64_t>((static_cast<unsigned __int128>(total) * random) >> 32);
  efi_status status = EFI_OUT_OF_RESOURCES;
  for (std::uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor* d = memory_map_descriptor(map, i);
    if (mirrored && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    if (target >= d->VirtualStart) {
      target -= d->VirtualStart;
      continue;
    }
    std::uint64_t place =
        round_up(d->PhysicalStart > lowest ? d->PhysicalStart : lowest, align) + target * align;
    status = firmware::allocate_pages(AllocateAddress, memory_type, bytes / efi_page_size, &place);
    if (status == EFI_SUCCESS) *address = place;
    break;
  }
  firmware::free_pool(map);
  return status;
}
