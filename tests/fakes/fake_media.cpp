// The fake media and measurement protocols: the handlers over one state,
// their ms_abi entries for 64-bit firmware and their function words for
// 32-bit firmware, the protocol instances, and the builders of device paths
// and loaded images.
#include "tests/fakes/fake_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/fakes/fake_firmware.h"

namespace fake {
namespace {

// UEFI on x86-64 uses the Microsoft calling convention, while a host build may use another. Each
// function whose address goes into a 64-bit protocol slot must carry this attribute, or its
// arguments would be read from the wrong registers.
#define MS_ABI __attribute__((ms_abi))

// Serves as a lookup key that ties the device path entry of the RAM disk to its protocol entry. It
// is compared and passed on here, not dereferenced.
constexpr std::uint64_t provider_handle = 0x1d15c000;
constexpr std::uint64_t file_protocol_revision = 0x10000;
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// Shared by all handlers and builders below. The two answers after it lie outside media_state, so
// reset_media has to restore them separately.
media_state state;
efi_status tcg2_answer = EFI_SUCCESS;
efi_status cc_answer = EFI_SUCCESS;

// An EFI_FILE_PROTOCOL instance handed out: a volume's top directory or a
// file of it.
struct file_handle {
  std::uint64_t volume;  // the simple-file-system protocol
  // Open needs a handle with this set; Read and GetInfo need one with it clear. live_handle
  // enforces the difference.
  bool root;
  // The full name given to Open, which is also the key into the volume's file map; empty for a top
  // directory.
  std::u16string name;
  // Byte offset of the next Read. It grows by the bytes really copied, so it stays within the
  // file.
  std::uint64_t position = 0;
  bool closed = false;
};
// Keyed by the address of the protocol instance, which is what callers pass as self. Closed
// entries stay until reset_media, so that a second Close or a use after Close is recognised and
// fails the test.
std::map<std::uint64_t, file_handle> handles;

template <typename T>
T* ptr(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}
std::uint64_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Turns the halves into the in-memory GUID layout and compares all bytes. A null GUID matches
// nothing.
bool same_guid(const efi_guid* g, efi_guid_halves h) {
  const efi_guid w = efi_guid_from_halves(h);
  return g && std::memcmp(g, &w, sizeof(efi_guid)) == 0;
}

// Common entry of the handlers: counts and logs the call, then decides whether it may go on. An
// empty result means carry on; a status means the handler must return at once without touching its
// outputs. Counting comes first, so refused and injected calls also use up a number.
std::optional<efi_status> enter(media_service s) {
  const unsigned n = ++state.calls[static_cast<std::size_t>(s)];
  state.call_log.push_back(s);
  if (firmware().boot_services_exited) {
    ADD_FAILURE() << media_service_name(s) << " called after a successful ExitBootServices";
    return EFI_UNSUPPORTED;
  }
  // The count is part of the key: after fail_media_call(Read, 2, status) the first Read works, the
  // second answers the status, and the third works again.
  if (auto it = state.failures.find({s, n}); it != state.failures.end()) return it->second;
  return std::nullopt;
}

// Copies units up to the terminator, which is left out. A null pointer gives an empty string.
std::u16string text_at(const char16_t* text) {
  std::u16string out;
  for (; text && *text; ++text) out.push_back(*text);
  return out;
}

// A live handle of the kind asked for, or a test failure.
file_handle* live_handle(std::uint64_t self, bool root, const char* service) {
  auto it = handles.find(self);
  if (it == handles.end() || it->second.closed || it->second.root != root) {
    ADD_FAILURE() << service << " on 0x" << std::hex << self << ", which is no open "
                  << (root ? "volume" : "file");
    return nullptr;
  }
  return &it->second;
}

// ---------------------------------------------------------------------------
// The services, width-independent.

efi_status load_file(std::uint64_t self, std::uint64_t file_path, bool boot_policy, std::uint64_t& size,
                     std::uint64_t buffer) {
  if (auto injected = enter(media_service::LoadFile)) return *injected;
  const auto* node = ptr<const std::uint8_t>(file_path);
  // Recorded before the checks below, with the size as the caller passed it. The first four bytes
  // of the path are kept, which is the length of a node header and of a whole end node, so
  // file_path must point to at least that many.
  state.load_file_calls.push_back({file_path, {node, node + 4}, boot_policy, size, buffer});
  if (!state.provider || self != state.provider->protocol) {
    ADD_FAILURE() << "LoadFile on another protocol instance";
    return EFI_INVALID_PARAMETER;
  }
  const ramdisk_provider& p = *state.provider;
  const std::uint64_t n = p.bytes.size();
  if (buffer == 0) {
    size = n;
    // The answer to a size query is configurable, so a test can choose the status that comes with
    // the size.
    return p.size_query_answer;
  }
  if (size < n) {
    size = n;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(ptr<void>(buffer), p.bytes.data(), n);
  // A test may have the provider report a size other than the n bytes copied, to see how the
  // caller deals with the mismatch.
  size = p.reported_size.value_or(n);
  return EFI_SUCCESS;
}

// The service returns a pointer and has no status, so an injected failure of whatever status
// becomes null, as does a text without an entry in text_paths.
std::uint64_t convert_text(const char16_t* text) {
  if (enter(media_service::ConvertTextToDevicePath)) return 0;
  const std::u16string t = text_at(text);
  state.converted.push_back(t);
  auto it = state.text_paths.find(t);
  if (it == state.text_paths.end()) return 0;
  // A pool block counts as a live allocation of the fake firmware, so a caller that does not free
  // the path shows up in leaks().
  void* path = pool_block(EfiBootServicesData, it->second.size());
  std::memcpy(path, it->second.data(), it->second.size());
  return addr(path);
}

// Declared early because open_volume and open_file need it, while its definition needs the entry
// functions that are built on them.
std::uint64_t new_file_instance();

efi_status open_volume(std::uint64_t self, std::uint64_t& root) {
  if (auto injected = enter(media_service::OpenVolume)) return *injected;
  // Looked up with count, since operator[] would add an empty volume for an unknown address.
  if (!state.volumes.count(self)) {
    ADD_FAILURE() << "OpenVolume on another protocol instance";
    return EFI_INVALID_PARAMETER;
  }
  root = new_file_instance();
  handles[root] = {self, true, u""};
  return EFI_SUCCESS;
}

// Opens by exact match of the whole name with a key of the volume's map; no path is resolved and
// no case is folded. Only a top directory handle is accepted as self. On failure new_handle is
// left alone.
efi_status open_file(std::uint64_t self, std::uint64_t& new_handle, const char16_t* name, std::uint64_t mode,
                     std::uint64_t attributes) {
  if (auto injected = enter(media_service::Open)) return *injected;
  // Noted before the lookup, so names that are not found are recorded too, in the order they were
  // tried.
  state.opened.push_back({text_at(name), mode, attributes});
  file_handle* dir = live_handle(self, true, "Open");
  if (!dir) return EFI_INVALID_PARAMETER;
  const auto& files = state.volumes[dir->volume];
  if (!files.count(text_at(name))) return EFI_NOT_FOUND;
  new_handle = new_file_instance();
  handles[new_handle] = {dir->volume, false, text_at(name)};
  return EFI_SUCCESS;
}

// Marks the handle closed and keeps its entry. An injected failure returns before that, so the
// handle still counts in open_file_handles.
efi_status close_file(std::uint64_t self) {
  if (auto injected = enter(media_service::Close)) return *injected;
  auto it = handles.find(self);
  if (it == handles.end() || it->second.closed) {
    ADD_FAILURE() << "Close of 0x" << std::hex << self << ", which is not open";
    return EFI_INVALID_PARAMETER;
  }
  it->second.closed = true;
  return EFI_SUCCESS;
}

// Copies from the current position and advances it, with size as both request and result. At the
// end of the file it succeeds with size 0, as UEFI files do.
efi_status read_file(std::uint64_t self, std::uint64_t& size, void* buffer) {
  if (auto injected = enter(media_service::Read)) return *injected;
  state.read_requests.push_back(size);
  file_handle* h = live_handle(self, false, "Read");
  if (!h) return EFI_INVALID_PARAMETER;
  const media_file& f = state.volumes[h->volume][h->name];
  if (f.directory) {
    ADD_FAILURE() << "Read of a directory";
    return EFI_UNSUPPORTED;
  }
  // The number that enter has just given this call. It starts at 1 and runs across all files since
  // the last reset, not per handle.
  const unsigned nth = state.count(media_service::Read);
  // Imitates an early end of file: success with no bytes, and the position does not move.
  if (state.empty_read == nth) {
    size = 0;
    return EFI_SUCCESS;
  }
  const std::uint64_t asked = size;
  // The smallest of request, remainder and limit. With a file of 10 bytes, a limit of 4 and
  // requests of 8, successive reads give 4, 4, 2 and then 0 bytes.
  const std::uint64_t n = std::min({asked, f.bytes.size() - h->position, state.read_limit});
  std::memcpy(buffer, f.bytes.data() + h->position, n);
  h->position += n;
  // An overlong read claims one byte more than was asked for, but the copy above still stays
  // within the request, so the caller's buffer is not overrun.
  size = state.overlong_read == nth ? asked + 1 : n;
  return EFI_SUCCESS;
}

efi_status get_info(std::uint64_t self, const efi_guid* type, std::uint64_t& size, void* buffer) {
  if (auto injected = enter(media_service::GetInfo)) return *injected;
  state.info_sizes.push_back(size);
  file_handle* h = live_handle(self, false, "GetInfo");
  if (!h) return EFI_INVALID_PARAMETER;
  // Other information types are refused without a test failure, since asking for them is legal.
  if (!same_guid(type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const media_file& f = state.volumes[h->volume][h->name];
  const std::size_t slash = h->name.find_last_of(u'\\');
  // The info carries the file's own name, not its path: the part after the last backslash, or the
  // whole name if there is none.
  const std::u16string own = slash == std::u16string::npos ? h->name : h->name.substr(slash + 1);
  // The fixed part plus the name with its terminator, two bytes a unit. For "a.txt" that is 2 * (5
  // + 1) = 12 bytes beyond the structure.
  const std::uint64_t needed = sizeof(efi_file_info) + 2 * (own.size() + 1);
  if (size < needed) {
    size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  efi_file_info info{};
  info.Size = needed;
  // A test can make the stated size differ from the real content; PhysicalSize below still follows
  // the real content.
  info.FileSize = f.reported_size.value_or(f.bytes.size());
  // Rounds up to whole 512-byte blocks: 1000 bytes give 1024, 512 stay 512, and an empty file
  // gives 0.
  info.PhysicalSize = (f.bytes.size() + 511) & ~std::uint64_t{511};
  info.Attribute = f.directory ? EFI_FILE_DIRECTORY : 0x20;  // archive
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, &info, sizeof info);
  std::memcpy(out + sizeof info, own.c_str(), 2 * (own.size() + 1));
  size = needed;
  return EFI_SUCCESS;
}

// Keeps copies of the event and the data, so a test can examine them after the caller has freed or
// reused its buffers. Both measurement protocols share this handler; self decides which answer is
// returned.
efi_status hash_log_extend_event(std::uint64_t self, std::uint64_t flags, std::uint64_t data, std::uint64_t length,
                                 const void* event) {
  if (auto injected = enter(media_service::HashLogExtendEvent)) return *injected;
  measurement_call call{self, flags, data, length, {}, {}};
  std::uint32_t event_size = 0;
  // The event starts with its own total size, which counts this field as well. It is copied out
  // with memcpy because the event need not be aligned.
  std::memcpy(&event_size, event, 4);
  const auto* bytes = static_cast<const std::uint8_t*>(event);
  call.event.assign(bytes, bytes + event_size);
  call.data_bytes.assign(ptr<const std::uint8_t>(data), ptr<const std::uint8_t>(data) + length);
  state.measurements.push_back(std::move(call));
  if (self == state.tcg2_protocol) return tcg2_answer;
  if (self == state.cc_protocol) return cc_answer;
  ADD_FAILURE() << "HashLogExtendEvent on another protocol instance";
  return EFI_INVALID_PARAMETER;
}

efi_status map_pcr(std::uint64_t self, std::uint32_t pcr, std::uint32_t& mr_index) {
  if (auto injected = enter(media_service::MapPcrToMrIndex)) return *injected;
  // A wrong instance fails the test but does not stop the call: the PCR is still recorded and an
  // index is still returned.
  EXPECT_EQ(self, state.cc_protocol) << "MapPcrToMrIndex on another protocol instance";
  state.mapped_pcrs.push_back(pcr);
  mr_index = state.mr_index;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The 64-bit layout: ms_abi functions.

efi_status MS_ABI lf2_load_file(void* self, void* file_path, std::uint8_t boot_policy, std::uint64_t* size,
                                void* buffer) {
  return load_file(addr(self), addr(file_path), boot_policy != 0, *size, addr(buffer));
}
void* MS_ABI dp_convert_text(const char16_t* text) { return ptr<void>(convert_text(text)); }
efi_status MS_ABI sfs_open_volume(void* self, void** root) {
  std::uint64_t r = 0;
  const efi_status s = open_volume(addr(self), r);
  // Written on success only, so a failed call leaves the caller's variable as it was.
  if (s == EFI_SUCCESS) *root = ptr<void>(r);
  return s;
}
efi_status MS_ABI file_open64(void* self, void** new_handle, const char16_t* name, std::uint64_t mode,
                              std::uint64_t attributes) {
  std::uint64_t h = 0;
  const efi_status s = open_file(addr(self), h, name, mode, attributes);
  if (s == EFI_SUCCESS) *new_handle = ptr<void>(h);
  return s;
}
efi_status MS_ABI file_close64(void* self) { return close_file(addr(self)); }
efi_status MS_ABI file_read64(void* self, std::uint64_t* size, void* buffer) {
  return read_file(addr(self), *size, buffer);
}
efi_status MS_ABI file_get_info64(void* self, const efi_guid* type, std::uint64_t* size, void* buffer) {
  return get_info(addr(self), type, *size, buffer);
}
efi_status MS_ABI measure_hash64(void* self, std::uint64_t flags, std::uint64_t data, std::uint64_t length,
                                 void* event) {
  return hash_log_extend_event(addr(self), flags, data, length, event);
}
efi_status MS_ABI cc_map64(void* self, std::uint32_t pcr, std::uint32_t* mr_index) {
  return map_pcr(addr(self), pcr, *mr_index);
}
// Reads no arguments, so this one function can fill slots of different signatures; unexpected_slot
// casts it to the type each slot wants.
efi_status MS_ABI unexpected64() {
  ADD_FAILURE() << "unexpected call of a media or measurement protocol slot";
  return EFI_UNSUPPORTED;
}
template <typename Fn>
Fn* unexpected_slot() {
  return reinterpret_cast<Fn*>(&unexpected64);
}

// ---------------------------------------------------------------------------
// The 32-bit layout: function words, made anew for each fake firmware.

template <typename T>
T* at32(std::uint32_t w) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(w));
}
// A 64-bit argument takes two words, low word first. The high word is widened before the shift:
// low 0x1000 and high 0x1 give 0x100001000.
std::uint64_t join(std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; }
// Writes the low four bytes only. Addresses survive this because instances lie below 4 GiB, and
// the upper half of an 8-byte out-variable must already be zero, which the handlers check with
// expect_zeroed32.
void put32(std::uint32_t w, std::uint64_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  std::memcpy(at32<void>(w), &v, 4);
}
// An in/out UINTN of 32-bit firmware: its value.
std::uint64_t size32(std::uint32_t w, const char* what) {
  expect_upper_clear32(w, what);
  return *at32<const std::uint32_t>(w);
}

// The registered function words, filled by make_words32. They serve both as slot values in the
// 32-bit instances and as the result of media_function_word32.
struct words32 {
  std::uint32_t load_file, convert_text, open_volume, open, close, read, get_info, hash, map, unexpected;
} words;

// Each arity counts 32-bit words rather than parameters, with two words for a 64-bit value. Open
// takes self, out pointer and name plus two pairs, so 3 + 4 = 7; HashLogExtendEvent takes self,
// three pairs and the event, so 8.
void make_words32() {
  words.load_file = register_function32(5, [](const call32_words& w) {
    std::uint64_t size = size32(w[3], "LoadFile BufferSize");
    const efi_status s = load_file(w[0], w[1], w[2] != 0, size, w[4]);
    // Stored whatever the status is, because EFI_BUFFER_TOO_SMALL has to hand back the needed
    // size.
    put32(w[3], size);
    return s;
  });
  words.convert_text = register_function32(1, [](const call32_words& w) -> efi_status {
    // The path address travels back in the place of a status; 0 is the null pointer.
    return convert_text(at32<const char16_t>(w[0]));
  });
  words.open_volume = register_function32(2, [](const call32_words& w) {
    expect_zeroed32(w[1], 8, "OpenVolume Root");
    std::uint64_t root = 0;
    const efi_status s = open_volume(w[0], root);
    if (s == EFI_SUCCESS) put32(w[1], root);
    return s;
  });
  words.open = register_function32(7, [](const call32_words& w) {
    expect_zeroed32(w[1], 8, "Open NewHandle");
    std::uint64_t h = 0;
    const efi_status s = open_file(w[0], h, at32<const char16_t>(w[2]), join(w[3], w[4]), join(w[5], w[6]));
    if (s == EFI_SUCCESS) put32(w[1], h);
    return s;
  });
  words.close = register_function32(1, [](const call32_words& w) { return close_file(w[0]); });
  words.read = register_function32(3, [](const call32_words& w) {
    std::uint64_t size = size32(w[1], "Read BufferSize");
    const efi_status s = read_file(w[0], size, at32<void>(w[2]));
    put32(w[1], size);
    return s;
  });
  words.get_info = register_function32(4, [](const call32_words& w) {
    std::uint64_t size = size32(w[2], "GetInfo BufferSize");
    const efi_status s = get_info(w[0], at32<const efi_guid>(w[1]), size, at32<void>(w[3]));
    put32(w[2], size);
    return s;
  });
  words.hash = register_function32(8, [](const call32_words& w) {
    return hash_log_extend_event(w[0], join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6]), at32<void>(w[7]));
  });
  words.map = register_function32(3, [](const call32_words& w) {
    expect_zeroed32(w[2], 4, "MapPcrToMrIndex MrIndex");
    std::uint32_t mr = 0;
    const efi_status s = map_pcr(w[0], w[1], mr);
    if (s == EFI_SUCCESS) put32(w[2], mr);
    return s;
  });
  // Arity 8 covers all argument words, so the check for zero words beyond the arity cannot hide
  // the real message behind another failure.
  words.unexpected = register_function32(8, [](const call32_words&) {
    ADD_FAILURE() << "unexpected call of a media or measurement protocol slot";
    return EFI_UNSUPPORTED;
  });
}

// ---------------------------------------------------------------------------
// Instances.

bool wide() { return firmware().is_64bit; }

// Zeroed memory that lasts until the next firmware reset. Slots that a builder does not set
// therefore stay null, and addresses are not reused between file handles of one test.
template <typename T>
T* instance() {
  return static_cast<T*>(low_memory(sizeof(T)));
}

std::uint64_t new_file_instance() {
  if (wide()) {
    auto* f = instance<efi_file_protocol64>();
    f->Revision = file_protocol_revision;
    f->Open = file_open64;
    f->Close = file_close64;
    // A call of one of these slots fails the test instead of jumping to address 0.
    f->Delete = f->Write = f->GetPosition = f->SetPosition = f->SetInfo = f->Flush =
        unexpected_slot<efi_file_service_fn>();
    f->Read = file_read64;
    f->GetInfo = file_get_info64;
    return addr(f);
  }
  auto* f = instance<efi_file_protocol32>();
  f->Revision = file_protocol_revision;
  f->Open = words.open;
  f->Close = words.close;
  f->Delete = f->Write = f->GetPosition = f->SetPosition = f->SetInfo = f->Flush = words.unexpected;
  f->Read = words.read;
  f->GetInfo = words.get_info;
  return addr(f);
}

// Word is the slot width: uint64_t builds function pointers, uint32_t builds function words. The
// lambdas let if constexpr choose a value whose type differs between the two.
template <typename Word>
std::uint64_t measurement_instance(bool cc) {
  const auto hash = [] {
    if constexpr (sizeof(Word) == 8) return &measure_hash64;
    else return words.hash;
  }();
  const auto other = [] {
    if constexpr (sizeof(Word) == 8) return unexpected_slot<efi_measurement_service_fn>();
    else return words.unexpected;
  }();
  if (cc) {
    auto* p = instance<efi_cc_measurement_protocol<Word>>();
    p->GetCapability = p->GetEventLog = other;
    p->HashLogExtendEvent = hash;
    if constexpr (sizeof(Word) == 8) p->MapPcrToMrIndex = cc_map64;
    else p->MapPcrToMrIndex = words.map;
    return addr(p);
  }
  auto* p = instance<efi_tcg2_protocol<Word>>();
  p->GetCapability = p->GetEventLog = p->SubmitCommand = p->GetActivePcrBanks = p->SetActivePcrBanks =
      p->GetResultOfSetActivePcrBanks = other;
  p->HashLogExtendEvent = hash;
  return addr(p);
}

}  // namespace

// Indexed by the enum value, so the names must keep the order of the enumerators. The assertion
// catches a missing name but not a swapped one.
const char* media_service_name(media_service service) {
  static const char* const names[] = {"LoadFile", "ConvertTextToDevicePath", "OpenVolume", "Open", "Close",
                                      "Read", "GetInfo", "HashLogExtendEvent", "MapPcrToMrIndex"};
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<std::size_t>(media_service::count));
  return names[static_cast<std::size_t>(service)];
}

