// Host tests of the UEFI stub's options: the option table with its "efi" and
// "mem_encrypt" lists and the bare "--", the 2047-byte window, the
// EFI_LOAD_OPTION test with its once-per-boot warnings, and the UTF-16 load
// options to UTF-8 command line conversion in both loaded-image layouts.
#include "efi/stub/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "efi/stub/messages.h"
#include "efi/stub/stub_options.h"
#include "tests/unit/low_arena.h"

namespace {

// In a 64-bit EFI status the top bit marks an error.
constexpr std::uint64_t out_of_resources = 0x8000000000000009ull;

// The fake firmware of these tests: a pool that finds leaks and can fail, the
// console as one narrow text, and the records of measurement and video calls.
struct fake_services {
  // Keyed by address, with the requested size as value, so tests can compare a buffer's size with
  // its content.
  std::map<void*, std::uint64_t> live;  // pool buffers not yet freed
  // Failed requests are recorded too, and in call order.
  std::vector<std::uint64_t> requests;  // sizes asked for
  bool fail = false;
  std::string console;
  struct measurement {
    const void* data;
    std::uint64_t size;
    int event;
  };
  std::vector<measurement> measurements;
  std::vector<std::string> video_values;
};
// The hooks are plain function pointers without a context argument, so they find the running
// test's state through this pointer. It is null outside a test, and a hook must not be called
// then.
fake_services* fake = nullptr;

// The request is recorded before the failure check, so a test can see what was asked for even when
// nothing was given. On failure the caller's pointer is left untouched.
std::uint64_t fake_allocate_pool(std::uint64_t size, void** buffer) {
  fake->requests.push_back(size);
  if (fake->fail) return out_of_resources;
  *buffer = std::malloc(size);
  fake->live[*buffer] = size;
  return 0;
}
std::uint64_t fake_free_pool(void* buffer) {
  // Erasing by address gives 1 just for a buffer handed out above and not yet freed, so a second
  // free or a foreign pointer fails the test.
  EXPECT_EQ(fake->live.erase(buffer), 1u) << "freeing a buffer that is not in the pool";
  std::free(buffer);
  return 0;
}
// Keeps the pointer itself rather than a copy of the bytes, so tests can check that the caller's
// own buffer was measured.
std::uint64_t fake_measure(const void* data, std::uint64_t size, int event) {
  fake->measurements.push_back({data, size, event});
  return 0;
}
// Copies the value, so the record does not depend on how long the parser keeps its text.
void fake_parse_video(char* value) { fake->video_values.emplace_back(value); }
// Appends across calls, so chunk borders vanish and a test compares whole messages.
std::uint64_t fake_output_string(const char16_t* text) {
  for (; *text; ++text) {
    EXPECT_LT(*text, 0x80) << "the stub's messages are ASCII";
    fake->console += static_cast<char>(*text);
  }
  return 0;
}

// Writes all the flags as one text, so a single comparison covers the struct and a failure shows
// which field differs. A field added to the struct must be added here as well, or the tests will
// not notice its changes. The int{} conversions make the flags print as numbers and not as
// characters.
std::string flags_text(const stub_option_flags& f) {
  std::ostringstream out;
  out << "mem_encrypt=" << f.mem_encrypt << " nokaslr=" << int{f.nokaslr} << " nochunk=" << int{f.nochunk}
      << " disable_early_pci_dma=" << int{f.disable_early_pci_dma} << " nosoftreserve=" << int{f.nosoftreserve}
      << " noinitrd=" << int{f.noinitrd} << " no5lvl=" << int{f.no5lvl}
      << " warned=" << int{f.warned_load_option_record} << int{f.warned_optional_data};
  return out.str();
}

// Each test starts with cleared options, the default log level and the hooks aimed at its own
// services. Options, level and hooks are globals, so the teardown resets them too.
class StubOptions : public testing::Test {
 protected:
  void SetUp() override {
    fake = &services;
    stub_options = {};
    stub_log_level = stub_log_level_default;
    stub_option_firmware = {fake_allocate_pool, fake_free_pool, fake_measure, fake_parse_video};
    stub_console.output_string = fake_output_string;
  }
  void TearDown() override {
    // Makes a leak check part of every test that uses this fixture: a buffer the stub code
    // allocates must be freed by it or by the test.
    EXPECT_TRUE(services.live.empty()) << services.live.size() << " pool buffers leaked";
    for (auto& [buffer, size] : services.live) std::free(buffer);
    stub_options = {};
    stub_log_level = stub_log_level_default;
    stub_option_firmware = {};
    stub_console = {};
    fake = nullptr;
  }

