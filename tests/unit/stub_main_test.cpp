// The UEFI stub's main flow against the fake firmware of both widths and the
// fake CPU, with a small kernel built here as the carried payload: a whole
// boot through the PE entry (the services in call order, every byte of the
// fresh page, the kernel's place and entry, interrupts, what stays
// allocated), the failure exits as one table (the provocation, the messages,
// the Exit status, nothing after the fault, nothing leaked), the handover
// road with a loader's page, the placement seed from the RNG protocol, the
// kernel's code made executable, the memory acceptance protocol; and the
// 32-bit forms of the RNG and acceptance calls, and the SEV status reads.
#include "efi/stub/stub_main.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/image/link_layout.h"
#include "boot/lib/console.h"
#include "boot/lib/cpu_features.h"
#include "boot/paging/paging_switch.h"
#include "boot/placement/entropy.h"
#include "boot/unpack/boot_heap.h"
#include "boot/unpack/unpack.h"
#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"
#include "efi/stub/paging_level.h"
#include "efi/stub/placement.h"
#include "kernel_constants.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/unit/elf_fixture.h"
#include "tools/payload/payload_builder.h"

namespace {

using fake::efi_service;
using fake::firmware;
using svc = fake::efi_service;

// Serves as the unbounded address limit that 64-bit firmware is given for the boot page, and as
// the RNG seed with every bit set, which must pick the highest slot and the highest virtual base.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};
// The last address below 4 GiB, not the first one above it, because AllocateMaxAddress takes an
// inclusive upper limit.
constexpr std::uint64_t below_4gib = 0xffffffff;
// The link address also stands for "not moved" in the virtual base: a virtual base of 0x1000000
// leaves link_virtual addresses unchanged, and a larger base moves them up by the difference.
constexpr std::uint64_t link_physical = 0x1000000;
constexpr std::uint64_t link_virtual = 0xffffffff81000000;
constexpr std::uint64_t interrupt_flag = 0x200;
constexpr std::uint64_t image_handle = 0x7e57a000;
constexpr std::u16string_view load_options = u"console=ttyS0 root=/dev/vda";

// The flow allocates for the image's own kernel (its generated constants);
// the window of conventional memory holds 16 slots of that size.
constexpr std::uint64_t needed = stub_needed_size(unpacked_size, kernel_min_area);
constexpr std::uint64_t window_slots = 16;
// Sized so that exactly 16 aligned starts fit: the window itself starts on a stub_kernel_align
// boundary, slot 15 starts at 15 * stub_kernel_align, and its needed bytes end exactly at the
// window's end. A window smaller by one byte would hold 15 slots.
constexpr std::uint64_t window_bytes = needed + (window_slots - 1) * stub_kernel_align;

// The carried kernel of these tests: code at the link address with a marker,
// data 2 MiB above with one 64-bit field that the relocation lists move.
constexpr std::uint64_t kernel_entry = 0x10;
// Must stay inside the 0x800 bytes of .text, and clear of kernel_entry, so that the marker shows
// where the code segment was unpacked.
constexpr std::uint64_t marker_offset = 0x40;
constexpr std::uint64_t marker = 0x0123456789abcdef;
// Counted from the load base: 0x200000 for the data segment plus 8 bytes into it. The same offset
// finds the field in the unpacked kernel, while in the ELF file the field lies at 0x1800 + 8.
constexpr std::uint64_t field_offset = 0x200008;
// The link-time virtual address stored in the field, pointing 0x100 bytes into .text. After
// relocation it must have grown by the virtual base minus link_physical.
constexpr std::uint64_t field_value = link_virtual + 0x100;

// Messages as the console shows them.
constexpr const char* common_failure = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
constexpr const char* decompress_failure = "EFI stub: ERROR: Failed to decompress kernel\r\n";

// Goes through memcpy because page fields and ELF bytes need not be aligned for T. The offset
// counts bytes, and the width written is that of T, so callers name T wherever a literal would
// otherwise deduce int.
template <typename T>
void put(void* at, std::size_t offset, T value) {
  std::memcpy(static_cast<char*>(at) + offset, &value, sizeof value);
}
template <typename T>
T get(const void* at, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(at) + offset, sizeof value);
  return value;
}
std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
// With the default T the result is a void pointer, which put, get and memcpy accept as it is.
// Callers that read a structure or a string name its type.
template <typename T = void>
T* at(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// Built once on first use and then shared by the tests of the process, so nobody may change it:
// the fixture copies the payload bytes before a test damages them.
const payload::built_payload& test_kernel() {
  static const payload::built_payload built = [] {
    namespace fx = elf_fixture;
    constexpr std::uint32_t r_64 = 1;
    fx::builder b;
    b.entry = link_physical + kernel_entry;
    // The two segments are adjacent in the file (0x1000 and 0x1800) but 2 MiB apart in memory. A
    // kernel copied as one flat piece would therefore leave the data field in the wrong place.
    b.segments = {{fx::pt_load, fx::pf_r | fx::pf_x, 0x1000, link_virtual, link_physical, 0x800, 0x800},
                  {fx::pt_load, fx::pf_r | fx::pf_w, 0x1800, link_virtual + 0x200000, link_physical + 0x200000,
                   0x400, 0x400}};
    const unsigned text =
        b.section(".text", fx::sht_progbits, fx::shf_alloc | fx::shf_execinstr, link_virtual, 0x1000, 0x800);
    const unsigned data = b.section(".data", fx::sht_progbits, fx::shf_alloc | fx::shf_write,
                                    link_virtual + 0x200000, 0x1800, 0x400);
    // The symbol's value is field_value and the relocation at field_offset refers to it as a
    // 64-bit absolute address (type 1 on x86-64), so the payload builder has one 64-bit entry to
    // list for the stub.
    const unsigned code = b.symbol("code", static_cast<std::uint16_t>(text), field_value);
    b.rela(data, link_virtual + field_offset, r_64, code);
    std::vector<std::uint8_t> file = b.build();
    // The contents are patched in after the build, at file offsets: 0x1000 + 0x40 for the marker
    // and 0x1800 + 8 for the field. The field has to hold its link-time address already, since the
    // check after boot expects that value plus the distance moved.
    put(file.data(), 0x1000 + marker_offset, marker);
    put(file.data(), 0x1800 + (field_offset - 0x200000), field_value);
    return payload::build_payload(file, 3);
  }();
  return built;
}

// The result points into the given vector and does not own it, so the vector must outlive the boot
// and must not reallocate. The last member is the zstd context size rounded up to a multiple of 8:
// 95 would become 96, and 96 stays 96.
packed_kernel carried(const std::vector<std::uint8_t>& payload) {
  const auto& facts = test_kernel().facts;
  return {payload.data(), facts.packed_size, facts.unpacked_size, facts.reloc_target_limit,
          (ZSTD_estimateDCtxSize() + 7) & ~std::uint64_t{7}};
}

// The boot entropy word as the flow draws it for a page in this state.
std::uint64_t boot_word_for(const void* page_at_seed_time) {
  // The word depends on the page contents, and the flow goes on changing the page after the draw.
  // Hence the caller supplies the bytes as they were at that moment, and the work is done on a
  // copy while boot_param_ref points to it for the length of the call.
  auto copy = std::make_unique<boot_param_page>();
  std::memcpy(copy.get(), page_at_seed_time, sizeof(boot_param_page));
  boot_param_page* const saved = boot_param_ref;
  boot_param_ref = copy.get();
  const std::uint64_t word = random_boot_word("EFI");
  boot_param_ref = saved;
  return word;
}
std::uint64_t slot_base(std::uint64_t window, std::uint64_t seed) {
  // Scales the low 32 bits of the seed to 0..15 without a division. Low half 0 gives slot 0,
  // 0x80000000 gives 16 * 0x80000000 >> 32 = 8, and 0xffffffff gives 15. The product is computed
  // in 64 bits, so it cannot overflow.
  const std::uint64_t slot = (window_slots * static_cast<std::uint32_t>(seed)) >> 32;
  return window + slot * stub_kernel_align;
}

using page_bytes = std::array<std::uint8_t, sizeof(boot_param_page)>;

// The page as pe_entry64 hands it to efi_stub_entry.
page_bytes fresh_page(std::uint64_t cmdline) {
  // Starts from zeroes, so any byte not set below is expected to be zero in the real page too.
  page_bytes p{};
  put<std::uint16_t>(p.data(), 0x1f2, 1);
  put<std::uint16_t>(p.data(), 0x1fa, 0xffff);
  put<std::uint8_t>(p.data(), 0x210, 0x21);
  put<std::uint32_t>(p.data(), 0x22c, 0x7fffffff);
  // The command line address is split over two fields: the low 32 bits at 0x228 and the high 32
  // bits at 0x0c8. With a line above 4 GiB the second one is not zero.
  put<std::uint32_t>(p.data(), 0x228, static_cast<std::uint32_t>(cmdline));
  put<std::uint32_t>(p.data(), 0x0c8, static_cast<std::uint32_t>(cmdline >> 32));
  return p;
}

bool same(efi_guid_halves a, efi_guid_halves b) { return a.first == b.first && a.second == b.second; }

// The protocols asked of LocateProtocol, in order.
std::vector<std::string> located() {
  std::vector<std::string> names;
  for (const efi_guid_halves& g : firmware().located) {
    // A GUID that matches none of these becomes "other" instead of being dropped, so an unexpected
    // lookup still makes the comparison fail.
    if (same(g, EFI_TCG2_PROTOCOL_GUID)) names.emplace_back("TCG2");
    else if (same(g, EFI_CC_MEASUREMENT_PROTOCOL_GUID)) names.emplace_back("CC measurement");
    else if (same(g, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)) names.emplace_back("memory attributes");
    else if (same(g, EFI_RNG_PROTOCOL_GUID)) names.emplace_back("RNG");
    else if (same(g, UNACCEPTED_MEMORY_OPT_IN_PROTOCOL_GUID)) names.emplace_back("memory acceptance");
    else names.emplace_back("other");
  }
  return names;
}

// The installed memory map table, or null.
const memory_map_buffer* installed_map() {
  for (const auto& [guid, table] : fake::config_tables())
    if (same(guid, MEMORY_MAP_CONFIG_TABLE_GUID)) return at<const memory_map_buffer>(table);
  // Null is a wanted answer as well: the failure exits require that no map table stays installed.
  return nullptr;
}

std::uint32_t e820_type_of(std::uint32_t efi_type) {
  return efi_type == EfiACPIReclaimMemory ? 3 : 1;  // the map holds RAM and the table's own pool only
}

// The page against expected: what exit_boot wrote (handoff record, e801,
// E820 table and count) checked against the installed map, every other byte
// exactly as expected.
void expect_page(const boot_param_page& page, page_bytes expected, bool wide) {
  // The expected page comes by value because it is edited below: ranges already checked against
  // the map are overwritten with the actual bytes, so that the final byte comparison covers the
  // rest. A failed ASSERT here leaves only this helper, and the calling test goes on.
  const auto* actual = reinterpret_cast<const std::uint8_t*>(&page);
  const memory_map_buffer* map = installed_map();
  ASSERT_NE(map, nullptr) << "no memory map table installed";
  auto* descriptors = memory_map_descriptors(const_cast<memory_map_buffer*>(map));

  EXPECT_EQ(std::string(actual + 0x1c0, actual + 0x1c4), wide ? "EL64" : "EL32");
  // The system table address is stored in halves, low at 0x1c4 and high at 0x1d8. The map address
  // is split in the same way between 0x1d0 and 0x1dc.
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1c4), static_cast<std::uint32_t>(firmware().system_table));
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1d8), static_cast<std::uint32_t>(firmware().system_table >> 32));
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1c8), 48u);
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1cc), 1u);
  // The handoff record must point at the descriptors inside the installed table itself, not at a
  // temporary copy, because the kernel reads them after boot services are gone.
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1d0), static_cast<std::uint32_t>(address_of(descriptors)));
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1dc), static_cast<std::uint32_t>(address_of(descriptors) >> 32));
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1d4), map->memory_map_size);
  EXPECT_EQ(get<std::uint32_t>(actual, 0x1e0), 0x8000u);

  const unsigned count = actual[0x1e8];
  EXPECT_GT(count, 0u);
  // Steps by the descriptor_size that the firmware reported, not by sizeof: UEFI allows
  // descriptors larger than the structure known here. The memcpy reads just the known part.
  for (std::uint64_t i = 0; i < map->memory_map_size / map->descriptor_size; ++i) {
    efi_memory_descriptor d;
    std::memcpy(&d, descriptors + i * map->descriptor_size, sizeof d);
    const std::uint64_t end = d.PhysicalStart + d.NumberOfPages * 4096;
    bool covered = false;
    // An E820 record takes 20 bytes: base at 0, length at 8, type at 16, so record 2 starts at
    // 0x2d0 + 40. The test asks for containment rather than equality, since one record may cover
    // several neighbouring descriptors of the same type.
    for (unsigned r = 0; r < count && !covered; ++r) {
      const auto base = get<std::uint64_t>(actual, 0x2d0 + 20 * r);
      const auto length = get<std::uint64_t>(actual, 0x2d0 + 20 * r + 8);
      const auto type = get<std::uint32_t>(actual, 0x2d0 + 20 * r + 16);
      covered = base <= d.PhysicalStart && end <= base + length && type == e820_type_of(d.Type);
    }
    EXPECT_TRUE(covered) << "no E820 record for descriptor " << i << " at 0x" << std::hex << d.PhysicalStart;
  }

  std::memcpy(&expected[0x1c0], actual + 0x1c0, 0x24);  // handoff record, e801
  expected[0x1e8] = actual[0x1e8];
  // Copies exactly count records. Bytes behind the last record are still compared with the
  // expected page, so a stray write past the end of the table shows up.
  std::memcpy(&expected[0x2d0], actual + 0x2d0, 20 * count);
  std::ostringstream differing;
  unsigned n = 0;
  // The post-increment runs for each differing byte, so n counts them all while only the first 16
  // are printed.
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (actual[i] != expected[i] && n++ < 16)
      differing << std::hex << " 0x" << i << ":" << unsigned{actual[i]} << "/" << unsigned{expected[i]};
  EXPECT_EQ(n, 0u) << "page bytes (offset:actual/expected)" << differing.str();
}

