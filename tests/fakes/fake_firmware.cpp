// The fake UEFI firmware of host tests: tables of both widths, the service
// handlers over one state, the conventional-memory windows, the 32-bit
// dispatch behind firmware_call32, and the low-stack runner.
#include "tests/fakes/fake_firmware.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "efi/stub/firmware.h"

// Lets boot code run in a host process against scripted UEFI services. reset_firmware builds the
// tables in low memory for one width and stores their address where the code under test looks for
// it. Calls then arrive through ms_abi function pointers on 64-bit firmware, or as function words
// through firmware_call32 on 32-bit firmware, and both paths end in the same width-independent
// handlers. Those handlers pass through enter, read and change one shared state, and report misuse
// as gtest failures. The install, add and register helpers extend the current tables, so they
// belong after reset_firmware, which discards what they did.
std::uint8_t firmware_is_64bit = 1;  // the byte of entries.S, on the host

namespace fake {
namespace {

// UEFI on x86-64 uses the Microsoft calling convention, while a Linux host compiles for System V;
// without the attribute the services would read their arguments from the wrong registers.
#define MS_ABI __attribute__((ms_abi))

// Tests reach this same object through firmware(). reset_firmware assigns a fresh value to it in
// place, so a kept reference stays good while its contents are gone.
firmware_state state;

// Memory below 4 GiB: table memory of the current firmware, and blocks of
// the allocator.
std::vector<std::pair<void*, std::size_t>> table_blocks;

// Rounds up to whole pages, so 1 byte takes 4096 and 4097 take 8192; a request of 0 bytes still
// gets one page. Without a fixed address MAP_32BIT keeps the block in the low 2 GiB. With one,
// MAP_FIXED_NOREPLACE fails rather than replace something the process already has mapped there.
// The memory starts zeroed, and failure is a null pointer.
void* map_low(std::size_t bytes, void* at = nullptr) {
  const std::size_t length = (bytes + 4095) & ~std::size_t{4095};
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (at ? MAP_FIXED_NOREPLACE : MAP_32BIT);
  void* m = mmap(at, length ? length : 4096, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and may map
  // elsewhere; such a mapping is undone and counts as a failure.
  if (at && m != at) {
    munmap(m, length);
    return nullptr;
  }
  return m;
}
// Repeats the rounding of map_low, including one page for 0 bytes, so callers pass the byte count
// they asked for and not the rounded one.
void unmap(std::uint64_t address, std::uint64_t bytes) {
  munmap(reinterpret_cast<void*>(address), bytes ? ((bytes + 4095) & ~std::uint64_t{4095}) : 4096);
}

// Reserved ranges (start, bytes) of add_conventional_window, until the reset.
std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;

// True when the whole range lies inside one window. It compares offsets instead of end addresses,
// so a huge size cannot wrap around. With a window of 0x4000 bytes, a range of 0x2000 bytes at
// offset 0x3000 fails, since 0x1000 bytes are left there.
bool in_window(std::uint64_t address, std::uint64_t bytes) {
  for (const auto& [start, length] : windows)
    if (address >= start && address - start <= length && bytes <= length - (address - start)) return true;
  return false;
}
// Maps [address, address + bytes) of a window over its reservation.
void* map_in_window(std::uint64_t address, std::uint64_t bytes) {
  // MAP_FIXED silently replaces what is mapped at the address. The caller must first have checked
  // that the range is in a window and touches no live block, or that block's contents would turn
  // to zeros.
  void* m = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}
// Unmaps pages of an allocation; pages of a window go back to its reservation.
void release(std::uint64_t address, std::uint64_t bytes) {
  if (!in_window(address, bytes)) {
    unmap(address, bytes);
    return;
  }
  // Mapping inaccessible pages over the block, instead of unmapping it, keeps the addresses
  // reserved: no other mmap of the process can settle inside the window, and a use after the free
  // faults.
  mmap(reinterpret_cast<void*>(address), bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
       -1, 0);
}

template <typename T>
T* ptr(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}
std::uint64_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

bool same_guid(const efi_guid& g, efi_guid_halves h) {
  const efi_guid w = efi_guid_from_halves(h);
  return std::memcmp(&g, &w, sizeof(efi_guid)) == 0;
}
// The inverse of efi_guid_from_halves: the first 8 bytes in memory become the first half and the
// last 8 the second.
efi_guid_halves halves_of(const efi_guid& g) {
  efi_guid_halves h;
  std::memcpy(&h.first, &g, 8);
  std::memcpy(&h.second, reinterpret_cast<const char*>(&g) + 8, 8);
  return h;
}

// ---------------------------------------------------------------------------
// Entry into every service: counts the call, fails the test after a
// successful ExitBootServices, answers an injected failure.
std::optional<efi_status> enter(efi_service s) {
  // Counts start at 1 and run per service, so a failure stored under {service, 2} hits the second
  // call of that service. Calls that end in a failure count too.
  const unsigned n = ++state.calls[static_cast<std::size_t>(s)];
  state.call_log.push_back(s);
  // Tested before the injected failures, so a call after the exit fails the test even when an
  // answer was prepared for it.
  if (state.boot_services_exited) {
    ADD_FAILURE() << service_name(s) << " called after a successful ExitBootServices";
    return EFI_UNSUPPORTED;
  }
  // A returned status is the final answer, and the service must hand it on without touching its
  // out-variables; nullopt means carry on.
  if (auto it = state.failures.find({s, n}); it != state.failures.end()) return it->second;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The services, width-independent.

std::vector<efi_memory_descriptor> current_map() {
  // Each live block adds a descriptor of its own, with its size rounded up to pages: 5000 bytes
  // show as 2 pages. The map thus grows with each allocation, and a size learned before the caller
  // allocates its buffer can be too small afterwards.
  std::vector<efi_memory_descriptor> map = state.memory_map;
  for (const auto& [address, a] : state.live)
    map.push_back({a.memory_type, 0, address, 0, (a.bytes + 4095) / 4096, EFI_MEMORY_WB});
  return map;
}

// Size and layout are reported even when the buffer is too small, so a first call with size 0
// tells the caller what to allocate. With 3 descriptors and a stride of 48, a caller offering 100
// bytes gets EFI_BUFFER_TOO_SMALL and a size of 144. The key is set on success alone.
efi_status get_memory_map(std::uint64_t& size, void* buffer, std::uint64_t& key, std::uint64_t& descriptor_size,
                          std::uint32_t& version) {
  if (auto injected = enter(efi_service::GetMemoryMap)) return *injected;
  const auto map = current_map();
  const std::uint64_t needed = map.size() * state.descriptor_size;
  descriptor_size = state.descriptor_size;
  version = state.descriptor_version;
  if (size < needed || (needed && !buffer)) {
    size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  // Entries lie state.descriptor_size bytes apart, not sizeof(efi_memory_descriptor). A larger
  // stride leaves zeros behind each entry, a smaller one cuts it. This exposes callers that walk
  // the map by the size of their own struct.
  for (std::size_t i = 0; needed && i < map.size(); ++i) {
    std::memset(out + i * state.descriptor_size, 0, state.descriptor_size);
    std::memcpy(out + i * state.descriptor_size, &map[i],
                std::min<std::uint64_t>(sizeof(efi_memory_descriptor), state.descriptor_size));
  }
  size = needed;
  key = state.map_key;
  return EFI_SUCCESS;
}

efi_status allocate_pages(std::uint32_t type, std::uint32_t memory_type, std::uint64_t pages,
                          std::uint64_t& address) {
  if (auto injected = enter(efi_service::AllocatePages)) return *injected;
  // Recorded before validation, so tests also see requests that are refused below, though not
  // those answered by an injected failure. The address is still the caller's input here: a limit,
  // a fixed address or nothing of use.
  state.page_requests.push_back({type, memory_type, pages, address});
  // UEFI reserves the memory types from EfiMaxMemoryType up to 0x6fffffff; values from 0x70000000
  // on are open to OEMs and OS loaders, so they pass.
  if (pages == 0 || type > AllocateAddress || (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000))
    return EFI_INVALID_PARAMETER;
  const std::uint64_t bytes = pages * 4096;
  void* m = nullptr;
  // There are three ways to place the block: anywhere low; at a fixed address that must be free in
  // this process; or at a fixed address in a window, where the reservation itself occupies the
  // range and has to be replaced.
  if (type != AllocateAddress) {
    m = map_low(bytes);
  } else if (!in_window(address, bytes)) {
    m = map_low(bytes, ptr<void>(address));
  } else {
    // Needed because map_in_window would overwrite a live block without an error. The ranges are
    // half-open, so a block ending at 0x2000 does not collide with one starting there.
    for (const auto& [start, a] : state.live)
      if (start < address + bytes && address < start + a.bytes) return EFI_NOT_FOUND;
    m = map_in_window(address, bytes);
  }
  if (!m) return EFI_NOT_FOUND;
  // The limit of AllocateMaxAddress applies to the last byte, inclusive: one page at 0x10000 ends
  // at 0x10fff, so a limit of 0x10fff passes and 0x10ffe does not. The limit is tested after
  // mapping and does not steer the placement, hence the release.
  const std::uint64_t last = addr(m) + bytes - 1;
  if ((type == AllocateMaxAddress && last > address) || (!state.is_64bit && last > 0xffffffff)) {
    release(addr(m), bytes);
    return EFI_NOT_FOUND;
  }
  // Recording the block makes it show up in the memory map and in leaks(). The new key makes any
  // key fetched earlier stale for ExitBootServices.
  state.live[addr(m)] = {addr(m), bytes, memory_type, false};
  ++state.map_key;
  address = addr(m);
  return EFI_SUCCESS;
}

// Takes back whole blocks only: the address must be the start of a live page allocation and the
// page count exactly the one allocated. Anything else, a pool block included, fails the test and
// leaves the block live.
efi_status free_pages(std::uint64_t address, std::uint64_t pages) {
  if (auto injected = enter(efi_service::FreePages)) return *injected;
  state.page_releases.push_back({address, pages});
  auto it = state.live.find(address);
  if (it == state.live.end() || it->second.pool || it->second.bytes != pages * 4096) {
    ADD_FAILURE() << "FreePages of " << pages << " pages at 0x" << std::hex << address
                  << " that were not allocated so";
    return EFI_NOT_FOUND;
  }
  // Uses release rather than unmap, since the block may belong to a window. It comes before the
  // erase, which invalidates the iterator that holds the size.
  release(address, it->second.bytes);
  state.live.erase(it);
  ++state.map_key;
  return EFI_SUCCESS;
}

// Gives each pool block pages of its own, so its address is page-aligned and its memory is gone
// once freed. The exact byte size is kept for the later unmap. The buffer pointer is written on
// success alone.
efi_status allocate_pool(std::uint32_t memory_type, std::uint64_t size, void*& buffer) {
  if (auto injected = enter(efi_service::AllocatePool)) return *injected;
  state.pool_requests.emplace_back(memory_type, size);
  if (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000) return EFI_INVALID_PARAMETER;
  void* m = map_low(size);
  if (!m) return EFI_OUT_OF_RESOURCES;
  state.live[addr(m)] = {addr(m), size, memory_type, true};
  ++state.map_key;
  buffer = m;
  return EFI_SUCCESS;
}

efi_status free_pool(void* buffer) {
  if (auto injected = enter(efi_service::FreePool)) return *injected;
  auto it = state.live.find(addr(buffer));
  if (it == state.live.end() || !it->second.pool) {
    ADD_FAILURE() << "FreePool of 0x" << std::hex << addr(buffer) << " that is no pool block";
    return EFI_INVALID_PARAMETER;
  }
  // A plain unmap is enough: pool blocks come from map_low without an address, so they never lie
  // in a window.
  unmap(it->first, it->second.bytes);
  state.live.erase(it);
  ++state.map_key;
  ++state.pool_frees;
  return EFI_SUCCESS;
}

// The configuration-table array of the system table, rewritten on change.
std::vector<std::pair<efi_guid_halves, std::uint64_t>> tables;

// Writes a new array on each change and points the system table at it. Earlier arrays stay mapped
// until the reset, because low_memory keeps track of them, so a pointer held by the code under
// test stays readable but goes stale. state.system_table must already be set.
template <typename Word>
void publish_tables() {
  auto* systab = ptr<efi_systab_view<Word>>(state.system_table);
  auto* entries = static_cast<efi_config_entry<Word>*>(low_memory(sizeof(efi_config_entry<Word>) * (tables.size() + 1)));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    entries[i].VendorGuid = efi_guid_from_halves(tables[i].first);
    entries[i].VendorTable = static_cast<Word>(tables[i].second);
  }
  systab->NumberOfTableEntries = static_cast<Word>(tables.size());
  systab->ConfigurationTable = static_cast<Word>(addr(entries));
}
void publish() {
  if (state.is_64bit) publish_tables<std::uint64_t>();
  else publish_tables<std::uint32_t>();
}

// The guid and the table pointer together choose the action. A known guid with a table replaces
// the entry, and with null it removes the entry; an unknown guid with a table appends one, and
// with null it is answered EFI_NOT_FOUND.
efi_status install_configuration_table(const efi_guid* guid, std::uint64_t table) {
  if (auto injected = enter(efi_service::InstallConfigurationTable)) return *injected;
  if (!guid) return EFI_INVALID_PARAMETER;
  const efi_guid_halves h = halves_of(*guid);
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (!same_guid(*guid, it->first)) continue;
    // The erase invalidates the iterator, so the loop must not go on; the return after publish
    // ends it.
    if (table) it->second = table;
    else tables.erase(it);
    publish();
    return EFI_SUCCESS;
  }
  if (!table) return EFI_NOT_FOUND;
  tables.emplace_back(h, table);
  publish();
  return EFI_SUCCESS;
}

// An unknown handle and a known handle without the protocol get the same EFI_UNSUPPORTED, and the
// interface variable stays untouched in both cases.
efi_status handle_protocol(std::uint64_t handle, const efi_guid* guid, std::uint64_t& interface) {
  if (auto injected = enter(efi_service::HandleProtocol)) return *injected;
  for (const auto& [key, instance] : state.handle_protocols)
    if (key.first == handle && same_guid(*guid, key.second)) {
      interface = instance;
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

efi_status locate_protocol(const efi_guid* guid, std::uint64_t& interface) {
  // Logged before enter, so lookups answered by an injected failure appear in the list as well.
  state.located.push_back(halves_of(*guid));
  if (auto injected = enter(efi_service::LocateProtocol)) return *injected;
  // The first match wins: if a protocol is present twice, the instance added earlier is the one
  // found.
  for (const auto& [g, instance] : state.protocols)
    if (same_guid(*guid, g)) {
      interface = instance;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Bytes of a device path up to and including its end node (a node shorter
// than its header ends it), at most 64 KiB.
std::size_t device_path_bytes(const std::uint8_t* path) {
  // A node carries its length in bytes 2 and 3, low byte first: 0x04, 0x01 means 260. For a
  // 12-byte node followed by a 4-byte end node, the offset goes from 0 to 12 to 16, and 16 is
  // returned.
  std::size_t at = 0;
  while (at < 0x10000) {
    const std::size_t length = path[at + 2] | path[at + 3] << 8;
    const bool end = path[at] == 0x7f && path[at + 1] == 0xff;
    // A length below the 4-byte header is malformed. Without this exit a length of 0 would keep
    // the loop on the same node forever.
    if (length < 4) return at + 4;
    at += length;
    if (end) break;
  }
  return at;
}

// Picks the entry whose path is the longest prefix of the given one, then moves the path past it,
// so the caller is left with the remaining nodes. If entries of 12 and 20 bytes both match, the
// second wins and the path advances by 20. Among equal lengths the first entry stays.
efi_status locate_device_path(const efi_guid* guid, std::uint64_t& path, std::uint64_t& device) {
  if (auto injected = enter(efi_service::LocateDevicePath)) return *injected;
  if (!guid || !path) return EFI_INVALID_PARAMETER;
  const auto* given = ptr<const std::uint8_t>(path);
  const std::size_t given_bytes = device_path_bytes(given);
  const device_path_entry* best = nullptr;
  // The length test has to come before memcmp, which would otherwise read past the end of the
  // given path.
  for (const auto& entry : state.device_paths)
    if (same_guid(*guid, entry.protocol) && entry.path.size() <= given_bytes &&
        std::memcmp(given, entry.path.data(), entry.path.size()) == 0 &&
        (!best || entry.path.size() > best->path.size()))
      best = &entry;
  if (!best) return EFI_NOT_FOUND;
  path += best->path.size();
  device = best->handle;
  return EFI_SUCCESS;
}

// The key must match the current map. If GetMemoryMap gave key 5 and an AllocatePool then raised
// it to 6, an exit with 5 is refused and the services stay usable, so the caller can fetch the map
// again and retry. After a success, enter fails the test for any further call.
efi_status exit_boot_services(std::uint64_t key) {
  if (auto injected = enter(efi_service::ExitBootServices)) return *injected;
  if (key != state.map_key) return EFI_INVALID_PARAMETER;
  state.boot_services_exited = true;
  return EFI_SUCCESS;
}

// Unlike the Exit of real firmware, a successful call returns to its caller. The test reads the
// status from state.exit_status, and the code under test must cope with running on.
efi_status exit_image(efi_status status) {
  if (auto injected = enter(efi_service::Exit)) return *injected;
  state.exit_status = status;
  return EFI_SUCCESS;
}

// A wrong instance marks the test as failed, but the text is still collected. The text must end
// with a zero code unit.
efi_status output_string(std::uint64_t self, const char16_t* text) {
  if (auto injected = enter(efi_service::OutputString)) return *injected;
  EXPECT_EQ(self, state.con_out) << "OutputString on another protocol instance";
  for (; *text; ++text) state.console.push_back(*text);
  return EFI_SUCCESS;
}

// Shared by the get, set and clear services. Only the get passes an out-pointer, and it logs its
// attributes as 0. Nothing is applied to memory; the answer is the prepared one, whatever was set
// before.
efi_status memory_attributes(efi_service s, std::uint64_t self, std::uint64_t base, std::uint64_t length,
                             std::uint64_t attributes, std::uint64_t* out) {
  if (auto injected = enter(s)) return *injected;
  EXPECT_EQ(self, state.memory_attribute_protocol) << service_name(s) << " on another protocol instance";
  state.attribute_calls.push_back({s, base, length, attributes});
  if (out) *out = state.memory_attributes_answer;
  return EFI_SUCCESS;
}

efi_status memory_space_descriptor(std::uint64_t address, efi_gcd_memory_space_descriptor64& d) {
  if (auto injected = enter(efi_service::GetMemorySpaceDescriptor)) return *injected;
  // The test's hook takes over the whole answer, so state.gcd is not consulted while one is set.
  if (state.on_memory_space_descriptor) return state.on_memory_space_descriptor(address, d);
  // Comparing the offset with the length also works for a region that ends at the top of the
  // address space, where base 0xfffffffffffff000 plus 0x1000 would wrap to 0.
  for (const auto& r : state.gcd)
    if (address >= r.base && address - r.base < r.length) {
      d = {r.base, r.length, 0, r.attributes, r.type, 0, 0};
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Records the request and does not change state.gcd, so a later GetMemorySpaceDescriptor still
// reports the old attributes.
efi_status memory_space_attributes(std::uint64_t base, std::uint64_t length, std::uint64_t attributes) {
  if (auto injected = enter(efi_service::SetMemorySpaceAttributes)) return *injected;
  state.attribute_calls.push_back({efi_service::SetMemorySpaceAttributes, base, length, attributes});
  return EFI_SUCCESS;
}

// Each request is served from the start of the prepared answer, so repeated calls get the same
// bytes. Asking for more than was prepared fails the test. The log also notes whether the caller
// left the algorithm to the firmware by passing null.
efi_status get_rng(std::uint64_t self, const efi_guid* algorithm, std::uint64_t length, std::uint8_t* value) {
  if (auto injected = enter(efi_service::GetRNG)) return *injected;
  EXPECT_EQ(self, state.rng_protocol) << "GetRNG on another protocol instance";
  state.rng_requests.emplace_back(length, algorithm == nullptr);
  if (length > state.rng_answer.size()) {
    ADD_FAILURE() << "GetRNG of " << length << " bytes; the fake holds " << state.rng_answer.size();
    return EFI_NOT_READY;
  }
  std::memcpy(value, state.rng_answer.data(), length);
  return EFI_SUCCESS;
}

efi_status allow_unaccepted_memory(std::uint64_t self) {
  if (auto injected = enter(efi_service::AllowUnacceptedMemory)) return *injected;
  EXPECT_EQ(self, state.unaccepted_memory_protocol) << "AllowUnacceptedMemory on another protocol instance";
  return state.unaccepted_memory_answer;
}

// ---------------------------------------------------------------------------
// The 64-bit layout: ms_abi functions.

efi_status MS_ABI bs_allocate_pages(std::uint32_t type, std::uint32_t memory_type, std::uint64_t pages,
                                    std::uint64_t* memory) {
  return allocate_pages(type, memory_type, pages, *memory);
}
efi_status MS_ABI bs_free_pages(std::uint64_t memory, std::uint64_t pages) { return free_pages(memory, pages); }
efi_status MS_ABI bs_get_memory_map(std::uint64_t* size, efi_memory_descriptor* map, std::uint64_t* key,
                                    std::uint64_t* descriptor_size, std::uint32_t* version) {
  return get_memory_map(*size, map, *key, *descriptor_size, *version);
}
efi_status MS_ABI bs_allocate_pool(std::uint32_t type, std::uint64_t size, void** buffer) {
  return allocate_pool(type, size, *buffer);
}
efi_status MS_ABI bs_free_pool(void* buffer) { return free_pool(buffer); }
// The result goes through a local variable, so the caller's pointer is written on success alone,
// and code that uses it after a failure sees its own old value. The other lookup wrappers do the
// same.
efi_status MS_ABI bs_handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
  std::uint64_t found = 0;
  const efi_status s = handle_protocol(addr(handle), guid, found);
  if (s == EFI_SUCCESS) *interface = ptr<void>(found);
  return s;
}
efi_status MS_ABI bs_locate_protocol(const efi_guid* guid, void*, void** interface) {
  std::uint64_t found = 0;
  const efi_status s = locate_protocol(guid, found);
  if (s == EFI_SUCCESS) *interface = ptr<void>(found);
  return s;
}
efi_status MS_ABI bs_locate_device_path(const efi_guid* guid, void** device_path, efi_handle* device) {
  std::uint64_t path = addr(*device_path), handle = 0;
  const efi_status s = locate_device_path(guid, path, handle);
  if (s == EFI_SUCCESS) {
    *device_path = ptr<void>(path);
    *device = ptr<void>(handle);
  }
  return s;
}
efi_status MS_ABI bs_install_configuration_table(const efi_guid* guid, void* table) {
  return install_configuration_table(guid, addr(table));
}
efi_status MS_ABI bs_exit(efi_handle, efi_status status, std::uint64_t, char16_t*) { return exit_image(status); }
efi_status MS_ABI bs_exit_boot_services(efi_handle, std::uint64_t key) { return exit_boot_services(key); }
efi_status MS_ABI con_output_string(void* self, const char16_t* text) { return output_string(addr(self), text); }
efi_status MS_ABI ma_get(void* self, std::uint64_t base, std::uint64_t length, std::uint64_t* attributes) {
  return memory_attributes(efi_service::GetMemoryAttributes, addr(self), base, length, 0, attributes);
}
efi_status MS_ABI ma_set(void* self, std::uint64_t base, std::uint64_t length, std::uint64_t attributes) {
  return memory_attributes(efi_service::SetMemoryAttributes, addr(self), base, length, attributes, nullptr);
}
efi_status MS_ABI ma_clear(void* self, std::uint64_t base, std::uint64_t length, std::uint64_t attributes) {
  return memory_attributes(efi_service::ClearMemoryAttributes, addr(self), base, length, attributes, nullptr);
}
efi_status MS_ABI dxe_get_descriptor(std::uint64_t address, efi_gcd_memory_space_descriptor64* d) {
  return memory_space_descriptor(address, *d);
}
efi_status MS_ABI dxe_set_attributes(std::uint64_t base, std::uint64_t length, std::uint64_t attributes) {
  return memory_space_attributes(base, length, attributes);
}
efi_status MS_ABI rng_get_rng(void* self, const efi_guid* algorithm, std::uint64_t length, std::uint8_t* value) {
  return get_rng(addr(self), algorithm, length, value);
}
efi_status MS_ABI unaccepted_allow(void* self) { return allow_unaccepted_memory(addr(self)); }

// Slots the fake does not carry out.
enum table_id {
  // These values index table_names and are packed into the function words by token, so a new id
  // needs a name at the same position.
  boot_table,
  runtime_table,
  con_out_table,
  dxe_table,
  attribute_table,
  rng_table,
  unaccepted_table,
  extension_table
};
const char* const table_names[] = {"boot services",     "runtime services", "ConOut", "DXE services",
                                   "memory attributes", "RNG protocol",     "memory acceptance protocol",
                                   "another fake's protocol"};

void unexpected(int table, int slot) {
  ADD_FAILURE() << "unexpected call of " << table_names[table] << " slot " << slot;
}
// Each table and slot pair has its own instantiation, so the function knows which slot was called
// without looking at its arguments. It can stand in for any signature, because under this
// convention the caller cleans up the stack.
template <int Table, int Slot>
efi_status MS_ABI unexpected64() {
  unexpected(Table, Slot);
  return EFI_UNSUPPORTED;
}
template <int Table, std::size_t... I>
void fill_unexpected(std::uint64_t* slots, std::index_sequence<I...>) {
  ((slots[I] = reinterpret_cast<std::uint64_t>(&unexpected64<Table, static_cast<int>(I)>)), ...);
}

// ---------------------------------------------------------------------------
// The 32-bit layout: function words, dispatched by firmware_call32.

using words = std::array<std::uint32_t, 8>;
using handler32 = std::function<efi_status(const words&)>;
std::map<std::uint32_t, std::pair<handler32, unsigned>> handlers32;  // handler, argument words

constexpr std::uint32_t token_base = 0x7ff00000;
// Packs table and slot into a word that only looks like an address: slot 2 of dxe_table, whose id
// is 3, becomes 0x7ff00000 + 0x300 + 8 = 0x7ff00308. Slots must stay below 64, or the word would
// run into the next table's range.
std::uint32_t token(int table, int slot) { return token_base + (static_cast<std::uint32_t>(table) << 8) + slot * 4; }

template <typename T>
T* at32(std::uint32_t w) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(w));
}
// A 64-bit argument of a 32-bit call takes two words, low half first: join(0x1000, 1) is
// 0x100001000.
std::uint64_t join(std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; }

// An out-variable of the given bytes: must be zeroed before the call.
void expect_zeroed(std::uint32_t w, std::size_t bytes, const char* what) {
  ASSERT_NE(w, 0u) << what << ": no variable";
  const auto* p = at32<const unsigned char>(w);
  for (std::size_t i = 0; i < bytes; ++i)
    if (p[i] != 0) {
      ADD_FAILURE() << what << ": byte " << i << " not zeroed before the call";
      return;
    }
}
// An in/out UINTN: its upper half must be clear.
void expect_upper_clear(std::uint32_t w, const char* what) {
  // The word must point at an 8-byte variable of the caller, as the check reads the second 32-bit
  // half of it.
  ASSERT_NE(w, 0u) << what << ": no variable";
  EXPECT_EQ(at32<const std::uint32_t>(w)[1], 0u) << what << ": upper half not cleared";
}
// Writes 4 bytes, as 32-bit firmware does for a UINTN or a pointer. The caller's 64-bit variable
// holds the right value only if its upper half was already zero, which is why the handlers check
// that first.
void put32(std::uint32_t w, std::uint64_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  std::memcpy(at32<void>(w), &v, 4);
}

// Function words of register_function32 made since the last reset.
int extension_slots = 0;

// The arity counts 32-bit words, not parameters: three 64-bit arguments make 6. firmware_call32
// uses it to check the unused words.
void register32(int table, int slot, unsigned arity, handler32 h) {
  handlers32[token(table, slot)] = {std::move(h), arity};
}

void build_handlers32() {
  // Drops the handlers of the previous firmware, those of register_function32 included, so
  // function words do not survive a reset.
  handlers32.clear();
  constexpr int bs = boot_table;
  // Turns a member's offset into its position after the 0x18-byte table header: offset 0x20 is
  // slot 2. fill_slots32 numbers the words the same way, and that is what makes the tokens in the
  // tables meet these handlers.
  auto slot = [](std::size_t offset) { return static_cast<int>((offset - 0x18) / 4); };
  register32(bs, slot(offsetof(efi_boot_services32, GetMemoryMap)), 5, [](const words& w) {
    expect_upper_clear(w[0], "GetMemoryMap MemoryMapSize");
    expect_zeroed(w[2], 8, "GetMemoryMap MapKey");
    expect_zeroed(w[3], 8, "GetMemoryMap DescriptorSize");
    expect_zeroed(w[4], 4, "GetMemoryMap DescriptorVersion");
    // The shared service works on 64-bit values, so the caller's words are widened into locals and
    // narrowed again afterwards. Size, descriptor size and version are written back on failure
    // too, since a caller with too small a buffer needs them.
    std::uint64_t size = *at32<std::uint32_t>(w[0]), key = 0, descriptor_size = 0;
    std::uint32_t version = 0;
    const efi_status s = get_memory_map(size, at32<void>(w[1]), key, descriptor_size, version);
    put32(w[0], size);
    put32(w[3], descriptor_size);
    put32(w[4], version);
    if (s == EFI_SUCCESS) put32(w[2], key);
    return s;
  });
  register32(bs, slot(offsetof(efi_boot_services32, AllocatePool)), 3, [](const words& w) {
    expect_zeroed(w[2], 8, "AllocatePool Buffer");
    void* buffer = nullptr;
    const efi_status s = allocate_pool(w[0], w[1], buffer);
    if (s == EFI_SUCCESS) put32(w[2], addr(buffer));
    return s;
  });
  register32(bs, slot(offsetof(efi_boot_services32, FreePool)), 1,
             [](const words& w) { return free_pool(at32<void>(w[0])); });
  register32(bs, slot(offsetof(efi_boot_services32, AllocatePages)), 4, [](const words& w) {
    std::uint64_t address = 0;
    // A physical address is 64 bits wide even on 32-bit firmware, so all 8 bytes are read and
    // written back. The variable is also an input, so it is not expected to be zero.
    std::memcpy(&address, at32<void>(w[3]), 8);
    const efi_status s = allocate_pages(w[0], w[1], w[2], address);
    std::memcpy(at32<void>(w[3]), &address, 8);
    return s;
  });
  register32(bs, slot(offsetof(efi_boot_services32, FreePages)), 3,
             [](const words& w) { return free_pages(join(w[0], w[1]), w[2]); });
  register32(bs, slot(offsetof(efi_boot_services32, InstallConfigurationTable)), 2,
             [](const words& w) { return install_configuration_table(at32<efi_guid>(w[0]), w[1]); });
  register32(bs, slot(offsetof(efi_boot_services32, HandleProtocol)), 3, [](const words& w) {
    expect_zeroed(w[2], 8, "HandleProtocol Interface");
    std::uint64_t found = 0;
    const efi_status s = handle_protocol(w[0], at32<efi_guid>(w[1]), found);
    if (s == EFI_SUCCESS) put32(w[2], found);
    return s;
  });
  register32(bs, slot(offsetof(efi_boot_services32, LocateProtocol)), 3, [](const words& w) {
    expect_zeroed(w[2], 8, "LocateProtocol Interface");
    std::uint64_t found = 0;
    const efi_status s = locate_protocol(at32<efi_guid>(w[0]), found);
    if (s == EFI_SUCCESS) put32(w[2], found);
    return s;
  });
  register32(bs, slot(offsetof(efi_boot_services32, LocateDevicePath)), 3, [](const words& w) {
    // The path is an input as well as an output, so only its upper half has to be clear, while the
    // device handle is a pure output and must be zero throughout.
    expect_upper_clear(w[1], "LocateDevicePath DevicePath");
    expect_zeroed(w[2], 8, "LocateDevicePath Device");
    std::uint64_t path = *at32<const std::uint32_t>(w[1]), handle = 0;
    const efi_status s = locate_device_path(at32<efi_guid>(w[0]), path, handle);
    if (s == EFI_SUCCESS) {
      put32(w[1], path);
      put32(w[2], handle);
    }
    return s;
  });
  register32(bs, slot(offsetof(efi_boot_services32, ExitBootServices)), 2,
             [](const words& w) { return exit_boot_services(w[1]); });
  register32(bs, slot(offsetof(efi_boot_services32, Exit)), 4,
             [](const words& w) { return exit_image(efi_status_from32(w[1])); });
  // This protocol has no table header, so slots count from offset 0; slot 0 is left to the handler
  // for unexpected calls.
  register32(con_out_table, 1, 2, [](const words& w) { return output_string(w[0], at32<const char16_t>(w[1])); });
  register32(dxe_table, slot(offsetof(efi_dxe_services32, GetMemorySpaceDescriptor)), 3, [](const words& w) {
    // The whole 32-bit descriptor must be zeroed, not just 8 bytes. It keeps 64-bit addresses and
    // lengths, but its two handles are single words, hence the casts.
    expect_zeroed(w[2], sizeof(efi_gcd_memory_space_descriptor32), "GetMemorySpaceDescriptor Descriptor");
    efi_gcd_memory_space_descriptor64 d{};
    const efi_status s = memory_space_descriptor(join(w[0], w[1]), d);
    if (s == EFI_SUCCESS) {
      auto* out = at32<efi_gcd_memory_space_descriptor32>(w[2]);
      *out = {d.BaseAddress, d.Length, d.Capabilities, d.Attributes, d.GcdMemoryType,
              static_cast<std::uint32_t>(d.ImageHandle), static_cast<std::uint32_t>(d.DeviceHandle)};
    }
    return s;
  });
  register32(dxe_table, slot(offsetof(efi_dxe_services32, SetMemorySpaceAttributes)), 6, [](const words& w) {
    return memory_space_attributes(join(w[0], w[1]), join(w[2], w[3]), join(w[4], w[5]));
  });
  // The protocols: a table id each, slots from offset 0.
  constexpr int ma = attribute_table;
  register32(ma, 0, 6, [](const words& w) {
    expect_zeroed(w[5], 8, "GetMemoryAttributes Attributes");
    std::uint64_t attributes = 0;
    const efi_status s = memory_attributes(efi_service::GetMemoryAttributes, w[0], join(w[1], w[2]),
                                           join(w[3], w[4]), 0, &attributes);
    // Attributes are 64 bits wide in both layouts, so the full value is copied rather than one
    // word. The 6 argument words are the instance, two each for base and length, and the pointer.
    if (s == EFI_SUCCESS) std::memcpy(at32<void>(w[5]), &attributes, 8);
    return s;
  });
  register32(ma, 1, 7, [](const words& w) {
    return memory_attributes(efi_service::SetMemoryAttributes, w[0], join(w[1], w[2]), join(w[3], w[4]),
                             join(w[5], w[6]), nullptr);
  });
  register32(ma, 2, 7, [](const words& w) {
    return memory_attributes(efi_service::ClearMemoryAttributes, w[0], join(w[1], w[2]), join(w[3], w[4]),
                             join(w[5], w[6]), nullptr);
  });
  // Slot 1 is GetRNG; slot 0, GetInfo, gets the reporting handler when install_rng_protocol fills
  // the table.
  register32(rng_table, 1, 4, [](const words& w) {
    return get_rng(w[0], at32<const efi_guid>(w[1]), w[2], at32<std::uint8_t>(w[3]));
  });
  register32(unaccepted_table, 0, 1, [](const words& w) { return allow_unaccepted_memory(w[0]); });
}

// ---------------------------------------------------------------------------
// Building the tables.

template <std::size_t Slots>
void fill_slots64(int table, std::uint64_t* slots) {
  // Turns a run-time table id into the template argument that the stubs need. Ids without a case
  // of their own are reported as DXE services.
  switch (table) {
    case boot_table: fill_unexpected<boot_table>(slots, std::make_index_sequence<Slots>()); break;
    case runtime_table: fill_unexpected<runtime_table>(slots, std::make_index_sequence<Slots>()); break;
    case con_out_table: fill_unexpected<con_out_table>(slots, std::make_index_sequence<Slots>()); break;
    case rng_table: fill_unexpected<rng_table>(slots, std::make_index_sequence<Slots>()); break;
    default: fill_unexpected<dxe_table>(slots, std::make_index_sequence<Slots>()); break;
  }
}
// Must run after build_handlers32: a slot that already has a handler keeps it and just gets its
// token, while the others receive one that fails the test. Their arity of 8 switches off the check
// for unused words, as the real argument count is not known here.
void fill_slots32(int table, std::uint32_t* slots, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t t = token(table, static_cast<int>(i));
    slots[i] = t;
    if (!handlers32.count(t))
      handlers32[t] = {[table, i](const words&) {
                         unexpected(table, static_cast<int>(i));
                         return EFI_UNSUPPORTED;
                       },
                       8};
  }
}

// Allocates the tables in zeroed low memory, fills the service slots with stubs that fail the
// test, and then puts the carried-out services over them. The other order would wipe out the real
// functions. The configuration-table fields are left to publish, which needs the system table's
// address stored at the end.
template <typename Word>
void build_tables() {
  constexpr bool wide = sizeof(Word) == 8;
  auto* systab = static_cast<efi_systab_view<Word>*>(low_memory(sizeof(efi_systab_view<Word>)));
  auto* boot = static_cast<efi_boot_services<Word>*>(low_memory(sizeof(efi_boot_services<Word>)));
  auto* runtime = static_cast<efi_runtime_services<Word>*>(low_memory(sizeof(efi_runtime_services<Word>)));
  auto* con_out =
      static_cast<efi_simple_text_output_protocol<Word>*>(low_memory(sizeof(efi_simple_text_output_protocol<Word>)));
  static const char16_t vendor[] = u"Fake";
  auto* vendor_text = static_cast<char16_t*>(low_memory(sizeof(vendor)));
  std::memcpy(vendor_text, vendor, sizeof(vendor));

  systab->Hdr = {efi_system_table_signature, 0x2005a, sizeof(*systab), 0, 0};
  systab->FirmwareVendor = static_cast<Word>(addr(vendor_text));
  systab->FirmwareRevision = 0x10000;
  systab->ConOut = static_cast<Word>(addr(con_out));
  systab->RuntimeServices = static_cast<Word>(addr(runtime));
  systab->BootServices = static_cast<Word>(addr(boot));
  boot->Hdr = {efi_boot_services_signature, 0x2005a, sizeof(*boot), 0, 0};
  runtime->Hdr = {efi_runtime_services_signature, 0x2005a, sizeof(*runtime), 0, 0};

  // The slot counts follow from the struct sizes, taking everything behind the header as one Word
  // per slot, so members added to the structs are covered without a change here.
  constexpr std::size_t boot_slots = (sizeof(*boot) - sizeof(efi_table_header)) / sizeof(Word);
  constexpr std::size_t runtime_slots = (sizeof(*runtime) - sizeof(efi_table_header)) / sizeof(Word);
  auto* boot_words = reinterpret_cast<Word*>(reinterpret_cast<char*>(boot) + sizeof(efi_table_header));
  auto* runtime_words = reinterpret_cast<Word*>(reinterpret_cast<char*>(runtime) + sizeof(efi_table_header));
  if constexpr (wide) {
    fill_slots64<boot_slots>(boot_table, boot_words);
    fill_slots64<runtime_slots>(runtime_table, runtime_words);
    fill_slots64<9>(con_out_table, reinterpret_cast<std::uint64_t*>(con_out));
    // This word lies among the slots just filled but is no function, so it goes back to 0.
    boot->Reserved = 0;
    boot->AllocatePages = bs_allocate_pages;
    boot->FreePages = bs_free_pages;
    boot->GetMemoryMap = bs_get_memory_map;
    boot->AllocatePool = bs_allocate_pool;
    boot->FreePool = bs_free_pool;
    boot->HandleProtocol = bs_handle_protocol;
    boot->LocateProtocol = bs_locate_protocol;
    boot->InstallConfigurationTable = bs_install_configuration_table;
    boot->LocateDevicePath = bs_locate_device_path;
    boot->Exit = bs_exit;
    boot->ExitBootServices = bs_exit_boot_services;
    con_out->OutputString = con_output_string;
  } else {
    // The handlers must be registered before the slots are filled, or each service would be taken
    // for an unexpected one.
    build_handlers32();
    fill_slots32(boot_table, boot_words, boot_slots);
    fill_slots32(runtime_table, runtime_words, runtime_slots);
    fill_slots32(con_out_table, reinterpret_cast<std::uint32_t*>(con_out), 9);
    boot->Reserved = 0;
  }
  state.system_table = addr(systab);
  state.boot_services = addr(boot);
  state.runtime_services = addr(runtime);
  state.con_out = addr(con_out);
}

}  // namespace

// Indexed by the enum value, so the names must follow the order of efi_service. The assertion
// catches a missing name, not a swapped one.
const char* service_name(efi_service service) {
  static const char* const names[] = {
      "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "HandleProtocol",
      "LocateProtocol", "InstallConfigurationTable", "Exit", "ExitBootServices", "OutputString",
      "GetMemoryAttributes", "SetMemoryAttributes", "ClearMemoryAttributes", "GetMemorySpaceDescriptor",
      "SetMemorySpaceAttributes", "GetRNG", "AllowUnacceptedMemory", "LocateDevicePath"};
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<std::size_t>(efi_service::count));
  return names[static_cast<std::size_t>(service)];
}

firmware_state& firmware() { return state; }

// The block is zeroed and belongs to the current firmware: callers do not free it, and the next
// reset unmaps it. Throws instead of returning null.
void* low_memory(std::size_t bytes) {
  void* m = map_low(bytes);
  if (!m) throw std::runtime_error("no memory below 4 GiB");
  table_blocks.emplace_back(m, bytes);
  return m;
}

void reset_firmware(bool is_64bit) {
  // Memory has to be unmapped while the records still hold its addresses; the assignment of a
  // fresh state below forgets them. Leaked blocks vanish here too, so a test must look at leaks()
  // before the next reset.
  for (const auto& [address, a] : state.live) unmap(address, a.bytes);
  for (const auto& [m, bytes] : table_blocks) unmap(addr(m), bytes);
  table_blocks.clear();
  // Blocks inside a window were unmapped above. That does no harm, as munmap accepts a range with
  // holes.
  for (const auto& [start, bytes] : windows) unmap(start, bytes);
  windows.clear();
  tables.clear();
  state = firmware_state{};
  state.is_64bit = is_64bit;
  extension_slots = 0;
  // The width must be stored in state before this point, and publish must come after it, because
  // it writes into the system table built here.
  if (is_64bit) build_tables<std::uint64_t>();
  else build_tables<std::uint32_t>();
  publish();
  firmware_is_64bit = is_64bit ? 1 : 0;
  firmware_system_table = state.system_table;
}

// The number counts all calls of the service since the last reset, starting at 1. One entry hits
// one call, and a number already passed has no effect.
void fail_call(efi_service service, unsigned nth, efi_status status) { state.failures[{service, nth}] = status; }

// Gives a test a function word to place in a protocol table of its own. The first is 0x7ff00700
// and the last, slot 63, is 0x7ff007fc. The word is good until the next reset.
std::uint32_t register_function32(unsigned arity, std::function<efi_status(const call32_words&)> handler) {
  constexpr int slots_per_table = 64;  // token() gives each table 256 bytes of words
  if (extension_slots == slots_per_table) throw std::runtime_error("no function words left");
  const int slot = extension_slots++;
  register32(extension_table, slot, arity, std::move(handler));
  return token(extension_table, slot);
}

void expect_zeroed32(std::uint32_t word, std::size_t bytes, const char* what) { expect_zeroed(word, bytes, what); }
void expect_upper_clear32(std::uint32_t word, const char* what) { expect_upper_clear(word, what); }

// Creates a block as if the firmware had allocated it earlier: no call is counted or logged, yet
// the code under test can pass it to FreePool, and leaks() lists it until then.
void* pool_block(std::uint32_t memory_type, std::size_t bytes) {
  void* m = map_low(bytes);
  if (!m) throw std::runtime_error("no pool below 4 GiB");
  state.live[addr(m)] = {addr(m), bytes, memory_type, true};
  ++state.map_key;
  return m;
}

// Appends without looking for the guid, so duplicates are possible; InstallConfigurationTable then
// changes the first of them. It is not counted as a service call.
void add_config_table(efi_guid_halves guid, std::uint64_t table) {
  tables.emplace_back(guid, table);
  publish();
}

std::vector<std::pair<efi_guid_halves, std::uint64_t>> config_tables() { return tables; }

// DXE services are found through a configuration table and not through LocateProtocol, hence
// add_config_table at the end instead of an entry in state.protocols.
std::uint64_t install_dxe_services() {
  std::uint64_t address;
  if (state.is_64bit) {
    auto* dxe = static_cast<efi_dxe_services64*>(low_memory(sizeof(efi_dxe_services64)));
    fill_slots64<18>(dxe_table, reinterpret_cast<std::uint64_t*>(reinterpret_cast<char*>(dxe) + 0x18));
    dxe->Hdr = {efi_dxe_services_signature, 0x1000a, sizeof(*dxe), 0, 0};
    dxe->GetMemorySpaceDescriptor = dxe_get_descriptor;
    dxe->SetMemorySpaceAttributes = dxe_set_attributes;
    address = addr(dxe);
  } else {
    auto* dxe = static_cast<efi_dxe_services32*>(low_memory(sizeof(efi_dxe_services32)));
    // The two carried-out services already have handlers from build_handlers32, so this fill
    // writes their tokens and adds reporting handlers for the other slots.
    fill_slots32(dxe_table, reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(dxe) + 0x18), 18);
    dxe->Hdr = {efi_dxe_services_signature, 0x1000a, sizeof(*dxe), 0, 0};
    address = addr(dxe);
  }
  state.dxe_services = address;
  add_config_table(DXE_SERVICES_TABLE_GUID, address);
  return address;
}

std::uint64_t install_memory_attribute_protocol() {
  std::uint64_t address;
  if (state.is_64bit) {
    auto* p = static_cast<efi_memory_attribute_protocol64*>(low_memory(sizeof(efi_memory_attribute_protocol64)));
    *p = {ma_get, ma_set, ma_clear};
    address = addr(p);
  } else {
    auto* p = static_cast<efi_memory_attribute_protocol32*>(low_memory(sizeof(efi_memory_attribute_protocol32)));
    *p = {token(attribute_table, 0), token(attribute_table, 1), token(attribute_table, 2)};
    address = addr(p);
  }
  state.memory_attribute_protocol = address;
  state.protocols.emplace_back(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, address);
  return address;
}

// The answer is the full supply for each GetRNG call, so it must be at least as long as the
// longest request the test expects.
std::uint64_t install_rng_protocol(std::vector<std::uint8_t> answer) {
  std::uint64_t address;
  if (state.is_64bit) {
    auto* p = static_cast<efi_rng_protocol64*>(low_memory(sizeof(efi_rng_protocol64)));
    // GetInfo is not carried out, so a call of it fails the test instead of jumping to address 0.
    fill_slots64<1>(rng_table, reinterpret_cast<std::uint64_t*>(&p->GetInfo));
    p->GetRNG = rng_get_rng;
    address = addr(p);
  } else {
    auto* p = static_cast<efi_rng_protocol32*>(low_memory(sizeof(efi_rng_protocol32)));
    fill_slots32(rng_table, reinterpret_cast<std::uint32_t*>(p), 2);
    address = addr(p);
  }
  state.rng_protocol = address;
  state.rng_answer = std::move(answer);
  state.protocols.emplace_back(EFI_RNG_PROTOCOL_GUID, address);
  return address;
}

std::uint64_t install_unaccepted_memory_protocol(efi_status answer) {
  std::uint64_t address;
  if (state.is_64bit) {
    auto* p = static_cast<efi_unaccepted_memory_opt_in_protocol64*>(
        low_memory(sizeof(efi_unaccepted_memory_opt_in_protocol64)));
    p->AllowUnacceptedMemory = unaccepted_allow;
    address = addr(p);
  } else {
    auto* p = static_cast<efi_unaccepted_memory_opt_in_protocol32*>(
        low_memory(sizeof(efi_unaccepted_memory_opt_in_protocol32)));
    fill_slots32(unaccepted_table, reinterpret_cast<std::uint32_t*>(p), 1);
    address = addr(p);
  }
  state.unaccepted_memory_protocol = address;
  state.unaccepted_memory_answer = answer;
  state.protocols.emplace_back(UNACCEPTED_MEMORY_OPT_IN_PROTOCOL_GUID, address);
  return address;
}

// Reserves address space that AllocateAddress requests can later fill, and lists it as
// conventional memory. Sizes are rounded up to pages; the alignment must be a power of two,
// because the start is found by masking.
std::uint64_t add_conventional_window(std::uint64_t bytes, std::uint64_t align) {
  bytes = (bytes + 4095) & ~std::uint64_t{4095};
  if (align < 4096) align = 4096;
  // Reserves the alignment on top of the size, so an aligned start fits wherever the mapping
  // lands. For 0x200000 bytes aligned to 0x200000 and a mapping at 0x40123000, the window starts
  // at 0x40200000; 0xdd000 bytes before it and 0x123000 after it are given back. PROT_NONE makes
  // any access before an allocation fault.
  void* m = mmap(nullptr, bytes + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("no window below 4 GiB");
  const std::uint64_t start = (addr(m) + align - 1) & ~(align - 1);
  if (start > addr(m)) munmap(m, start - addr(m));
  const std::uint64_t end = addr(m) + bytes + align;
  if (end > start + bytes) munmap(ptr<void>(start + bytes), end - start - bytes);
  windows.emplace_back(start, bytes);
  state.memory_map.push_back({EfiConventionalMemory, 0, start, 0, bytes / 4096, EFI_MEMORY_WB});
  return start;
}

std::vector<allocation> leaks() {
  std::vector<allocation> out;
  for (const auto& [address, a] : state.live) out.push_back(a);
  return out;
}

std::string console_text() {
  std::string out;
  // Code units below 0x100 become one byte each and the rest a question mark, so a surrogate pair
  // shows as two.
  for (char16_t u : state.console) out.push_back(u < 0x100 ? static_cast<char>(u) : '?');
  return out;
}

// Runs the body on a thread whose stack lies below 4 GiB, so that addresses of its local variables
// fit the 32-bit argument words of firmware_call32. It blocks until the body is done.
void run_on_low_stack(const std::function<void()>& body) {
  constexpr std::size_t stack_bytes = 8 << 20;
  void* stack = map_low(stack_bytes);
  if (!stack) throw std::runtime_error("no stack below 4 GiB");
  struct job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } j{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        // The job lives on the caller's stack, which stays valid because the caller waits in
        // pthread_join. An exception must not leave a thread's start function, as that would
        // terminate the process, so it is stored and rethrown on the calling thread.
        auto* jp = static_cast<job*>(p);
        try {
          (*jp->body)();
        } catch (...) {
          jp->error = std::current_exception();
        }
        return nullptr;
      },
      &j);
  pthread_attr_destroy(&attr);
  // The join must precede the munmap, since the thread runs on that memory. Errors are raised only
  // after the clean-up, so the stack is given back on failure as well.
  if (rc == 0) pthread_join(thread, nullptr);
  munmap(stack, stack_bytes);
  if (rc != 0) throw std::runtime_error("no thread on a low stack");
  if (j.error) std::rethrow_exception(j.error);
}

}  // namespace fake

// The 32-bit gate of host tests: records the call and dispatches the function
// word to its handler, which checks the argument words.
extern "C" std::uint32_t firmware_call32(std::uint32_t function, std::uint32_t a1, std::uint32_t a2,
                                         std::uint32_t a3, std::uint32_t a4, std::uint32_t a5, std::uint32_t a6,
                                         std::uint32_t a7, std::uint32_t a8) {
  using namespace fake;
  const words w{a1, a2, a3, a4, a5, a6, a7, a8};
  // Recorded before any check, so calls with an unknown function word are in the log too.
  state.calls32.push_back({function, w});
  if (state.is_64bit) ADD_FAILURE() << "firmware_call32 with 64-bit firmware";
  auto it = handlers32.find(function);
  if (it == handlers32.end()) {
    ADD_FAILURE() << "firmware_call32 to the unknown function word 0x" << std::hex << function;
    return efi_status_to32(EFI_UNSUPPORTED);
  }
  // Words past the arity must be zero. A function of 2 words has w[2] to w[7] checked, reported as
  // argument words 3 to 8; this catches a caller that passes too many arguments or splits a 64-bit
  // value where one word is expected.
  for (unsigned i = it->second.second; i < 8; ++i)
    EXPECT_EQ(w[i], 0u) << "firmware_call32: argument word " << i + 1 << " beyond the function's arguments";
  return efi_status_to32(it->second.first(w));
}