media_state& media() { return state; }

// Call it after reset_firmware, since it reads the new width and registers function words that the
// next firmware reset makes invalid. The install functions come after it, because it drops the
// volumes, the provider and the protocol addresses.
void reset_media() {
  state = media_state{};
  handles.clear();
  tcg2_answer = cc_answer = EFI_SUCCESS;
  if (!wide()) make_words32();
}

// nth counts from 1 since the last reset_media. A second call for the same service and number
// replaces the status.
void fail_media_call(media_service service, unsigned nth, efi_status status) {
  state.failures[{service, nth}] = status;
}

// The length field covers the 4-byte header and is stored low byte first: 300 bytes of data give
// 304, or 0x130, stored as 0x30 0x01. It has 16 bits, so data may hold at most 65531 bytes.
std::vector<std::uint8_t> device_node(std::uint8_t type, std::uint8_t subtype, const std::vector<std::uint8_t>& data) {
  const std::size_t length = 4 + data.size();
  std::vector<std::uint8_t> node = {type, subtype, static_cast<std::uint8_t>(length),
                                    static_cast<std::uint8_t>(length >> 8)};
  node.insert(node.end(), data.begin(), data.end());
  return node;
}

// The path is stored with a terminating zero unit. For one character the text takes 4 bytes and
// the node 8.
std::vector<std::uint8_t> file_path_node(const std::u16string& path) {
  std::vector<std::uint8_t> text = utf16_bytes(path);
  text.push_back(0);
  text.push_back(0);
  return device_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text);
}