// A live block as the leak report names it; bytes 0 matches any size.
struct block {
  std::uint64_t address;
  std::uint32_t memory_type;
  bool pool;
  std::uint64_t bytes;
};
// Takes the list by value because sizes given as 0 are filled in from the live block at the same
// address. If no such block is live the 0 stays, and the mismatch is reported by its text.
void expect_live_exactly(std::vector<block> wanted) {
  auto describe = [](const block& b) {
    std::ostringstream s;
    s << (b.pool ? "pool" : "pages") << " type " << b.memory_type << " of 0x" << std::hex << b.bytes << " at 0x"
      << b.address;
    return s.str();
  };
  // Multisets make the comparison independent of allocation order, yet still count duplicates.
  // Both sides are turned into text so that a failure names the type, size and address of each
  // leaked or missing block.
  std::multiset<std::string> live, expected;
  for (const auto& a : fake::leaks()) {
    live.insert(describe({a.address, a.memory_type, a.pool, a.bytes}));
    for (auto& w : wanted)
      if (w.address == a.address && w.bytes == 0) w.bytes = a.bytes;
  }
  for (const auto& w : wanted) expected.insert(describe(w));
  EXPECT_EQ(live, expected);
}

// Gives the bytes in memory order, so an RNG that hands them out into a 64-bit variable reproduces
// the same value.
std::vector<std::uint8_t> bytes_of(std::uint64_t value) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &value, 8);
  return b;
}

// How a run ended.
struct run_result {
  // The default covers a body that comes back normally. The other two ends are set in run when the
  // matching exception is caught, and only then do entry and page, for the kernel, carry a
  // meaning.
  enum class end { returned, kernel, halted } how = end::returned;
  efi_status status = 0;  // when returned
  std::uint64_t entry = 0, page = 0;
};

