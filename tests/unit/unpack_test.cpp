// Kernel unpacking against fixture payloads: small ELF64 images laid out here
// (headers, load segments, relocation lists) and compressed with the system
// libzstd. Segment placement from the copied headers, the three relocation
// kinds and their bounds, zstd failures through the error function, the
// structural halts, and the in-place geometry of the legacy roads.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "boot/lib/console.h"
#include "boot/unpack/boot_heap.h"
#include "boot/unpack/unpack.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_uart.h"
#include "tests/unit/elf_fixture.h"
#include "tools/payload/payload_builder.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Program headers take p_paddr and the entry point from the physical address, while p_vaddr and
// the relocation entries use the virtual one. A run whose virtual_base equals link_physical has
// displacement zero.
constexpr std::uint64_t link_physical = 0x1000000;
constexpr std::uint64_t link_virtual = 0xffffffff81000000;
constexpr std::uint32_t pt_load = 1, pt_note = 4, pt_null = 0;

// A relocation list entry naming the field at output + offset.
std::uint32_t entry_for(std::int64_t offset) { return static_cast<std::uint32_t>(link_virtual + offset); }

// One program header and the bytes behind it. lay_out writes the content size as both file size
// and memory size, so these segments have no zero-filled tail.
struct segment {
  std::uint32_t type;
  std::uint64_t file_offset;
  std::uint64_t place;  // offset from the output (p_paddr - link address)
  bytes content;
  std::uint64_t align = 0x200000;
};

struct fixture_kernel {
  // Has to cover the program header table and every segment's content, because lay_out writes them
  // into a buffer of this size without a bounds check.
  std::uint64_t elf_size = 0;  // bytes of ELF data before the relocation lists
  std::vector<segment> segments;
  std::uint64_t entry_offset = 0x40;
  std::vector<std::uint32_t> list_a, list_b, list_c;
  // Counted in e_phnum but never written. Their bytes stay zero, which reads as type pt_null.
  unsigned extra_null_headers = 0;
  std::uint64_t phoff = 64;
};

// The image must already reach at + sizeof(T). Naming T at the call fixes the width of the field,
// and memcpy allows offsets that are not aligned for T.
template <typename T>
void put(bytes& image, std::uint64_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}
template <typename T>
T get(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The unpacked image: ELF header, program headers, segment bytes, and the
// lists area, whose last u32 is the first entry of list A.
bytes lay_out(const fixture_kernel& k) {
  bytes image(k.elf_size, 0);
  const std::size_t phnum = k.segments.size() + k.extra_null_headers;
  const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(image.data(), ident, sizeof ident);
  put<std::uint16_t>(image, 16, 2);   // ET_EXEC
  put<std::uint16_t>(image, 18, 62);  // EM_X86_64
  put<std::uint32_t>(image, 20, 1);
  put<std::uint64_t>(image, 24, link_physical + k.entry_offset);
  put<std::uint64_t>(image, 32, k.phoff);
  put<std::uint16_t>(image, 52, 64);
  put<std::uint16_t>(image, 54, 56);
  put<std::uint16_t>(image, 56, static_cast<std::uint16_t>(phnum));
  for (std::size_t i = 0; i < k.segments.size(); ++i) {
    const segment& s = k.segments[i];
    const std::uint64_t h = k.phoff + 56 * i;
    put<std::uint32_t>(image, h, s.type);
    put<std::uint32_t>(image, h + 4, 5);
    put<std::uint64_t>(image, h + 8, s.file_offset);
    put<std::uint64_t>(image, h + 16, link_virtual + s.place);
    put<std::uint64_t>(image, h + 24, link_physical + s.place);
    put<std::uint64_t>(image, h + 32, s.content.size());
    put<std::uint64_t>(image, h + 40, s.content.size());
    put<std::uint64_t>(image, h + 48, s.align);
    std::memcpy(image.data() + s.file_offset, s.content.data(), s.content.size());
  }
  auto append = [&image](std::uint32_t v) {
    image.resize(image.size() + 4);
    std::memcpy(image.data() + image.size() - 4, &v, 4);
  };
  // The lists are read backwards from the end of the image, so they are written in reverse: zero,
  // C, zero, B, zero, A. For the standard kernel that is three zeros and five entries, 32 bytes,
  // which makes the image 0x9020 bytes long. An empty list leaves just its zero.
  append(0);
  for (auto it = k.list_c.rbegin(); it != k.list_c.rend(); ++it) append(*it);
  append(0);
  for (auto it = k.list_b.rbegin(); it != k.list_b.rend(); ++it) append(*it);
  append(0);
  for (auto it = k.list_a.rbegin(); it != k.list_a.rend(); ++it) append(*it);
  return image;
}

// One zstd frame (content size and checksum on) and the u32 size trailer.
bytes pack(const bytes& image) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The compress bound covers the worst case, so the frame also fits when the content does not
  // compress.
  bytes frame(ZSTD_compressBound(image.size()) + 4);
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), image.data(), image.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  // The size follows the frame as four raw bytes in host order. An image of 0x9020 bytes gives 20
  // 90 00 00 on a little-endian host. Callers pass the payload length with this trailer included.
  const auto trailer = static_cast<std::uint32_t>(image.size());
  frame.insert(frame.end(), reinterpret_cast<const std::uint8_t*>(&trailer),
               reinterpret_cast<const std::uint8_t*>(&trailer) + 4);
  return frame;
}