std::vector<std::uint8_t> end_node() { return device_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

// Low byte first and without a terminator: u'A' becomes 0x41 0x00. Surrogates are written as two
// separate units.
std::vector<std::uint8_t> utf16_bytes(const std::u16string& text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t u : text) {
    bytes.push_back(static_cast<std::uint8_t>(u));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// The width decides the layout, so reset_firmware and reset_media must have run. One provider is
// held at a time, and LoadFile fails the test for any other instance.
std::uint64_t install_ramdisk_provider(std::vector<std::uint8_t> bytes) {
  std::uint64_t protocol;
  if (wide()) {
    auto* p = instance<efi_load_file2_protocol64>();
    p->LoadFile = lf2_load_file;
    protocol = addr(p);
  } else {
    auto* p = instance<efi_load_file2_protocol32>();
    p->LoadFile = words.load_file;
    protocol = addr(p);
  }
  state.provider = ramdisk_provider{std::move(bytes)};
  state.provider->handle = provider_handle;
  state.provider->protocol = protocol;

  // The vendor media node of the RAM disk's GUID.
  const efi_guid guid = efi_guid_from_halves(TAVRO_EFI_INITRD_MEDIA_GUID);
  const auto* guid_bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  // A caller takes two steps to the provider: LocateDevicePath turns the vendor node into the
  // handle, then HandleProtocol turns the handle into the instance. Both entries must name the
  // same handle and GUID.
  firmware().device_paths.push_back(
      {provider_handle, EFI_LOAD_FILE2_PROTOCOL_GUID,
       device_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {guid_bytes, guid_bytes + sizeof guid})});
  firmware().handle_protocols.push_back({{provider_handle, EFI_LOAD_FILE2_PROTOCOL_GUID}, protocol});
  return protocol;
}

std::uint64_t install_volume(std::uint64_t handle, std::map<std::u16string, media_file> files,
                             const std::vector<std::uint8_t>& device_path) {
  std::uint64_t protocol;
  if (wide()) {
    auto* p = instance<efi_simple_file_system_protocol64>();
    p->Revision = file_protocol_revision;
    p->OpenVolume = sfs_open_volume;
    protocol = addr(p);
  } else {
    auto* p = instance<efi_simple_file_system_protocol32>();
    p->Revision = file_protocol_revision;
    p->OpenVolume = words.open_volume;
    protocol = addr(p);
  }
  // Keyed by the protocol address, which OpenVolume receives as self and each file handle keeps to
  // find its files again.
  state.volumes[protocol] = std::move(files);
  firmware().handle_protocols.push_back({{handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID}, protocol});
  // Without a device path the volume can be reached through its handle, but LocateDevicePath does
  // not find it.
  if (!device_path.empty())
    firmware().device_paths.push_back({handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, device_path});
  return protocol;
}

std::uint64_t install_text_to_path_protocol() {
  std::uint64_t protocol;
  if (wide()) {
    auto* p = instance<efi_device_path_from_text_protocol64>();
    // Only whole paths are converted here; asking for a single node fails the test.
    p->ConvertTextToDeviceNode = unexpected_slot<efi_text_to_device_path_fn>();
    p->ConvertTextToDevicePath = dp_convert_text;
    protocol = addr(p);
  } else {
    auto* p = instance<efi_device_path_from_text_protocol32>();
    p->ConvertTextToDeviceNode = words.unexpected;
    p->ConvertTextToDevicePath = words.convert_text;
    protocol = addr(p);
  }
  state.text_to_path_protocol = protocol;
  firmware().protocols.emplace_back(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, protocol);
  return protocol;
}

// The answer is what HashLogExtendEvent returns after it has recorded the call, so a test sees the
// measurement even when the answer is an error.
std::uint64_t install_tcg2_protocol(efi_status answer) {
  tcg2_answer = answer;
  state.tcg2_protocol = wide() ? measurement_instance<std::uint64_t>(false) : measurement_instance<std::uint32_t>(false);
  firmware().protocols.emplace_back(EFI_TCG2_PROTOCOL_GUID, state.tcg2_protocol);
  return state.tcg2_protocol;
}

std::uint64_t install_cc_protocol(efi_status answer) {
  cc_answer = answer;
  state.cc_protocol = wide() ? measurement_instance<std::uint64_t>(true) : measurement_instance<std::uint32_t>(true);
  firmware().protocols.emplace_back(EFI_CC_MEASUREMENT_PROTOCOL_GUID, state.cc_protocol);
  return state.cc_protocol;
}

// Empty options give a null pointer and size 0. Nothing is registered with the firmware; the
// caller gets the address of the image and passes it on itself.
std::uint64_t make_loaded_image(const std::vector<std::uint8_t>& load_options, std::uint64_t device_handle) {
  std::uint64_t options = 0;
  if (!load_options.empty()) {
    // At the end of its pages: a read past it leaves the block.
    const std::size_t room = (load_options.size() + 4095) & ~std::size_t{4095};
    auto* block = static_cast<std::uint8_t*>(low_memory(room));
    // The options end exactly where the block ends: 10 bytes need a room of 4096 and start at
    // offset 4086, while 4096 bytes start at offset 0.
    options = addr(block + room - load_options.size());
    std::memcpy(ptr<void>(options), load_options.data(), load_options.size());
  }
  const auto size = static_cast<std::uint32_t>(load_options.size());
  if (wide()) {
    auto* image = instance<efi_loaded_image_protocol64>();
    image->DeviceHandle = device_handle;
    image->LoadOptionsSize = size;
    image->LoadOptions = options;
    return addr(image);
  }
  auto* image = instance<efi_loaded_image_protocol32>();
  // A handle has one word in this layout, so device_handle must fit in 32 bits.
  image->DeviceHandle = static_cast<std::uint32_t>(device_handle);
  image->LoadOptionsSize = size;
  image->LoadOptions = static_cast<std::uint32_t>(options);
  return addr(image);
}

// Lets a test compare recorded firmware_call32 function words with a service. The words are set by
// reset_media on 32-bit firmware, so ask after that.
std::uint32_t media_function_word32(media_service service) {
  switch (service) {
    case media_service::LoadFile: return words.load_file;
    case media_service::ConvertTextToDevicePath: return words.convert_text;
    case media_service::OpenVolume: return words.open_volume;
    case media_service::Open: return words.open;
    case media_service::Close: return words.close;
    case media_service::Read: return words.read;
    case media_service::GetInfo: return words.get_info;
    case media_service::HashLogExtendEvent: return words.hash;
    case media_service::MapPcrToMrIndex: return words.map;
    case media_service::count: break;
  }
  return 0;
}

// Counts top directories as well as files, so a result of 0 means that each OpenVolume and each
// Open has had its Close.
unsigned open_file_handles() {
  unsigned n = 0;
  for (const auto& [address, h] : handles) n += !h.closed;
  return n;
}

}  // namespace fake