// The parameter is true for 64-bit firmware and false for 32-bit firmware. Tests that go through a
// table of cases call prepare again for each row, so one test can boot several times without state
// from the boot before.
class StubMain : public testing::TestWithParam<bool> {
 protected:
  // The link layout and port hooks are process-wide, so they are saved before prepare and put back
  // in TearDown, whatever a test set in between.
  void SetUp() override {
    saved_layout_ = link_layout();
    saved_ports_ = port_io_hooks;
    prepare();
  }
  // The carried kernel is dropped first because it points into payload_, which dies with the
  // fixture. The CPU is reset as well, since its CPUID hook captured this object.
  void TearDown() override {
    host_carried_kernel = {};
    set_link_layout_for_tests(saved_layout_);
    port_io_hooks = saved_ports_;
    reset_globals();
    fake::reset_firmware(true);
    firmware_system_table = 0;
    fake::reset_cpu();
    reset_cpu_features();
  }
  bool wide() const { return GetParam(); }

  // A real stub starts once with fresh data, whereas here many boots share one process. A new
  // global in the stub that a boot changes must be added to this list, or one row will influence
  // the next. firmware_system_table is not part of it and is cleared in TearDown.
  static void reset_globals() {
    stub_options = {};
    stub_log_level = stub_log_level_default;
    stub_console = {};
    stub_option_firmware = {};
    kaslr_blocker_option = nullptr;
    loaded_image_ref = 0;
    dxe_services_ref = 0;
    memory_attribute_ref = 0;
    level_switch_page = 0;
    boot_param_ref = nullptr;
    sev_status_cache = 0;
    c_bit_mask = 0;
    boot_heap_base = boot_heap_end = boot_heap_cursor = nullptr;  // as on the UEFI road
    boot_heap_live = 0;
  }

  // A fresh machine: firmware of the test's width whose memory map is the
  // window, the image's loaded-image protocol with load_options, interrupts
  // on, the test kernel carried.
  void prepare() {
    // The order counts: the firmware is reset before the window and the protocols are added to it,
    // and the map is cleared before the window goes in, so that the window is the only memory a
    // kernel slot can come from.
    fake::reset_cpu();
    reset_cpu_features();
    fake::reset_firmware(wide());
    reset_globals();
    firmware().memory_map.clear();
    window = fake::add_conventional_window(window_bytes, stub_kernel_align);
    // A private copy, so that corrupt_payload can damage it while the shared test kernel stays
    // intact. Calling prepare again restores the good bytes.
    payload_ = test_kernel().payload;
    host_carried_kernel = carried(payload_);

    auto& cpu = fake::cpu();
    // Bit 1 of the flags register always reads as one on x86. The interrupt flag starts set, so a
    // test can see whether the flow cleared it.
    cpu.flags = 0x2 | interrupt_flag;
    cpuid_after_exit = 0;
    interrupts_on_after_exit = false;
    // The hook watches CPUID to learn the interrupt state after ExitBootServices. The CPU fake has
    // no other event at that point in this fixture, so each CPUID read after the exit is counted
    // and a read with interrupts still on is remembered.
    cpu.on_cpuid = [this](std::uint32_t leaf, std::uint32_t subleaf) {
      auto& state = fake::cpu();
      if (firmware().boot_services_exited) {
        ++cpuid_after_exit;
        if (state.flags & interrupt_flag) interrupts_on_after_exit = true;
      }
      // A subleaf that was not set falls back to subleaf 0 of the same leaf, and an unknown leaf
      // reads as zeroes, so tests set only the leaves they need.
      auto it = state.cpuid_leaves.find({leaf, subleaf});
      if (it == state.cpuid_leaves.end()) it = state.cpuid_leaves.find({leaf, 0});
      return it == state.cpuid_leaves.end() ? arch::cpuid_regs{0, 0, 0, 0} : it->second;
    };

    // LoadOptionsSize counts bytes, not characters, and leaves out the terminator: the 27
    // characters give 54. The buffer gets two more bytes as room for a terminating character.
    const std::size_t option_bytes = load_options.size() * 2;
    auto* options = static_cast<char16_t*>(fake::low_memory(option_bytes + 2));
    std::memcpy(options, load_options.data(), option_bytes);
    // The protocol structure differs with the firmware width. The 32-bit form holds a 32-bit
    // pointer, so the options must lie in low memory or the cast would cut the address.
    if (wide()) {
      auto* image = static_cast<efi_loaded_image_protocol64*>(fake::low_memory(sizeof(efi_loaded_image_protocol64)));
      image->LoadOptionsSize = static_cast<std::uint32_t>(option_bytes);
      image->LoadOptions = address_of(options);
      loaded_image = address_of(image);
    } else {
      auto* image = static_cast<efi_loaded_image_protocol32*>(fake::low_memory(sizeof(efi_loaded_image_protocol32)));
      image->LoadOptionsSize = static_cast<std::uint32_t>(option_bytes);
      image->LoadOptions = static_cast<std::uint32_t>(address_of(options));
      loaded_image = address_of(image);
    }
    firmware().handle_protocols.push_back({{image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID}, loaded_image});
  }

  // Leaf 0 must report 7 as the highest basic leaf, otherwise a caller that checks the range would
  // not go on to leaf 7 and its LA57 bit.
  void report_la57() {
    fake::cpu().set_cpuid(0, {7, 0, 0, 0});
    fake::cpu().set_cpuid(7, {0, 0, cpuid7_ecx_la57, 0});
  }
  // Three things have to agree before the status counts: the highest extended leaf reaches
  // 0x8000001f, bit 1 of that leaf's EAX reports SEV, and MSR 0xc0010131 holds the status. The SNP
  // bit (0x4) is inside the value the caller passes.
  void report_snp(std::uint64_t sev_status) {
    fake::cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    fake::cpu().set_cpuid(0x8000001f, {0x2, 0, 0, 0});
    fake::cpu().msrs[0xc0010131] = sev_status;
  }
  // To be called after prepare, which would otherwise bring the good payload back.
  void corrupt_payload() {
    payload_[0] ^= 0xff;  // no zstd magic
    host_carried_kernel = carried(payload_);
  }

  run_result run(const std::function<efi_status()>& body) {
    run_result r;
    // Entering the kernel and halting do not return on a real machine, so the fakes throw at those
    // points and the stack unwinds to here. Any other exception goes on to the test framework and
    // fails the test.
    try {
      // The low stack is needed for 32-bit firmware, which takes addresses of the stub's local
      // variables as 32-bit words.
      fake::run_on_low_stack([&] { r.status = body(); });
    } catch (const fake::kernel_entered& k) {
      r.how = run_result::end::kernel;
      r.entry = k.entry;
      r.page = k.boot_param_page;
    } catch (const fake::halted&) {
      r.how = run_result::end::halted;
    }
    return r;
  }
  run_result boot_pe() {
    return run([this] { return pe_entry64(image_handle, firmware().system_table); });
  }
  // The handover road: the 64-bit handover body, or on 32-bit firmware
  // efi_stub_entry (the 32-bit entry clears the zero-initialised data itself).
  run_result boot_handover(boot_param_page* page) {
    return run([this, page] {
      return wide() ? handover_body64(image_handle, firmware().system_table, page)
                    : efi_stub_entry(image_handle, firmware().system_table, page);
    });
  }

  // A page as a loader builds it: its own fields, stale screen and
  // confidential-computing words, the command line (null: none) below 4 GiB.
  boot_param_page* loader_page(const char* cmdline) {
    auto* page = static_cast<boot_param_page*>(fake::low_memory(sizeof(boot_param_page)));
    put<std::uint8_t>(page, 0x210, 0x72);            // loader id
    put<std::uint16_t>(page, 0x1fa, 0xfffd);         // video mode request
    put<std::uint32_t>(page, 0x22c, 0x37ffffff);     // RAM disk limit
    std::memset(page, 0x5a, sizeof(screen_record));  // the graphics step clears it
    put<std::uint32_t>(page, 0x13c, 0x1234);         // the SEV step clears it
    if (cmdline) {
      auto* line = static_cast<char*>(fake::low_memory(std::strlen(cmdline) + 1));
      std::strcpy(line, cmdline);
      set_page_cmdline_address(*page, address_of(line));
    }
    return page;
  }

