// The RAM-disk step against the fake firmware and media of both widths: the
// media device path (the provider's calls, the loader-data pages at or below
// the hard limit, the record published) and its failures as one table (size
// query, pages, load, publication; nothing left, the file route not taken);
// the measurement as a table of protocols with the 39 event bytes exact; the
// routes (noinitrd, media path over "initrd=", the file route when the media
// path has no RAM disk, the handover road, the file route's own outcomes);
// the load-option event and the main flow's hook; the 32-bit argument words.
#include "efi/stub/initrd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/lib/console.h"
#include "efi/stub/stub_main.h"
#include "tests/unit/media_fixture.h"

namespace {

using namespace media_test;
using fake::firmware;
using fake::media;
using fake::media_service;
using svc = fake::efi_service;

// 5000 is not a multiple of 4096, so the byte length (5000) and the allocated size (2 * 4096 =
// 8192) differ, and a check can tell which of the two the code used.
constexpr std::size_t disk_bytes = 5000;  // two pages

const std::string loaded_media = shown("Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path");
const std::string measured = shown("Measured initrd data into PCR 9");
const std::string loaded_files = shown("Loaded initrd from command line option");
// The tests compare the whole console text by equality, so a step that printed this message twice,
// or in the wrong place, would fail as well.
std::string load_failed(efi_status status) { return shown("ERROR: Failed to load initrd: 0x" + hex(status)); }

// The RAM disk's tagged event: 39 bytes, with this PCR or register index.
std::vector<std::uint8_t> initrd_event(std::uint8_t index) {
  // The first byte, 0x27, is the total of 39: 26 fixed bytes plus 13 of data. The index sits at
  // offset 10, the one byte that differs between a TCG2 and a CC event of the same disk.
  std::vector<std::uint8_t> e = {0x27, 0, 0, 0, 0x0e, 0, 0, 0, 0x01, 0x00, index, 0,    0,    0,
                                 0x06, 0, 0, 0, 0xec, 0x22, 0x3b, 0x8f, 0x0d, 0,    0, 0};
  for (char c : std::string("Tavro initrd")) e.push_back(static_cast<std::uint8_t>(c));
  // The terminating NUL belongs to the data: 12 characters + 1 = 13, the 0x0d in the fixed part.
  e.push_back(0);
  return e;
}

TEST(InitrdMediaPath, IsTheVendorMediaNodeOfTheRamDiskGuidThenTheEnd) {
  // 24 bytes in two nodes: the vendor node gives its own length as 0x14 (20), and the last four
  // bytes are the end node. Those four are what the provider later receives as the rest of the
  // path.
  const std::uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                     0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(initrd_media_path, expected, sizeof expected), 0);
}

// Wraps one run of the step so that its status and record pointer come back together, and looks up
// the published record in the fake firmware's own tables, so that publication is checked apart
// from the pointer the step returns.
class InitialRamdisk : public MediaFixture {
 protected:
  struct outcome {
    efi_status status;
    initrd_record* record;
  };
  // "Not written" for the record reference.
  static initrd_record* unwritten() { return reinterpret_cast<initrd_record*>(std::uintptr_t{0x5e5e0}); }

  // With give_reference true the step gets &o.record and the reference argument is ignored; with
  // false it gets reference itself, which is null by default. That is how a caller who wants no
  // record back is tested.
  outcome fetch(std::uint64_t loaded_image, initrd_record** reference = nullptr, bool give_reference = true) {
    // Both fields start with values the tests do not expect from the step, so a result that was
    // never written cannot pass for EFI_SUCCESS or for a null record.
    outcome o{all_ones, unwritten()};
    on_firmware_stack([&] {
      o.status = fetch_initial_ramdisk(loaded_image, soft_limit, all_ones, give_reference ? &o.record : reference);
    });
    return o;
  }
  // Returns the first table under the RAM disk's GUID, or null when nothing was published; the
  // failure tests rely on that null.
  static const initrd_record* installed() {
    for (const auto& [guid, table] : fake::config_tables())
      if (same_guid(guid, TAVRO_EFI_INITRD_MEDIA_GUID)) return at<const initrd_record>(table);
    return nullptr;
  }
  // The PE road with an "initrd=" file that the boot volume holds: the file
  // route could serve.
  std::uint64_t image_naming_a_file() {
    // The file really is on the volume, so when a test finds media().opened empty, the file route
    // was not tried at all, rather than tried in vain.
    boot_volume({{u"rd", {pattern(100, 9)}}});
    return image_with(u"initrd=rd");
  }
  // Console output goes through the firmware too; leaving OutputString out lets a test compare the
  // remaining calls with an exact list, whatever was printed.
  static std::vector<svc> services() {
    std::vector<svc> out;
    for (svc s : firmware().call_log)
      if (s != svc::OutputString) out.push_back(s);
    return out;
  }
};

