// Kernel unpacking: the zstd payload decompressed into the output area, the
// ELF load segments moved into place, the relocation lists applied for the
// chosen virtual base. Shared by the legacy roads and the UEFI stub.
#pragma once

#include <cstddef>
#include <cstdint>

// Receives the message of a decompression failure. halt_with_message never
// returns; the UEFI stub's handler does, and the unpacker then gives -1.
using unpack_error_handler = void (*)(const char* message);

// A packed kernel: one zstd frame (followed by a 4-byte size trailer that is
// not read) that decompresses to an ELF64 executable with the relocation lists
// behind it.
struct packed_kernel {
  const void* payload;
  std::uint64_t packed_size;         // frame and trailer
  std::uint64_t unpacked_size;       // 0: capacity up to the top of the address space
  std::uint64_t reloc_target_limit;  // highest relocation target, from the output
  std::uint64_t workspace_size;      // zstd decompression context, a multiple of 8
};

// Unpacks the kernel that the image carries to output (physical, 2 MiB
// aligned, room for the unpacked size) for the virtual base virtual_base
// (0x1000000 = not displaced). Returns the entry offset from output, or -1
// when decompression failed and error_fn returned. Structural faults of the
// payload halt, whatever error_fn is.
std::int64_t unpack_kernel_image(std::uint64_t output, std::uint64_t virtual_base, unpack_error_handler error_fn);

// The same for a given packed kernel.
std::int64_t unpack_packed_kernel(const packed_kernel& kernel, std::uint64_t output, std::uint64_t virtual_base,
                                  unpack_error_handler error_fn);

// 0 when result is no zstd error; otherwise error_fn gets its message and the
// result is -1.
int report_zstd_error(std::size_t result, unpack_error_handler error_fn);

#if defined(BOOT_HOST)
// Host builds carry no payload: unpack_kernel_image unpacks this one.
extern packed_kernel host_carried_kernel;
#endif