  // The call log without console output.
  static std::vector<efi_service> services() {
    // Console output is left out because its text is compared separately through console_text. A
    // list of services can therefore be compared between a boot that prints and one that does not.
    std::vector<efi_service> out;
    for (efi_service s : firmware().call_log)
      if (s != svc::OutputString) out.push_back(s);
    return out;
  }

  // The kernel's allocation as the firmware saw it.
  static std::optional<fake::page_request> kernel_request() {
    // The kernel is recognised by its memory type alone: the boot page is requested as
    // EfiLoaderData. An empty result means that the flow never came to ask for the kernel's pages.
    for (const auto& r : firmware().page_requests)
      if (r.memory_type == EfiLoaderCode) return r;
    return std::nullopt;
  }

  // The marker proves the physical place, the field proves the relocation. With a virtual base of
  // 0x1200000 the field must read field_value + 0x200000, and with 0x1000000 it must be unchanged,
  // wherever the kernel lies physically.
  void expect_kernel_at(std::uint64_t base, std::uint64_t virtual_base) {
    EXPECT_EQ(get<std::uint64_t>(at(base), marker_offset), marker);
    EXPECT_EQ(get<std::uint64_t>(at(base), field_offset), field_value + (virtual_base - link_physical))
        << "the relocations give the virtual base";
  }

  std::uint64_t window = 0;
  std::uint64_t loaded_image = 0;
  // Kept beside the flag below so that a test can tell "interrupts were off" from "CPUID was never
  // read after the exit", in which case the flag would prove nothing.
  unsigned cpuid_after_exit = 0;
  bool interrupts_on_after_exit = false;

 private:
  // Owns the bytes that host_carried_kernel points to, so it has to live as long as a boot may
  // run.
  std::vector<std::uint8_t> payload_;
  image_link_layout saved_layout_{};
  struct port_io_hooks saved_ports_{};
};

std::string width_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Firmware32"; }

// ---------------------------------------------------------------------------
// A whole boot through the PE entry

TEST_P(StubMain, PeEntryBootsTheKernelWithAFreshPage) {
  if (!wide()) {
    // Memory above 4 GiB that 32-bit firmware cannot hand out: no slot there.
    firmware().memory_map.insert(firmware().memory_map.begin(),
                                 {EfiConventionalMemory, 0, 0x100000000, 0, 0x40000, EFI_MEMORY_WB});
  }
  const run_result r = boot_pe();
  ASSERT_EQ(r.how, run_result::end::kernel) << fake::console_text();

  // The call numbers in failure_rows count along this list. AllocatePool 1 is the command line, 2
  // the option parse, 3 the slot search, 4 the sizing map and 5 the final map; GetMemoryMap 5 and
  // 6 belong to the final map. A call added to or removed from the flow shifts the numbers behind
  // it.
  const std::vector<efi_service> expected_calls = {
      svc::HandleProtocol, svc::AllocatePages,                     // loaded image, page
      svc::LocateProtocol, svc::LocateProtocol,                    // load options unmeasured: no TCG2, no CC
      svc::AllocatePool,                                           // command line
      svc::LocateProtocol,                                         // memory attributes
      svc::AllocatePool, svc::FreePool,                            // option parse
      svc::LocateProtocol,                                         // RNG
      svc::GetMemoryMap, svc::AllocatePool, svc::GetMemoryMap, svc::AllocatePages, svc::FreePool,  // slot
      svc::LocateDevicePath,  // RAM disk: no media path, and no "initrd=" word
      svc::LocateProtocol,    // memory acceptance
      svc::GetMemoryMap, svc::AllocatePool, svc::GetMemoryMap, svc::FreePool,  // exit_boot's sizing map
      svc::GetMemoryMap, svc::AllocatePool, svc::InstallConfigurationTable, svc::GetMemoryMap,  // final map
      svc::ExitBootServices};
  EXPECT_EQ(services(), expected_calls);
  EXPECT_EQ(located(), (std::vector<std::string>{"TCG2", "CC measurement", "memory attributes", "RNG",
                                                  "memory acceptance"}));
  EXPECT_EQ(fake::console_text(), "");
  EXPECT_EQ(loaded_image_ref, loaded_image);
  EXPECT_EQ(firmware_system_table, firmware().system_table);
  EXPECT_EQ(level_switch_page, 0u) << "no LA57: nothing prepared";

  // The page: one EfiLoaderData page, below 4 GiB for 32-bit firmware only.
  ASSERT_NE(boot_param_ref, nullptr);
  const std::uint64_t page = address_of(boot_param_ref);
  ASSERT_GE(firmware().page_requests.size(), 2u);
  // The boot page is the first page request on this road, and the kernel's comes later.
  // AllocateMaxAddress makes the address field an upper limit rather than a place.
  const fake::page_request& page_request = firmware().page_requests[0];
  EXPECT_EQ(page_request.type, static_cast<std::uint32_t>(AllocateMaxAddress));
  EXPECT_EQ(page_request.memory_type, static_cast<std::uint32_t>(EfiLoaderData));
  EXPECT_EQ(page_request.pages, 1u);
  EXPECT_EQ(page_request.address, wide() ? all_ones : below_4gib);

  const std::uint64_t cmdline = page_cmdline_address(*boot_param_ref);
  ASSERT_NE(cmdline, 0u);
  EXPECT_STREQ(at<const char>(cmdline), "console=ttyS0 root=/dev/vda");

  // The kernel: 2 MiB aligned in the window at the slot of the seed's low
  // half, relocated for the virtual base of its high half, entered with the page.
  const std::uint64_t seed = boot_word_for(fresh_page(cmdline).data());
  // AllocateAddress is expected here because the stub picks the slot itself from the seed. The
  // firmware must grant that very address, not one of its own choice.
  const auto kernel = kernel_request();
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->type, static_cast<std::uint32_t>(AllocateAddress));
  EXPECT_EQ(kernel->pages, needed / 4096);
  const std::uint64_t base = kernel->address;
  EXPECT_EQ(base, slot_base(window, seed));
  expect_kernel_at(base, stub_virtual_base(seed, kernel_min_area));
  EXPECT_EQ(r.entry, base + test_kernel().facts.kernel_entry_offset);
  EXPECT_EQ(test_kernel().facts.kernel_entry_offset, kernel_entry);
  EXPECT_EQ(r.page, page);

  // Interrupts went off with ExitBootServices, before the SEV set-up.
  EXPECT_EQ(fake::cpu().flags & interrupt_flag, 0u);
  // Guards the next check: without at least one CPUID read after the exit, the flag could not have
  // been set at all.
  EXPECT_GT(cpuid_after_exit, 0u);
  EXPECT_FALSE(interrupts_on_after_exit);

  // Every byte: the fresh fields, then the randomised flag, the Secure Boot
  // state (disabled) and what exit_boot writes.
  page_bytes expected = fresh_page(cmdline);
  expected[0x211] = 0x02;
  expected[0x1ec] = 2;
  expect_page(*boot_param_ref, expected, wide());

  const memory_map_buffer* map = installed_map();
  ASSERT_NE(map, nullptr);
  // Whatever the flow allocated for its own use must be gone by now, because nothing can be freed
  // after ExitBootServices. The command line's size includes its terminator, and the map's size is
  // left open with 0.
  expect_live_exactly({{page, EfiLoaderData, false, 4096},
                       {cmdline, EfiLoaderData, true, std::strlen(at<const char>(cmdline)) + 1},
                       {base, EfiLoaderCode, false, needed},
                       {address_of(map), EfiACPIReclaimMemory, true, 0}});
}

// ---------------------------------------------------------------------------
// The failure exits

enum class entry_road { pe, handover };
// Only injected faults use the inject member of a row. For the others the switch in the test
// changes the machine, and the row names the last undisturbed call itself.
enum class provocation { injected, bad_system_table, snp_features, bad_dxe_signature, corrupt_payload, no_memory };
// With exit, the status goes to the firmware's Exit service and the processor then halts. With
// returned, the entry function hands the status back to its caller. With kernel, the fault is
// tolerated and the boot completes.
enum class ending { exit, returned, kernel };

// The nth call of the service fails, counted from 1 since prepare. The defaults stand for no
// injection.
struct injection {
  efi_service service = svc::count;
  unsigned nth = 0;
  efi_status status = EFI_SUCCESS;
};