// Room for one decompression context of the libzstd linked here, rounded up to a multiple of
// eight: 95 would become 96. The estimate function is declared only when ZSTD_STATIC_LINKING_ONLY
// is defined ahead of zstd.h.
std::uint64_t host_workspace_size() { return (ZSTD_estimateDCtxSize() + 7) & ~std::uint64_t{7}; }

// Mostly the letters a to d with about one arbitrary byte in seven, so the data compresses but is
// not trivial. A fixed seed gives the same bytes on each run, and different seeds keep the
// segments distinguishable.
bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 'a' + random() % 4);
  return b;
}

// Filled by capture_error, which returns to its caller. That is what lets a test see the -1 after
// a zstd failure, and tell such a failure from a halt, which writes to the serial port instead.
std::vector<std::string> error_messages;
void capture_error(const char* message) { error_messages.emplace_back(message); }

// The serial side sends a carriage return before each newline, so a message that ends in a newline
// is followed by three line ends before the halt line, and one without it by two.
std::string halted_text(const std::string& message) {
  std::string serial;
  for (char c : message) serial += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return "\r\n\r\n" + serial + "\r\n\r\n -- System halted";
}

// The standard fixture: a text segment placed over the headers, a note that
// is no load segment (its alignment is not looked at), read-only data, and a
// data segment that holds the relocated fields.
constexpr std::uint64_t elf_size = 0x9000;
constexpr std::uint64_t data_place = 0x3000;
// Offsets from the output after placement, not file offsets. field_a is 0x3010 in the output, but
// its bytes come from 0x5010 in the image.
constexpr std::uint64_t field_a = data_place + 0x10, field_a_wraps = data_place + 0x20;
constexpr std::uint64_t field_b = data_place + 0x30;
constexpr std::uint64_t field_c = data_place + 0x40, field_c_carries = data_place + 0x48;

