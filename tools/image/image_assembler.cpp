// The image assembler: turns the linked protected-mode image (pm_image.elf)
// and the payload facts into the image file, laid out for UEFI firmware, for
// boot loaders and for the image itself:
//
//   0x0000  MZ stub, PE32+ headers, 4 section headers, 0xff fill
//   0x01f1  boot_header (the jump at 0x200 reaches a real-mode stop at 0x26c)
//   0x4000  .compat record; the build version text at version_text_offset + 0x200
//   0x5000  the protected-mode image (_head), the payload at payload_start,
//           initialised data last; the file's last 4 bytes hold the CRC
//
//   image_assembler --image pm_image.elf --facts payload_facts.txt
//                   --version-text TEXT --output boot.efi
//   image_assembler --describe boot.efi     (prints the layout of an image file)
#include <zlib.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/image/boot_header.h"
#include "boot/image/boot_param_page.h"
#include "tools/common/elf64.h"
#include "tools/image/pe_layout.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds a bootable image file from a linked ELF, or prints the layout of a finished one. The
// build path reads the ELF and the facts, picks out link symbols, flattens the allocated sections
// into one buffer, derives and checks the memory layout from that buffer, and then fills a zeroed
// file buffer piece by piece. The CRC goes in last because it covers every byte before it.
// Failures travel as exceptions to main, which prints them and returns 1, so the output is touched
// only after assembly has succeeded.
struct refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Needs a non-zero a, and a v small enough that v + a - 1 does not wrap. With a = 0x1000, 0x1001
// becomes 0x2000 while 0x1000 stays as it is.
constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw refusal("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes to a name in the same directory and then renames, so path keeps its old content until the
// new file takes its place.
void write_file_atomically(const std::string& path, const bytes& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw refusal("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

// Lines without '=' are skipped, and a repeated key keeps its last value. Base 0 lets the number's
// prefix choose its base, which the payload tool's output relies on: "packed_size=0x1000" gives
// 4096. A value that is not a number makes std::stoull throw, and main reports that like a
// refusal.
std::map<std::string, std::uint64_t> read_facts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw refusal("cannot read " + path);
  std::map<std::string, std::uint64_t> facts;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    facts[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 0);
  }
  return facts;
}

std::uint64_t need(const std::map<std::string, std::uint64_t>& m, const std::string& key,
                   const std::string& from) {
  auto it = m.find(key);
  if (it == m.end()) throw refusal(from + " has no " + key);
  return it->second;
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Link symbols the layout needs, as image offsets.
struct link_symbols {
  std::map<std::string, std::uint64_t> values;
  // Unlike std::map's operator, this one never inserts: a missing name is an error. Values are
  // narrowed to 32 bits because the header fields built from them are that wide.
  std::uint32_t operator[](const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) throw refusal("the linked image has no symbol " + name);
    if (it->second > 0xffffffffu) throw refusal("symbol " + name + " lies beyond 4 GiB");
    return static_cast<std::uint32_t>(it->second);
  }
};

link_symbols read_symbols(const elf::file& image) {
  link_symbols s;
  for (const char* name :
       {"_head", "image_entry32", "image_entry64", "payload_data", "payload_data_end", "pe_entry64",
        "compat_pe_entry32", "handover_entry32", "handover_entry64", "image_info", "_data_start",
        "_data_end", "_crc_slot", "_file_end", "_copy_end", "_bss_start", "_bss_end",
        "boot_table_area", "switch_top_page", "_image_end"}) {
    // A symbol the link lacks is left out without complaint; the refusal comes when the layout
    // code asks for it.
    if (auto v = image.symbol_value(name)) s.values[name] = *v;
  }
  return s;
}

// The bytes of the protected-mode image as they lie in the file.
bytes image_bytes(const elf::file& image, std::uint32_t file_end, std::uint32_t image_end) {
  // Starting from zeros means that gaps between sections read as zero in the file.
  bytes out(file_end, 0);
  for (const auto& sec : image.sections()) {
    if (!(sec.sh_flags & elf::shf_alloc) || sec.sh_size == 0) continue;
    if (sec.sh_addr >= image_end) continue;  // link metadata placed after the image
    if (sec.sh_type == elf::sht_nobits) {
      // Such a section has no bytes to store, so it has to start at or after the end of the file
      // part.
      if (sec.sh_addr < file_end)
        throw refusal("zero-initialised section " + image.section_name(sec) + " lies inside the file part");
      continue;
    }
    if (sec.sh_addr + sec.sh_size > file_end)
      throw refusal("section " + image.section_name(sec) + " lies beyond the file part of the image");
    auto contents = image.section_bytes(sec);
    // The address can serve as a buffer offset because assemble has already checked that _head is
    // 0.
    std::memcpy(out.data() + sec.sh_addr, contents.data(), contents.size());
  }
  return out;
}

// Offsets count from _head, not from the start of the file. payload_bytes is frame_size plus the
// 4-byte size trailer.
struct layout {
  std::uint32_t payload_start, payload_bytes, unpacked_size, frame_size, inplace_margin;
  std::uint32_t working_area_size, image_memory_size;
};

// working_area_size: the image's memory size plus room for decompressing in
// place below the copy of the image (zstd's largest block is 0x20000 bytes),
// never less than the memory the kernel needs from its output address.
layout compute_layout(const bytes& pm, const link_symbols& sym,
                      const std::map<std::string, std::uint64_t>& facts, const std::string& facts_path) {
  layout l{};
  l.payload_start = sym["payload_data"];
  l.payload_bytes = sym["payload_data_end"] - l.payload_start;
  l.image_memory_size = sym["_image_end"];
  const std::uint64_t packed = need(facts, "packed_size", facts_path);
  const std::uint64_t unpacked = need(facts, "unpacked_size", facts_path);
  const std::uint64_t min_area = need(facts, "kernel_min_area", facts_path);
  // Catches facts that come from a different payload than the one linked in; the memory sizes
  // below would then be computed for the wrong data.
  if (packed != l.payload_bytes)
    throw refusal("the payload in the link is " + hex(l.payload_bytes) + " bytes, the facts say " + hex(packed));
  // Must come before the trailer is read, since packed - 4 would wrap for a smaller value.
  if (packed < 4) throw refusal("the payload is empty");
  std::uint32_t trailer;
  std::memcpy(&trailer, pm.data() + l.payload_start + packed - 4, 4);
  if (trailer != unpacked) throw refusal("the payload's size trailer does not match unpacked_size");
  // The cast loses nothing: unpacked has just compared equal to a 32-bit trailer.
  l.unpacked_size = static_cast<std::uint32_t>(unpacked);

  const std::uint8_t* frame = pm.data() + l.payload_start;
  // Measures the first frame alone, so bytes between its end and the trailer show up as a size
  // difference in the check below.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, packed - 4);
  if (ZSTD_isError(frame_size)) throw refusal("the payload is not a zstd frame");
  if (frame_size != packed - 4) throw refusal("the payload holds more than one zstd frame");
  l.frame_size = static_cast<std::uint32_t>(frame_size);
  // This call belongs to zstd's static-only interface, which is why ZSTD_STATIC_LINKING_ONLY is
  // defined before the include.
  const std::size_t margin = ZSTD_decompressionMargin(frame, frame_size);
  if (ZSTD_isError(margin)) throw refusal("cannot compute the in-place decompression margin");
  l.inplace_margin = static_cast<std::uint32_t>(margin);

  // Signed, because a payload that hardly shrinks can make this negative; it then counts as 0. For
  // unpacked = 0x1000000 and packed = 0x400000 it is 0x1000000 + 0x10000 + 0x20000 - 0x400000 =
  // 0xc30000. With an image memory size of 0x500000, working becomes 0x1130000 unless min_area
  // asks for more.
  const std::int64_t extra = static_cast<std::int64_t>(unpacked + (unpacked >> 8) + 0x20000) -
                             static_cast<std::int64_t>(packed);
  std::uint64_t working = l.image_memory_size + round_up(extra > 0 ? static_cast<std::uint64_t>(extra) : 0, 0x1000);
  working = std::max(working, round_up(min_area, 0x1000));
  if (working > 0xffffffffu) throw refusal("working_area_size does not fit 32 bits: " + hex(working));
  l.working_area_size = static_cast<std::uint32_t>(working);

  // The image copy sits at output + working - memory size; its payload must end
  // far enough above the decompressed bytes for zstd to work in place...
  const std::uint64_t copy_offset = working - l.image_memory_size;
  // Continuing those numbers with payload_start = 0x1000: copy_offset is 0xc30000 and the frame of
  // 0x3ffffc bytes ends at 0x1030ffc. That leaves 0x30ffc bytes above the decompressed end at
  // 0x1000000, so any margin up to that passes.
  if (copy_offset + l.payload_start + frame_size < unpacked + margin)
    throw refusal("working_area_size leaves less than zstd's in-place margin above the output");
  // ... and the backwards self-copy must not overwrite the entry code running it.
  if (copy_offset < round_up(l.payload_start, 0x1000))
    throw refusal("working_area_size would let the self-copy overwrite the entry code");
  if (working < min_area) throw refusal("working_area_size is below kernel_min_area");
  return l;
}

bytes assemble(const elf::file& image, const std::map<std::string, std::uint64_t>& facts,
               const std::string& facts_path, const std::string& version_text) {
  const link_symbols sym = read_symbols(image);
  // Symbol values and section addresses are used directly as image offsets, which holds only for a
  // link based at 0.
  if (sym["_head"] != 0) throw refusal("_head must be at address 0");
  // The CRC is written to the last 4 bytes of the file, so the link has to reserve exactly those.
  if (sym["_crc_slot"] + 4 != sym["_file_end"]) throw refusal("the CRC slot is not the end of the file part");
  const std::uint32_t file_end = sym["_file_end"];
  // The boot header stores this size divided by 16, and a remainder would be lost there.
  if (file_end % 16 != 0) throw refusal("the protected-mode image is not a whole number of paragraphs");
  const bytes pm = image_bytes(image, file_end, sym["_image_end"]);
  const layout l = compute_layout(pm, sym, facts, facts_path);

  // The protected-mode image follows this many bytes of headers, so adding head turns an image
  // offset into a file offset.
  const std::uint32_t head = boot_protocol::real_mode_size;
  bytes file(head + file_end, 0);

  pe::image_facts pf{};
  pf.pm_file_size = file_end;
  pf.data_start = sym["_data_start"];
  pf.image_memory_size = l.image_memory_size;
  pf.pe_entry64 = sym["pe_entry64"];
  pf.compat_pe_entry32 = sym["compat_pe_entry32"];
  pe::write_pe_headers(file.data(), pf);
  std::memset(file.data() + pe::headers_end, 0xff, boot_protocol::header_offset - pe::headers_end);

  boot_header h{};
  // The first sector is not counted: a head of 0x5000 bytes is 40 sectors, stored as 39. describe
  // adds the 1 back to find the image.
  h.setup_sector_count = head / 512 - 1;
  h.legacy_flag_word = 1;
  h.image_paragraphs = file_end / 16;
  h.video_mode_request = 0xffff;
  h.boot_signature = 0xaa55;
  h.entry_jump[0] = 0xeb;
  // A short jump counts from the end of its own 2 bytes, hence the + 2: 0x26c - 0x202 = 0x6a.
  h.entry_jump[1] = boot_protocol::setup_entry_offset - (boot_protocol::setup_entry_jump_offset + 2);
  std::memcpy(h.header_tag, "HdrS", 4);
  h.header_revision = boot_protocol::header_revision;
  h.legacy_load_segment = 0x1000;
  h.version_text_offset = boot_protocol::version_text_offset;
  h.boot_load_flags = boot_protocol::load_flag_loaded_high;
  h.legacy_move_size = 0x8000;
  h.pm_entry_address = 0x100000;
  h.setup_heap_end = 0x5c20;
  h.initrd_address_limit = 0x7fffffff;
  h.image_alignment = boot_protocol::default_image_alignment;
  h.image_relocatable = 1;
  // A power of two given by its exponent: 1 << 0x15 is 0x200000, the same 2 MiB the payload tool
  // demands of segment alignment.
  h.least_alignment_log2 = 0x15;
  h.extended_load_flags = 0x7f;
  h.cmdline_max = 0x7ff;
  h.payload_start = l.payload_start;
  h.payload_bytes = l.payload_bytes;
  h.preferred_load_address = boot_protocol::kernel_link_address;
  h.working_area_size = l.working_area_size;
  // The header has room for one handover offset. describe finds the 64-bit entry at
  // handover_entry64_distance behind it, so the link must keep that spacing.
  h.handover_entry_offset = sym["handover_entry32"];
  h.image_info_offset = sym["image_info"];
  std::memcpy(file.data() + boot_protocol::header_offset, &h, sizeof h);

  // The real-mode setup program is not part of this image: a BIOS loader that
  // starts it stops cleanly (cli; hlt; jmp back to the hlt).
  const std::uint8_t real_mode_stop[] = {0xfa, 0xf4, 0xeb, 0xfd};
  // The last byte, 0xfd, is -3: the jump ends at offset 4 of the sequence and so lands on offset
  // 1, the hlt.
  std::memcpy(file.data() + boot_protocol::setup_entry_offset, real_mode_stop, sizeof real_mode_stop);

  // The entry is a file offset and a virtual address at once, since the PE sections sit at equal
  // positions in both.
  compat_entry_record compat{1, 8, 0x014c, head + pf.compat_pe_entry32};
  std::memcpy(file.data() + boot_protocol::compat_record_offset, &compat, sizeof compat);

  const std::uint32_t version_at = boot_protocol::version_text_offset + 0x200;
  // The + 1 is the terminating NUL, which is copied too; a text whose NUL is the last byte before
  // head still fits.
  if (version_at + version_text.size() + 1 > head) throw refusal("the build version text is too long");
  std::memcpy(file.data() + version_at, version_text.c_str(), version_text.size() + 1);

  std::memcpy(file.data() + head, pm.data(), pm.size());

  // Storing the complement, low byte first, makes the CRC over the whole file come out as
  // 0xffffffff. describe tests for that constant and so needs no knowledge of where the slot is.
  // Bytes changed after this point would break it.
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, file.data(), static_cast<uInt>(file.size() - 4)));
  const std::uint32_t trailer = ~crc;
  std::memcpy(file.data() + file.size() - 4, &trailer, 4);
  return file;
}