struct failure_row {
  const char* name;
  entry_road road = entry_road::pe;
  provocation fault = provocation::injected;
  injection inject{};
  // The last call of the undisturbed boot that still runs (count: none;
  // for injected faults the injected call), and the calls after it.
  efi_service last = svc::count;
  // Tells which occurrence of last is meant, counted from 1. With count and 0 no undisturbed call
  // is expected, so only the tail remains.
  unsigned last_nth = 0;
  std::vector<efi_service> tail{};
  std::string console{};
  ending end = ending::exit;
  efi_status status = EFI_SUCCESS;
  bool keeps_page = false;  // the fresh page and command line stay allocated
  bool la57 = false;
  // Needed by the rows that fail SetMemoryAttributes or ClearMemoryAttributes: without the
  // protocol the flow makes neither call, and there would be nothing to fail.
  bool attribute_protocol = false;
  bool native_only = false;
};

// The same call number can mean different steps on different machines: AllocatePages 2 is the
// kernel's slot normally but the paging area with LA57, and on the handover road the slot is
// AllocatePages 1. The Exit status need not be the injected one: a device error in the slot's
// memory map ends as EFI_LOAD_ERROR, and one in the command line pool as EFI_OUT_OF_RESOURCES.
const failure_row failure_rows[] = {
    {.name = "SystemTableSignatureOnThePeEntry", .fault = provocation::bad_system_table, .end = ending::returned,
     .status = EFI_INVALID_PARAMETER},
    {.name = "SystemTableSignatureOnTheHandoverRoad", .road = entry_road::handover,
     .fault = provocation::bad_system_table, .end = ending::returned, .status = EFI_INVALID_PARAMETER},
    {.name = "LoadedImageProtocol", .inject = {svc::HandleProtocol, 1, EFI_UNSUPPORTED}, .tail = {svc::Exit},
     .console = "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", .status = EFI_UNSUPPORTED},
    {.name = "PageAllocation", .inject = {svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES}, .tail = {svc::Exit},
     .status = EFI_OUT_OF_RESOURCES},
    {.name = "CommandLineConversion", .inject = {svc::AllocatePool, 1, EFI_DEVICE_ERROR},
     .tail = {svc::FreePages, svc::Exit}, .status = EFI_OUT_OF_RESOURCES},
    {.name = "UnhandledSnpFeatures", .fault = provocation::snp_features, .last = svc::AllocatePool, .last_nth = 1,
     .tail = {svc::Exit}, .console = "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8000\r\n",
     .status = EFI_UNSUPPORTED, .keeps_page = true},
    {.name = "DxeServicesSignatureIsAWarning", .fault = provocation::bad_dxe_signature,
     .console = "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n", .end = ending::kernel},
    {.name = "PagingLevelArea", .inject = {svc::AllocatePages, 2, EFI_OUT_OF_RESOURCES}, .tail = {svc::Exit},
     .console = std::string("EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n") + common_failure,
     .status = EFI_OUT_OF_RESOURCES, .keeps_page = true, .la57 = true, .native_only = true},
    {.name = "OptionParse", .inject = {svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES}, .tail = {svc::Exit},
     .console = std::string("EFI stub: ERROR: Failed to parse options\r\n") + common_failure,
     .status = EFI_OUT_OF_RESOURCES, .keeps_page = true},
    {.name = "SlotMemoryMap", .inject = {svc::GetMemoryMap, 1, EFI_DEVICE_ERROR}, .tail = {svc::Exit},
     .console = std::string(decompress_failure) + common_failure, .status = EFI_LOAD_ERROR, .keeps_page = true},
    {.name = "NoSlot", .fault = provocation::no_memory, .last = svc::GetMemoryMap, .last_nth = 2,
     .tail = {svc::FreePool, svc::Exit}, .console = std::string(decompress_failure) + common_failure,
     .status = EFI_OUT_OF_RESOURCES, .keeps_page = true},
    {.name = "SlotAllocation", .inject = {svc::AllocatePages, 2, EFI_NOT_FOUND}, .tail = {svc::FreePool, svc::Exit},
     .console = std::string(decompress_failure) + common_failure, .status = EFI_NOT_FOUND, .keeps_page = true},
    {.name = "CorruptPayload", .fault = provocation::corrupt_payload, .last = svc::FreePool, .last_nth = 2,
     .tail = {svc::FreePages, svc::Exit},
     .console = std::string("EFI stub: WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic "
                            "bytes)\r\n") +
                decompress_failure + common_failure,
     .status = EFI_LOAD_ERROR, .keeps_page = true},
    {.name = "KernelCodeReadOnly", .inject = {svc::SetMemoryAttributes, 1, EFI_ACCESS_DENIED},
     .tail = {svc::FreePages, svc::Exit},
     .console = std::string("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n") + decompress_failure +
                common_failure,
     .status = EFI_ACCESS_DENIED, .keeps_page = true, .attribute_protocol = true},
    {.name = "KernelCodeExecutable", .inject = {svc::ClearMemoryAttributes, 1, EFI_UNSUPPORTED},
     .tail = {svc::FreePages, svc::Exit},
     .console = std::string("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n") + decompress_failure +
                common_failure,
     .status = EFI_UNSUPPORTED, .keeps_page = true, .attribute_protocol = true},
    {.name = "ExitBootSizingMap", .inject = {svc::AllocatePool, 4, EFI_OUT_OF_RESOURCES},
     .tail = {svc::FreePages, svc::Exit},
     .console = std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + common_failure,
     .status = EFI_OUT_OF_RESOURCES, .keeps_page = true},
    {.name = "ExitBootFinalMapTable", .inject = {svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES},
     .tail = {svc::FreePool, svc::FreePages, svc::Exit},
     .console = std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + common_failure,
     .status = EFI_OUT_OF_RESOURCES, .keeps_page = true},
    {.name = "ExitBootFinalMapRead", .inject = {svc::GetMemoryMap, 6, EFI_DEVICE_ERROR},
     .tail = {svc::InstallConfigurationTable, svc::FreePool, svc::FreePages, svc::Exit},
     .console = std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + common_failure,
     .status = EFI_DEVICE_ERROR, .keeps_page = true},
    {.name = "HandoverSlotAllocation", .road = entry_road::handover, .inject = {svc::AllocatePages, 1, EFI_NOT_FOUND},
     .tail = {svc::FreePool, svc::Exit}, .console = std::string(decompress_failure) + common_failure,
     .status = EFI_NOT_FOUND},
};