// Source and destination ranges overlap on purpose. Text moves from 0x1000 to 0 and so overwrites
// the ELF header and program headers; data moves from 0x5000 to 0x3000, where the read-only data
// was stored. The placement therefore needs headers saved beforehand and moves made in table
// order.
fixture_kernel standard_kernel() {
  fixture_kernel k;
  k.elf_size = elf_size;
  segment text{pt_load, 0x1000, 0, pattern(0x2000, 1)};
  segment note{pt_note, 0x8000, 0x7000, pattern(0x20, 2), 4};
  segment rodata{pt_load, 0x3000, 0x2000, pattern(0x1000, 3)};
  segment data{pt_load, 0x5000, data_place, pattern(0x2000, 4)};
  // Translates an output offset into an index in the data content. It changes the local segment,
  // which is copied into k.segments further down, so the fields have to be set before that copy.
  auto field = [&data](std::uint64_t place, auto value) {
    std::memcpy(data.content.data() + (place - data_place), &value, sizeof value);
  };
  field(field_a, std::uint32_t{0x81001000});
  // Close to the top of 32 bits, so that adding 0x200000 wraps to 0x00100000. The same number in
  // the 64-bit field_c_carries must carry into the upper half instead.
  field(field_a_wraps, std::uint32_t{0xfff00000});
  field(field_b, std::uint32_t{0x00400000});
  field(field_c, std::uint64_t{0xffffffff81002000});
  field(field_c_carries, std::uint64_t{0x00000000fff00000});
  k.segments = {text, note, rodata, data};
  // An entry keeps the low 32 bits of the virtual address: field_a at 0x3010 is listed as
  // 0x81003010.
  k.list_a = {entry_for(field_a), entry_for(field_a_wraps)};
  k.list_b = {entry_for(field_b)};
  k.list_c = {entry_for(field_c), entry_for(field_c_carries)};
  return k;
}

// The output expected without relocation: the image with its load segments
// moved in table order.
bytes placed(const fixture_kernel& k, bytes image) {
  // memmove is required because a segment can overlap its own destination: text is 0x2000 bytes
  // long but moves down by just 0x1000. Bytes that no move covers, the relocation lists among
  // them, keep their unpacked values.
  for (const segment& s : k.segments)
    if (s.type == pt_load) std::memmove(image.data() + s.place, image.data() + s.file_offset, s.content.size());
  return image;
}

// Resets the global state that the unpacker, console and heap share. Several tests call SetUp
// again inside their case loops, so it must work repeatedly on the same object.
class unpack : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    console_reset_for_tests();
    port_io_hooks.in_byte = port_in_byte;
    port_io_hooks.out_byte = port_out_byte;
    // A fresh fake at the same base drops the text sent so far. It has to be attached again
    // afterwards, and the console pointed at its port.
    uart = fake::uart{uart.base};
    uart.attach();
    serial_console_port = uart.base;
    // With null pointers the unpacker sets up the heap on heap_arena itself. A test that wants a
    // smaller heap sets base and end after SetUp and before the run.
    boot_heap_base = boot_heap_end = boot_heap_cursor = nullptr;  // as on the UEFI road
    boot_heap_live = 0;
    error_messages.clear();
  }
  void TearDown() override {
    fake::reset_cpu();
    console_reset_for_tests();
    boot_heap_base = boot_heap_end = boot_heap_cursor = nullptr;
    boot_heap_live = 0;
  }

  // Unpacks payload into output (sized to the unpacked image) for virtual_base.
  std::int64_t run(const bytes& payload, bytes& output, std::uint64_t virtual_base, std::uint64_t reloc_limit,
                   std::uint64_t unpacked_size = 0) {
    const packed_kernel kernel{payload.data(), payload.size(), unpacked_size ? unpacked_size : output.size(),
                               reloc_limit, host_workspace_size()};
    return unpack_packed_kernel(kernel, reinterpret_cast<std::uintptr_t>(output.data()), virtual_base, capture_error);
  }

  // No block is live and the cursor is back at the base, so the next run starts with the whole
  // heap.
  void expect_heap_empty() {
    EXPECT_EQ(boot_heap_live, 0);
    EXPECT_EQ(boot_heap_cursor, boot_heap_base);
  }

  fake::uart uart{0x3f8};
};

