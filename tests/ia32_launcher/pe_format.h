// The parts of a PE32+ file the IA32 launcher reads: the MZ stub's pointer to
// the PE signature, the COFF header, the PE32+ optional header up to its data
// directories, the section table, and the .compat records that name a 32-bit
// entry point of an x64 image. Offsets are file offsets from the start of
// each header; the launcher reads every field with memcpy, never in place.
#pragma once

#include <stdint.h>

namespace pe {

inline constexpr uint32_t pe_offset_field = 0x3c;
inline constexpr uint32_t pe_signature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t machine_x64 = 0x8664;
inline constexpr uint16_t machine_ia32 = 0x014c;
inline constexpr uint16_t magic_pe32plus = 0x20b;
inline constexpr uint32_t directory_base_relocation = 5;

struct coff_header {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(coff_header) == 20);

struct data_directory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

// The fixed part of the PE32+ optional header; DataDirectory follows it.
struct optional_header64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(optional_header64) == 112);

struct section_header {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(section_header) == 40);

// One record of the .compat section: the records follow each other, each
// `length` bytes long; a zero type or length ends the list. Type 1 with
// machine IA-32 names the entry that 32-bit firmware calls.
inline constexpr uint8_t compat_type_entry = 1;
inline constexpr uint8_t compat_end = 0;
struct compat_record {
  uint8_t type;
  uint8_t length;
  uint16_t machine;
  uint32_t entry;  // RVA
};
static_assert(sizeof(compat_record) == 8);

}  // namespace pe