TEST_P(StubMain, EveryFailureExitsWithItsMessageAndStatusAndNothingAfterIt) {
  for (const failure_row& row : failure_rows) {
    if (row.native_only && !wide()) continue;
    SCOPED_TRACE(row.name);
    boot_param_page* handover_page = nullptr;
    // Used twice per row so that both boots start from the same machine. The handover page is
    // built anew each time, after prepare has reset the firmware.
    auto arrange = [&] {
      prepare();
      if (row.la57) report_la57();
      if (row.attribute_protocol) fake::install_memory_attribute_protocol();
      if (row.road == entry_road::handover) handover_page = loader_page("console=ttyS0");
    };
    auto boot = [&] { return row.road == entry_road::pe ? boot_pe() : boot_handover(handover_page); };

    // The undisturbed boot of the same machine.
    arrange();
    ASSERT_EQ(boot().how, run_result::end::kernel) << fake::console_text();
    // Serves as the reference for the calls before the fault. The expected list is cut from it, so
    // a row has to spell out only what comes afterwards.
    const std::vector<efi_service> undisturbed = services();

    arrange();
    // The fault goes in after arrange, because prepare would wipe it out again.
    switch (row.fault) {
      case provocation::injected: fake::fail_call(row.inject.service, row.inject.nth, row.inject.status); break;
      case provocation::bad_system_table: std::memcpy(at(firmware().system_table), "IBI SYSU", 8); break;
      case provocation::snp_features: report_snp(0x8007); break;
      case provocation::bad_dxe_signature:
        // Working services behind the wrong signature: a call would show in the log.
        std::memcpy(at(fake::install_dxe_services()), "DXE_SERW", 8);
        break;
      case provocation::corrupt_payload: corrupt_payload(); break;
      // With an empty map the slot search still sizes and reads the map, which is GetMemoryMap 1
      // and 2, then finds no place, frees its buffer and gives up before any AllocatePages for the
      // kernel.
      case provocation::no_memory: firmware().memory_map.clear(); break;
    }
    const run_result r = boot();

    EXPECT_EQ(fake::console_text(), row.console);
    std::vector<efi_service> expected_calls;
    const efi_service last = row.fault == provocation::injected ? row.inject.service : row.last;
    unsigned remaining = row.fault == provocation::injected ? row.inject.nth : row.last_nth;
    if (row.end == ending::kernel) {
      expected_calls = undisturbed;
    } else {
      // Copies the undisturbed calls up to and including the wanted occurrence of last. For
      // SlotAllocation this ends at the second AllocatePages, and the tail then adds FreePool and
      // Exit. Comparing the full list also proves that nothing else ran after the fault.
      for (std::size_t i = 0; i < undisturbed.size() && last != svc::count && remaining > 0; ++i) {
        expected_calls.push_back(undisturbed[i]);
        if (undisturbed[i] == last) --remaining;
      }
      // Catches a call number in the table that the flow no longer reaches, which would otherwise
      // show up only as a confusing difference in the lists.
      ASSERT_EQ(remaining, 0u) << "the undisturbed boot has no such call";
      expected_calls.insert(expected_calls.end(), row.tail.begin(), row.tail.end());
    }
    EXPECT_EQ(services(), expected_calls);

    switch (row.end) {
      case ending::exit:
        EXPECT_EQ(r.how, run_result::end::halted) << "the processor halts when Exit returns";
        EXPECT_EQ(firmware().exit_status, row.status);
        break;
      case ending::returned:
        EXPECT_EQ(r.how, run_result::end::returned);
        EXPECT_EQ(r.status, row.status);
        // The system table address is recorded even when its signature is rejected.
        EXPECT_EQ(firmware_system_table, firmware().system_table);
        if (row.road == entry_road::handover) EXPECT_EQ(boot_param_ref, handover_page);
        break;
      case ending::kernel:
        EXPECT_EQ(r.how, run_result::end::kernel);
        // The table with the wrong signature must not be remembered, as later steps would then
        // call its services. This row ends in a normal boot, so the checks for failed boots below
        // are skipped.
        EXPECT_EQ(dxe_services_ref, 0u);
        continue;
    }
    // Every exit in the table happens while boot services still run: the firmware gets the machine
    // back with interrupts on and without a map table of the stub.
    EXPECT_FALSE(firmware().boot_services_exited);
    EXPECT_NE(fake::cpu().flags & interrupt_flag, 0u);
    EXPECT_EQ(installed_map(), nullptr);
    // The second condition is for CommandLineConversion: its FreePages gives back the boot page,
    // and no kernel pages had been requested. In the other rows the last release must be the whole
    // kernel allocation.
    if (std::count(row.tail.begin(), row.tail.end(), svc::FreePages) && kernel_request()) {
      ASSERT_FALSE(firmware().page_releases.empty());
      EXPECT_EQ(firmware().page_releases.back().address, kernel_request()->address);
      EXPECT_EQ(firmware().page_releases.back().pages, needed / 4096);
    }
    // On the handover road the page and the command line come from the loader rather than from a
    // firmware allocation, so they do not appear among the live blocks and the list stays empty.
    std::vector<block> kept;
    if (row.keeps_page) {
      ASSERT_NE(boot_param_ref, nullptr);
      const std::uint64_t cmdline = page_cmdline_address(*boot_param_ref);
      kept = {{address_of(boot_param_ref), EfiLoaderData, false, 4096},
              {cmdline, EfiLoaderData, true, std::strlen(at<const char>(cmdline)) + 1}};
    }
    expect_live_exactly(kept);
  }
}

// The switch area of the paging level is only needed for the kernel's entry:
// a later failure gives it back with the kernel's pages.
TEST_P(StubMain, PagingLevelAreaIsGivenBackOnALaterFailure) {
  if (!wide()) GTEST_SKIP() << "32-bit firmware prepares no area";
  report_la57();
  fake::fail_call(svc::AllocatePool, 4, EFI_OUT_OF_RESOURCES);  // exit_boot's sizing map
  ASSERT_EQ(boot_pe().how, run_result::end::halted);
  ASSERT_NE(boot_param_ref, nullptr);
  const std::uint64_t cmdline = page_cmdline_address(*boot_param_ref);
  expect_live_exactly({{address_of(boot_param_ref), EfiLoaderData, false, 4096},
                       {cmdline, EfiLoaderData, true, std::strlen(at<const char>(cmdline)) + 1}});
}

// ---------------------------------------------------------------------------
// The handover road

struct handover_row {
  const char* name;
  const char* cmdline;  // null: none
  std::uint8_t load_flags;
  std::uint8_t secure_boot;
  // Expected.
  std::uint8_t load_flags_after;
  // A state of 0 means the loader did not determine it, so the stub fills in its own finding, here
  // 2. The rows with 1 and 3 must come through unchanged.
  std::uint8_t secure_boot_after;
  bool mem_encrypt;
  bool kaslr;            // virtual base from the seed (else 0x1000000)
  bool physical_random;  // slot from the seed's low half (else the lowest)
  const char* console;
  bool native_only = false;
};