TEST_F(unpack, places_segments_from_the_copied_headers_and_reads_no_list_at_displacement_zero) {
  fixture_kernel k = standard_kernel();
  // Entries that would halt if they were read.
  k.list_a.push_back(entry_for(-1));
  // Not derived from the link address, and it would be refused like its two neighbours: one lies
  // just below the output, the other at 0x100000, beyond the limit of 0x8000. A return value of
  // 0x40 therefore shows that the lists were not walked.
  k.list_b.push_back(0x12345678);
  k.list_c.push_back(entry_for(0x100000));
  const bytes image = lay_out(k);
  // The filler differs from the zeros of the image padding, so a byte that the unpacker failed to
  // write shows up in the full comparison.
  bytes output(image.size(), 0xee);

  EXPECT_EQ(run(pack(image), output, link_physical, 0x8000), 0x40);

  EXPECT_EQ(output, placed(k, image));
  // Checks the output against the original contents as well, so the result does not rest on
  // placed() alone.
  for (const segment& s : k.segments) {
    if (s.type != pt_load) continue;
    EXPECT_EQ(bytes(output.begin() + s.place, output.begin() + s.place + s.content.size()), s.content);
  }
  EXPECT_TRUE(error_messages.empty());
  // The UEFI road's heap set-up, left empty.
  EXPECT_EQ(boot_heap_base, heap_arena);
  EXPECT_EQ(boot_heap_end, heap_arena + heap_arena_size);
  expect_heap_empty();
}

TEST_F(unpack, carried_kernel_goes_through_the_same_path) {
  const fixture_kernel k = standard_kernel();
  const bytes image = lay_out(k);
  const bytes payload = pack(image);
  bytes output(image.size());
  host_carried_kernel = {payload.data(), payload.size(), image.size(), 0x8000, host_workspace_size()};
  EXPECT_EQ(unpack_kernel_image(reinterpret_cast<std::uintptr_t>(output.data()), link_physical, capture_error), 0x40);
  // The global points into the local payload vector and would dangle once this test returns.
  host_carried_kernel = {};
  EXPECT_EQ(output, placed(k, image));
}

TEST_F(unpack, payload_tool_output_unpacks_with_its_relocation_lists) {
  // A kernel file as the linker leaves it (--emit-relocs), packed by the
  // payload tool: one relocation of each list.
  namespace fx = elf_fixture;
  constexpr std::uint32_t r_64 = 1, r_plt32 = 4, r_32s = 11;
  fx::builder b;
  b.entry = link_physical + 0x10;
  // The second segment's bytes lie at 0x1800 in the file but belong at 0x200000 in the output, so
  // the image is spread out far beyond its stored size.
  b.segments = {{fx::pt_load, fx::pf_r | fx::pf_x, 0x1000, link_virtual, link_physical, 0x800, 0x800},
                {fx::pt_load, fx::pf_r | fx::pf_w, 0x1800, link_virtual + 0x200000, link_physical + 0x200000, 0x400,
                 0x400}};
  const unsigned text =
      b.section(".text", fx::sht_progbits, fx::shf_alloc | fx::shf_execinstr, link_virtual, 0x1000, 0x800);
  const unsigned data =
      b.section(".data", fx::sht_progbits, fx::shf_alloc | fx::shf_write, link_virtual + 0x200000, 0x1800, 0x400);
  const unsigned code = b.symbol("code", static_cast<std::uint16_t>(text), link_virtual + 0x100);
  const unsigned absolute = b.symbol("absolute", fx::shn_abs, 0x1234);
  b.rela(text, link_virtual + 0x20, r_32s, code);              // list A
  b.rela(text, link_virtual + 0x30, r_plt32, absolute, -4);    // list B
  b.rela(data, link_virtual + 0x200008, r_64, code);           // list C
  bytes file = b.build();
  // Relocation adjusts the value already stored in a field, so the linked values are written by
  // hand: the address of code, 0xffffffff81000100, in 32 and in 64 bits, and a marker for the list
  // B field.
  put<std::uint32_t>(file, 0x1000 + 0x20, 0x81000100);
  put<std::uint32_t>(file, 0x1000 + 0x30, 0x12345678);
  put<std::uint64_t>(file, 0x1800 + 0x08, 0xffffffff81000100);

  const payload::built_payload built = payload::build_payload(file, 3);
  ASSERT_EQ(built.lists.a.size() + built.lists.b.size() + built.lists.c.size(), 3u);
  // The output has to hold the unpacked bytes and also reach the end of the second segment at
  // 0x200400, hence the larger of the two sizes.
  bytes output(std::max(built.facts.unpacked_size, built.facts.kernel_min_area));
  const packed_kernel kernel{built.payload.data(), built.facts.packed_size, built.facts.unpacked_size,
                             built.facts.reloc_target_limit, host_workspace_size()};
  constexpr std::uint64_t displacement = 0x600000;
  EXPECT_EQ(unpack_packed_kernel(kernel, reinterpret_cast<std::uintptr_t>(output.data()), link_physical + displacement,
                                 capture_error),
            static_cast<std::int64_t>(built.facts.kernel_entry_offset));
  EXPECT_TRUE(error_messages.empty());
  // The displacement is 64 bits wide, so the expected value is computed in 64 bits. That works
  // because the results stay within 32 bits: 0x81600100 here and 0x11d45678 on the next line.
  EXPECT_EQ(get<std::uint32_t>(&output[0x20]), 0x81000100u + displacement);
  EXPECT_EQ(get<std::uint32_t>(&output[0x30]), 0x12345678u - displacement);
  EXPECT_EQ(get<std::uint64_t>(&output[0x200008]), 0xffffffff81000100u + displacement);
  // Starts 0x10 bytes in, past the relocated 64-bit field at offset 8.
  EXPECT_EQ(0, std::memcmp(&output[0x200000 + 0x10], &file[0x1800 + 0x10], 0x400 - 0x10));
}