// Copies instead of casting a pointer, so at may be unaligned; the boot header at 0x1f1 is. T must
// be a plain data type.
template <typename T>
T get(const bytes& f, std::size_t at) {
  if (at + sizeof(T) > f.size()) throw refusal("the file is too short for its headers");
  T v;
  std::memcpy(&v, f.data() + at, sizeof v);
  return v;
}

// A wrong CRC does not stop the listing; it is printed as BAD and turns the exit status into 1.
int describe(const std::string& path) {
  const bytes f = read_file(path);
  // The size test comes first so that f[0] and f[1] exist when they are read, even for an empty
  // file.
  if (f.size() < boot_protocol::real_mode_size || f[0] != 'M' || f[1] != 'Z')
    throw refusal(path + " is not an image file");
  const auto h = get<boot_header>(f, boot_protocol::header_offset);
  const auto opt = get<pe::optional_header64>(f, pe::optional_offset);
  const auto compat = get<compat_entry_record>(f, boot_protocol::compat_record_offset);
  if (std::memcmp(h.header_tag, "HdrS", 4) != 0) throw refusal(path + " has no boot header");
  const std::uint32_t head = (h.setup_sector_count + 1u) * 512u;
  const bool crc_ok = crc32(0, f.data(), static_cast<uInt>(f.size())) == 0xffffffffu;
  const char* version = reinterpret_cast<const char*>(f.data() + h.version_text_offset + 0x200);
  std::printf("image file      %s (%zu bytes, CRC %s)\n", path.c_str(), f.size(), crc_ok ? "ok" : "BAD");
  std::printf("version         %.*s\n", 200, version);
  // The high byte is the major number and the low byte the minor one, so 0x020f would print as
  // 2.15.
  std::printf("boot protocol   %u.%02u, header at 0x1f1, setup sectors %u\n", h.header_revision >> 8,
              h.header_revision & 0xff, h.setup_sector_count);
  std::printf("entries (file offsets):\n");
  std::printf("  real-mode setup  0x%05x  (not provided: stops)\n", boot_protocol::setup_entry_offset);
  std::printf("  image_entry32    0x%05x\n", head);
  std::printf("  image_entry64    0x%05x\n", head + boot_protocol::entry64_offset);
  std::printf("  pe_entry64       0x%05x  (AddressOfEntryPoint)\n", opt.AddressOfEntryPoint);
  std::printf("  compat entry     0x%05x  (.compat, IA-32)\n", compat.entry);
  std::printf("  handover 32/64   0x%05x / 0x%05x\n", head + h.handover_entry_offset,
              head + h.handover_entry_offset + boot_protocol::handover_entry64_distance);
  std::printf("payload         file offset 0x%x, %u bytes (image offset 0x%x), unpacks to %u bytes\n",
              head + h.payload_start, h.payload_bytes, h.payload_start,
              get<std::uint32_t>(f, head + h.payload_start + h.payload_bytes - 4));
  std::printf("protected-mode  %u bytes in the file (%u paragraphs)\n", h.image_paragraphs * 16,
              h.image_paragraphs);
  // Subtracting head undoes the addition made in write_pe_headers and gives back the value of
  // _image_end.
  std::printf("memory          SizeOfImage 0x%x, image memory size 0x%x, working_area_size 0x%x\n",
              opt.SizeOfImage, opt.SizeOfImage - head, h.working_area_size);
  std::printf("image_info      image offset 0x%x\n", h.image_info_offset);
  return crc_ok ? 0 : 1;
}

int usage() {
  std::cerr << "usage: image_assembler --image pm_image.elf --facts payload_facts.txt "
               "--version-text TEXT --output boot.efi\n"
               "       image_assembler --describe boot.efi\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Arguments come strictly in pairs of option and value. The value is taken as it stands, even
    // if it begins with "--", and a repeated option keeps its last value.
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return usage();
    args[a] = argv[++i];
  }
  try {
    // Takes precedence over the build options, which are then not looked at.
    if (args.count("--describe")) return describe(args["--describe"]);
    for (const char* k : {"--image", "--facts", "--version-text", "--output"})
      if (!args.count(k)) return usage();
    const elf::file image(read_file(args["--image"]));
    const bytes file = assemble(image, read_facts(args["--facts"]), args["--facts"], args["--version-text"]);
    write_file_atomically(args["--output"], file);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "image_assembler: " << e.what() << "\n";
    return 1;
  }
}
