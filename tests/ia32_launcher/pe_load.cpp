// Laying a PE32+ image out for a start through its .compat entry: the
// headers checked against the file, fresh pages for SizeOfImage, the headers
// and every section copied to their RVAs with the rest zero, then the walk of
// the .compat records for the IA-32 entry.
#include "tests/ia32_launcher/launcher.h"
#include "tests/ia32_launcher/pe_format.h"

namespace launcher {

namespace {

constexpr uint32_t page_size = 0x1000;
constexpr uint32_t signature_size = 4;

struct pe_headers {
  pe::coff_header coff;
  pe::optional_header64 optional;
  uint32_t sections_at;  // file offset of the section table
};

template <typename T>
bool read_at(const file_contents& file, uint32_t offset, T* out) {
  if (offset > file.size || file.size - offset < sizeof(T)) return false;
  memcpy(out, file.data + offset, sizeof(T));
  return true;
}

efi32::status refuse(const char16_t* why) { return fail(why, efi32::load_error); }

efi32::status read_headers(const file_contents& file, pe_headers* h) {
  uint32_t pe_at = 0;
  uint32_t signature = 0;
  if (file.size < 2 || file.data[0] != 'M' || file.data[1] != 'Z' || !read_at(file, pe::pe_offset_field, &pe_at))
    return refuse(u"the image file has no MZ header");
  if (!read_at(file, pe_at, &signature) || signature != pe::pe_signature)
    return refuse(u"the image file has no PE signature");
  const uint32_t coff_at = pe_at + signature_size;
  const uint32_t optional_at = coff_at + sizeof(pe::coff_header);
  if (!read_at(file, coff_at, &h->coff)) return refuse(u"the image file ends in its COFF header");
  if (h->coff.Machine != pe::machine_x64) return refuse(u"the image is not an x64 image");
  if (h->coff.SizeOfOptionalHeader < sizeof(pe::optional_header64) || !read_at(file, optional_at, &h->optional) ||
      h->optional.Magic != pe::magic_pe32plus)
    return refuse(u"the image has no PE32+ optional header");

  // The launcher places the image wherever its pages are and relocates
  // nothing: an image that needs base relocations is not one it can start.
  const pe::optional_header64& o = h->optional;
  if (o.NumberOfRvaAndSizes > pe::directory_base_relocation) {
    const uint32_t directory_at = sizeof(pe::optional_header64) + pe::directory_base_relocation * sizeof(pe::data_directory);
    pe::data_directory relocations{};
    if (h->coff.SizeOfOptionalHeader < directory_at + sizeof relocations ||
        !read_at(file, optional_at + directory_at, &relocations))
      return refuse(u"the image's data directories end early");
    if (relocations.Size != 0) return refuse(u"the image carries base relocations, which the launcher does not apply");
  }
  if (o.SizeOfImage == 0 || o.SizeOfHeaders > o.SizeOfImage || o.SizeOfHeaders > file.size)
    return refuse(u"the image's SizeOfImage or SizeOfHeaders does not fit the file");
  h->sections_at = optional_at + h->coff.SizeOfOptionalHeader;
  return efi32::success;
}

// The bytes a section takes in memory (a zero VirtualSize: its raw size).
uint32_t section_span(const pe::section_header& s) { return s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData; }

// Copies one section to its RVA; the bytes beyond its raw data stay as the
// caller zeroed them.
efi32::status place_section(const file_contents& file, const pe_headers& h, uint8_t* image,
                            const pe::section_header& s) {
  const uint32_t span = section_span(s);
  const uint32_t copied = s.SizeOfRawData < span ? s.SizeOfRawData : span;
  if (uint64_t{s.VirtualAddress} + span > h.optional.SizeOfImage ||
      uint64_t{s.PointerToRawData} + copied > file.size)
    return refuse(u"a section lies outside SizeOfImage or outside the file");
  memcpy(image + s.VirtualAddress, file.data + s.PointerToRawData, copied);
  return efi32::success;
}

bool is_compat_section(const pe::section_header& s) {
  static constexpr char name[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
  for (unsigned i = 0; i < sizeof name; ++i)
    if (s.Name[i] != name[i]) return false;
  return true;
}

// The IA-32 entry among the records (their bytes as laid out); false when
// the list ends without one.
bool find_compat_entry(const uint8_t* records, uint32_t size, uint32_t* entry) {
  uint32_t at = 0;
  while (size - at >= 2) {
    const uint8_t type = records[at];
    const uint8_t length = records[at + 1];
    if (type == pe::compat_end || length < 2 || length > size - at) return false;
    if (type == pe::compat_type_entry && length >= sizeof(pe::compat_record)) {
      pe::compat_record record;
      memcpy(&record, records + at, sizeof record);
      if (record.machine == pe::machine_ia32) {
        *entry = record.entry;
        return true;
      }
    }
    at += length;
  }
  return false;
}

efi32::status place_and_find_entry(const file_contents& file, const pe_headers& h, uint8_t* image,
                                   uint32_t* entry) {
  memcpy(image, file.data, h.optional.SizeOfHeaders);
  bool found = false;
  for (uint32_t i = 0; i < h.coff.NumberOfSections; ++i) {
    pe::section_header s;
    if (!read_at(file, h.sections_at + i * sizeof s, &s)) return refuse(u"the image file ends in its section table");
    const efi32::status status = place_section(file, h, image, s);
    if (status != efi32::success) return status;
    if (!found && is_compat_section(s)) found = find_compat_entry(image + s.VirtualAddress, section_span(s), entry);
  }
  if (!found) return fail(u"the image has no .compat entry for IA-32", efi32::unsupported);
  if (*entry >= h.optional.SizeOfImage) return refuse(u"the .compat entry lies outside the image");
  return efi32::success;
}

}  // namespace

efi32::status lay_out_image(const file_contents& file, laid_out_image* out) {
  pe_headers h;
  efi32::status status = read_headers(file, &h);
  if (status != efi32::success) return status;

  const uint32_t pages = h.optional.SizeOfImage / page_size + (h.optional.SizeOfImage % page_size != 0);
  uint64_t base = 0;
  status = system->BootServices->AllocatePages(efi32::allocate_any_pages, efi32::loader_code, pages, &base);
  if (status != efi32::success) return fail(u"no pages for the image", status);
  auto* const image = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base));
  memset(image, 0, pages * page_size);

  uint32_t entry = 0;
  status = place_and_find_entry(file, h, image, &entry);
  if (status != efi32::success) {
    system->BootServices->FreePages(base, pages);
    return status;
  }
  *out = laid_out_image{base, pages, entry};
  return efi32::success;
}

}  // namespace launcher