struct displacement_case {
  std::uint64_t displacement;
  std::uint32_t a, a_wraps, b;
  std::uint64_t c, c_carries;
};

// List A adds modulo 2^32, list B subtracts modulo 2^32 and list C adds in 64 bits. With
// 0x3e000000, the B field 0x00400000 borrows and becomes 0xc2400000, while 0xfff00000 becomes
// 0x3df00000 in list A and 0x13df00000 in list C.
TEST_F(unpack, relocation_lists_add_subtract_and_carry) {
  const displacement_case cases[] = {
      {0x200000, 0x81201000, 0x00100000, 0x00200000, 0xffffffff81202000, 0x0000000100100000},
      {0x3e000000, 0xbf001000, 0x3df00000, 0xc2400000, 0xffffffffbf002000, 0x000000013df00000},
  };
  const fixture_kernel k = standard_kernel();
  const bytes image = lay_out(k);
  const bytes payload = pack(image);
  for (const displacement_case& c : cases) {
    SCOPED_TRACE(c.displacement);
    bytes output(image.size());
    EXPECT_EQ(run(payload, output, link_physical + c.displacement, 0x8000), 0x40);
    // Built from the unrelocated image for each displacement, because the expected fields are
    // final values and the output of one run must not feed the next.
    bytes expected = placed(k, image);
    put(expected, field_a, c.a);
    put(expected, field_a_wraps, c.a_wraps);
    put(expected, field_b, c.b);
    put(expected, field_c, c.c);
    put(expected, field_c_carries, c.c_carries);
    EXPECT_EQ(output, expected);  // every other byte as placed
    expect_heap_empty();
  }
}

struct bound_case {
  std::string name;
  char list;  // 'a', 'b' or 'c'
  std::int64_t offset;
  const char* refusal;  // null: accepted
};