// ---------------------------------------------------------------------------
// The media device path

TEST_P(InitialRamdisk, MediaPathDiskLandsInLoaderDataPagesAndIsPublishedForTheKernel) {
  const std::vector<std::uint8_t> disk = pattern(disk_bytes, 1);
  fake::install_ramdisk_provider(disk);
  // A loaded image of 0 gives the step no options to read "initrd=" words from, so a disk can come
  // from the media path alone.
  const outcome r = fetch(0);
  ASSERT_EQ(r.status, EFI_SUCCESS) << console();

  const initrd_record* record = installed();
  ASSERT_NE(record, nullptr) << "no table under the RAM disk's GUID";
  EXPECT_EQ(r.record, record);
  EXPECT_EQ(record->length, disk_bytes);
  EXPECT_EQ(bytes_at(record->address, disk_bytes), disk);

  // The record: 16 bytes of loader-data pool; the disk: loader-data pages
  // anywhere at or below the hard limit (4 GiB - 1 for 32-bit firmware).
  ASSERT_EQ(firmware().page_requests.size(), 1u);
  // For AllocateMaxAddress the address passed in is an upper bound, not a wish, hence the
  // comparison with top(). The 5000 bytes round up to 2 pages.
  const fake::page_request& pages = firmware().page_requests[0];
  EXPECT_EQ(pages.type, static_cast<std::uint32_t>(AllocateMaxAddress));
  EXPECT_EQ(pages.memory_type, static_cast<std::uint32_t>(EfiLoaderData));
  EXPECT_EQ(pages.pages, 2u);
  EXPECT_EQ(pages.address, top());
  // The whole list is compared: with no measurement protocol installed, no pool for an event may
  // be requested, so the record's 16 bytes are the single request.
  EXPECT_EQ(firmware().pool_requests, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{EfiLoaderData, 16}}));
  EXPECT_EQ(live_blocks(), 2u) << "the disk's pages and its record stay for the kernel";

  // A size query, then the load, both for the rest of the path behind the
  // vendor node (its end node), not as a boot selection.
  const auto& calls = media().load_file_calls;
  // An assertion, since the lines below index both calls. The null buffer and size 0 of the first
  // make the provider report the size it needs; the second must pass back exactly that size.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].buffer, 0u);
  EXPECT_EQ(calls[0].size_in, 0u);
  EXPECT_EQ(calls[1].buffer, record->address);
  EXPECT_EQ(calls[1].size_in, disk_bytes);
  for (const auto& call : calls) {
    EXPECT_FALSE(call.boot_policy);
    EXPECT_EQ(call.file_path_header, (std::vector<std::uint8_t>{0x7f, 0xff, 0x04, 0x00}));
  }
  EXPECT_EQ(console(), loaded_media) << "nothing to measure with";
}

TEST_P(InitialRamdisk, SmallerSizeOfTheLoadIsTheDiskLengthInPagesAsAllocated) {
  fake::install_ramdisk_provider(pattern(disk_bytes, 2));
  // The provider holds 5000 bytes but reports 10 after the load. The record must carry 10, while
  // the allocation stays at the two pages sized by the query.
  media().provider->reported_size = 10;
  const outcome r = fetch(0);
  ASSERT_EQ(r.status, EFI_SUCCESS) << console();
  EXPECT_EQ(r.record->length, 10u);
  // Without this count the loop could pass by finding no page block at all; two blocks mean the
  // pages and the record.
  ASSERT_EQ(fake::leaks().size(), 2u);
  for (const auto& block : fake::leaks())
    if (!block.pool) EXPECT_EQ(block.bytes, 2 * 4096u);
}

