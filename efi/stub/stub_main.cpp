// The UEFI road from the firmware's call to the jump into the kernel. The
// steps and their order: system-table check, SNP feature check, DXE services
// and memory attribute protocol, paging-level preparation, command-line
// options, placement (seed, virtual base, physical slot), unpacking, the
// kernel's code made executable, RAM disk, security tables, graphics, PCI
// option ROMs, Apple quirks, the memory acceptance protocol, leaving boot
// services, SEV set-up, the paging-level switch, the kernel.
#include "efi/stub/stub_main.h"

#include "boot/arch/cpu.h"
#include "boot/coco/sev.h"
#include "boot/image/link_layout.h"
#include "boot/lib/console.h"
#include "boot/lib/string.h"
#include "boot/placement/entropy.h"
#include "boot/unpack/unpack.h"
#include "efi/stub/exit_boot.h"
#include "efi/stub/address.h"
#include "efi/stub/firmware.h"
#include "efi/stub/graphics.h"
#include "efi/stub/initrd.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"
#include "efi/stub/paging_level.h"
#include "efi/stub/placement.h"
#include "efi/stub/quirks.h"
#include "efi/stub/security_tables.h"
#include "kernel_constants.h"

// Carries the boot from the firmware's call to the kernel's entry. pe_entry64 builds a parameter
// page itself, while handover_body64 receives one and first clears the zero-initialised data; both
// then continue in efi_stub_entry. There the page collects what the kernel must know, and base,
// virtual_base and the entry offset lead from placement through unpacking to the final jump. Steps
// that call the firmware must come before exit_boot. Errors end in leave_to_firmware, by way of
// fail once there may be something to give back.
std::uint64_t loaded_image_ref;

namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
constexpr std::uint64_t param_page_bytes = 4096;

using efi_address::at;
using efi_address::address_of;

std::uint64_t load64(std::uint64_t address) {
  std::uint64_t v;
  // Copying the bytes reads the value without demanding alignment or a particular object type at
  // the address.
  __builtin_memcpy(&v, at<const void>(address), sizeof v);
  return v;
}

bool system_table_valid(std::uint64_t system_table) {
  // The null test comes first so that address 0 is never read.
  return system_table != 0 && load64(system_table) == efi_system_table_signature;
}

std::uint64_t option_allocate_pool(std::uint64_t size, void** buffer) {
  return firmware::allocate_pool(EfiLoaderData, size, buffer);
}
std::uint64_t option_free_pool(void* buffer) { return firmware::free_pool(buffer); }
std::uint64_t console_output(const char16_t* text) { return firmware::output_string(text); }

// The common failure exit, with the kernel's pages (bytes 0: none) and the
// paging-level area given back: they only serve the jump into the kernel.
[[noreturn]] void fail(std::uint64_t image_handle, efi_status status, std::uint64_t kernel_bytes = 0,
                       std::uint64_t kernel_base = 0) {
  // Memory is returned before leave_to_firmware, since that call does not come back. Callers that
  // fail before the slot allocation leave kernel_bytes at 0 and skip this.
  if (kernel_bytes != 0) free_pages_sized(kernel_bytes, kernel_base);
  release_level_switch_page();
  stub_log_message(STUB_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
  leave_to_firmware(image_handle, status);
}

// The DXE services table, when it carries its signature.
void find_dxe_services() {
  dxe_services_ref = config_table_find(DXE_SERVICES_TABLE_GUID);
  if (dxe_services_ref != 0 && load64(dxe_services_ref) != dxe_services_signature) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    // Back to 0, so later users see the same state as on firmware without the table.
    dxe_services_ref = 0;
  }
}