  // The command line made from these load options, given back to the pool.
  std::string cmdline_of(const void* options, std::uint32_t size) {
    // A 64-bit loaded image with just the two fields the conversion needs: the size of the load
    // options at 0x30 and their address at 0x38. The rest is zero.
    unsigned char image[0x60] = {};
    const auto address = reinterpret_cast<std::uint64_t>(options);
    std::memcpy(image + 0x30, &size, 4);
    std::memcpy(image + 0x38, &address, 8);
    char* cmdline = load_options_to_cmdline(image, true);
    if (!cmdline) {
      // An ASSERT macro returns without a value, which does not compile in a function returning a
      // string, so the failure is added by hand.
      ADD_FAILURE() << "no command line";
      return {};
    }
    // at() throws if the line is not a live pool buffer. The size must be exact: "ab" needs 3
    // bytes, with its terminator.
    EXPECT_EQ(services.live.at(cmdline), std::strlen(cmdline) + 1) << "the buffer is the line's size";
    // The text has to be copied before the buffer goes back to the pool.
    std::string text = cmdline;
    fake_free_pool(cmdline);
    return text;
  }
  std::string cmdline_of(const std::u16string& units) {
    // The size is in bytes and leaves out the terminator, so "abc" is passed as 6.
    return cmdline_of(units.data(), static_cast<std::uint32_t>(2 * units.size()));
  }