// What measures the disk: the TCG2 protocol, else the CC measurement
// protocol's register for PCR 9, else nothing. A failed measurement warns
// and the disk is loaded all the same.
struct measurement_case {
  const char* name;
  bool tcg2;
  bool cc;
  // Runs after the provider is installed and before the default protocols, so a case can put in a
  // TCG2 protocol of its own that fails.
  std::function<void()> provoke;
  bool hashed;               // HashLogExtendEvent was called
  std::uint8_t index_field;  // the event's PCRIndex / MrIndex
  // False also when the mapping was asked for and failed: the calls made are counted separately
  // from the PCRs answered.
  bool mapped;               // MapPcrToMrIndex answered for PCR 9
  std::string console_after_load;
};

TEST_P(InitialRamdisk, DiskIsMeasuredThroughTheFirstMeasurementProtocolFound) {
  // Event 0 is the RAM disk and event 1 the load options; 2 is already refused, as the tests of
  // measure_event_record show.
  const std::string warning = "WARNING: Failed to measure data for event 0: 0x";
  // In the last case the first AllocatePool is the event's, because the measurement comes after
  // the load but before the record is allocated. The record's own request is then the second one
  // and succeeds, so the disk is still published.
  const measurement_case cases[] = {
      {"TCG2", true, false, nullptr, true, 9, false, measured},
      {"CC maps PCR 9 to its register", false, true, nullptr, true, 3, true, measured},
      {"TCG2 before CC", true, true, nullptr, true, 9, false, measured},
      {"neither: silently unmeasured", false, false, nullptr, false, 0, false, ""},
      {"TCG2 fails", true, false, [] { fake::install_tcg2_protocol(EFI_DEVICE_ERROR); }, true, 9, false,
       shown(warning + hex(EFI_DEVICE_ERROR))},
      {"CC mapping fails", false, true,
       [] { fake::fail_media_call(media_service::MapPcrToMrIndex, 1, EFI_INVALID_PARAMETER); }, false, 0, false,
       shown(warning + hex(EFI_INVALID_PARAMETER))},
      {"no pool for the event", true, false,
       [] { fake::fail_call(svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, false, 0, false,
       shown(warning + hex(EFI_OUT_OF_RESOURCES))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not per case; without a new start, failures set up and
    // tables installed by one case would reach the next.
    fresh();
    const std::vector<std::uint8_t> disk = pattern(disk_bytes, 3);
    fake::install_ramdisk_provider(disk);
    if (c.provoke) c.provoke();
    // Skipped if provoke has already installed a protocol; installing the default here would
    // replace the failing one.
    if (c.tcg2 && media().tcg2_protocol == 0) fake::install_tcg2_protocol();
    if (c.cc) fake::install_cc_protocol();

    const outcome r = fetch(0);
    ASSERT_EQ(r.status, EFI_SUCCESS) << console();
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(console(), loaded_media + c.console_after_load);
    EXPECT_EQ(live_blocks(), 2u) << "the event's pool is freed";
    EXPECT_EQ(media().mapped_pcrs, c.mapped ? std::vector<std::uint32_t>{9} : std::vector<std::uint32_t>{});
    // Counts the calls made, including a failed one. With TCG2 present the CC protocol must not be
    // asked, even if it is installed.
    EXPECT_EQ(media().count(media_service::MapPcrToMrIndex), c.cc && !c.tcg2 ? 1u : 0u);
    ASSERT_EQ(media().measurements.size(), c.hashed ? 1u : 0u);
    // Nothing was recorded in these cases, so measurements[0] below would not exist.
    if (!c.hashed) continue;
    const fake::measurement_call& m = media().measurements[0];
    EXPECT_EQ(m.protocol, c.tcg2 ? media().tcg2_protocol : media().cc_protocol);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.data, installed()->address);
    EXPECT_EQ(m.length, disk_bytes);
    EXPECT_EQ(m.data_bytes, disk) << "the digest covers the loaded disk";
    EXPECT_EQ(m.event, initrd_event(c.index_field));
  }
}

// Every failure of the media route: its status with one message, nothing of
// the step left allocated, no record, and no fall to the "initrd=" files.
struct media_failure {
  const char* name;
  std::function<void()> provoke;
  efi_status status;
  bool pages_given_back;  // the disk's two pages were allocated and freed
  bool loaded;            // the disk was loaded (and said so) before the failure
};

// A case passes if the step returns the expected status, prints exactly the expected text, leaves
// the record reference untouched and gives back what it took.
TEST_P(InitialRamdisk, MediaRouteFailuresEndTheStepWithNothingLeft) {
  // Faults of the provider itself (wrong size answer, empty disk, failed or oversized load) all
  // become EFI_LOAD_ERROR, while a failing firmware service keeps its own status. EFI_NOT_FOUND
  // from AllocatePages must not be taken for "no RAM disk here", which would start the file route.
  const media_failure cases[] = {
      {"size query answered with success", [] { media().provider->size_query_answer = EFI_SUCCESS; },
       EFI_LOAD_ERROR, false, false},
      {"size query answered with an error", [] { media().provider->size_query_answer = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR, false, false},
      {"size query finds an empty disk", [] { media().provider->bytes.clear(); }, EFI_LOAD_ERROR, false, false},
      {"no pages (not found)", [] { fake::fail_call(svc::AllocatePages, 1, EFI_NOT_FOUND); }, EFI_NOT_FOUND,
       false, false},
      {"no pages (out of resources)", [] { fake::fail_call(svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, false, false},
      {"load fails", [] { fake::fail_media_call(media_service::LoadFile, 2, EFI_DEVICE_ERROR); }, EFI_LOAD_ERROR,
       true, false},
      {"load reports more than was asked for", [] { media().provider->reported_size = disk_bytes + 1; },
       EFI_LOAD_ERROR, true, false},
      {"no pool for the record", [] { fake::fail_call(svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, true, true},
      {"table not installed", [] { fake::fail_call(svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, true, true},
      {"table not installed after a shorter load",
       [] {
         // The reported 10 bytes would round up to one page, but two were allocated. The release
         // must therefore use the size from the query, not the length the load reported.
         media().provider->reported_size = 10;
         fake::fail_call(svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, true, true},
      {"device path search fails otherwise", [] { fake::fail_call(svc::LocateDevicePath, 1, EFI_INVALID_PARAMETER); },
       EFI_INVALID_PARAMETER, false, false},
      {"provider's protocol refused", [] { fake::fail_call(svc::HandleProtocol, 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake::install_ramdisk_provider(pattern(disk_bytes, 4));
    const std::uint64_t image = image_naming_a_file();
    // Comes after the provider is installed, because several cases change media().provider in
    // place.
    c.provoke();

    const outcome r = fetch(image);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.record, unwritten());
    EXPECT_EQ(console(), (c.loaded ? loaded_media : "") + load_failed(c.status));
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(fake::leaks().empty()) << fake::leaks().size() << " blocks left";
    EXPECT_TRUE(media().opened.empty()) << "the file route ran";
    if (c.pages_given_back) {
      // Exactly one release: a second one for the same pages would be a double free, none a leak.
      ASSERT_EQ(firmware().page_releases.size(), 1u);
      EXPECT_EQ(firmware().page_releases[0].pages, 2u) << "freed with the size allocated";
    }
  }
}

// ---------------------------------------------------------------------------
// The routes

TEST_P(InitialRamdisk, NoinitrdLoadsNothingAndAsksTheFirmwareNothing) {
  // A provider, a measurement protocol and a readable file are all in place, so the empty call
  // logs show that the option is checked before any of them is looked at.
  stub_options.noinitrd = 1;
  fake::install_ramdisk_provider(pattern(disk_bytes, 5));
  fake::install_tcg2_protocol();
  const outcome r = fetch(image_naming_a_file());
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.record, unwritten());
  EXPECT_TRUE(firmware().call_log.empty());
  EXPECT_TRUE(media().call_log.empty());
  EXPECT_EQ(console(), "");
}

TEST_P(InitialRamdisk, MediaPathWinsOverInitrdWords) {
  const std::vector<std::uint8_t> disk = pattern(disk_bytes, 6);
  fake::install_ramdisk_provider(disk);
  const outcome r = fetch(image_naming_a_file());
  ASSERT_EQ(r.status, EFI_SUCCESS) << console();
  EXPECT_EQ(bytes_at(r.record->address, r.record->length), disk);
  EXPECT_TRUE(media().opened.empty());
  EXPECT_EQ(console(), loaded_media);
}

TEST_P(InitialRamdisk, FilesTakeOverWhenTheMediaPathHasNoRamDisk) {
  // EFI_NOT_FOUND from either lookup hands over to the files. Other errors from the same two calls
  // end the step instead, as the failure table has it for EFI_INVALID_PARAMETER and
  // EFI_UNSUPPORTED.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"no provider", nullptr},
      {"media path not found", [] {
         fake::install_ramdisk_provider(pattern(disk_bytes, 7));
         fake::fail_call(svc::LocateDevicePath, 1, EFI_NOT_FOUND);
       }},
      {"provider's protocol not found", [] {
         fake::install_ramdisk_provider(pattern(disk_bytes, 7));
         fake::fail_call(svc::HandleProtocol, 1, EFI_NOT_FOUND);
       }},
  };
  for (const auto& [name, provoke] : cases) {
    SCOPED_TRACE(name);
    fresh();
    // The two files must end up back to back in command-line order with no padding between them:
    // bytes 0 to 2999 from a, 3000 to 4999 from b.
    const std::vector<std::uint8_t> a = pattern(3000, 8), b = pattern(2000, 9);
    boot_volume({{u"a", {a}}, {u"b", {b}}});
    // Present on purpose of the check below: the empty measurement list would prove nothing if
    // there were no protocol to measure with.
    fake::install_tcg2_protocol();
    if (provoke) provoke();
    const outcome r = fetch(image_with(u"initrd=a initrd=b"));
    ASSERT_EQ(r.status, EFI_SUCCESS) << console();
    ASSERT_EQ(r.record, installed());
    std::vector<std::uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(r.record->length, both.size());
    EXPECT_EQ(bytes_at(r.record->address, both.size()), both);
    EXPECT_TRUE(media().measurements.empty()) << "files are never measured";
    EXPECT_EQ(console(), loaded_files);
    EXPECT_EQ(live_blocks(), 2u) << "the files' pages and the record";
  }
}

TEST_P(InitialRamdisk, HandoverRoadWithoutProviderHasNoRamDisk) {
  const outcome r = fetch(0);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.record, unwritten());
  // One lookup of the media path and nothing more: with no loaded image the file route has nothing
  // to ask the firmware for.
  EXPECT_EQ(services(), std::vector<svc>{svc::LocateDevicePath});
  EXPECT_EQ(console(), "");
}

// The file route's own outcomes: a boot without RAM disk when it names
// nothing or finds no file system, a failure when a named file is missing.
struct file_route_case {
  const char* name;
  std::u16string options;
  bool boot_volume;
  efi_status status;
  std::string console;
};

TEST_P(InitialRamdisk, FileRouteOutcomesAsTheBootSeesThem) {
  // Success with an untouched record means "boot on without a RAM disk", even where an error was
  // printed for the file system. A named file that is missing is a failure, and prints two
  // messages: one from opening the file, one from the step.
  const file_route_case cases[] = {
      {"no initrd= word", u"root=/dev/vda quiet", true, EFI_SUCCESS, ""},
      {"only an empty file", u"initrd=empty", true, EFI_SUCCESS, ""},
      {"no file system on the boot device", u"initrd=a", false, EFI_SUCCESS,
       shown("ERROR: Failed to handle fs_proto")},
      {"missing file", u"initrd=missing", true, EFI_NOT_FOUND,
       shown("ERROR: Failed to open file: missing") + load_failed(EFI_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.boot_volume) boot_volume({{u"a", {pattern(10, 1)}}, {u"empty", {}}});
    const outcome r = fetch(image_with(c.options));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.record, unwritten());
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(console(), c.console);
    EXPECT_TRUE(fake::leaks().empty());
  }
}

TEST_P(InitialRamdisk, WithoutAReferenceTheRecordIsStillInstalled) {
  fake::install_ramdisk_provider(pattern(disk_bytes, 10));
  // Passes a null reference. The step must not write through it, and the record can still be found
  // through the configuration table.
  const outcome r = fetch(0, nullptr, false);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->length, disk_bytes);
}

// ---------------------------------------------------------------------------
// The load-option event

// A tagged event as the measurement protocols receive it.
std::vector<std::uint8_t> tagged_event(std::uint32_t index, std::uint32_t id, const std::string& text) {
  std::vector<std::uint8_t> e;
  const auto put32 = [&e](std::uint32_t v) {
    // Lowest byte first: 52 becomes 0x34, 0, 0, 0.
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto data_size = static_cast<std::uint32_t>(text.size() + 1);
  put32(26 + data_size);
  // The header's length, which leaves out the leading total: 4 for this field, 2 for the version,
  // 4 for the index and 4 for the type make 14. The total (4) and the id and data size (8) bring
  // the fixed part to 26.
  put32(14);
  e.push_back(1);
  e.push_back(0);
  put32(index);
  put32(6);
  put32(id);
  put32(data_size);
  e.insert(e.end(), text.begin(), text.end());
  e.push_back(0);
  return e;
}

TEST_P(InitialRamdisk, LoadOptionsEventIsFiftyTwoBytesIntoPcr9) {
  fake::install_tcg2_protocol();
  const std::vector<std::uint8_t> options = fake::utf16_bytes(u"root=/dev/vda");
  // The vector's storage may lie above 4 GiB, where 32-bit firmware cannot reach it, so the
  // options are copied to low memory first.
  auto* data = static_cast<std::uint8_t*>(fake::low_memory(options.size()));
  std::memcpy(data, options.data(), options.size());
  efi_status status = all_ones;
  on_firmware_stack([&] { status = measure_event_record(address_of(data), options.size(), 1); });
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(media().measurements.size(), 1u);
  const fake::measurement_call& m = media().measurements[0];
  EXPECT_EQ(m.data_bytes, options);
  EXPECT_EQ(m.event.size(), 52u);
  EXPECT_EQ(m.event, tagged_event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  EXPECT_TRUE(fake::leaks().empty());
}

TEST_P(InitialRamdisk, MeasurementWithoutProtocolIsUnsupportedAndSilent) {
  // Starts as EFI_SUCCESS, so the expected error can only come from the call.
  efi_status status = 0;
  on_firmware_stack([&] { status = measure_event_record(0x1000, 16, 0); });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "");
  // The order of the two lookups is the order of preference: TCG2 first, CC when that is not
  // found.
  ASSERT_EQ(firmware().located.size(), 2u);
  EXPECT_TRUE(same_guid(firmware().located[0], EFI_TCG2_PROTOCOL_GUID));
  EXPECT_TRUE(same_guid(firmware().located[1], EFI_CC_MEASUREMENT_PROTOCOL_GUID));
}

TEST_P(InitialRamdisk, UnknownEventIsRefusedWithoutAskingTheFirmware) {
  // With a working protocol in place, the refusal can only be due to the event number; the empty
  // call log shows that the number is checked before any protocol is looked up.
  fake::install_tcg2_protocol();
  efi_status status = 0;
  on_firmware_stack([&] { status = measure_event_record(0x1000, 16, 2); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(firmware().call_log.empty());
}

// The main flow's services measure the raw load options through this step's
// measurement before converting them.
TEST_P(InitialRamdisk, MainFlowServicesMeasureTheRawLoadOptions) {
  // The hooks are global and connecting the services may replace them. They are put back before
  // the first assertion, since a failing ASSERT returns from the test at once.
  const struct port_io_hooks saved_ports = port_io_hooks;
  connect_stub_services();
  fake::install_tcg2_protocol();
  const std::vector<std::uint8_t> options = fake::utf16_bytes(u"initrd=rd quiet");
  const std::uint64_t image = fake::make_loaded_image(options, boot_device);
  char* cmdline = nullptr;
  on_firmware_stack([&] { cmdline = load_options_to_cmdline(at<const void>(image), wide()); });
  port_io_hooks = saved_ports;
  ASSERT_NE(cmdline, nullptr);
  EXPECT_STREQ(cmdline, "initrd=rd quiet");
  ASSERT_EQ(media().measurements.size(), 1u);
  // The digest covers the UTF-16 bytes as the firmware handed them over, not the converted command
  // line compared above.
  EXPECT_EQ(media().measurements[0].data_bytes, options);
  EXPECT_EQ(media().measurements[0].event, tagged_event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
}

// Runs each TEST_P of the fixture twice, once per firmware width; a test added there must hold for
// both.
INSTANTIATE_TEST_SUITE_P(Widths, InitialRamdisk, testing::Bool(), width_name);

// ---------------------------------------------------------------------------
// The 32-bit form

// The words of the provider's calls and of the measurement: pointers to
// variables, 64-bit values as two words, low first.
TEST_F(MediaFirmware32, ProviderAndMeasurementGetTheirArgumentsAsWords) {
  const std::uint64_t provider = fake::install_ramdisk_provider(pattern(disk_bytes, 11));
  const std::uint64_t tcg2 = fake::install_tcg2_protocol();
  initrd_record* record = nullptr;
  efi_status status = all_ones;
  // The step hands the firmware addresses of its own local variables as 32-bit words, so its stack
  // has to lie below 4 GiB.
  fake::run_on_low_stack([&] { status = fetch_initial_ramdisk(0, soft_limit, all_ones, &record); });
  ASSERT_EQ(status, EFI_SUCCESS);

  // The function words from the protocol tables pick the provider's and the measurement's calls
  // out of the log of all 32-bit calls.
  const std::uint32_t load_word = at<efi_load_file2_protocol32>(provider)->LoadFile;
  const std::uint32_t hash_word = at<efi_tcg2_protocol32>(tcg2)->HashLogExtendEvent;
  std::vector<fake::call32_record> loads, hashes;
  for (const auto& call : firmware().calls32) {
    if (call.function == load_word) loads.push_back(call);
    if (call.function == hash_word) hashes.push_back(call);
  }
  ASSERT_EQ(loads.size(), 2u);
  for (const auto& load : loads) {
    EXPECT_EQ(load.words[0], static_cast<std::uint32_t>(provider));
    EXPECT_EQ(load.words[2], 0u) << "BootPolicy FALSE";
    EXPECT_NE(load.words[3], 0u) << "BufferSize by address";
  }
  // Word 4 is the buffer: null in the size query, the disk's pages in the load.
  EXPECT_EQ(loads[0].words[4], 0u);
  EXPECT_EQ(loads[1].words[4], static_cast<std::uint32_t>(record->address));
  ASSERT_EQ(hashes.size(), 1u);
  // Word 0 is the protocol and word 7 the event's address. Between them come three 64-bit values
  // as low and high words: flags (1, 2), data address (3, 4) and length (5, 6). A value passed as
  // one word would shift all that follow.
  const auto& w = hashes[0].words;
  EXPECT_EQ(w[0], static_cast<std::uint32_t>(tcg2));
  EXPECT_EQ(w[1], 0u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], static_cast<std::uint32_t>(record->address));
  EXPECT_EQ(w[4], 0u);
  EXPECT_EQ(w[5], disk_bytes);
  EXPECT_EQ(w[6], 0u);
  EXPECT_NE(w[7], 0u);
  // Tests the last byte, not the end: a disk that ends exactly at 4 GiB is still within reach.
  EXPECT_LE(record->address + disk_bytes - 1, 0xffffffffu);
  EXPECT_LE(address_of(record), 0xffffffffu);
}

}  // namespace