TEST_P(StubMain, HandoverRoadBootsWithTheLoadersPage) {
  // Must outlive the rows, which keep only a pointer to its characters. That the string really
  // lies above 4 GiB is asserted before it is used.
  const std::string above_4gib = "nokaslr mem_encrypt=on";  // host heap, above 4 GiB
  // Load flag 0x02 marks randomisation and is added to the loader's other bits, so 0x80 becomes
  // 0x82. With nokaslr the byte is not touched in either direction. The mem= and hugepages= rows
  // show the split case: the flag is set and the virtual base is random, yet the kernel stays in
  // the lowest slot.
  const handover_row rows[] = {
      {"NoCommandLine", nullptr, 0x80, 0, 0x82, 2, false, true, true, ""},
      {"SecureBootStateOfTheLoaderKept", "console=ttyS0", 0, 1, 0x02, 1, false, true, true, ""},
      {"SecureBootStateThreeKept", "console=ttyS0", 0, 3, 0x02, 3, false, true, true, ""},
      {"NokaslrLeavesTheFlagAlone", "nokaslr", 0x80, 0, 0x80, 2, false, false, false, ""},
      {"NokaslrKeepsASetFlag", "quiet nokaslr", 0x82, 0, 0x82, 2, false, false, false, ""},
      {"MemEncryptOn", "mem_encrypt=on", 0, 0, 0x02, 2, true, true, true, ""},
      {"MemEncryptOff", "mem_encrypt=off", 0, 0, 0x02, 2, false, true, true, ""},
      {"MemOptionKeepsThePhysicalPlace", "root=/dev/vda mem=4G", 0, 0, 0x02, 2, false, true, false,
       "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"HugepagesOptionKeepsThePhysicalPlace", "hugepages=16", 0, 0, 0x02, 2, false, true, false,
       "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"CommandLineAbove4GiB", above_4gib.c_str(), 0, 0, 0, 2, true, false, false, "", true},
  };
  for (const handover_row& row : rows) {
    if (row.native_only && !wide()) continue;
    SCOPED_TRACE(row.name);
    prepare();
    fake::install_rng_protocol(bytes_of(0));  // the seed is the boot word alone
    boot_param_page* page = loader_page(row.native_only ? nullptr : row.cmdline);
    if (row.native_only) {
      ASSERT_GT(address_of(row.cmdline), below_4gib);
      set_page_cmdline_address(*page, address_of(row.cmdline));
    }
    page->header.boot_load_flags = row.load_flags;
    page->secure_boot_status = row.secure_boot;
    // Stands in for the image's zero-initialised data, filled with a pattern so that clearing is
    // visible. The layout points into this array, which lives for one row only, so it is set again
    // for each row.
    std::array<std::uint64_t, 8> bss;
    bss.fill(0xa5a5a5a5a5a5a5a5);
    set_link_layout_for_tests({0, address_of(bss.data()), address_of(bss.data() + bss.size()), 0, 0, 0});

    // Taken when the loader's fields are complete and before the boot, so it records what the
    // loader wrote, including the stale words that the stub clears later.
    page_bytes expected;
    std::memcpy(expected.data(), page, expected.size());
    // The option parse sets this bit before the entropy word is drawn, so it has to be in the copy
    // from which the word is computed. The changes applied to expected after the boot come later
    // in the flow and must not be included yet.
    if (row.mem_encrypt) put<std::uint16_t>(expected.data(), 0x236, 0x80);
    // The word is computed before any boot here, so the stub services are connected by hand first.
    // The PE entry test computes it after its boot and needs no such step.
    connect_stub_services();
    const std::uint64_t word = boot_word_for(expected.data());

    const run_result r = boot_handover(page);
    ASSERT_EQ(r.how, run_result::end::kernel) << fake::console_text();
    EXPECT_EQ(r.page, address_of(page));
    EXPECT_EQ(boot_param_ref, page);
    EXPECT_EQ(loaded_image_ref, 0u);
    EXPECT_EQ(firmware().count(svc::HandleProtocol), 0u);
    if (wide()) {
      for (std::uint64_t w : bss) EXPECT_EQ(w, 0u) << "zero-initialised data cleared";
    }
    EXPECT_EQ(fake::console_text(), row.console);

    // Options: parsed from a private copy only when there is a line.
    const auto calls = services();
    // The first GetMemoryMap begins the slot search, so an AllocatePool before it can only be the
    // private copy of the options. The loader's own line is used in place and costs no allocation
    // of its own.
    const auto first_map = std::find(calls.begin(), calls.end(), svc::GetMemoryMap);
    EXPECT_EQ(std::count(calls.begin(), first_map, svc::AllocatePool), row.cmdline ? 1 : 0);

    // Placement: RNG asked only with randomisation; the lowest slot
    // without physical randomisation.
    EXPECT_EQ(firmware().count(svc::GetRNG), row.kaslr ? 1u : 0u);
    const auto kernel = kernel_request();
    ASSERT_TRUE(kernel);
    // Without physical randomisation the kernel goes to the lowest slot, which is the start of the
    // window. The virtual base is checked separately below, because it may still be random.
    EXPECT_EQ(kernel->address, row.physical_random ? slot_base(window, word) : window);
    expect_kernel_at(kernel->address, row.kaslr ? stub_virtual_base(word, kernel_min_area) : link_physical);
    EXPECT_EQ(r.entry, kernel->address + kernel_entry);

    expected[0x211] = row.load_flags_after;
    expected[0x1ec] = row.secure_boot_after;
    // The screen record and the word at 0x13c held stale loader bytes. They are zeroed in expected
    // only now, after the entropy word was computed from the page that still had them.
    std::memset(expected.data(), 0, sizeof(screen_record));
    put<std::uint32_t>(expected.data(), 0x13c, 0);
    expect_page(*page, expected, wide());
    const memory_map_buffer* map = installed_map();
    ASSERT_NE(map, nullptr);
    // Only the kernel and the map table may stay allocated: the page and command line belong to
    // the loader, and the private option copy must have been freed.
    expect_live_exactly({{kernel->address, EfiLoaderCode, false, needed},
                         {address_of(map), EfiACPIReclaimMemory, true, 0}});
  }
}

// ---------------------------------------------------------------------------
// The seed

TEST_P(StubMain, RngBytesAreMixedIntoTheSeed) {
  struct row {
    const char* name;
    bool rng;
    std::optional<std::uint64_t> seed;  // what the RNG's bytes make the seed (else the boot word)
    efi_status rng_status;
  };
  const row rows[] = {
      {"LowestSlotLowestBase", true, 0, EFI_SUCCESS},
      {"HighestSlotHighestBase", true, all_ones, EFI_SUCCESS},
      {"MiddleSlot", true, 0x4000000080000000, EFI_SUCCESS},
      {"NoRngProtocol", false, std::nullopt, EFI_SUCCESS},
      {"RngFails", true, std::nullopt, EFI_DEVICE_ERROR},
  };
  std::set<std::uint64_t> slots;
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    prepare();
    boot_param_page* page = loader_page(nullptr);
    connect_stub_services();
    const std::uint64_t word = boot_word_for(page);
    const std::uint64_t seed = c.seed.value_or(word);
    // The flow combines the RNG bytes with the boot word by XOR, so an answer of seed ^ word makes
    // the result exactly the wanted seed. Where no seed is given the answer is word ^ word = 0,
    // and the boot word stays as it is.
    if (c.rng) fake::install_rng_protocol(bytes_of(seed ^ word));
    // A failing RNG must not stop the boot or print anything: the seed is then the boot word
    // alone.
    if (c.rng_status != EFI_SUCCESS) fake::fail_call(svc::GetRNG, 1, c.rng_status);

    ASSERT_EQ(boot_handover(page).how, run_result::end::kernel) << fake::console_text();
    EXPECT_EQ(fake::console_text(), "");
    EXPECT_EQ(firmware().count(svc::GetRNG), c.rng ? 1u : 0u);
    if (c.rng && c.rng_status == EFI_SUCCESS) {
      ASSERT_EQ(firmware().rng_requests.size(), 1u);
      EXPECT_EQ(firmware().rng_requests[0], std::make_pair(std::uint64_t{8}, true)) << "8 bytes, default algorithm";
    }
    const auto kernel = kernel_request();
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->address, slot_base(window, seed));
    expect_kernel_at(kernel->address, stub_virtual_base(seed, kernel_min_area));
    // Only rows with a chosen seed count, because the slot of a plain boot word is not known
    // beforehand. The low halves 0, 0x80000000 and 0xffffffff give slots 0, 8 and 15.
    if (c.seed) slots.insert((kernel->address - window) / stub_kernel_align);
  }
  EXPECT_EQ(slots, (std::set<std::uint64_t>{0, window_slots / 2, window_slots - 1}))
      << "different RNG answers, different slots";
}

// ---------------------------------------------------------------------------
// The kernel's code made executable

TEST_P(StubMain, KernelCodeIsMadeExecutableThroughTheAttributeProtocolElseTheDxeServices) {
  struct row {
    const char* name;
    bool attribute_protocol;
    bool dxe_services;
    std::vector<efi_service> calls;  // attribute calls in order
  };
  const row rows[] = {
      {"AttributeProtocol", true, false, {svc::SetMemoryAttributes, svc::ClearMemoryAttributes}},
      {"AttributeProtocolBeforeDxe", true, true, {svc::SetMemoryAttributes, svc::ClearMemoryAttributes}},
      {"DxeServices", false, true, {svc::SetMemorySpaceAttributes}},
      {"Neither", false, false, {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    prepare();
    if (c.attribute_protocol) fake::install_memory_attribute_protocol();
    if (c.dxe_services) {
      fake::install_dxe_services();
      // One region covers the whole window, so the chosen slot lies inside it whatever the seed
      // is. It starts with EFI_MEMORY_XP set, which gives the stub something to remove.
      firmware().gcd = {{window, window_bytes, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP}};
    }
    ASSERT_EQ(boot_pe().how, run_result::end::kernel) << fake::console_text();
    EXPECT_EQ(memory_attribute_ref, c.attribute_protocol ? firmware().memory_attribute_protocol : 0);
    EXPECT_EQ(dxe_services_ref, c.dxe_services ? firmware().dxe_services : 0);
    const std::uint64_t base = kernel_request()->address;
    // Rounds the code span up to whole pages, since memory attributes apply per page: 4097 would
    // become 8192, and 4096 stays.
    const std::uint64_t span = (kernel_code_span + 4095) & ~std::uint64_t{4095};
    const auto& done = firmware().attribute_calls;
    ASSERT_EQ(done.size(), c.calls.size());
    for (std::size_t i = 0; i < done.size(); ++i) {
      EXPECT_EQ(done[i].service, c.calls[i]);
      EXPECT_EQ(done[i].base, base);
      EXPECT_EQ(done[i].length, span);
    }
    if (c.calls.size() == 2) {
      // The order matters: the code becomes read-only first and executable second, so at no time
      // is it both writable and executable.
      EXPECT_EQ(done[0].attributes, EFI_MEMORY_RO);
      EXPECT_EQ(done[1].attributes, EFI_MEMORY_XP);
    } else if (c.calls.size() == 1) {
      // The DXE service is given the complete new attributes rather than a bit to clear.
      // Write-back alone, without EFI_MEMORY_XP, is what makes the region executable.
      EXPECT_EQ(done[0].attributes, EFI_MEMORY_WB);
    }
  }
}

// ---------------------------------------------------------------------------
// The memory acceptance protocol

TEST_P(StubMain, MemoryAcceptanceProtocolIsCalledWhenFoundAndItsFailureOnlyReported) {
  struct row {
    const char* name;
    std::optional<efi_status> answer;  // none: no protocol
    const char* console;
  };
  const row rows[] = {
      {"Accepts", EFI_SUCCESS, ""},
      {"Fails", EFI_DEVICE_ERROR, "EFI stub: ERROR: Memory acceptance protocol failed\r\n"},
      {"Missing", std::nullopt, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    prepare();
    if (c.answer) fake::install_unaccepted_memory_protocol(*c.answer);
    ASSERT_EQ(boot_pe().how, run_result::end::kernel) << fake::console_text();
    EXPECT_EQ(fake::console_text(), c.console);
    const auto calls = services();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), svc::AllowUnacceptedMemory), c.answer ? 1 : 0);
    if (c.answer) {
      // Right after it is located, before boot services are left.
      const auto called = std::find(calls.begin(), calls.end(), svc::AllowUnacceptedMemory);
      // Needed before the step back by one below, which would leave the list if the call were its
      // first entry.
      ASSERT_NE(called, calls.begin());
      EXPECT_EQ(*(called - 1), svc::LocateProtocol);
      EXPECT_LT(called - calls.begin(),
                std::find(calls.begin(), calls.end(), svc::ExitBootServices) - calls.begin());
    }
  }
}

