// The main routine of the legacy roads (BIOS, 32-bit and 64-bit loaders): runs
// in the relocated image with the identity maps and the boot IDT in place.
#include "boot/unpack/main.h"

#include "boot/coco/accept.h"
#include "boot/coco/tdx.h"
#include "boot/image/link_layout.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/console.h"
#include "boot/lib/serial.h"
#include "boot/paging/idt.h"
#include "boot/placement/randomise.h"
#include "boot/platform/acpi.h"
#include "boot/unpack/boot_heap.h"
#include "boot/unpack/unpack.h"
#include "kernel_constants.h"

namespace {

// Both chosen addresses must be multiples of this power of two, which lets a mask of two_mib - 1
// test them.
constexpr std::uint64_t two_mib = 0x200000;
constexpr std::uint64_t kernel_mapping_end = 0x40000000;  // 1 GiB of kernel virtual space
constexpr unsigned highest_unpacker_address_bits = 46;

alignas(4096) boot_param_page param_scratch_page;

// Runs on the final addresses, after randomisation and before the unpacker writes to output.
void halt_on_bad_destination(std::uint64_t output, std::uint64_t virtual_base, std::uint64_t needed) {
  if (output & (two_mib - 1)) halt_with_message("Destination physical address inappropriately aligned");
  if (virtual_base & (two_mib - 1)) halt_with_message("Destination virtual address inappropriately aligned");
  if (reinterpret_cast<std::uintptr_t>(heap_arena) >> highest_unpacker_address_bits)
    halt_with_message("Destination address too large");
  // virtual_base counts from the start of the mapping: a base of 0x1000000 leaves 0x3f000000
  // bytes, and a sum equal to the end still passes.
  if (virtual_base + needed > kernel_mapping_end)
    halt_with_message("Destination virtual address is beyond the kernel mapping area");
}

}  // namespace

#if defined(BOOT_IMAGE)
extern "C" const unsigned char payload_data[];
#endif

extern "C" std::uint64_t boot_unpack_main(boot_param_page* page, std::uint64_t output) {
  page->header.boot_load_flags &= static_cast<std::uint8_t>(~boot_protocol::load_flag_randomised);
  boot_param_ref = page;

  const int encrypt_on = boot_find_option_word("mem_encrypt=on");
  const int encrypt_off = boot_find_option_word("mem_encrypt=off");
  // The two results are compared with each other, not with a found value, so equal results leave
  // the loader's flag bit as it was.
  if (encrypt_on > encrypt_off) page->header.extended_load_flags |= boot_protocol::ext_load_flag_mem_encrypt;

  clean_stale_param_page(page, &param_scratch_page);

  // The CRT controller port and the text buffer change together; mixing the pairs would move the
  // cursor of one adapter and write the text of another.
  if (page->screen.bios_video_mode == bios_video_mode_monochrome) {
    video_port = 0x3b4;
    video_memory = reinterpret_cast<std::uint8_t*>(std::uintptr_t{0xb0000});
  } else {
    video_port = 0x3d4;
    video_memory = reinterpret_cast<std::uint8_t*>(std::uintptr_t{0xb8000});
  }
  screen_lines = page->screen.text_rows;
  screen_cols = page->screen.text_columns;

  // The direct port routines go in before the TDX probe, because assigning them afterwards would
  // undo any hooks it had changed.
  port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
  tdx_guest_probe();
  serial_console_from_cmdline();

  page->rsdp_location = acpi_rsdp_find();

  // With the base set here, unpack_packed_kernel finds it non-null and skips its own heap set-up.
  boot_heap_end = heap_arena + heap_arena_size;
  boot_heap_base = heap_arena;

  std::uint64_t virtual_base = boot_protocol::kernel_link_address;
  const std::uint64_t needed = kernel_needed_size(unpacked_size, kernel_min_area);
#if defined(BOOT_IMAGE)
  const void* payload = payload_data;
#else
  const void* payload = host_carried_kernel.payload;
#endif
  // output and virtual_base go in by pointer and may change, so the checks, the unpacking and the
  // returned address below use the values left here.
  randomise_load_addresses(payload, packed_size, &output, needed, &virtual_base);

  halt_on_bad_destination(output, virtual_base, needed);

  // Acceptance has to precede unpacking, which writes to this range.
  if (unaccepted_table_locate()) accept_marked_memory(output, needed);

  // The -1 result cannot reach the addition below, since halt_with_message does not return.
  const std::int64_t entry_offset = unpack_kernel_image(output, virtual_base, halt_with_message);

  // Reported while the boot IDT is still in place: console output may need
  // the #VC handler.
  if (stray_nmi_counter != 0) {
    console_put_string("Spurious early NMIs ignored: ");
    console_put_number(static_cast<std::uint64_t>(static_cast<std::int64_t>(stray_nmi_counter)), 10, 1);
    console_put_string("\n");
  }
  drop_boot_idt();
  return output + static_cast<std::uint64_t>(entry_offset);
}
