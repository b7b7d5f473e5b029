// The files named in the load options, against the fake firmware and media of
// both widths: the scan as a table of load options (words, separators, name
// ends, long names, empty names and files) with the bytes read back to back;
// the buffer's growth; chunked reads; the soft and hard limits; the
// device-path-text route and its fall to the boot device as a table; every
// failure as a table (its message, its status, nothing left allocated, no
// handle left open); unwrapped EFI_LOAD_OPTION records; the 32-bit words of
// Open.
#include "efi/stub/load_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/media_fixture.h"

namespace {

using namespace media_test;
using fake::firmware;
using fake::media;
using fake::media_file;
using fake::media_service;
using svc = fake::efi_service;

// Each test builds fake volumes, runs load_files_from_option over some load options, and compares
// the status, the bytes left in memory and the console text with the calls the fakes recorded.
// Rows of a table share one test, so each row begins with fresh(), then installs its volumes, then
// injects its failure, and only then loads. After a success one live block is expected, the buffer
// handed to the caller; after a failure nothing may stay allocated and no file handle open. Most
// tests run once per firmware width; the name scanner and the 32-bit call layout have tests of
// their own.
constexpr std::uint64_t mib = 0x100000;

// Keeps the order and puts nothing between the parts, so an empty part leaves no trace. That is
// the layout expected of the loaded files, and it also serves to assemble device paths and load
// option records.
std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same text is expected when the firmware refuses pages and when the total is refused before
// any request, so only the status and the request log tell those cases apart.
std::string alloc_failed() { return shown("ERROR: Failed to allocate memory for files"); }
std::string read_failed() { return shown("ERROR: Failed to read file"); }

// Parameterized by firmware width. The load helpers run the code under test, and the static
// helpers turn the fakes' logs into plain lists that a table row can be compared with.
class LoadFiles : public MediaFixture {
 protected:
  // What one load left behind. The bytes are a copy taken from the returned address and stay empty
  // unless the load succeeded.
  struct result {
    efi_status status;
    std::uint64_t address;
    std::uint64_t size;
    std::vector<std::uint8_t> bytes;
  };
  result load(std::uint64_t image, std::uint64_t soft = soft_limit, std::uint64_t hard = all_ones) {
    // The presets are values no test expects back: a status that was not set differs from
    // EFI_SUCCESS, and 0x5e5e tells an output left alone from one that was set to 0, which the
    // EFI_NOT_READY rows of the scan require.
    result r{all_ones, 0x5e5e, 0x5e5e, {}};
    on_firmware_stack([&] {
      // The length of the word is given in bytes: 7 UTF-16 units make 14. next_option_name takes
      // the same word with its length in units, 7.
      r.status = load_files_from_option(image, u"initrd=", 14, soft, hard, &r.address, &r.size);
    });
    // Only a success makes address and size describe a buffer. After a failure they may still hold
    // the presets, and reading there would be meaningless.
    if (r.status == EFI_SUCCESS) r.bytes = bytes_at(r.address, r.size);
    return r;
  }
  // For options that are plain text. Tests that need raw bytes, such as an odd length or a binary
  // record, build the image themselves and use the other overload.
  result load(const std::u16string& options, std::uint64_t soft = soft_limit, std::uint64_t hard = all_ones) {
    return load(image_with(options), soft, hard);
  }
  // Names in the order of the Open calls, as the firmware received them, after separators were
  // rewritten. Opens that failed are listed too: a missing file still shows up here.
  static std::vector<std::u16string> opened() {
    std::vector<std::u16string> names;
    for (const auto& call : media().opened) names.push_back(call.name);
    return names;
  }
  // The address field of a page request holds the upper limit that was asked for, not the place
  // where the pages ended up.
  static std::vector<std::uint64_t> page_limits() {
    std::vector<std::uint64_t> limits;
    for (const auto& r : firmware().page_requests) limits.push_back(r.address);
    return limits;
  }
  // The message and status of a failure, and nothing left behind.
  static void expect_clean_failure(const result& r, efi_status status, const std::string& messages) {
    EXPECT_EQ(r.status, status);
    // The whole console is compared, so a second message or a missing one fails as well as a wrong
    // one.
    EXPECT_EQ(console(), messages);
    EXPECT_TRUE(fake::leaks().empty()) << fake::leaks().size() << " blocks left";
    EXPECT_EQ(fake::open_file_handles(), 0u);
  }
};

// ---------------------------------------------------------------------------
// The scan

const std::u16string long_name(255, u'x');

// Lengths and pattern seeds differ from file to file, so a wrong file, a wrong order or a gap
// shows up in the joined bytes. The key with the backslash has no leading one, because the scan is
// expected to strip separators in front of a name.
std::map<std::u16string, media_file> scan_volume() {
  return {{u"a", {pattern(3000, 1)}},        {u"b", {pattern(2000, 2)}},   {u"boot\\a", {pattern(100, 3)}},
          {u"a\tb", {pattern(50, 4)}},        {long_name, {pattern(70, 5)}}, {u"empty", {}},
          {u"x", {pattern(10, 6)}}};
}

struct scan_case {
  const char* name;
  std::u16string options;
  // In the order of opening and with repeats. An empty file belongs here, since it is opened
  // before its size is known, although it adds no bytes.
  std::vector<std::u16string> opened;  // also the files whose bytes follow each other
  efi_status status;
};

// The long-name row shows where scanning resumes: the name is cut after 255 units, and the very
// next unit starts the rest, so the initrd=b glued to it is still found. The row with a zero unit
// passes the length 17 (8 + 1 + 8) because a string built from the bare literal would end at the
// zero.
TEST_P(LoadFiles, NamesBehindEveryInitrdWordAreReadBackToBack) {
  const scan_case cases[] = {
      {"two words", u"initrd=a initrd=b", {u"a", u"b"}, EFI_SUCCESS},
      {"forward slashes", u"initrd=/boot/a", {u"boot\\a"}, EFI_SUCCESS},
      {"backslashes", u"initrd=\\boot\\a", {u"boot\\a"}, EFI_SUCCESS},
      {"separators in a row", u"initrd=//\\/boot/a", {u"boot\\a"}, EFI_SUCCESS},
      {"inside another option's value", u"root=x,initrd=a", {u"a"}, EFI_SUCCESS},
      {"inside a longer word", u"xinitrd=a", {u"a"}, EFI_SUCCESS},
      {"the word as the last units", u"root=x initrd=", {}, EFI_NOT_READY},
      {"line feed ends a name", u"initrd=a\ninitrd=b", {u"a", u"b"}, EFI_SUCCESS},
      {"zero unit ends a name", std::u16string(u"initrd=a\0initrd=b", 17), {u"a", u"b"}, EFI_SUCCESS},
      {"tab does not", u"initrd=a\tb", {u"a\tb"}, EFI_SUCCESS},
      {"long name cut, its rest scanned", u"initrd=" + long_name + u"initrd=b", {long_name, u"b"}, EFI_SUCCESS},
      {"longer name cut", u"initrd=" + long_name + u"xxxx", {long_name}, EFI_SUCCESS},
      {"empty names skipped", u"initrd= initrd=/ initrd=a", {u"a"}, EFI_SUCCESS},
      {"no word", u"root=/dev/vda quiet", {}, EFI_NOT_READY},
      {"no load options", u"", {}, EFI_NOT_READY},
      {"only an empty file", u"initrd=empty", {u"empty"}, EFI_NOT_READY},
      {"empty file between", u"initrd=a initrd=empty initrd=b", {u"a", u"empty", u"b"}, EFI_SUCCESS},
      {"one file twice", u"initrd=x initrd=x", {u"x", u"x"}, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The same map fills the volume and supplies the expected bytes, so the two cannot drift
    // apart.
    const auto files = scan_volume();
    boot_volume(files);
    const result r = load(c.options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(opened(), c.opened);
    for (const auto& call : media().opened) {
      EXPECT_EQ(call.mode, EFI_FILE_MODE_READ);
      EXPECT_EQ(call.attributes, 0u);
    }
    // The buffer offered for the file information is 592 bytes: room for the 80 fixed bytes of
    // EFI_FILE_INFO and 256 UTF-16 units, that is a name of 255 units and its zero.
    for (std::uint64_t offered : media().info_sizes) EXPECT_EQ(offered, 592u);
    std::vector<std::vector<std::uint8_t>> parts;
    // at() throws for a name that is not on the volume, so rows of this table may list only files
    // that scan_volume() has.
    for (const auto& name : c.opened) parts.push_back(files.at(name).bytes);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(r.bytes, joined(parts));
      EXPECT_EQ(live_blocks(), 1u);
    } else {
      // Finding nothing to load must set both outputs to 0, replacing the 0x5e5e presets, and must
      // not ask for pages even when an empty file was opened.
      EXPECT_EQ(r.address, 0u);
      EXPECT_EQ(r.size, 0u);
      EXPECT_TRUE(fake::leaks().empty());
      EXPECT_TRUE(firmware().page_requests.empty()) << "nothing to hold";
    }
    // Holds for the EFI_NOT_READY rows too: options that name no file are not an error worth a
    // message.
    EXPECT_EQ(console(), "");
  }
}

TEST_P(LoadFiles, OddByteOfTheLoadOptionsIsNoUnit) {
  boot_volume({{u"a", {pattern(10, 1)}}});
  std::vector<std::uint8_t> options = fake::utf16_bytes(u"initrd=a");
  // Makes 17 bytes, which hold 8 whole units and half of another. If the stray byte were taken as
  // a unit, the name would become longer than "a" and the open would miss the file.
  options.push_back('b');
  const result r = load(fake::make_loaded_image(options, boot_device));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(opened(), std::vector<std::u16string>{u"a"});
}

TEST_P(LoadFiles, LoadOptionRecordIsScannedInItsOptionalData) {
  boot_volume({{u"a", {pattern(10, 1)}}});
  const std::vector<std::uint8_t> paths = joined({fake::file_path_node(u"\\boot.efi"), fake::end_node()});
  // The head of an EFI_LOAD_OPTION: four bytes of attributes with the active bit set, then the
  // 16-bit length of the device path list, low byte first. Only the low byte is filled in, so the
  // paths must stay shorter than 256 bytes.
  std::vector<std::uint8_t> record = {1, 0, 0, 0, static_cast<std::uint8_t>(paths.size()), 0};
  // The description needs its terminating zero, hence the explicit length 5, because the path list
  // begins right behind it. The optional data has no length field of its own and takes whatever
  // remains of the record.
  record = joined({record, fake::utf16_bytes(std::u16string(u"Boot\0", 5)), paths, fake::utf16_bytes(u"initrd=a")});
  const result r = load(fake::make_loaded_image(record, boot_device));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(opened(), std::vector<std::u16string>{u"a"});
  // The workaround is reported but is no failure: both warnings appear, in this order, and the
  // file is loaded all the same.
  EXPECT_EQ(console(), shown("WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor") +
                           shown("WARNING: [Firmware Bug]: Using OptionalData as a workaround"));
}

// Calls the scanner directly, without firmware. It takes the text by reference and shortens it, so
// repeated calls walk through the names.
TEST(OptionNameScan, TextMovesBehindEachNameAndEndsWithTheWord) {
  const std::vector<std::uint8_t> bytes = fake::utf16_bytes(u"a initrd=/x y initrd=");
  // Only points into bytes and counts units rather than bytes, so the vector must outlive it.
  option_text text{bytes.data(), static_cast<std::uint32_t>(bytes.size() / 2)};
  char16_t name[load_file_name_units];
  ASSERT_TRUE(next_option_name(text, u"initrd=", 7, name));
  EXPECT_EQ(std::u16string(name), u"x");
  // Of 21 units, 12 are used up: "a " is 2, the word 7, the slash, the x and the space 1 each.
  // That leaves the 9 of "y initrd=".
  EXPECT_EQ(text.units, 9u) << "behind the space that ended the name";
  EXPECT_FALSE(next_option_name(text, u"initrd=", 7, name)) << "no unit behind the last word";
}

// ---------------------------------------------------------------------------
// The buffer and the reads

TEST_P(LoadFiles, BufferGrowsOnlyWhenTheTotalNeedsMorePages) {
  // With pages of 4096 bytes, 3000 + 1000 = 4000 still fits one page, while 3000 + 3000 = 6000
  // needs two. The second request is for the whole new total, not for the one page missing. In the
  // last row the empty first file asks for nothing.
  const struct {
    std::size_t a, b;
    std::vector<std::uint64_t> pages_asked;
    unsigned released;
  } cases[] = {
      {3000, 1000, {1}, 0},     // b fits behind a in the same page
      {3000, 3000, {1, 2}, 1},  // b needs a second page: new buffer, a moved, the old freed
      {0, 5000, {2}, 0},
  };
  for (const auto& c : cases) {
    fresh();
    const std::vector<std::uint8_t> a = pattern(c.a, 1), b = pattern(c.b, 2);
    boot_volume({{u"a", {a}}, {u"b", {b}}});
    const result r = load(u"initrd=a initrd=b");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // Also proves that the bytes of the first file were carried over when the buffer moved.
    EXPECT_EQ(r.bytes, joined({a, b}));
    std::vector<std::uint64_t> pages;
    for (const auto& request : firmware().page_requests) pages.push_back(request.pages);
    EXPECT_EQ(pages, c.pages_asked);
    // Must stop the test on a mismatch, because the next line indexes into the list.
    ASSERT_EQ(firmware().page_releases.size(), c.released);
    if (c.released) EXPECT_EQ(firmware().page_releases[0].pages, 1u);
    EXPECT_EQ(live_blocks(), 1u);
  }
}

// A read that returns less than asked is continued with what is left. With 0xc0000 bytes per call,
// 0x280000 shrinks to 0x1c0000, 0x100000 and 0x40000. Without chunks these remainders are the
// requests themselves; with chunks each is capped at 0x100000, which gives three full requests and
// then 0x40000.
TEST_P(LoadFiles, ReadsGoInChunksOfOneMebibyteUnlessNochunk) {
  const struct {
    const char* name;
    bool nochunk;
    // The most bytes the fake returns for one Read, however many were asked for; all_ones means no
    // short reads.
    std::uint64_t firmware_limit;
    std::vector<std::uint64_t> asked;
  } cases[] = {
      {"chunked", false, all_ones, {mib, mib, mib / 2}},
      {"nochunk", true, all_ones, {5 * mib / 2}},
      {"chunked, short reads", false, 0xc0000, {mib, mib, mib, 0x40000}},
      {"nochunk, short reads", true, 0xc0000, {0x280000, 0x1c0000, 0x100000, 0x40000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    stub_options.nochunk = c.nochunk;
    media().read_limit = c.firmware_limit;
    const std::vector<std::uint8_t> big = pattern(5 * mib / 2, 7);
    boot_volume({{u"big", {big}}});
    const result r = load(u"initrd=big");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, big);
    EXPECT_EQ(media().read_requests, c.asked);
  }
}

// ---------------------------------------------------------------------------
// The limits

TEST_P(LoadFiles, BufferLiesBelowTheSoftLimitWhileTheFirmwareHasRoomThere) {
  // An injected answer leaves no request behind: recorded are the limits of
  // the calls that the firmware carried out.
  const struct {
    const char* name;
    std::uint64_t soft, hard;
    std::vector<efi_status> page_answers;  // injected, call by call
    unsigned calls;
    std::vector<std::uint64_t> recorded;
    efi_status status;
  } cases[] = {
      {"below the soft limit", soft_limit, all_ones, {}, 1, {soft_limit}, EFI_SUCCESS},
      {"soft limit full: anywhere below the hard", soft_limit, all_ones, {EFI_OUT_OF_RESOURCES}, 2, {top()},
       EFI_SUCCESS},
      {"both full", soft_limit, all_ones, {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}, 2, {}, EFI_OUT_OF_RESOURCES},
      {"other failure: no second try", soft_limit, all_ones, {EFI_NOT_FOUND}, 1, {}, EFI_NOT_FOUND},
      {"soft limit equal to the hard: one try", soft_limit, soft_limit, {EFI_OUT_OF_RESOURCES}, 1, {},
       EFI_OUT_OF_RESOURCES},
      {"soft limit above the hard: the hard", all_ones, soft_limit, {}, 1, {soft_limit}, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Calls are numbered from 1, so the first answer of the row belongs to the first AllocatePages
    // call.
    for (unsigned i = 0; i < c.page_answers.size(); ++i) fake::fail_call(svc::AllocatePages, i + 1, c.page_answers[i]);
    boot_volume({{u"a", {pattern(3000, 1)}}});
    const result r = load(u"initrd=a", c.soft, c.hard);
    // Counts the calls with injected answers as well, unlike the recorded limits: in the second
    // row two calls are made but just one limit is recorded.
    EXPECT_EQ(firmware().count(svc::AllocatePages), c.calls);
    EXPECT_EQ(page_limits(), c.recorded);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(console(), "");
      // The limit is inclusive: the last byte may lie on it. back() is the limit of the call that
      // succeeded.
      EXPECT_LE(r.address + r.size - 1, c.recorded.back());
    } else {
      expect_clean_failure(r, c.status, alloc_failed());
    }
  }
}

TEST_P(LoadFiles, TotalPastTheHardLimitIsRefusedBeforeAnyAllocation) {
  // One file larger than the limit allows.
  boot_volume({{u"a", {pattern(0x3000, 1)}}});
  // The file is 0x3000 bytes and so one more than the limit of 0x2fff, the smallest excess there
  // can be.
  expect_clean_failure(load(u"initrd=a", 0x2fff, 0x2fff), EFI_OUT_OF_RESOURCES, alloc_failed());
  EXPECT_TRUE(firmware().page_requests.empty());

  // A size that would wrap the total around: the first file is dropped too.
  fresh();
  // The third field is the size the file reports, though it holds three bytes. Added to the 0x1000
  // of the first file it wraps around to 0x7ff, which would seem to fit the page already held, so
  // the check has to notice the overflow and not just compare the sum.
  boot_volume({{u"a", {pattern(0x1000, 1)}}, {u"b", {{1, 2, 3}, false, all_ones - 0x800}}});
  expect_clean_failure(load(u"initrd=a initrd=b"), EFI_OUT_OF_RESOURCES, alloc_failed());
  EXPECT_EQ(firmware().page_requests.size(), 1u) << "only a's buffer was asked for";
  EXPECT_TRUE(media().read_requests.size() == 1) << "b is not read";
}

// ---------------------------------------------------------------------------
// The device-path text route

constexpr std::uint64_t disk_device = 0xd15c0000;
// The last slash is followed by the backslash that begins the file path. When the text is not
// taken as a device path, it is opened as an ordinary name with each slash turned into a
// backslash, which is why those rows expect two backslashes before EFI.
const std::u16string device_text = u"PciRoot(0x0)/Pci(0x1,0x1)/HD(1,MBR,0x0,0x800,0x1000)/\\EFI\\rd.img";

// Used both as the device path of the installed disk and as the front of the converted path, so
// the two match. The end node is left off because a file node or another node still has to follow.
std::vector<std::uint8_t> disk_nodes() {
  return joined({fake::device_node(2, 1, {0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0}),  // ACPI PciRoot
                 fake::device_node(1, 1, {1, 1}),                                  // PCI
                 fake::device_node(4, 1, std::vector<std::uint8_t>(38, 0x11))});  // hard drive
}

struct path_case {
  const char* name;
  // May be null. Since it runs last, it can replace the converted path or make a call fail after
  // the volumes are in place.
  std::function<void()> setup;  // after the default set-up
  bool conversion_protocol;
  std::vector<std::u16string> converted;
  std::vector<std::u16string> opened;
  std::vector<std::uint8_t> content;  // on success
  efi_status status;
  std::string console;
};

TEST_P(LoadFiles, DevicePathTextNamesTheVolumeElseTheBootDeviceServes) {
  // Four different contents, so that the loaded bytes tell both which device served the file and
  // under which name it was opened.
  const std::vector<std::uint8_t> on_disk = pattern(1500, 20), on_boot = pattern(900, 21),
                                  rooted_on_boot = pattern(700, 22), long_on_disk = pattern(60, 23);
  const std::u16string long_y(255, u'y');
  const auto with_file_node = [](std::vector<std::uint8_t> node) {
    // The node is captured by value, because the returned function runs after this helper has
    // returned. It overwrites the default conversion result with the same disk followed by the
    // given node.
    return [node] { media().text_paths[device_text] = joined({disk_nodes(), node, fake::end_node()}); };
  };
  // Only a volume that answers EFI_UNSUPPORTED passes the file on to the boot device;
  // EFI_DEVICE_ERROR ends the load. The node of four bytes 4, 4, 2, 0 claims a length of 2, less
  // than its own 4-byte header, and has to be refused without a message.
  const path_case cases[] = {
      {"device path names the volume", nullptr, true, {device_text}, {u"\\EFI\\rd.img"}, on_disk, EFI_SUCCESS, ""},
      {"file node written with slashes", with_file_node(fake::file_path_node(u"/EFI/rd.img")), true, {device_text},
       {u"\\EFI\\rd.img"}, on_disk, EFI_SUCCESS, ""},
      {"no conversion protocol", nullptr, false, {}, {u"PciRoot(0x0)\\Pci(0x1,0x1)\\HD(1,MBR,0x0,0x800,0x1000)\\\\EFI\\rd.img"},
       {}, EFI_NOT_FOUND,
       shown("ERROR: Failed to open file: PciRoot(0x0)\\Pci(0x1,0x1)\\HD(1,MBR,0x0,0x800,0x1000)\\\\EFI\\rd.img")},
      {"text names no device path", [] { media().text_paths.clear(); }, true, {device_text},
       {u"PciRoot(0x0)\\Pci(0x1,0x1)\\HD(1,MBR,0x0,0x800,0x1000)\\\\EFI\\rd.img"}, {}, EFI_NOT_FOUND,
       shown("ERROR: Failed to open file: PciRoot(0x0)\\Pci(0x1,0x1)\\HD(1,MBR,0x0,0x800,0x1000)\\\\EFI\\rd.img")},
      {"unexpected node behind the device", with_file_node(fake::device_node(4, 3, std::vector<std::uint8_t>(16, 0))),
       true, {device_text}, {}, {}, EFI_LOAD_ERROR, shown("WARNING: Unexpected device path node type: (4, 3)")},
      {"file node shorter than its header", with_file_node({4, 4, 2, 0}), true, {device_text}, {}, {},
       EFI_LOAD_ERROR, ""},
      {"file node text without its zero, cut at 255 units",
       with_file_node(fake::device_node(4, 4, fake::utf16_bytes(std::u16string(300, u'y')))), true, {device_text},
       {long_y}, long_on_disk, EFI_SUCCESS, ""},
      {"volume unsupported: the boot device with the node's name",
       [] { fake::fail_media_call(media_service::OpenVolume, 1, EFI_UNSUPPORTED); }, true, {device_text},
       {u"\\EFI\\rd.img"}, rooted_on_boot, EFI_SUCCESS, shown("ERROR: Failed to open volume")},
      {"volume fails otherwise", [] { fake::fail_media_call(media_service::OpenVolume, 1, EFI_DEVICE_ERROR); }, true,
       {device_text}, {}, {}, EFI_DEVICE_ERROR, shown("ERROR: Failed to open volume")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake::install_volume(disk_device, {{u"\\EFI\\rd.img", {on_disk}}, {long_y, {long_on_disk}}}, disk_nodes());
    // Both spellings exist here. After an unsupported volume the name comes from the file node and
    // keeps its leading backslash, so the rooted file must be the one that is read.
    boot_volume({{u"EFI\\rd.img", {on_boot}}, {u"\\EFI\\rd.img", {rooted_on_boot}}});
    if (c.conversion_protocol) fake::install_text_to_path_protocol();
    media().text_paths[device_text] =
        joined({disk_nodes(), fake::file_path_node(u"\\EFI\\rd.img"), fake::end_node()});
    // Calling an empty std::function would throw.
    if (c.setup) c.setup();

    const result r = load(u"initrd=" + device_text);
    // The text reaches the converter with its slashes intact; they become backslashes only when it
    // is opened as a plain name.
    EXPECT_EQ(media().converted, c.converted);
    EXPECT_EQ(opened(), c.opened);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(r.bytes, c.content);
      // A load can succeed and still have printed something: the row with the unsupported volume
      // reports the failed open before the boot device serves the file.
      EXPECT_EQ(console(), c.console);
      EXPECT_EQ(live_blocks(), 1u) << "the converted path is freed";
    } else {
      expect_clean_failure(r, c.status, c.console);
    }
  }
}

// Two ways to end at the boot device: the first name converts to a path without a device, the
// second has no conversion set up at all.
TEST_P(LoadFiles, PlainPathsFallToTheBootDeviceAndTheProtocolIsLookedUpOnce) {
  const std::vector<std::uint8_t> a = pattern(400, 30), b = pattern(500, 31);
  boot_volume({{u"EFI\\a", {a}}, {u"b", {b}}});
  fake::install_text_to_path_protocol();
  // What firmware makes of a plain path: a lone file node, no device.
  media().text_paths[u"EFI/a"] = joined({fake::file_path_node(u"EFI/a"), fake::end_node()});
  const result r = load(u"initrd=/EFI/a initrd=b");
  ASSERT_EQ(r.status, EFI_SUCCESS) << console();
  EXPECT_EQ(r.bytes, joined({a, b}));
  // Leading separators are gone before the conversion, but the inner slash is still there; the
  // opened name below has it replaced.
  EXPECT_EQ(media().converted, (std::vector<std::u16string>{u"EFI/a", u"b"}));
  EXPECT_EQ(opened(), (std::vector<std::u16string>{u"EFI\\a", u"b"}));
  unsigned lookups = 0;
  // Adds 1 for a matching GUID and 0 otherwise, so lookups of other protocols do not count.
  for (const auto& g : firmware().located) lookups += same_guid(g, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
  EXPECT_EQ(lookups, 1u);
  // The protocol found for the first name is kept in this variable, which spares the second name a
  // lookup.
  EXPECT_EQ(text_to_path_ref, media().text_to_path_protocol);
  EXPECT_EQ(live_blocks(), 1u);
}

// ---------------------------------------------------------------------------
// Failures

struct failure_case {
  const char* name;
  std::u16string options;
  std::function<void()> provoke;
  efi_status status;
  std::string console;
};

// Most rows let the first file succeed and fail on the second, so that there is a filled buffer to
// drop. The injected call number 2 is the second file's: each has 3000 bytes and takes one read,
// and 6000 bytes together need a second page request. That request fails with EFI_NOT_FOUND
// because EFI_OUT_OF_RESOURCES would be followed by another try.
TEST_P(LoadFiles, EveryFailureDropsWhatWasReadAndClosesEveryHandle) {
  const failure_case cases[] = {
      {"no file system on the boot device", u"initrd=a", [] { firmware().handle_protocols.clear(); },
       EFI_UNSUPPORTED, shown("ERROR: Failed to handle fs_proto")},
      {"boot volume does not open", u"initrd=a",
       [] { fake::fail_media_call(media_service::OpenVolume, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       shown("ERROR: Failed to open volume")},
      {"second file missing", u"initrd=a initrd=missing", nullptr, EFI_NOT_FOUND,
       shown("ERROR: Failed to open file: missing")},
      {"no information", u"initrd=a initrd=b",
       [] { fake::fail_media_call(media_service::GetInfo, 2, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       shown("ERROR: Failed to get file info")},
      {"directory", u"initrd=a initrd=dir", nullptr, EFI_LOAD_ERROR, shown("ERROR: Failed to open file: dir")},
      {"no pages for the second file", u"initrd=a initrd=b",
       [] { fake::fail_call(svc::AllocatePages, 2, EFI_NOT_FOUND); }, EFI_NOT_FOUND, alloc_failed()},
      {"read fails", u"initrd=a initrd=b", [] { fake::fail_media_call(media_service::Read, 2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, read_failed()},
      {"read without progress", u"initrd=a initrd=b", [] { media().empty_read = 2; }, EFI_LOAD_ERROR, read_failed()},
      {"read reports more than asked", u"initrd=a", [] { media().overlong_read = 1; }, EFI_LOAD_ERROR,
       read_failed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    boot_volume({{u"a", {pattern(3000, 1)}}, {u"b", {pattern(3000, 2)}}, {u"dir", {{}, true}}});
    if (c.provoke) c.provoke();
    expect_clean_failure(load(c.options), c.status, c.console);
  }
}

TEST_P(LoadFiles, MissingOutReferencesOrWordAreRefusedUntouched) {
  boot_volume({{u"a", {pattern(10, 1)}}});
  const std::uint64_t image = image_with(u"initrd=a");
  std::uint64_t address = 7, size = 7;
  // Starts as zeros, which is EFI_SUCCESS, so a call that did not set its entry fails the check
  // below.
  efi_status statuses[3] = {};
  on_firmware_stack([&] {
    statuses[0] = load_files_from_option(image, u"initrd=", 14, soft_limit, all_ones, nullptr, &size);
    statuses[1] = load_files_from_option(image, u"initrd=", 14, soft_limit, all_ones, &address, nullptr);
    // A word of length 0 would match at every position, so it is refused like a missing output.
    statuses[2] = load_files_from_option(image, u"initrd=", 0, soft_limit, all_ones, &address, &size);
  });
  for (efi_status s : statuses) EXPECT_EQ(s, EFI_INVALID_PARAMETER);
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(size, 7u);
  // The arguments are checked first: nothing was asked of the firmware or the media, not even for
  // the loaded image.
  EXPECT_TRUE(firmware().call_log.empty());
  EXPECT_TRUE(media().call_log.empty());
}

// Runs each LoadFiles test twice, once per width. The scanner test and the 32-bit test below are
// not part of this suite and run once.
INSTANTIATE_TEST_SUITE_P(Widths, LoadFiles, testing::Bool(), width_name);

// ---------------------------------------------------------------------------
// The 32-bit form

TEST_F(MediaFirmware32, OpenGetsModeAndAttributesAsTwoWordsEachAndSizesGoByAddress) {
  fake::install_volume(boot_device, {{u"a", {pattern(3000, 1)}}});
  const std::uint64_t image = fake::make_loaded_image(fake::utf16_bytes(u"initrd=a"), boot_device);
  std::uint64_t address = 0, size = 0;
  efi_status status = all_ones;
  // The 32-bit firmware receives addresses as single 32-bit words, so locals passed by address
  // must lie below 4 GiB, which an ordinary 64-bit stack does not ensure.
  fake::run_on_low_stack([&] {
    status = load_files_from_option(image, u"initrd=", 14, soft_limit, all_ones, &address, &size);
  });
  ASSERT_EQ(status, EFI_SUCCESS);
  // The hard limit was all_ones, yet the buffer must end below 4 GiB, where 32-bit firmware can
  // reach it.
  EXPECT_LE(address + size - 1, 0xffffffffu);

  unsigned opens = 0, reads = 0, infos = 0;
  for (const auto& call : firmware().calls32) {
    // Word 0 is the file handle itself, then come NewHandle and FileName. The two 64-bit arguments
    // follow as low and high word: the mode in words 3 and 4, the attributes in 5 and 6. Passing
    // either as one word would shift everything behind it.
    if (call.function == fake::media_function_word32(media_service::Open)) {
      ++opens;
      EXPECT_NE(call.words[1], 0u) << "NewHandle by address";
      EXPECT_EQ(call.words[3], 1u) << "EFI_FILE_MODE_READ, low word";
      EXPECT_EQ(call.words[4], 0u);
      EXPECT_EQ(call.words[5], 0u);
      EXPECT_EQ(call.words[6], 0u);
    }
    if (call.function == fake::media_function_word32(media_service::Read)) {
      ++reads;
      // Read takes a pointer to the size so that it can report how much it delivered; 3000 in this
      // word would mean the value was passed instead.
      EXPECT_NE(call.words[1], 3000u) << "the size goes by address";
    }
    if (call.function == fake::media_function_word32(media_service::GetInfo)) {
      ++infos;
      // One word further than in Read, because GetInfo has the information type before the size.
      EXPECT_NE(call.words[2], 592u) << "the size goes by address";
    }
  }
  // Without these counts the loop would pass even if no call had matched. One read is enough,
  // since 3000 bytes fit in a single chunk.
  EXPECT_EQ(opens, 1u);
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(infos, 1u);
  // What the firmware read through those addresses.
  EXPECT_EQ(media().read_requests, std::vector<std::uint64_t>{3000});
  EXPECT_EQ(media().info_sizes, std::vector<std::uint64_t>{592});
}

}  // namespace