  fake_services services;
};

// --- The option table ---

TEST_F(StubOptions, each_option_sets_its_flag_and_later_arguments_win) {
  struct row {
    // A name must match whole, so "nokaslrx" does nothing, while "nokaslr=0" still sets the flag
    // because its value is not looked at. A bare "--" ends the parse, but "--=1" is an ordinary
    // unknown option.
    const char* line;
    // Each "efi" list starts nochunk and nosoftreserve afresh, so "efi=nochunk efi=debug" leaves
    // nochunk off. The PCI DMA flag survives a later list that does not name it, and within one
    // list its "no_" form wins in either order. An unknown mem_encrypt value keeps the earlier
    // choice.
    stub_option_flags flags;
    // quiet gives 3 and debug gives 10; whichever comes last on the line holds.
    std::int32_t log_level;
  };
  // Fields: mem_encrypt, nokaslr, nochunk, warned x2, disable_early_pci_dma, nosoftreserve, noinitrd, no5lvl.
  const row rows[] = {
      {"", {}, 7},
      {"   \t ", {}, 7},
      {"nokaslr", {0, 1, 0, 0, 0, 0, 0, 0, 0}, 7},
      {"nokaslr=0", {0, 1, 0, 0, 0, 0, 0, 0, 0}, 7},
      {"\"nokaslr\"", {0, 1, 0, 0, 0, 0, 0, 0, 0}, 7},
      {"nokaslrx NOKASLR nokasl", {}, 7},
      {"quiet", {}, 3},
      {"noinitrd", {0, 0, 0, 0, 0, 0, 0, 1, 0}, 7},
      {"no5lvl", {0, 0, 0, 0, 0, 0, 0, 0, 1}, 7},
      {"  nokaslr \t noinitrd\n no5lvl  ", {0, 1, 0, 0, 0, 0, 0, 1, 1}, 7},
      {"mem_encrypt=on", {1}, 7},
      {"mem_encrypt=off", {-1}, 7},
      {"mem_encrypt=off,on", {1}, 7},
      {"mem_encrypt=on mem_encrypt=off", {-1}, 7},
      {"mem_encrypt=on mem_encrypt=maybe", {1}, 7},
      {"mem_encrypt", {}, 7},
      {"mem_encrypt=onx,of", {}, 7},
      {"efi=nochunk", {0, 0, 1, 0, 0, 0, 0, 0, 0}, 7},
      {"efi=nochunk efi=debug", {}, 10},
      {"efi=\"nochunk,debug\"", {0, 0, 1, 0, 0, 0, 0, 0, 0}, 10},
      {"efi=foo,nochunk,bar", {0, 0, 1, 0, 0, 0, 0, 0, 0}, 7},
      {"efi=nochunkx,xnochunk", {}, 7},
      {"efi=nosoftreserve", {0, 0, 0, 0, 0, 0, 1, 0, 0}, 7},
      {"efi=nosoftreserve efi=nochunk", {0, 0, 1, 0, 0, 0, 0, 0, 0}, 7},
      {"efi=disable_early_pci_dma", {0, 0, 0, 0, 0, 1, 0, 0, 0}, 7},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}, 7},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}, 7},
      {"efi=disable_early_pci_dma efi=debug", {0, 0, 0, 0, 0, 1, 0, 0, 0}, 10},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}, 7},
      {"efi", {}, 7},
      {"quiet efi=debug", {}, 10},
      {"efi=debug quiet", {}, 3},
      {"-- nokaslr", {}, 7},
      {"noinitrd -- nokaslr", {0, 0, 0, 0, 0, 0, 0, 1, 0}, 7},
      {"--=1 nokaslr", {0, 1, 0, 0, 0, 0, 0, 0, 0}, 7},
      {"foo=bar initrd=\\a.img quiet", {}, 3},
      {"video=efifb:list nokaslr", {0, 1, 0, 0, 0, 0, 0, 0, 0}, 7},
  };
  for (const row& r : rows) {
    // The parse changes globals and does not reset them itself, so each row has to start from the
    // defaults.
    stub_options = {};
    stub_log_level = stub_log_level_default;
    EXPECT_EQ(apply_stub_options(r.line), 0u) << r.line;
    EXPECT_EQ(flags_text(stub_options), flags_text(r.flags)) << r.line;
    EXPECT_EQ(stub_log_level, r.log_level) << r.line;
    EXPECT_EQ(honour_soft_reserved(), !r.flags.nosoftreserve) << r.line;
  }
  // The console text has gathered over all rows: unknown names and values are skipped without a
  // message.
  EXPECT_TRUE(services.console.empty()) << services.console;
}

// The hook gets what follows "efifb:", even when that is empty, and once per matching option in
// line order. Without the colon, or after "--", it is not called.
TEST_F(StubOptions, only_an_efifb_video_value_reaches_the_graphics_parse) {
  struct row {
    const char* line;
    std::vector<std::string> values;
  };
  const row rows[] = {
      {"video=efifb:list", {"list"}},
      {"video=efifb:", {""}},
      {"video=efifb:auto video=efifb:1024x768", {"auto", "1024x768"}},
      {"video=vesafb:list", {}},
      {"video=efifb", {}},
      {"video", {}},
      {"-- video=efifb:list", {}},
  };
  for (const row& r : rows) {
    services.video_values.clear();
    EXPECT_EQ(apply_stub_options(r.line), 0u);
    EXPECT_EQ(services.video_values, r.values) << r.line;
  }
  // Without a graphics parse installed the option is skipped.
  stub_option_firmware.parse_video_options = nullptr;
  EXPECT_EQ(apply_stub_options("video=efifb:list"), 0u);
}

// Null is accepted as "no command line" and is answered before the pool is asked for anything.
TEST_F(StubOptions, a_null_line_parses_nothing_and_allocates_nothing) {
  EXPECT_EQ(apply_stub_options(nullptr), 0u);
  EXPECT_TRUE(services.requests.empty());
  EXPECT_EQ(flags_text(stub_options), flags_text({}));
}

