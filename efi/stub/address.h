// Physical addresses and pointers on the UEFI road: the firmware runs
// identity-mapped, so an address that a firmware call or table gives is a
// pointer, and a pointer handed to the firmware is its address.
#pragma once

#include <cstdint>

namespace efi_address {

template <typename T>
T* at(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

inline std::uint64_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace efi_address
