// The UEFI firmware of host tests: a system table with boot and runtime
// services, ConOut, configuration tables, a DXE services table and a memory
// attribute protocol, an RNG protocol and a memory acceptance protocol, in the
// 64-bit layout (services are ms_abi functions) or the 32-bit layout
// (function words that the fake firmware_call32 dispatches to the same
// handlers, checking argument words and zeroed out-variables), with function
// words for the protocols of other fakes (tests/fakes/fake_media.h) and
// LocateDevicePath over a list of devices and their paths.
// One resettable state: a memory map whose key changes on every allocation
// and free, an allocator that records type, size and limit and reports
// leaks, windows of conventional memory that AllocateAddress can take, a
// console that records output, a log of the services in call order, failure
// injection by call, and every service poisoned (the test fails) after a
// successful ExitBootServices.
// Tables, pools and pages lie below 4 GiB (MAP_32BIT) for both widths.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/stub/efi_types.h"

namespace fake {

// The services the fake carries out; every other slot fails the test.
enum class efi_service {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  HandleProtocol,
  LocateProtocol,
  InstallConfigurationTable,
  Exit,
  ExitBootServices,
  OutputString,
  GetMemoryAttributes,
  SetMemoryAttributes,
  ClearMemoryAttributes,
  GetMemorySpaceDescriptor,
  SetMemorySpaceAttributes,
  GetRNG,
  AllowUnacceptedMemory,
  LocateDevicePath,
  count,
};
const char* service_name(efi_service service);

// A live block of the allocator.
struct allocation {
  std::uint64_t address;
  std::uint64_t bytes;
  std::uint32_t memory_type;
  bool pool;
};

// One AllocatePages call as the firmware saw it.
struct page_request {
  std::uint32_t type;  // efi_allocate_type
  std::uint32_t memory_type;
  std::uint64_t pages;
  std::uint64_t address;  // the limit (AllocateMaxAddress) or the address asked for
};

// One FreePages call.
struct page_release {
  std::uint64_t address;
  std::uint64_t pages;
};

// One call of a memory attribute or GCD attribute service.
struct attribute_call {
  efi_service service;
  std::uint64_t base;
  std::uint64_t length;
  std::uint64_t attributes;
};

// A range of the GCD memory space.
struct gcd_range {
  std::uint64_t base;
  std::uint64_t length;
  std::uint32_t type;  // efi_gcd_memory_type
  std::uint64_t attributes;
};

// A device for LocateDevicePath: its handle, a protocol it carries, and its
// device path (nodes without the end node).
struct device_path_entry {
  std::uint64_t handle;
  efi_guid_halves protocol;
  std::vector<std::uint8_t> path;
};

// One call through firmware_call32: the function word and the 8 argument words.
struct call32_record {
  std::uint32_t function;
  std::array<std::uint32_t, 8> words;
};

struct firmware_state {
  bool is_64bit = true;

  // Memory map: these descriptors, then one per live allocation.
  std::vector<efi_memory_descriptor> memory_map;
  std::uint64_t descriptor_size = 48;
  std::uint32_t descriptor_version = 1;
  std::uint64_t map_key = 0x100;  // changes on every allocation and free

  // Allocator.
  std::map<std::uint64_t, allocation> live;  // by address
  std::vector<page_request> page_requests;
  std::vector<page_release> page_releases;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pool_requests;  // (memory type, bytes)
  unsigned pool_frees = 0;

  // Failure injection: the n-th call (from 1) of a service answers the status
  // and does nothing else.
  std::map<std::pair<efi_service, unsigned>, efi_status> failures;
  std::array<unsigned, static_cast<std::size_t>(efi_service::count)> calls{};
  // Every service call in order, injected failures included.
  std::vector<efi_service> call_log;

  // Protocols: LocateProtocol by GUID, HandleProtocol by (handle, GUID).
  std::vector<std::pair<efi_guid_halves, std::uint64_t>> protocols;
  std::vector<std::pair<std::pair<std::uint64_t, efi_guid_halves>, std::uint64_t>> handle_protocols;
  // The GUIDs asked of LocateProtocol, in call order.
  std::vector<efi_guid_halves> located;
  // LocateDevicePath: the device of the protocol whose path is the longest
  // that starts the given path; none found: EFI_NOT_FOUND.
  std::vector<device_path_entry> device_paths;

  // Console output of OutputString, unit for unit.
  std::u16string console;