// The error status comes back as the pool gave it, and none of the three options on the line takes
// effect, so a caller never sees a half-applied line.
TEST_F(StubOptions, a_failed_allocation_is_returned_and_changes_nothing) {
  services.fail = true;
  EXPECT_EQ(apply_stub_options("nokaslr quiet efi=nosoftreserve"), out_of_resources);
  EXPECT_EQ(flags_text(stub_options), flags_text({}));
  EXPECT_EQ(stub_log_level, 7);
  EXPECT_TRUE(honour_soft_reserved());
}

TEST_F(StubOptions, only_the_first_2047_bytes_are_parsed) {
  struct row {
    // The space counts as one of these bytes. With 2040 before it the 7-letter name ends at byte
    // 2047 and is seen; with 2041 the window holds just "nokasl", which matches no option.
    std::size_t pad;  // bytes before "nokaslr"
    bool seen;
  };
  for (const row& r : {row{2039, true}, row{2040, true}, row{2041, false}, row{2047, false}, row{3000, false}}) {
    stub_options = {};
    services.requests.clear();
    const std::string line = std::string(r.pad - 1, 'x') + " nokaslr";
    EXPECT_EQ(apply_stub_options(line.c_str()), 0u);
    EXPECT_EQ(stub_options.nokaslr, r.seen ? 1 : 0) << r.pad;
    // One buffer is requested for the part inside the window and its terminator: a line of 2046
    // bytes asks for 2047, and one of 3007 bytes asks for 2048.
    EXPECT_EQ(services.requests, std::vector<std::uint64_t>{std::min<std::uint64_t>(line.size(), 2047) + 1});
  }
}

TEST_F(StubOptions, soft_reserved_memory_is_honoured_until_the_option_says_otherwise) {
  EXPECT_TRUE(honour_soft_reserved());  // the legacy roads: nothing parsed
  apply_stub_options("efi=nosoftreserve");
  EXPECT_FALSE(honour_soft_reserved());
}

// --- EFI_LOAD_OPTION ---

struct node {
  // The two leading bytes of a device path node. The 16-bit length that follows them in the record
  // is not stored here; load_option works it out from the payload.
  std::uint8_t type, subtype;
  std::vector<std::uint8_t> payload;
};
// The path "\a" in UTF-16 with its terminator: 6 bytes of payload and a 4-byte header make 10.
// With the 4 bytes of the end node the usual list is 14 bytes long.
const node file_path_node{4, 4, {'\\', 0, 'a', 0, 0, 0}};
const node end_node{0x7f, 0xff, {}};

