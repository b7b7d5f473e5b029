// The PE32+ view of the image file: headers from the link's facts.
#include "tools/image/pe_layout.h"

#include <cstring>

#include "boot/image/boot_header.h"

namespace pe {

namespace {
// Writes the headers that let UEFI firmware load the image file as a PE32+ application. Each
// structure is filled in a zeroed local and copied to its fixed offset, so unnamed fields are 0
// and the destination needs no alignment. Sections have equal virtual addresses and file
// positions, so one offset serves for both and entry points are image offsets plus real_mode_size.
// The caller provides at least headers_end bytes.
template <typename T>
void put(std::uint8_t* file, std::uint32_t offset, const T& value) {
  std::memcpy(file + offset, &value, sizeof value);
}

section_header section(const char* name, std::uint32_t va, std::uint32_t vsize, std::uint32_t raw,
                       std::uint32_t file_pos, std::uint32_t chars) {
  section_header s{};
  // strncpy pads short names with zeros, as the 8-byte field requires; a name of exactly 8
  // characters would have no NUL.
  std::strncpy(s.Name, name, sizeof s.Name);
  s.VirtualAddress = va;
  s.VirtualSize = vsize;
  s.SizeOfRawData = raw;
  s.PointerToRawData = file_pos;
  s.Characteristics = chars;
  return s;
}
}  // namespace

void write_pe_headers(std::uint8_t* file, const image_facts& f) {
  const std::uint32_t head = boot_protocol::real_mode_size;
  file[0] = 'M';
  file[1] = 'Z';
  put(file, mz_signature_word_offset, mz_signature_word);
  put(file, pe_offset_field, pe_signature_offset);
  std::memcpy(file + pe_signature_offset, "PE\0\0", 4);

  coff_header coff{};
  coff.Machine = 0x8664;
  coff.NumberOfSections = section_count;
  coff.NumberOfSymbols = 1;
  coff.SizeOfOptionalHeader = sizeof(optional_header64);
  coff.Characteristics = 0x206;  // executable image, line numbers stripped, debug stripped
  put(file, coff_offset, coff);

  const std::uint32_t text_size = f.data_start;
  // The virtual size runs to the end of the image in memory, the raw size to the end of the file.
  // With data_start 0x9000, file size 0x9200 and memory size 0x20000 they are 0x17000 and 0x200;
  // the loader supplies the difference as zeros.
  const std::uint32_t data_virtual = f.image_memory_size - f.data_start;
  const std::uint32_t data_raw = f.pm_file_size - f.data_start;

  optional_header64 opt{};
  opt.Magic = 0x20b;
  opt.MajorLinkerVersion = 2;
  opt.MinorLinkerVersion = 20;
  opt.SizeOfCode = text_size;
  opt.SizeOfInitializedData = data_virtual;
  opt.SizeOfUninitializedData = 0;
  opt.AddressOfEntryPoint = head + f.pe_entry64;
  opt.BaseOfCode = head;
  opt.ImageBase = 0;
  opt.SectionAlignment = 0x1000;
  opt.FileAlignment = 0x200;
  opt.MajorImageVersion = 3;
  opt.MinorImageVersion = 0;
  opt.SizeOfImage = head + f.image_memory_size;
  opt.SizeOfHeaders = 0x1000;
  opt.CheckSum = 0;
  opt.Subsystem = 10;              // EFI application
  opt.DllCharacteristics = 0x100;  // NX compatible
  opt.NumberOfRvaAndSizes = directory_count;
  put(file, optional_offset, opt);

  const section_header sections[section_count] = {
      section(".setup", 0x1000, 0x3000, 0x3000, 0x1000, chars_setup),
      section(".compat", boot_protocol::compat_record_offset, 0x1000, 0x1000,
              boot_protocol::compat_record_offset, chars_setup),
      section(".text", head, text_size, text_size, head, chars_text),
      section(".data", head + f.data_start, data_virtual, data_raw, head + f.data_start, chars_data),
  };
  for (unsigned i = 0; i < section_count; ++i)
    put(file, sections_offset + i * sizeof(section_header), sections[i]);
}

}  // namespace pe