// ---------------------------------------------------------------------------
// The RNG and memory acceptance calls through the seam

// The one firmware_call32 call of a test with 32-bit firmware: its function
// and words; none with 64-bit firmware.
void expect_one_call32(bool wide, std::uint32_t function, std::array<std::uint32_t, 8> words) {
  // 64-bit firmware is called directly, so the list of 32-bit calls must stay empty. For 32-bit
  // firmware all eight words are compared, and those a caller does not name are zero, so a stray
  // extra argument is noticed.
  if (wide) {
    EXPECT_TRUE(firmware().calls32.empty());
    return;
  }
  ASSERT_EQ(firmware().calls32.size(), 1u);
  EXPECT_EQ(firmware().calls32[0].function, function);
  EXPECT_EQ(firmware().calls32[0].words, words);
}

TEST_P(StubMain, GetRngFillsTheBufferWithTheDefaultAlgorithm) {
  const std::uint64_t rng = fake::install_rng_protocol({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  fake::run_on_low_stack([&] {
    std::uint8_t buffer[16];
    // The fill pattern shows how far the firmware wrote. The protocol has 14 bytes to give but 12
    // are asked for, so the last four of the buffer must keep 0xee.
    std::memset(buffer, 0xee, sizeof buffer);
    EXPECT_EQ(firmware::get_rng(rng, 12, buffer), EFI_SUCCESS);
    const std::uint8_t expected[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);
    // The words are the protocol, a null algorithm for the default, the length and the buffer. The
    // buffer's address must fit in 32 bits, hence the low stack.
    expect_one_call32(wide(), wide() ? 0 : at<const efi_rng_protocol32>(rng)->GetRNG,
                      {static_cast<std::uint32_t>(rng), 0, 12, static_cast<std::uint32_t>(address_of(buffer))});
  });
  ASSERT_EQ(firmware().rng_requests.size(), 1u);
  EXPECT_EQ(firmware().rng_requests[0], std::make_pair(std::uint64_t{12}, true));
}

TEST_P(StubMain, AllowUnacceptedMemoryPassesTheInstanceAlone) {
  const std::uint64_t protocol = fake::install_unaccepted_memory_protocol(EFI_SUCCESS);
  fake::run_on_low_stack([&] { EXPECT_EQ(firmware::allow_unaccepted_memory(protocol), EFI_SUCCESS); });
  EXPECT_EQ(firmware().count(svc::AllowUnacceptedMemory), 1u);
  const auto* protocol32 = at<const efi_unaccepted_memory_opt_in_protocol32>(protocol);
  // The 32-bit view of the protocol is read only with 32-bit firmware, where its function field
  // has that layout.
  expect_one_call32(wide(), wide() ? 0 : protocol32->AllowUnacceptedMemory, {static_cast<std::uint32_t>(protocol)});
}

TEST_P(StubMain, ProtocolStatusesArriveInTheirSixtyFourBitForm) {
  const std::uint64_t rng = fake::install_rng_protocol(bytes_of(0));
  const std::uint64_t acceptance = fake::install_unaccepted_memory_protocol(EFI_SUCCESS);
  // A 32-bit status carries its error mark in bit 31 and must arrive with it in bit 63: 0x80000007
  // becomes 0x8000000000000007. The plain value 4 has no error mark and must pass through
  // unchanged.
  for (const efi_status status : {EFI_DEVICE_ERROR, EFI_NOT_READY, EFI_UNSUPPORTED, efi_status{4}}) {
    SCOPED_TRACE(status);
    // Calls are counted over the whole test, so the next one is the current count plus 1. A fixed
    // 1 would fail only the first round.
    fake::fail_call(svc::GetRNG, firmware().count(svc::GetRNG) + 1, status);
    firmware().unaccepted_memory_answer = status;
    fake::run_on_low_stack([&] {
      std::uint64_t value = 0;
      EXPECT_EQ(firmware::get_rng(rng, 8, &value), status);
      EXPECT_EQ(firmware::allow_unaccepted_memory(acceptance), status);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, StubMain, testing::Bool(), width_name);

// ---------------------------------------------------------------------------
// SEV status

TEST(StubSevStatus, UnhandledSnpFeaturesCountOnlyForAnSnpGuest) {
  // Bit 0x4 marks an SNP guest and decides whether the feature bits matter. 0x8007 has it, so the
  // unhandled 0x8000 is returned; 0x8003 carries the same feature without it and gives 0.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0x0, 0}, {0x7, 0}, {0x4, 0}, {0x8007, 0x8000}, {0x8003, 0},
  };
  for (const auto& [status, unhandled] : cases)
    EXPECT_EQ(snp_unhandled_feature_bits(status), unhandled) << std::hex << status;
}

TEST(StubSevStatus, StatusIsReadOnlyWhenCpuidReportsSev) {
  struct row {
    const char* name;
    std::uint32_t highest_extended;
    std::uint32_t leaf_1f_eax;
    std::uint64_t msr;
    std::uint64_t read;
  };
  // The MSR holds a nonzero value in each row, so reading it without the CPUID checks would show
  // at once. In the second row leaf 0x8000001f does report SEV, but the highest leaf says it does
  // not exist, and that must win.
  const row rows[] = {
      {"NoExtendedLeaves", 0, 0x2, 0x7, 0},
      {"Leaf1fAboveTheHighest", 0x8000001e, 0x2, 0x7, 0},
      {"SevBitClear", 0x8000001f, 0x1, 0x7, 0},
      {"SevReported", 0x8000001f, 0x2, 0x7, 0x7},
      {"SevReportedWithLaterLeaves", 0x80000021, 0x3, 0x8003, 0x8003},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    fake::reset_cpu();
    sev_status_cache = 0;
    // A highest leaf of 0 is not entered at all, which leaves the CPU without any answer for
    // 0x80000000.
    if (c.highest_extended) fake::cpu().set_cpuid(0x80000000, {c.highest_extended, 0, 0, 0});
    fake::cpu().set_cpuid(0x8000001f, {c.leaf_1f_eax, 0, 0, 0});
    fake::cpu().msrs[0xc0010131] = c.msr;
    EXPECT_EQ(sev_status_read(), c.read);
    EXPECT_EQ(sev_status_cache, 0u) << "nothing stored";
  }
  // These tests run without the fixture and its TearDown, so the CPU is put back by hand for
  // whatever runs next.
  fake::reset_cpu();
}

}  // namespace