// Builds the record in its byte layout: 4 bytes of attributes, 2 bytes of list length, the
// description with its 0 unit, the device path nodes, then the optional data. The last two
// parameters exist to build broken records.
std::vector<std::uint8_t> load_option(std::uint32_t attributes, const std::u16string& description,
                                      const std::vector<node>& nodes, const std::vector<std::uint8_t>& optional,
                                      int file_path_list_length = -1, bool terminate_description = true) {
  std::vector<std::uint8_t> paths;
  for (const node& n : nodes) {
    // A node's length includes its own 4-byte header and is stored low byte first.
    const std::uint16_t length = static_cast<std::uint16_t>(4 + n.payload.size());
    paths.insert(paths.end(), {n.type, n.subtype, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
    paths.insert(paths.end(), n.payload.begin(), n.payload.end());
  }
  // A negative argument means the true length; any other value is written as given, even if it
  // contradicts the nodes that follow.
  const auto list_length = static_cast<std::uint16_t>(file_path_list_length < 0 ? paths.size() : file_path_list_length);
  std::vector<std::uint8_t> out(6);
  std::memcpy(out.data(), &attributes, 4);
  std::memcpy(out.data() + 4, &list_length, 2);
  for (char16_t u : description) out.insert(out.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
  if (terminate_description) out.insert(out.end(), {0, 0});
  out.insert(out.end(), paths.begin(), paths.end());
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}

// Low byte first and without a terminator, since load options carry their size separately.
std::vector<std::uint8_t> utf16_bytes(const std::u16string& text) {
  std::vector<std::uint8_t> out;
  for (char16_t u : text) out.insert(out.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
  return out;
}

const char warnings[] =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

TEST_F(StubOptions, a_load_option_record_gives_its_optional_data_and_warns_once) {
  const std::vector<std::uint8_t> optional = utf16_bytes(u"abc de");
  const auto record = load_option(1, u"Linux", {file_path_node, end_node}, optional);
  // The optional data is the tail of the record, so its offset is the total size less its own.
  const std::size_t data_offset = record.size() - optional.size();
  // The second round starts again from the unchanged record: unwrapping repeats, but the flags in
  // stub_options hold the warnings back.
  for (int round = 0; round < 2; ++round) {
    const void* options = record.data();
    std::uint32_t size = static_cast<std::uint32_t>(record.size());
    unwrap_load_option(&options, &size);
    EXPECT_EQ(options, record.data() + data_offset);
    // "abc de" is 6 units of 2 bytes.
    EXPECT_EQ(size, 12u);
  }
  EXPECT_EQ(services.console, warnings);  // once, however often it runs
  EXPECT_EQ(stub_options.warned_load_option_record, 1);
  EXPECT_EQ(stub_options.warned_optional_data, 1);
}

// These records must be accepted. 0x1f09 sets bits 0, 3 and 8 to 12 together. An end node of
// subtype 1 closes an instance and not the list, so the walk has to go on to the one of subtype
// 0xff. The 5-byte node puts its successor at an odd offset.
TEST_F(StubOptions, load_option_records_that_fit_exactly) {
  struct row {
    const char* name;
    std::vector<std::uint8_t> record;
    std::size_t optional_size;
  };
  const row rows[] = {
      {"all allowed attributes", load_option(0x1f09, u"d", {file_path_node, end_node}, {1, 2}), 2},
      {"end type with its top bit", load_option(0, u"d", {file_path_node, {0xff, 0xff, {}}}, {1, 2}), 2},
      {"end of an instance first", load_option(0, u"", {file_path_node, {0x7f, 0x01, {}}, file_path_node, end_node}, {7}), 1},
      {"only the end node", load_option(0, u"", {end_node}, {'x', 0}), 2},
      {"odd node length", load_option(0, u"d", {{1, 1, {9}}, end_node}, {'x', 0, 'y', 0}), 4},
  };
  for (const row& r : rows) {
    const void* options = r.record.data();
    std::uint32_t size = static_cast<std::uint32_t>(r.record.size());
    unwrap_load_option(&options, &size);
    EXPECT_EQ(size, r.optional_size) << r.name;
    EXPECT_EQ(options, r.record.data() + r.record.size() - r.optional_size) << r.name;
  }
}

// The record is valid but has nothing behind its path list, so pointer and size are both cleared;
// leaving them alone would turn the record's own bytes into a command line.
TEST_F(StubOptions, a_record_without_optional_data_leaves_no_load_options) {
  const auto record = load_option(1, u"Boot", {file_path_node, end_node}, {});
  const void* options = record.data();
  std::uint32_t size = static_cast<std::uint32_t>(record.size());
  unwrap_load_option(&options, &size);
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(StubOptions, texts_that_do_not_fit_the_record_stay_as_they_are) {
  // In each row one property of a valid record is broken, or the bytes are plain text. The bytes
  // must then be taken for an ordinary command line, with pointer and size unchanged. The true
  // list is 14 bytes: a stated 10 stops after the file path node, and 16 reaches into the optional
  // data.
  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<std::uint8_t> optional = {'a', 0};
  const std::vector<std::uint8_t> ordinary = utf16_bytes(u"root=/dev/sda1 quiet");
  const auto good = load_option(1, u"d", {file_path_node, end_node}, optional);
  const row rows[] = {
      {"ordinary text", ordinary},
      {"attribute bit 1", load_option(2, u"d", {file_path_node, end_node}, optional)},
      {"attribute bit 13", load_option(0x2000, u"d", {file_path_node, end_node}, optional)},
      {"attribute bit 31", load_option(0x80000000u, u"d", {file_path_node, end_node}, optional)},
      {"shorter than the header", {1, 0, 0, 0, 4}},
      {"description runs out", load_option(0, u"desc", {}, {}, 0, false)},
      {"description runs out on an odd byte", [] {
         // Four units without a terminator, then a single byte: the search for the 0 unit must not
         // read a unit half outside the record.
         auto v = load_option(0, u"desc", {}, {}, 0, false);
         v.push_back('x');
         return v;
       }()},
      {"no end node", load_option(0, u"d", {file_path_node}, {})},
      {"only an instance end", load_option(0, u"d", {file_path_node, {0x7f, 0x01, {}}}, {})},
      {"list length ends before the end node", load_option(0, u"d", {file_path_node, end_node}, optional, 10)},
      {"list length beyond the end node", load_option(0, u"d", {file_path_node, end_node}, optional, 16)},
      {"node shorter than its header", [&] {
         auto v = load_option(0, u"d", {{4, 4, {}}, end_node}, optional, 8);
         // Skips the 6-byte header and the 4 bytes of the description "d" with its terminator,
         // then the node's type and subtype. A length of 3 is less than the node's own header.
         v[6 + 4 + 2] = 3;  // the first node's length
         return v;
       }()},
      {"node longer than the rest", std::vector<std::uint8_t>(good.begin(), good.end() - 3)},
      {"header of a node cut", [] {
         auto v = load_option(0, u"d", {}, {}, 4);
         // Just three of the four header bytes are there, although the list length promises four.
         v.insert(v.end(), {0x7f, 0xff, 4});
         return v;
       }()},
  };
  for (const row& r : rows) {
    std::vector<std::uint8_t> bytes = r.bytes;
    const void* options = bytes.data();
    std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
    unwrap_load_option(&options, &size);
    EXPECT_EQ(options, bytes.data()) << r.name;
    EXPECT_EQ(size, bytes.size()) << r.name;
  }
  // With null options the size is left as it was, even though it is not zero.
  const void* none = nullptr;
  std::uint32_t size = 64;
  unwrap_load_option(&none, &size);
  EXPECT_EQ(size, 64u);
  // A text that is not a record causes no warning and does not use up the once-per-boot flags.
  EXPECT_EQ(services.console, "");
  EXPECT_EQ(flags_text(stub_options), flags_text({}));
}

TEST_F(StubOptions, a_record_is_read_at_any_alignment) {
  const auto record = load_option(1, u"d", {file_path_node, end_node}, utf16_bytes(u"x"));
  // One byte more in front moves the 16-bit and 32-bit fields off their natural alignment, so the
  // reader must not rely on it.
  std::vector<std::uint8_t> shifted(record.size() + 1);
  std::memcpy(shifted.data() + 1, record.data(), record.size());
  const void* options = shifted.data() + 1;
  std::uint32_t size = static_cast<std::uint32_t>(record.size());
  unwrap_load_option(&options, &size);
  EXPECT_EQ(size, 2u);
}

// --- Load options to command line ---

TEST_F(StubOptions, utf16_load_options_become_utf8) {
  // Conversion stops at the first line feed or 0 unit. A surrogate without its partner becomes
  // U+FFFD, the bytes ef bf bd, but a high surrogate in the very last unit is dropped. Quotes and
  // white space are copied as they are. The text with a 0 unit needs its explicit length, or the
  // string would end there.
  struct row {
    const char* name;
    std::u16string units;
    std::string expected;
  };
  const row rows[] = {
      {"ascii", u"root=/dev/sda1 quiet", "root=/dev/sda1 quiet"},
      {"text after a line feed is dropped", u"a b\nmore", "a b"},
      {"a 0 unit ends the text", std::u16string(u"ab\0cd", 5), "ab"},
      {"two and three bytes", u"\u00e9\u07ff\u0800\u20ac\uffff", "\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
      {"surrogate pair", {u'a', 0xd83d, 0xde00, u'b'}, "a\xf0\x9f\x98\x80" "b"},
      {"lone low surrogate", {0xdc00, u'x'}, "\xef\xbf\xbdx"},
      {"lone high surrogate", {0xd800, u'x'}, "\xef\xbf\xbdx"},
      {"high surrogate in the last unit", {u'a', 0xd800}, "a"},
      {"quotes stay", u"a=\"b c\" d", "a=\"b c\" d"},
      {"white space stays", u"\ta  b\r", "\ta  b\r"},
  };
  for (const row& r : rows) EXPECT_EQ(cmdline_of(r.units), r.expected) << r.name;
  EXPECT_EQ(services.console, "");
}

TEST_F(StubOptions, an_odd_size_drops_the_last_byte) {
  const std::u16string text = u"abc";
  // 5 bytes hold two whole units; half of the 'c' is left over.
  EXPECT_EQ(cmdline_of(text.data(), 5), "ab");
}

// Either a null pointer or a zero size means no load options. The result is still a buffer, of 1
// byte for the terminator, so a caller can tell an empty line from a failed allocation.
TEST_F(StubOptions, no_load_options_give_an_empty_line_and_no_measurement) {
  const std::u16string text = u"abc";
  EXPECT_EQ(cmdline_of(nullptr, 0), "");
  EXPECT_EQ(cmdline_of(nullptr, 6), "");
  EXPECT_EQ(cmdline_of(text.data(), 0), "");
  EXPECT_EQ(services.requests, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_TRUE(services.measurements.empty());

  // One byte is no unit, but it is load options, and measured.
  EXPECT_EQ(cmdline_of(text.data(), 1), "");
  ASSERT_EQ(services.measurements.size(), 1u);
  // The measured size is the byte count as passed in, not rounded down to whole units.
  EXPECT_EQ(services.measurements[0].size, 1u);
}

TEST_F(StubOptions, the_raw_load_options_are_measured_before_unwrapping) {
  const auto record = load_option(1, u"Linux", {file_path_node, end_node}, utf16_bytes(u"abc de"));
  EXPECT_EQ(cmdline_of(record.data(), static_cast<std::uint32_t>(record.size())), "abc de");
  ASSERT_EQ(services.measurements.size(), 1u);
  // Address and size are those of the whole record, although the command line comes from its tail:
  // measuring after the unwrap would record just the optional data.
  EXPECT_EQ(services.measurements[0].data, record.data());
  EXPECT_EQ(services.measurements[0].size, record.size());
  EXPECT_EQ(services.measurements[0].event, measured_load_options);
  EXPECT_EQ(services.console, warnings);

  // Without a measurement installed the conversion goes on.
  stub_option_firmware.measure_event_record = nullptr;
  EXPECT_EQ(cmdline_of(record.data(), static_cast<std::uint32_t>(record.size())), "abc de");
  EXPECT_EQ(services.console, warnings);
}

// The limit counts UTF-8 bytes. A line that passes it is cut at the last white space outside
// quotes within reach, so no option is left half written; with no such place nothing is kept, as
// with 2048 letters.
TEST_F(StubOptions, a_line_beyond_2047_bytes_is_cut_at_white_space_outside_quotes) {
  struct row {
    const char* name;
    std::u16string units;
    // In "the last space counts" the tab is preceded by 3 + 1000 + 1 + 1000 = 2004 bytes. In the
    // row with the closing quote, the space after it comes at 1004 and the next one, the cut, at
    // 2005. A character counts whole: 2046 bytes and a two-byte character make 2048, one too many.
    std::size_t kept;  // bytes of the UTF-8 text kept
    int reported;      // the cut length in the message; -1: no message
  };
  const std::u16string a1000(1000, u'a');
  const row rows[] = {
      {"2047 letters", std::u16string(2047, u'a'), 2047, -1},
      {"2048 letters", std::u16string(2048, u'a'), 0, 0},
      {"3000 letters", std::u16string(3000, u'a'), 0, 0},
      {"a space at 1000", a1000 + u' ' + std::u16string(1999, u'b'), 1000, 1000},
      {"the last space counts", u"a b" + a1000 + u' ' + a1000 + u"\t" + std::u16string(100, u'c'), 2004, 2004},
      {"a space beyond the limit is no cut", u"a " + std::u16string(2046, u'b') + u" c", 1, 1},
      {"a space as byte 2048", std::u16string(2047, u'a') + u" b", 2047, 2047},
      {"a space inside quotes is no cut", u"x \"" + a1000 + u' ' + a1000 + u' ' + a1000, 1, 1},
      {"a space after the closing quote is", u"x \"" + a1000 + u"\" " + a1000 + u' ' + a1000, 2005, 2005},
      {"a two-byte character to 2047", std::u16string(2045, u'a') + u"\u00e9", 2047, -1},
      {"a two-byte character to 2048", u"ab " + std::u16string(2043, u'a') + u"\u00e9", 2, 2},
      {"a pair to 2047", std::u16string(2043, u'a') + u"\U0001f600", 2047, -1},
      {"a pair to 2048", u"a " + std::u16string(2042, u'a') + u"\U0001f600", 1, 1},
      {"the length ends at a line feed", std::u16string(2047, u'a') + u"\n" + a1000, 2047, -1},
  };
  for (const row& r : rows) {
    services.console.clear();
    // Rebuilds the expected bytes from the ASCII units up to the line feed. For a row with other
    // characters this text would be incomplete, so there the length alone is checked.
    std::string expected;
    for (char16_t u : r.units) {
      if (u == u'\n') break;
      if (u < 0x80) expected += static_cast<char>(u);
    }
    const std::string line = cmdline_of(r.units);
    EXPECT_EQ(line.size(), r.kept) << r.name;
    if (std::all_of(r.units.begin(), r.units.end(), [](char16_t u) { return u < 0x80; })) {
      EXPECT_EQ(line, expected.substr(0, r.kept)) << r.name;
    }
    // A row that fits must leave the console empty; a cut one gives exactly one message with the
    // kept length, even when that is 0.
    const std::string message =
        r.reported < 0 ? ""
                       : "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(r.reported) +
                             " bytes\r\n";
    EXPECT_EQ(services.console, message) << r.name;
  }
}

TEST_F(StubOptions, the_32bit_loaded_image_layout_is_read_at_its_own_offsets) {
  // The 32-bit layout stores the address of the options in 4 bytes, so they must lie where it
  // survives the cast below.
  test_memory::low_arena arena;
  const std::u16string text = u"nokaslr quiet";
  // Has room for the units and no terminator: the conversion has to stop by the size field.
  auto* options = arena.make<char16_t>(text.size());
  std::memcpy(options, text.data(), 2 * text.size());
  unsigned char* image = arena.take(0x40);
  std::memset(image, 0xee, 0x40);  // the 64-bit fields hold nonsense
  const auto size = static_cast<std::uint32_t>(2 * text.size());
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(options));
  // Here the size is at 0x18 and the address at 0x1c. A read at the 64-bit offsets 0x30 and 0x38
  // would find the filler instead.
  std::memcpy(image + 0x18, &size, 4);
  std::memcpy(image + 0x1c, &address, 4);
  char* cmdline = load_options_to_cmdline(image, false);
  ASSERT_NE(cmdline, nullptr);
  EXPECT_STREQ(cmdline, "nokaslr quiet");
  ASSERT_EQ(services.measurements.size(), 1u);
  EXPECT_EQ(services.measurements[0].data, options);
  EXPECT_EQ(services.measurements[0].size, size);
  // This test calls the conversion directly and not through cmdline_of, so it returns the buffer
  // itself; otherwise the teardown would report a leak.
  fake_free_pool(cmdline);
}

TEST_F(StubOptions, a_failed_allocation_gives_no_command_line) {
  const std::u16string text = u"nokaslr";
  // Built by hand because cmdline_of treats a null result as a failure, and null is what this test
  // expects.
  unsigned char image[0x60] = {};
  const auto size = static_cast<std::uint32_t>(2 * text.size());
  const auto address = reinterpret_cast<std::uint64_t>(text.data());
  std::memcpy(image + 0x30, &size, 4);
  std::memcpy(image + 0x38, &address, 8);
  services.fail = true;
  EXPECT_EQ(load_options_to_cmdline(image, true), nullptr);
  // 7 letters and a terminator, asked for once: after the failure there is no second attempt with
  // another size.
  EXPECT_EQ(services.requests, std::vector<std::uint64_t>{8});
}

}  // namespace