TEST_F(unpack, relocation_targets_are_bounded_by_output_and_limit_inclusive) {
  // The last offset at which a field may start. An eight-byte field there ends at 0x8000, still
  // inside the image. The area holds zeros, so the accepted A case yields 0x00200000 and the B
  // case 0xffe00000.
  constexpr std::uint64_t limit = 0x7ff8;
  const bound_case cases[] = {
      {"a_at_limit", 'a', limit, nullptr},
      {"a_at_output", 'a', 0, nullptr},
      {"a_above_limit", 'a', limit + 1, "32-bit relocation outside of kernel!\n"},
      {"a_below_output", 'a', -1, "32-bit relocation outside of kernel!\n"},
      {"b_at_limit", 'b', limit, nullptr},
      {"b_below_output", 'b', -1, "inverse 32-bit relocation outside of kernel!\n"},
      {"c_at_limit", 'c', limit, nullptr},
      {"c_above_limit", 'c', limit + 1, "64-bit relocation outside of kernel!\n"},
      {"c_below_output", 'c', -1, "64-bit relocation outside of kernel!\n"},
  };
  constexpr std::uint64_t displacement = 0x200000;
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the serial text and heap state of the previous case, which may have ended in a halt
    // halfway through the unpacker.
    SetUp();
    fixture_kernel k = standard_kernel();
    k.list_a.clear();
    k.list_b.clear();
    k.list_c.clear();
    (c.list == 'a' ? k.list_a : c.list == 'b' ? k.list_b : k.list_c).push_back(entry_for(c.offset));
    const bytes image = lay_out(k);
    bytes output(image.size());
    // Used as it is for a refused entry: the segments are already in place when the list is read,
    // and the refused field must stay unwritten.
    bytes expected = placed(k, image);
    if (c.refusal) {
      EXPECT_THROW(run(pack(image), output, link_physical + displacement, limit), fake::halted);
      EXPECT_EQ(uart.transmitted, halted_text(c.refusal));
    } else {
      EXPECT_EQ(run(pack(image), output, link_physical + displacement, limit), 0x40);
      if (c.list == 'a') put(expected, c.offset, get<std::uint32_t>(&expected[c.offset]) + 0x200000u);
      if (c.list == 'b') put(expected, c.offset, get<std::uint32_t>(&expected[c.offset]) - 0x200000u);
      if (c.list == 'c') put(expected, c.offset, get<std::uint64_t>(&expected[c.offset]) + displacement);
      EXPECT_TRUE(uart.transmitted.empty());
    }
    EXPECT_EQ(output, expected);
    EXPECT_TRUE(error_messages.empty());
  }
}

struct zstd_failure_case {
  std::string name;
  // Runs before the payload pointer is stored in the kernel, so it may change the payload bytes,
  // the sizes or the heap globals, but a pointer set here would be overwritten.
  std::function<void(packed_kernel&, bytes& payload)> spoil;
  std::string message;
  std::uint64_t extra_output = 0;   // output area beyond the real unpacked size
  bool workspace_refused = false;  // the heap refused the first block: its cursor stays at the end
};

TEST_F(unpack, zstd_failures_reach_the_error_function_and_leave_the_heap_empty) {
  const bytes image = lay_out(standard_kernel());
  const bytes good = pack(image);
  // Leaves out the size trailer. The last four bytes of the frame are its checksum, so frame_size
  // - 1 hits the checksum and not the compressed data.
  const std::size_t frame_size = good.size() - 4;
  const zstd_failure_case cases[] = {
      {"wrong_magic", [](packed_kernel&, bytes& p) { p[0] ^= 0xff; },
       "Input is not in the ZSTD format (wrong magic bytes)"},
      {"checksum_wrong", [&](packed_kernel&, bytes& p) { p[frame_size - 1] ^= 0x01; },
       "ZSTD-compressed data is corrupt"},
      {"output_too_small", [](packed_kernel& k, bytes&) { k.unpacked_size -= 1; }, "ZSTD-compressed data is corrupt"},
      {"frame_shorter_than_the_image", [](packed_kernel& k, bytes&) { k.unpacked_size += 8; },
       "ZSTD-compressed data is corrupt", 8},
      {"truncated_frame", [&](packed_kernel& k, bytes&) { k.packed_size = frame_size - 10; },
       "ZSTD-compressed data is probably corrupt"},
      {"workspace_too_small_for_a_context", [](packed_kernel& k, bytes&) { k.workspace_size = 64; },
       "Out of memory while allocating zstd_dctx"},
      {"heap_too_small_for_the_workspace",
       [](packed_kernel& k, bytes&) {
         // Overrides the null pointers from SetUp, so the unpacker works with this heap instead of
         // the full arena.
         boot_heap_base = heap_arena;
         boot_heap_end = heap_arena + k.workspace_size;  // the block would end exactly at the end
       },
       "Out of memory while allocating zstd_dctx", 0, true},
  };
  for (const zstd_failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    bytes payload = good;
    // The case that claims eight bytes more than the frame yields also gets eight bytes more of
    // real buffer, so the claimed area exists.
    bytes output(image.size() + c.extra_output);
    packed_kernel kernel{nullptr, payload.size(), image.size(), 0x8000, host_workspace_size()};
    c.spoil(kernel, payload);
    kernel.payload = payload.data();
    EXPECT_EQ(unpack_packed_kernel(kernel, reinterpret_cast<std::uintptr_t>(output.data()), link_physical + 0x200000,
                                   capture_error),
              -1);
    EXPECT_EQ(error_messages, std::vector<std::string>{c.message});
    EXPECT_EQ(boot_heap_live, 0);
    EXPECT_EQ(boot_heap_cursor, c.workspace_refused ? boot_heap_end : boot_heap_base);
    EXPECT_TRUE(uart.transmitted.empty());
    // A zstd failure comes back as -1 through the error function and must neither halt nor print.
    EXPECT_EQ(fake::cpu().halts, 0u);
  }
}