  // Memory attribute protocol and GCD memory space.
  std::uint64_t memory_attributes_answer = 0;  // what GetMemoryAttributes reports
  std::vector<attribute_call> attribute_calls;
  std::vector<gcd_range> gcd;
  // When set, answers GetMemorySpaceDescriptor instead of the ranges.
  std::function<efi_status(std::uint64_t, efi_gcd_memory_space_descriptor64&)> on_memory_space_descriptor;

  // RNG protocol: GetRNG writes the first bytes of the answer (the test fails
  // when it asks for more); each call's length and whether it named the
  // default algorithm (a null algorithm).
  std::vector<std::uint8_t> rng_answer;
  std::vector<std::pair<std::uint64_t, bool>> rng_requests;  // (length, default algorithm)

  // Memory acceptance protocol: what its one function answers.
  efi_status unaccepted_memory_answer = EFI_SUCCESS;

  // Exit: the status handed over; ExitBootServices: whether it succeeded.
  std::optional<efi_status> exit_status;
  bool boot_services_exited = false;

  // The 32-bit form: every firmware_call32 call.
  std::vector<call32_record> calls32;

  // Addresses of the built tables.
  std::uint64_t system_table = 0;
  std::uint64_t boot_services = 0;
  std::uint64_t runtime_services = 0;
  std::uint64_t con_out = 0;
  std::uint64_t dxe_services = 0;
  std::uint64_t memory_attribute_protocol = 0;
  std::uint64_t rng_protocol = 0;
  std::uint64_t unaccepted_memory_protocol = 0;

  unsigned count(efi_service s) const { return calls[static_cast<std::size_t>(s)]; }
};

firmware_state& firmware();

// A fresh firmware of the given width: state cleared, every allocation of
// the previous one released, tables built, firmware_is_64bit and
// firmware_system_table set.
void reset_firmware(bool is_64bit);

// The n-th call (from 1) of the service answers the status.
void fail_call(efi_service service, unsigned nth, efi_status status);

// Adds a configuration table entry (also seen by the kernel's lookup).
void add_config_table(efi_guid_halves guid, std::uint64_t table);
// The system table's configuration entries, in order.
std::vector<std::pair<efi_guid_halves, std::uint64_t>> config_tables();

// Builds a DXE services table (signature "DXE_SERV") and installs it under
// DXE_SERVICES_TABLE_GUID; returns its address.
std::uint64_t install_dxe_services();
// Builds a memory attribute protocol instance, locatable by its GUID;
// returns its address.
std::uint64_t install_memory_attribute_protocol();

// Builds an RNG protocol instance, locatable by its GUID, whose GetRNG
// answers the bytes; returns its address.
std::uint64_t install_rng_protocol(std::vector<std::uint8_t> answer);
// Builds a memory acceptance protocol instance, locatable by its GUID, whose
// function answers the status; returns its address.
std::uint64_t install_unaccepted_memory_protocol(efi_status answer);

// Reserves an address range below 4 GiB (aligned to align, a power of two at
// least 4 KiB) and adds a conventional-memory descriptor over it. The range
// stays reserved until the next reset: AllocateAddress takes pages inside it
// and FreePages gives them back to it. Returns its start.
std::uint64_t add_conventional_window(std::uint64_t bytes, std::uint64_t align);

// Zeroed memory below 4 GiB that lives until the next reset.
void* low_memory(std::size_t bytes);

// Live allocations (leaks at the end of a test).
std::vector<allocation> leaks();
// The console text with UTF-16 units below 0x100 as bytes.
std::string console_text();

// The 32-bit form of another fake's protocols: a new function word whose
// calls firmware_call32 hands to the handler (argument words beyond arity must
// be 0). Valid until the next reset.
using call32_words = std::array<std::uint32_t, 8>;
std::uint32_t register_function32(unsigned arity, std::function<efi_status(const call32_words&)> handler);
// Checks for such handlers: an out-variable of the given bytes zeroed before
// the call; an in/out UINTN whose upper half is clear.
void expect_zeroed32(std::uint32_t word, std::size_t bytes, const char* what);
void expect_upper_clear32(std::uint32_t word, const char* what);

// A live pool block as if AllocatePool had made it, without a recorded call:
// memory that a fake service allocates for its caller to free.
void* pool_block(std::uint32_t memory_type, std::size_t bytes);

// Runs body on a thread whose stack lies below 4 GiB, as the stack of 32-bit
// firmware does; exceptions of the body are rethrown here.
void run_on_low_stack(const std::function<void()>& body);

}  // namespace fake