// Tells firmware that offers the memory acceptance protocol that the kernel accepts
// memory itself.
void opt_in_to_unaccepted_memory() {
  void* protocol = nullptr;
  if (firmware::locate_protocol(UNACCEPTED_MEMORY_OPT_IN_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS ||
      protocol == nullptr)
    return;
  if (firmware::allow_unaccepted_memory(address_of(protocol)) != EFI_SUCCESS)
    stub_log_message(STUB_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

void connect_stub_services() {
  // These are plain assignments of fixed values, so the second run on the PE road, once in
  // pe_entry64 and again in efi_stub_entry, changes nothing.
  stub_console.output_string = console_output;
  stub_option_firmware.allocate_pool = option_allocate_pool;
  stub_option_firmware.free_pool = option_free_pool;
  stub_option_firmware.measure_event_record = measure_option_event;
  port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
}

void leave_to_firmware(std::uint64_t image_handle, efi_status status) {
  firmware::exit(image_handle, status, 0, nullptr);
  arch::halt_loop();
}

void report_unpack_error(const char* message) {
  // Returning lets the unpacker finish with its own result; efi_stub_entry acts on the -1 and
  // gives the pages back.
  stub_log_message(STUB_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

efi_status pe_entry64(std::uint64_t image_handle, std::uint64_t system_table) {
  firmware_system_table = system_table;
  if (!system_table_valid(system_table)) return EFI_INVALID_PARAMETER;
  connect_stub_services();

  void* loaded_image = nullptr;
  efi_status status = firmware::handle_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    leave_to_firmware(image_handle, status);
  }
  loaded_image_ref = address_of(loaded_image);

  std::uint64_t page_address = 0;
  status = allocate_pages_below(param_page_bytes, &page_address, all_ones);
  if (status != EFI_SUCCESS) leave_to_firmware(image_handle, status);

  auto* page = at<boot_param_page>(page_address);
  // Fields not set below must read as zero: a zero secure_boot_status, for example, is what makes
  // efi_stub_entry query the state itself.
  BOOT_STRING_NAME(memset)(page, 0, sizeof(boot_param_page));
  page->header.legacy_flag_word = fresh_page_legacy_flag_word;
  page->header.video_mode_request = fresh_page_video_mode_request;
  page->header.loader_id = fresh_page_loader_id;
  page->header.initrd_address_limit = fresh_page_initrd_address_limit;

  const char* cmdline = load_options_to_cmdline(loaded_image, firmware_is_64bit != 0);
  if (cmdline == nullptr) {
    // The page is the only allocation made here so far, and nothing else would release it once
    // Exit is called.
    free_pages_sized(param_page_bytes, page_address);
    leave_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
  }
  set_page_cmdline_address(*page, address_of(cmdline));
  return efi_stub_entry(image_handle, system_table, page);
}

efi_status handover_body64(std::uint64_t image_handle, std::uint64_t system_table, boot_param_page* page) {
  const image_link_layout layout = link_layout();
  // Has to happen before efi_stub_entry, which stores boot_param_ref, firmware_system_table and
  // the console hooks in globals that a later clear could wipe.
  BOOT_STRING_NAME(memset)(reinterpret_cast<void*>(layout.bss_start), 0, layout.bss_end - layout.bss_start);
  return efi_stub_entry(image_handle, system_table, page);
}

efi_status efi_stub_entry(std::uint64_t image_handle, std::uint64_t system_table, boot_param_page* page) {
  boot_param_ref = page;
  firmware_system_table = system_table;
  if (!system_table_valid(system_table)) return EFI_INVALID_PARAMETER;
  connect_stub_services();

  const std::uint64_t unhandled = snp_unhandled_feature_bits(sev_status_read());
  if (unhandled != 0) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                     static_cast<unsigned long long>(unhandled));
    // Leaves directly instead of through fail, as neither the kernel's pages nor the paging-level
    // area exist yet.
    leave_to_firmware(image_handle, EFI_UNSUPPORTED);
  }

  find_dxe_services();

  void* attributes = nullptr;
  // The status is ignored because the protocol is optional; the boot goes on without it.
  firmware::locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &attributes);
  memory_attribute_ref = address_of(attributes);

  // Prepared this early because it allocates from boot services, although the switch itself is
  // made only after they are gone.
  efi_status status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(image_handle, status);
  }

  const std::uint64_t cmdline = page_cmdline_address(*page);
  // Must precede restrict_physical_seed, which reads the scan's result from kaslr_blocker_option.
  if (cmdline != 0) scan_kaslr_blockers(cmdline);

  // Runs even without a command line, and before the first use of stub_options below.
  status = apply_stub_options(at<const char>(cmdline));
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to parse options\n");
    fail(image_handle, status);
  }
  if (stub_options.mem_encrypt > 0) page->header.extended_load_flags |= boot_protocol::ext_load_flag_mem_encrypt;

  // Placement: the seed's high half picks the virtual base, its low half the
  // physical slot.
  const std::uint64_t needed = stub_needed_size(unpacked_size, kernel_min_area);
  // With nokaslr the seed stays 0, so the allocation below takes the first slot and the virtual
  // base keeps its default.
  std::uint64_t seed = 0;
  std::uint64_t virtual_base = stub_default_virtual_base;
  if (!stub_options.nokaslr) {
    // A failure is tolerated, since the word mixed in on the next line supplies a seed of its own.
    firmware_random_bytes(sizeof seed, &seed);
    seed ^= random_boot_word("EFI");
    // With a kernel_min_area of 0x4000000 the range is 0x3b000000; a high half of 0x80000000 takes
    // half of it, 0x1d800000, and gives the base 0x1e800000.
    virtual_base = stub_virtual_base(seed, kernel_min_area);
    seed = restrict_physical_seed(seed);
    // Set even when restrict_physical_seed cleared the low half, because the virtual base is still
    // drawn at random.
    page->header.boot_load_flags |= boot_protocol::load_flag_randomised;
  }

  std::uint64_t base = 0;
  // The cast passes only the seed's low half. On 32-bit firmware the kernel must end below 4 GiB.
  status = random_slot_allocate(needed, stub_kernel_align, &base, static_cast<std::uint32_t>(seed), EfiLoaderCode,
                                stub_kernel_lowest, firmware_is_64bit ? all_ones : 0xffffffffu);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(image_handle, status);
  }

  const std::int64_t entry_offset = unpack_kernel_image(base, virtual_base, report_unpack_error);
  if (entry_offset == -1) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    // From here on each failure passes needed and base, so that fail returns the kernel's pages.
    fail(image_handle, EFI_LOAD_ERROR, needed, base);
  }

  status = make_range_executable(base, kernel_code_span);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(image_handle, status, needed, base);
  }

  initrd_record* ramdisk = nullptr;
  status = fetch_initial_ramdisk(loaded_image_ref, page->header.initrd_address_limit, all_ones, &ramdisk);
  if (status != EFI_SUCCESS) fail(image_handle, status, needed, base);
  // Without a RAM disk the page's fields are left alone, which keeps values a handover loader may
  // have put there.
  if (ramdisk != nullptr && ramdisk->length != 0) {
    // Address and length are split into 32-bit halves: 0x123456000 is stored as 0x23456000 with a
    // high part of 1.
    page->header.initrd_address = static_cast<std::uint32_t>(ramdisk->address);
    page->initrd_address_high = static_cast<std::uint32_t>(ramdisk->address >> 32);
    page->header.initrd_length = static_cast<std::uint32_t>(ramdisk->length);
    page->initrd_length_high = static_cast<std::uint32_t>(ramdisk->length >> 32);
  }

  // A nonzero value that came with the page is kept.
  if (page->secure_boot_status == 0) page->secure_boot_status = secure_boot_state();
  request_memory_overwrite();
  // The status is dropped on purpose of flow: a missing seed table does not end the boot.
  install_random_seed_table();
  install_tpm_event_log();

  setup_graphics(page);
  collect_pci_option_roms(page);
  apply_apple_quirks(page);
  opt_in_to_unaccepted_memory();

  // Last step that may rely on boot services; everything that allocates or asks for protocols has
  // to stand above it.
  status = exit_boot(image_handle, page);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: exit_boot() failed!\n");
    fail(image_handle, status, needed, base);
  }

  // Boot services are gone and interrupts are off.
  sev_setup_early(page);
  switch_level_before_entry();
  // The offset is relative to the physical base: base 0x1000000 and offset 0x200 enter at
  // 0x1000200. Control does not return, so the function ends without a status.
  arch::enter_kernel(base + static_cast<std::uint64_t>(entry_offset), address_of(page));
}