TEST(report_zstd_error, maps_error_codes_to_messages) {
  struct code_case {
    std::size_t result;
    const char* message;  // null: no error
  };
  // zstd returns errors as negated codes in a size_t, so they sit at the very top of its range and
  // ordinary sizes such as 123456 pass as success. The pair -120 and -119 pins the exact boundary.
  const code_case cases[] = {
      {0, nullptr},
      {123456, nullptr},
      {static_cast<std::size_t>(-120), nullptr},  // the library's error test starts above this
      {static_cast<std::size_t>(-ZSTD_error_prefix_unknown), "Input is not in the ZSTD format (wrong magic bytes)"},
      {static_cast<std::size_t>(-ZSTD_error_memory_allocation), "ZSTD decompressor ran out of memory"},
      {static_cast<std::size_t>(-ZSTD_error_corruption_detected), "ZSTD-compressed data is corrupt"},
      {static_cast<std::size_t>(-ZSTD_error_checksum_wrong), "ZSTD-compressed data is corrupt"},
      {static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall), "ZSTD-compressed data is corrupt"},
      {static_cast<std::size_t>(-ZSTD_error_srcSize_wrong), "ZSTD-compressed data is probably corrupt"},
      {static_cast<std::size_t>(-ZSTD_error_GENERIC), "ZSTD-compressed data is probably corrupt"},
      {static_cast<std::size_t>(-119), "ZSTD-compressed data is probably corrupt"},
  };
  for (const code_case& c : cases) {
    error_messages.clear();
    EXPECT_EQ(report_zstd_error(c.result, capture_error), c.message ? -1 : 0) << c.result;
    EXPECT_EQ(error_messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

struct halt_case {
  std::string name;
  // Runs before lay_out and changes the description; spoil_image runs afterwards on the finished
  // bytes. An empty function means that the step is skipped.
  std::function<void(fixture_kernel&)> spoil_kernel;
  std::function<void(bytes& image)> spoil_image;
  std::string message;
};

TEST_F(unpack, structural_faults_halt_even_with_a_returning_error_function) {
  const std::uint64_t workspace = host_workspace_size();
  const halt_case cases[] = {
      {"not_elf", {}, [](bytes& image) { image[1] = 'X'; }, "Kernel is not a valid ELF file"},
      {"misaligned_load_segment", [](fixture_kernel& k) { k.segments[3].align = 0x1000; }, {},
       "Alignment of LOAD segment isn't multiple of 2MB"},
      {"no_room_for_the_program_headers",
       [workspace](fixture_kernel& k) {
         // More headers than the heap holds once the workspace is released.
         k.extra_null_headers = static_cast<unsigned>((workspace + 64) / 56 + 1);
         // Nothing but null headers is left, so the segment alignment check cannot be what stops
         // this case.
         k.segments.clear();
         k.elf_size = 64 + 56 * k.extra_null_headers + 0x100;
         // The 64 spare bytes let the workspace fit, while the headers are one more than the heap
         // can hold. With a workspace of 95936 bytes the heap has 96000, and 1715 headers of 56
         // bytes need 96040.
         boot_heap_base = heap_arena;
         boot_heap_end = heap_arena + workspace + 64;
       },
       {}, "Failed to allocate space for phdrs"},
      {"relocation_out_of_bounds", [](fixture_kernel& k) { k.list_b = {entry_for(0x100000)}; }, {},
       "inverse 32-bit relocation outside of kernel!\n"},
  };
  for (const halt_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fixture_kernel k = standard_kernel();
    if (c.spoil_kernel) c.spoil_kernel(k);
    bytes image = lay_out(k);
    if (c.spoil_image) c.spoil_image(image);
    bytes output(image.size());
    EXPECT_THROW(run(pack(image), output, link_physical + 0x200000, 0x8000), fake::halted);
    EXPECT_EQ(uart.transmitted, halted_text(c.message));
    EXPECT_TRUE(error_messages.empty());
  }
}

TEST_F(unpack, in_place_geometry_of_the_legacy_roads) {
  // A kernel whose bytes do not compress: the frame is larger than the image.
  fixture_kernel k;
  // Ends exactly where the second segment's bytes end, 0x101000 + 0x7f000. The three zeros of the
  // empty lists follow.
  k.elf_size = 0x180000;
  k.segments = {{pt_load, 0x1000, 0, bytes(0x100000)}, {pt_load, 0x101000, 0x100000, bytes(0x7f000)}};
  std::mt19937_64 random(11);
  for (segment& s : k.segments)
    for (auto& b : s.content) b = static_cast<std::uint8_t>(random());
  const bytes image = lay_out(k);
  const bytes payload = pack(image);
  const std::uint64_t unpacked = image.size(), packed = payload.size();

  // The image: a made-up memory size and payload offset; working_area_size
  // as the image header gives it.
  auto round_up_4k = [](std::uint64_t v) { return (v + 0xfff) & ~std::uint64_t{0xfff}; };
  constexpr std::uint64_t payload_start = 0x2cc;
  const std::uint64_t image_memory = round_up_4k(payload_start + packed + 0x5000);
  // Leaves the end of the payload at least (unpacked >> 8) + 0x20000 + payload_start above the top
  // of the output. With 0x18000c unpacked bytes that is 0x1800 + 0x20000 + 0x2cc = 0x21acc.
  const std::uint64_t working_area = image_memory + round_up_4k(unpacked + (unpacked >> 8) + 0x20000 - packed);

  bytes area(working_area, 0xcc);
  std::uint8_t* output = area.data();
  // The image copy sits at the top end of the area. Output grows upwards from the bottom over
  // payload bytes that have been read, so it must not overtake the part still to be read.
  std::uint8_t* image_copy = output + working_area - image_memory;
  std::uint8_t* payload_copy = image_copy + payload_start;
  std::memcpy(payload_copy, payload.data(), packed);
  ASSERT_LT(payload_copy, output + unpacked);          // the payload lies inside the output area...
  ASSERT_GT(payload_copy + packed, output + unpacked);  // ...and reaches beyond its top

  const packed_kernel kernel{payload_copy, packed, unpacked, 0x8000, host_workspace_size()};
  EXPECT_EQ(unpack_packed_kernel(kernel, reinterpret_cast<std::uintptr_t>(output), link_physical, capture_error), 0x40);
  EXPECT_TRUE(error_messages.empty());
  const bytes expected = placed(k, image);
  // Compares the unpacked size and no more, since the area above it still holds the rest of the
  // payload.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output));
  for (const segment& s : k.segments) EXPECT_EQ(0, std::memcmp(output + s.place, s.content.data(), s.content.size()));
}

}  // namespace
