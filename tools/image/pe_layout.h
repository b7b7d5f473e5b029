// The MZ stub, PE32+ headers and section table of the image file, written and
// read by the image assembler. Little-endian, packed where the format is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pe {

#pragma pack(push, 1)
struct coff_header {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};

struct data_directory {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};

inline constexpr unsigned directory_count = 6;

struct optional_header64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  data_directory DataDirectory[directory_count];
};

struct section_header {
  char Name[8];
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
#pragma pack(pop)

static_assert(sizeof(coff_header) == 20);
static_assert(sizeof(optional_header64) == 0xa0);
static_assert(offsetof(optional_header64, AddressOfEntryPoint) == 16);
static_assert(offsetof(optional_header64, SizeOfImage) == 56);
static_assert(offsetof(optional_header64, NumberOfRvaAndSizes) == 108);
static_assert(sizeof(section_header) == 40);

// Where the headers sit in the file.
inline constexpr std::uint32_t mz_signature_word_offset = 0x38;  // u32 0x818223cd
inline constexpr std::uint32_t mz_signature_word = 0x818223cd;
inline constexpr std::uint32_t pe_offset_field = 0x3c;
inline constexpr std::uint32_t pe_signature_offset = 0x40;
inline constexpr std::uint32_t coff_offset = pe_signature_offset + 4;
inline constexpr std::uint32_t optional_offset = coff_offset + sizeof(coff_header);
inline constexpr std::uint32_t sections_offset = optional_offset + sizeof(optional_header64);
inline constexpr unsigned section_count = 4;
inline constexpr std::uint32_t headers_end = sections_offset + section_count * sizeof(section_header);
static_assert(headers_end == 0x198, "the PE headers must end where the 0xff fill begins");

inline constexpr std::uint32_t chars_setup = 0x42000040;  // initialised data, discardable, readable
inline constexpr std::uint32_t chars_text = 0x60000020;   // code, executable, readable
inline constexpr std::uint32_t chars_data = 0xc0000040;   // initialised data, readable, writable

// The sizes and entry points that the link and the payload decide.
struct image_facts {
  std::uint32_t pm_file_size;        // bytes of the protected-mode image in the file
  std::uint32_t data_start;          // image offset of .data (4 KiB aligned)
  std::uint32_t image_memory_size;   // image offset of the end of the image in memory
  std::uint32_t pe_entry64;          // image offsets of the entries
  std::uint32_t compat_pe_entry32;
};

// Writes MZ stub, PE headers and section table into file[0 .. headers_end).
void write_pe_headers(std::uint8_t* file, const image_facts& facts);

}  // namespace pe
