// Kernel unpacking: zstd decompression into the output area, ELF load-segment
// placement, the three relocation lists, zstd error messages.
#include "boot/unpack/unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

#include "boot/image/elf64_format.h"
#include "boot/lib/console.h"
#include "boot/unpack/boot_heap.h"

#if defined(BOOT_IMAGE)
#include "kernel_constants.h"
#include "zstd_constants.h"

extern "C" [[gnu::visibility("hidden")]] const std::uint8_t payload_data[];
#endif

namespace {

// The kernel's physical link address; its first byte is linked at virtual
// 0xffffffff81000000, which is -0x7f000000 as a signed 64-bit number.
constexpr std::uint64_t kernel_link_address = 0x1000000;
constexpr std::uint64_t reloc_base_adjust = 0x7f000000;

constexpr std::uint32_t elf_magic = 0x464c457f;  // 0x7f "ELF"
constexpr std::uint64_t load_alignment_mask = 0x1fffff;  // 2 MiB

using elf64_header = elf::file_header;
using elf64_program_header = elf::program_header;

void* at_address(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// Fields of the unpacked image need not be aligned.
template <typename T>
T load(std::uint64_t address) {
  T value;
  __builtin_memcpy(&value, at_address(address), sizeof value);
  return value;
}
template <typename T>
void store(std::uint64_t address, T value) {
  __builtin_memcpy(at_address(address), &value, sizeof value);
}

// Decompresses the frame into [output, output + capacity). The workspace is
// released before any message goes out, so the heap is empty either way.
bool decompress(const packed_kernel& kernel, std::uint64_t output, std::size_t capacity,
                unpack_error_handler error_fn) {
  void* workspace = boot_heap_alloc(static_cast<std::int32_t>(kernel.workspace_size));
  if (!workspace) {
    error_fn("Out of memory while allocating zstd_dctx");
    return false;
  }
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, kernel.workspace_size);
  if (!context) {
    boot_heap_release(workspace);
    error_fn("Out of memory while allocating zstd_dctx");
    return false;
  }
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(kernel.payload, kernel.packed_size);
  if (ZSTD_isError(frame_size)) {
    boot_heap_release(workspace);
    report_zstd_error(frame_size, error_fn);
    return false;
  }
  const std::size_t size = ZSTD_decompressDCtx(context, at_address(output), capacity, kernel.payload, frame_size);
  boot_heap_release(workspace);
  if (report_zstd_error(size, error_fn) != 0) return false;
  if (size < kernel.unpacked_size) {
    error_fn("ZSTD-compressed data is corrupt");
    return false;
  }
  return true;
}

// Moves the PT_LOAD segments to output + p_paddr - link address, in table
// order, from a copy of the program headers: the first segment usually lands
// on the headers themselves.
void place_segments(std::uint64_t output, const elf64_header& header) {
  const std::size_t table_bytes = std::size_t{header.e_phnum} * sizeof(elf64_program_header);
  auto* headers = static_cast<elf64_program_header*>(boot_heap_alloc(static_cast<std::int32_t>(table_bytes)));
  if (!headers) halt_with_message("Failed to allocate space for phdrs");
  __builtin_memcpy(headers, at_address(output + header.e_phoff), table_bytes);

  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const elf64_program_header& segment = headers[i];
    if (segment.p_type != elf::pt_load) continue;
    if (segment.p_align & load_alignment_mask) halt_with_message("Alignment of LOAD segment isn't multiple of 2MB");
    void* to = at_address(output + segment.p_paddr - kernel_link_address);
    const void* from = at_address(output + segment.p_offset);
    if (to != from) __builtin_memmove(to, from, segment.p_filesz);
  }
  boot_heap_release(headers);
}

// Applies the list that ends (reading downwards) at the first zero at or
// below at, and returns the position below that zero. An entry is the low 32
// bits of the field's link-time virtual address.
template <typename Change>
std::uint64_t apply_relocation_list(std::uint64_t at, std::uint64_t output, std::uint64_t limit,
                                    const char* out_of_bounds, Change change) {
  for (;; at -= 4) {
    const std::uint32_t entry = load<std::uint32_t>(at);
    if (entry == 0) return at - 4;
    const std::uint64_t target =
        output + reloc_base_adjust + static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(entry)});
    if (target < output || target > output + limit) halt_with_message(out_of_bounds);
    change(target);
  }
}

packed_kernel carried_kernel() {
#if defined(BOOT_IMAGE)
  return {payload_data, packed_size, unpacked_size, reloc_target_limit, zstd_workspace_size};
#else
  return host_carried_kernel;
#endif
}

}  // namespace

#if defined(BOOT_HOST)
packed_kernel host_carried_kernel;
#endif

int report_zstd_error(std::size_t result, unpack_error_handler error_fn) {
  if (!ZSTD_isError(result)) return 0;
  const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
  const char* message = "ZSTD-compressed data is probably corrupt";
  if (code == ZSTD_error_prefix_unknown)
    message = "Input is not in the ZSTD format (wrong magic bytes)";
  else if (code == ZSTD_error_memory_allocation)
    message = "ZSTD decompressor ran out of memory";
  else if (code == ZSTD_error_corruption_detected || code == ZSTD_error_checksum_wrong ||
           code == ZSTD_error_dstSize_tooSmall)
    message = "ZSTD-compressed data is corrupt";
  error_fn(message);
  return -1;
}

std::int64_t unpack_packed_kernel(const packed_kernel& kernel, std::uint64_t output, std::uint64_t virtual_base,
                                  unpack_error_handler error_fn) {
  // On the UEFI road nothing has set the heap up yet.
  if (!boot_heap_base) {
    boot_heap_base = heap_arena;
    boot_heap_end = heap_arena + heap_arena_size;
  }
  const std::size_t capacity = kernel.unpacked_size ? kernel.unpacked_size : ~output;
  if (!decompress(kernel, output, capacity, error_fn)) return -1;

  elf64_header header;
  __builtin_memcpy(&header, at_address(output), sizeof header);
  std::uint32_t magic;
  __builtin_memcpy(&magic, header.e_ident, sizeof magic);
  if (magic != elf_magic) halt_with_message("Kernel is not a valid ELF file");
  place_segments(output, header);

  const std::int64_t entry_offset = static_cast<std::int64_t>(header.e_entry - kernel_link_address);
  const std::uint64_t displacement = virtual_base - kernel_link_address;
  if (displacement == 0) return entry_offset;

  const std::uint64_t limit = kernel.reloc_target_limit;
  const auto low = static_cast<std::uint32_t>(displacement);
  const auto add32 = [low](std::uint64_t field) { store<std::uint32_t>(field, load<std::uint32_t>(field) + low); };
  const auto sub32 = [low](std::uint64_t field) { store<std::uint32_t>(field, load<std::uint32_t>(field) - low); };
  const auto add64 = [displacement](std::uint64_t field) {
    store<std::uint64_t>(field, load<std::uint64_t>(field) + displacement);
  };
  std::uint64_t at = output + kernel.unpacked_size - 4;
  at = apply_relocation_list(at, output, limit, "32-bit relocation outside of kernel!\n", add32);
  at = apply_relocation_list(at, output, limit, "inverse 32-bit relocation outside of kernel!\n", sub32);
  apply_relocation_list(at, output, limit, "64-bit relocation outside of kernel!\n", add64);
  return entry_offset;
}

std::int64_t unpack_kernel_image(std::uint64_t output, std::uint64_t virtual_base, unpack_error_handler error_fn) {
  return unpack_packed_kernel(carried_kernel(), output, virtual_base, error_fn);
}
