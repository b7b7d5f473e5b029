// The test loader's main routine: it reads QEMU's multiboot information,
// builds a boot parameter page of its own (E820 table from the memory map,
// the kernel command line, loader id 0xff, the RAM disk), places the first
// module as an ELF64 kernel ("mode=kernel") or as the image file
// ("mode=image") and enters it in 32-bit protected mode or in long mode with
// 4-level or 5-level identity paging. It leaves the probe a record of what
// to check after the boot (loader_record.h).
//
// Command line: "<options> -- <kernel command line>". Options:
//   mode=kernel|image   what the first module is (default kernel)
//   entry=32|64         mode=image: image_entry32 at base, or image_entry64 at base + 0x200 (default 64)
//   levels=4|5          paging levels for a long-mode entry (default 4)
//   base=<address>      mode=image: where the protected-mode part goes (default 0x1000000)
//   fill=<byte>         fill the free memory below 4 GiB with this byte before entering
//   align=<value>       mode=image: image_alignment of the page, a power of two from 4 KiB
//   canary=<n>          mode=image: n canary words right above the working area
//                       [output, output + working_area_size)
//   trampoline_pattern=<byte>
//                       fill the low memory the image may borrow for its paging
//                       switch ([64 KiB, 0x9f000)) with this byte
//   tsc                 read the time stamp counter right before the jump
//   efi=64|32           hand over like a UEFI boot loader: "EL64"/"EL32" record,
//                       EFI system table whose configuration tables name the
//                       machine's RSDP, EFI memory map mirroring the E820 table
//   efi_chain           efi=64: the configuration array from a type-4 chain node
//   ram=<start>,<size>  add a usable E820 record: memory the firmware leaves out
//                       of its map, such as a cold-plugged (hot-pluggable) DIMM
// A second module is the RAM disk; it is moved to the top of usable memory
// below 2 GiB, as boot loaders place it.
//
// Memory: the loader is linked at 8 MiB; QEMU puts the modules right behind
// it. The page, the command line copy and the page tables live in the
// loader's bss; the record lies at a fixed low address that the E820 table
// marks reserved.
#include "boot/image/boot_param_page.h"
#include "boot/image/elf64_format.h"
#include "tests/loader/loader.h"
#include "tests/loader/loader_record.h"

namespace {

// --- multiboot (v1) information, as QEMU passes it ---------------------------

constexpr std::uint32_t multiboot_loader_magic = 0x2badb002;
constexpr std::uint32_t mbi_flag_cmdline = 1u << 2;
constexpr std::uint32_t mbi_flag_mods = 1u << 3;
constexpr std::uint32_t mbi_flag_mmap = 1u << 6;

struct multiboot_info {
  std::uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  std::uint32_t syms[4];
  std::uint32_t mmap_length, mmap_addr;
};

struct multiboot_module {
  std::uint32_t mod_start, mod_end, string, reserved;
};

struct [[gnu::packed]] multiboot_mmap_entry {
  std::uint32_t size;  // of the rest of the entry
  std::uint64_t addr, len;
  std::uint32_t type;
};

// --- ELF64, as far as the loader reads it -----------------------------------

using elf64_header = elf::file_header;
using elf64_phdr = elf::program_header;
using elf::em_x86_64;
using elf::pt_load;

// --- state -------------------------------------------------------------------

constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
constexpr std::uint64_t one_gib = std::uint64_t{1} << 30;
constexpr std::uint32_t default_image_base = 0x1000000;
constexpr std::uint32_t lowest_output = 0x1000000;
constexpr std::uint32_t first_mib = 0x100000;
constexpr std::uint32_t initrd_limit = 0x7fffffff;
constexpr unsigned mapped_gib_max = 64;

alignas(4096) boot_param_page page;
char kernel_cmdline[4096];

// Identity tables of the long-mode entry: 2 MiB pages.
alignas(4096) std::uint64_t table_pml5[512];
alignas(4096) std::uint64_t table_pml4[512];
alignas(4096) std::uint64_t table_pdpt[512];
alignas(4096) std::uint64_t table_pd[mapped_gib_max][512];

enum class load_mode { kernel, image };

struct options {
  load_mode mode = load_mode::kernel;
  unsigned entry = 64;
  unsigned levels = 4;
  std::uint32_t base = default_image_base;
  bool fill = false;
  std::uint8_t fill_byte = 0;
  std::uint32_t align = 0;  // 0: keep the image's image_alignment
  std::uint32_t canaries = 0;
  bool low_pattern = false;
  std::uint8_t low_byte = 0;
  bool tsc = false;
  unsigned efi = 0;  // 0: no EFI hand-over, else 64 or 32
  bool efi_chain = false;
  std::uint64_t extra_ram_start = 0, extra_ram_size = 0;
};

struct range {
  std::uint64_t start, end;  // [start, end)
};

// Ranges that the fill must leave alone.
constexpr unsigned reserved_max = 24;
range reserved[reserved_max];
unsigned reserved_count;

void reserve(std::uint64_t start, std::uint64_t end) {
  if (reserved_count == reserved_max) console::fatal("too many ranges to keep");
  reserved[reserved_count++] = {start, end};
}

bool overlaps(range a, range b) { return a.start < b.end && b.start < a.end; }

// --- command line ------------------------------------------------------------

bool starts_with(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (*s != *prefix) return false;
  return true;
}

bool equal_word(const char* s, std::size_t n, const char* word) {
  std::size_t i = 0;
  for (; i < n && word[i]; ++i)
    if (s[i] != word[i]) return false;
  return i == n && word[i] == 0;
}

// Parses decimal or 0x-prefixed hexadecimal up to 64 bits; false on anything else.
bool parse_number64(const char* s, std::size_t n, std::uint64_t& value) {
  if (n == 0) return false;
  unsigned base = 10;
  if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
    n -= 2;
  }
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    if (digit >= base) return false;
    if (value >> 60) return false;  // one more digit could pass 64 bits (no 64-bit division here)
    value = value * base + digit;
  }
  return true;
}

// The same, up to 32 bits.
bool parse_number(const char* s, std::size_t n, std::uint64_t& value) {
  return parse_number64(s, n, value) && value <= 0xffffffffu;
}

char word_buffer[128];

const char* word_text(const char* s, std::size_t n) {
  if (n >= sizeof word_buffer) n = sizeof word_buffer - 1;
  memcpy(word_buffer, s, n);
  word_buffer[n] = 0;
  return word_buffer;
}

bool parse_byte(const char* s, std::size_t n, std::uint8_t& byte) {
  std::uint64_t number = 0;
  if (!parse_number(s, n, number) || number > 0xff) return false;
  byte = static_cast<std::uint8_t>(number);
  return true;
}

void apply_option(options& o, const char* w, std::size_t n) {
  if (equal_word(w, n, "tsc")) {
    o.tsc = true;
    return;
  }
  if (equal_word(w, n, "efi_chain")) {
    o.efi_chain = true;
    return;
  }
  const char* eq = w;
  while (eq < w + n && *eq != '=') ++eq;
  if (eq == w + n) console::fatal("unknown option ", word_text(w, n));
  const std::size_t key_len = eq - w;
  const char* value = eq + 1;
  const std::size_t value_len = w + n - value;
  std::uint64_t number = 0;
  if (equal_word(w, key_len, "mode")) {
    if (equal_word(value, value_len, "kernel")) o.mode = load_mode::kernel;
    else if (equal_word(value, value_len, "image")) o.mode = load_mode::image;
    else console::fatal("mode must be kernel or image: ", word_text(w, n));
  } else if (equal_word(w, key_len, "entry")) {
    if (!parse_number(value, value_len, number) || (number != 32 && number != 64))
      console::fatal("entry must be 32 or 64: ", word_text(w, n));
    o.entry = static_cast<unsigned>(number);
  } else if (equal_word(w, key_len, "levels")) {
    if (!parse_number(value, value_len, number) || (number != 4 && number != 5))
      console::fatal("levels must be 4 or 5: ", word_text(w, n));
    o.levels = static_cast<unsigned>(number);
  } else if (equal_word(w, key_len, "base")) {
    if (!parse_number(value, value_len, number)) console::fatal("bad address: ", word_text(w, n));
    o.base = static_cast<std::uint32_t>(number);
  } else if (equal_word(w, key_len, "fill")) {
    if (!parse_byte(value, value_len, o.fill_byte)) console::fatal("bad fill byte: ", word_text(w, n));
    o.fill = true;
  } else if (equal_word(w, key_len, "align")) {
    if (!parse_number(value, value_len, number) || number < 0x1000 || (number & (number - 1)) != 0)
      console::fatal("align must be a power of two from 0x1000: ", word_text(w, n));
    o.align = static_cast<std::uint32_t>(number);
  } else if (equal_word(w, key_len, "canary")) {
    if (!parse_number(value, value_len, number) || number == 0 || number > loader_record_layout::canary_count_max)
      console::fatal("canary takes a word count from 1 to 4096: ", word_text(w, n));
    o.canaries = static_cast<std::uint32_t>(number);
  } else if (equal_word(w, key_len, "efi")) {
    if (!parse_number(value, value_len, number) || (number != 32 && number != 64))
      console::fatal("efi must be 64 or 32: ", word_text(w, n));
    o.efi = static_cast<unsigned>(number);
  } else if (equal_word(w, key_len, "ram")) {
    const char* comma = value;
    while (comma < value + value_len && *comma != ',') ++comma;
    if (comma == value + value_len ||
        !parse_number64(value, static_cast<std::size_t>(comma - value), o.extra_ram_start) ||
        !parse_number64(comma + 1, static_cast<std::size_t>(value + value_len - comma - 1), o.extra_ram_size) ||
        o.extra_ram_size == 0)
      console::fatal("ram takes <start>,<size>: ", word_text(w, n));
  } else if (equal_word(w, key_len, "trampoline_pattern")) {
    if (!parse_byte(value, value_len, o.low_byte)) console::fatal("bad pattern byte: ", word_text(w, n));
    o.low_pattern = true;
  } else {
    console::fatal("unknown option ", word_text(w, n));
  }
}

// QEMU passes "<loader file> <-append text>": the first word is the file name.
options parse_command_line(const char* line) {
  options o;
  const char* p = line;
  bool first = true;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (starts_with(p, "--") && (p[2] == ' ' || p[2] == 0)) {
      p += 2;
      if (*p == ' ') ++p;
      std::size_t n = 0;
      while (p[n] && n < sizeof kernel_cmdline - 1) ++n;
      memcpy(kernel_cmdline, p, n);
      kernel_cmdline[n] = 0;
      break;
    }
    std::size_t n = 0;
    while (p[n] && p[n] != ' ') ++n;
    if (!first) apply_option(o, p, n);
    first = false;
    p += n;
  }
  if (o.mode == load_mode::kernel && o.entry == 32) console::fatal("entry=32 needs mode=image");
  if (o.mode == load_mode::kernel && (o.align != 0 || o.canaries != 0))
    console::fatal("align= and canary= need mode=image");
  if (o.mode == load_mode::image && o.entry == 32 && o.levels == 5)
    console::fatal("levels=5 needs a long-mode entry (entry=64)");
  if (o.efi_chain && o.efi != 64) console::fatal("efi_chain needs efi=64");
  return o;
}

// --- processor -----------------------------------------------------------------

void cpuid(std::uint32_t leaf, std::uint32_t sub, std::uint32_t r[4]) {
  asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

void check_long_mode(unsigned levels) {
  std::uint32_t r[4];
  cpuid(0x80000000, 0, r);
  std::uint32_t ext_max = r[0];
  bool lm = false;
  if (ext_max >= 0x80000001) {
    cpuid(0x80000001, 0, r);
    lm = (r[3] >> 29) & 1;
  }
  if (!lm) console::fatal("the processor has no long mode");
  if (levels == 5) {
    cpuid(0, 0, r);
    bool la57 = false;
    if (r[0] >= 7) {
      cpuid(7, 0, r);
      la57 = (r[2] >> 16) & 1;
    }
    if (!la57) console::fatal("levels=5 needs 5-level paging, but CPUID 7.ECX bit 16 (LA57) is clear");
  }
}

// --- memory --------------------------------------------------------------------

void fill_e820(const multiboot_info& mbi) {
  if (!(mbi.flags & mbi_flag_mmap)) console::fatal("no memory map in the multiboot information");
  std::uint32_t at = mbi.mmap_addr;
  const std::uint32_t end = mbi.mmap_addr + mbi.mmap_length;
  unsigned count = 0;
  while (at < end && count < e820_table_slots) {
    const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
    page.e820_records[count++] = {e->addr, e->len, e->type};
    at += e->size + 4;
  }
  page.e820_count = static_cast<std::uint8_t>(count);
}

std::uint64_t highest_ram_end() {
  std::uint64_t top = 0;
  for (unsigned i = 0; i < page.e820_count; ++i) {
    const e820_record& r = page.e820_records[i];
    if (r.type == static_cast<std::uint32_t>(e820_type::usable) && r.base + r.length > top) top = r.base + r.length;
  }
  return top;
}

// Marks [start, end) reserved, splitting the usable records it cuts.
void reserve_in_e820(std::uint64_t start, std::uint64_t end) {
  constexpr auto usable = static_cast<std::uint32_t>(e820_type::usable);
  for (unsigned i = 0; i < page.e820_count; ++i) {
    const e820_record r = page.e820_records[i];
    const std::uint64_t r_end = r.base + r.length;
    if (r.type != usable || r_end <= start || r.base >= end) continue;
    e820_record pieces[3];
    unsigned n = 0;
    if (r.base < start) pieces[n++] = {r.base, start - r.base, usable};
    const std::uint64_t cut_start = r.base > start ? r.base : start;
    const std::uint64_t cut_end = r_end < end ? r_end : end;
    pieces[n++] = {cut_start, cut_end - cut_start, static_cast<std::uint32_t>(e820_type::reserved)};
    if (end < r_end) pieces[n++] = {end, r_end - end, usable};
    if (page.e820_count + n - 1 > e820_table_slots) console::fatal("the E820 table is full");
    memmove(&page.e820_records[i + n], &page.e820_records[i + 1], (page.e820_count - i - 1) * sizeof(e820_record));
    memcpy(&page.e820_records[i], pieces, n * sizeof(e820_record));
    page.e820_count = static_cast<std::uint8_t>(page.e820_count + n - 1);
    i += n - 1;
  }
}

bool inside_usable_ram(std::uint64_t start, std::uint64_t end) {
  for (unsigned i = 0; i < page.e820_count; ++i) {
    const e820_record& r = page.e820_records[i];
    if (r.type == static_cast<std::uint32_t>(e820_type::usable) && r.base <= start && end <= r.base + r.length)
      return true;
  }
  return false;
}

// Moves the RAM disk to the top of usable memory below the limit.
range place_initrd(range module, range keep_clear) {
  const std::uint64_t size = module.end - module.start;
  std::uint64_t best = 0;
  for (unsigned i = 0; i < page.e820_count; ++i) {
    const e820_record& r = page.e820_records[i];
    if (r.type != static_cast<std::uint32_t>(e820_type::usable)) continue;
    std::uint64_t end = r.base + r.length;
    if (end > std::uint64_t{initrd_limit} + 1) end = std::uint64_t{initrd_limit} + 1;
    if (end < size) continue;
    const std::uint64_t start = (end - size) & ~std::uint64_t{0xfff};
    if (start >= r.base && start > best) best = start;
  }
  const range dest{best, best + size};
  if (best == 0 || overlaps(dest, keep_clear) || dest.start < reinterpret_cast<std::uint32_t>(loader_end))
    console::fatal("no room for the RAM disk at the top of memory");
  memmove(reinterpret_cast<void*>(static_cast<std::uint32_t>(dest.start)),
          reinterpret_cast<const void*>(static_cast<std::uint32_t>(module.start)), size);
  return dest;
}

void fill_free_memory(std::uint8_t byte) {
  const std::uint32_t pattern = byte * 0x01010101u;
  std::uint64_t filled = 0;
  for (unsigned i = 0; i < page.e820_count; ++i) {
    const e820_record& r = page.e820_records[i];
    if (r.type != static_cast<std::uint32_t>(e820_type::usable)) continue;
    std::uint64_t at = r.base;
    const std::uint64_t end = r.base + r.length < four_gib ? r.base + r.length : four_gib;
    while (at < end) {
      // The next piece ends at the first kept range that starts after at.
      std::uint64_t piece_end = end;
      bool moved = false;
      for (unsigned k = 0; k < reserved_count; ++k) {
        const range& kr = reserved[k];
        if (kr.start <= at && at < kr.end) {
          at = kr.end;
          moved = true;
          break;
        }
        if (kr.start > at && kr.start < piece_end) piece_end = kr.start;
      }
      if (moved) continue;
      // Whole words inside the piece (E820 ranges and kept ranges are page aligned in practice).
      std::uint32_t first = static_cast<std::uint32_t>((at + 3) & ~std::uint64_t{3});
      std::uint32_t words = first < piece_end ? static_cast<std::uint32_t>((piece_end - first) / 4) : 0;
      asm volatile("rep stosl" : "+D"(first), "+c"(words) : "a"(pattern) : "memory");
      filled += piece_end - at;
      at = piece_end;
    }
  }
  console::put("loader: filled ");
  console::put_hex(filled);
  console::put(" bytes of free memory with ");
  console::put_hex(byte);
  console::put("\n");
}

// Identity map of all RAM, at least 4 GiB, with 2 MiB pages; returns CR3.
std::uint32_t build_identity_tables(unsigned levels) {
  std::uint64_t gib = (highest_ram_end() + one_gib - 1) / one_gib;
  if (gib < 4) gib = 4;
  if (gib > mapped_gib_max) {
    console::line("memory above 64 GiB is not mapped");
    gib = mapped_gib_max;
  }
  constexpr std::uint64_t table_flags = 0x003;  // present, writable
  constexpr std::uint64_t leaf_flags = 0x083;   // present, writable, 2 MiB page
  for (std::uint32_t g = 0; g < gib; ++g) {
    for (std::uint32_t i = 0; i < 512; ++i)
      table_pd[g][i] = (std::uint64_t{g} << 30) + (std::uint64_t{i} << 21) + leaf_flags;
    table_pdpt[g] = reinterpret_cast<std::uint32_t>(&table_pd[g]) | table_flags;
  }
  table_pml4[0] = reinterpret_cast<std::uint32_t>(&table_pdpt) | table_flags;
  if (levels == 4) return reinterpret_cast<std::uint32_t>(&table_pml4);
  table_pml5[0] = reinterpret_cast<std::uint32_t>(&table_pml4) | table_flags;
  return reinterpret_cast<std::uint32_t>(&table_pml5);
}

// --- the two kinds of module ---------------------------------------------------------

range loader_range() {
  return {reinterpret_cast<std::uint32_t>(loader_start), reinterpret_cast<std::uint32_t>(loader_end)};
}

void check_clear(range dest, range module, range initrd, const char* what) {
  const range loader = loader_range();
  if (dest.end > four_gib) console::fatal(what, " would lie above 4 GiB");
  if (overlaps(dest, loader)) console::fatal(what, " would overwrite the loader");
  if (overlaps(dest, module)) console::fatal(what, " would overwrite its own module");
  if (overlaps(dest, initrd)) console::fatal(what, " would overwrite the RAM disk");
}

// Loads the PT_LOAD segments at their physical addresses; returns e_entry.
std::uint32_t load_kernel(range module, range initrd) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(static_cast<std::uint32_t>(module.start));
  const std::uint64_t size = module.end - module.start;
  const auto* eh = reinterpret_cast<const elf64_header*>(bytes);
  if (size < sizeof(elf64_header) || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[4] != 2 || eh->e_machine != em_x86_64)
    console::fatal("the module is not an ELF64 x86-64 file");
  if (eh->e_phoff > size || eh->e_phnum * sizeof(elf64_phdr) > size - eh->e_phoff)
    console::fatal("the kernel's program headers lie outside the file");
  const auto* ph = reinterpret_cast<const elf64_phdr*>(bytes + eh->e_phoff);
  for (unsigned i = 0; i < eh->e_phnum; ++i) {
    const elf64_phdr& p = ph[i];
    if (p.p_type != pt_load) continue;
    if (p.p_offset > size || p.p_filesz > size - p.p_offset || p.p_memsz < p.p_filesz)
      console::fatal("a kernel segment lies outside the file");
    const range dest{p.p_paddr, p.p_paddr + p.p_memsz};
    check_clear(dest, module, initrd, "a kernel segment");
    auto* d = reinterpret_cast<unsigned char*>(static_cast<std::uint32_t>(p.p_paddr));
    memmove(d, bytes + p.p_offset, static_cast<std::size_t>(p.p_filesz));
    memset(d + p.p_filesz, 0, static_cast<std::size_t>(p.p_memsz - p.p_filesz));
    reserve(dest.start, dest.end);
    console::put("loader: segment at ");
    console::put_hex(p.p_paddr);
    console::put(", file bytes ");
    console::put_hex(p.p_filesz);
    console::put(", memory ");
    console::put_hex(p.p_memsz);
    console::put("\n");
  }
  if (eh->e_entry >= four_gib) console::fatal("the kernel's entry lies above 4 GiB");
  // The page as the image leaves it: the kernel finds the boot header's tag and the RSDP.
  memcpy(page.header.header_tag, "HdrS", 4);
  page.header.header_revision = boot_protocol::header_revision;
  page.rsdp_location = find_bios_rsdp();
  return static_cast<std::uint32_t>(eh->e_entry);
}

// Copies the boot header into the page and the protected-mode part to base.
void load_image(range module, range initrd, std::uint32_t base) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(static_cast<std::uint32_t>(module.start));
  const std::uint64_t size = module.end - module.start;
  constexpr std::uint32_t header_end = boot_protocol::header_offset + sizeof(boot_header);
  if (size < header_end) console::fatal("the image file is too short for a boot header");
  boot_header header;
  memcpy(&header, bytes + boot_protocol::header_offset, sizeof header);
  if (header.header_tag[0] != 'H' || header.header_tag[1] != 'd' || header.header_tag[2] != 'r' ||
      header.header_tag[3] != 'S')
    console::fatal("the image file has no boot header (no \"HdrS\" at 0x202)");
  const std::uint32_t setup_sectors = header.setup_sector_count ? header.setup_sector_count : 4;
  const std::uint64_t pm_offset = (std::uint64_t{setup_sectors} + 1) * 512;
  const std::uint64_t pm_size = std::uint64_t{header.image_paragraphs} * 16;
  if (pm_offset > size || pm_size > size - pm_offset)
    console::fatal("the protected-mode part lies outside the image file");
  const range dest{base, base + pm_size};
  check_clear(dest, {0, 0}, initrd, "the protected-mode image");
  memmove(reinterpret_cast<void*>(base), bytes + pm_offset, static_cast<std::size_t>(pm_size));
  reserve(dest.start, dest.end);
  page.header = header;
  console::put("loader: protected-mode image at ");
  console::put_hex(base);
  console::put(", ");
  console::put_hex(pm_size);
  console::put(" bytes\n");
}

// --- what the probe checks after the boot -------------------------------------------

// The output address as the image computes it from its run base.
std::uint32_t image_output(std::uint32_t base, std::uint32_t alignment) {
  std::uint32_t output = (base + alignment - 1) & ~(alignment - 1);
  return output < lowest_output ? lowest_output : output;
}

void place_canaries(loader_record& record, std::uint32_t output, range initrd, std::uint32_t count) {
  const std::uint64_t start = std::uint64_t{output} + page.header.working_area_size;
  const range words{start, start + std::uint64_t{count} * 8};
  if (!inside_usable_ram(words.start, words.end)) console::fatal("the canaries would lie outside usable memory");
  check_clear(words, {0, 0}, initrd, "the canaries");
  auto* at = reinterpret_cast<std::uint64_t*>(static_cast<std::uint32_t>(start));
  for (std::uint32_t i = 0; i < count; ++i) at[i] = loader_record_layout::canary_word(i);
  record.flags |= loader_record_layout::flag_canaries;
  record.canary_address = start;
  record.canary_count = count;
  console::put("loader: ");
  console::put_decimal(count);
  console::put(" canary words at ");
  console::put_hex(start);
  console::put("\n");
}

void fill_low_memory(loader_record& record, std::uint8_t byte) {
  using namespace loader_record_layout;
  if (!inside_usable_ram(low_pattern_start, low_pattern_end))
    console::fatal("the trampoline pattern area is not usable memory");
  memset(reinterpret_cast<void*>(low_pattern_start), byte, low_pattern_end - low_pattern_start);
  record.flags |= flag_low_memory;
  record.low_start = low_pattern_start;
  record.low_end = low_pattern_end;
  record.low_byte = byte;
  console::put("loader: low memory ");
  console::put_hex(low_pattern_start);
  console::put("-");
  console::put_hex(low_pattern_end);
  console::put(" filled with ");
  console::put_hex(byte);
  console::put("\n");
}

}  // namespace

extern "C" [[noreturn]] void loader_main(std::uint32_t magic, const multiboot_info* mbi) {
  using namespace loader_record_layout;
  console::init();
  if (magic != multiboot_loader_magic) console::fatal("not started by a multiboot loader");
  const options o = parse_command_line(mbi->flags & mbi_flag_cmdline ? reinterpret_cast<const char*>(mbi->cmdline) : "");
  console::put("loader: mode=");
  console::put(o.mode == load_mode::kernel ? "kernel" : "image");
  console::put(" entry=");
  console::put_decimal(o.entry);
  console::put(" levels=");
  console::put_decimal(o.levels);
  console::put("\n");
  if (o.entry == 64) check_long_mode(o.levels);

  fill_e820(*mbi);
  if (o.extra_ram_size != 0) {
    if (page.e820_count == e820_table_slots) console::fatal("the E820 table is full");
    page.e820_records[page.e820_count++] = {o.extra_ram_start, o.extra_ram_size,
                                            static_cast<std::uint32_t>(e820_type::usable)};
  }
  if (!inside_usable_ram(record_address, record_address + sizeof(loader_record)))
    console::fatal("no usable memory for the record at 0x9f000");
  reserve_in_e820(record_address, record_reserved_end);
  if (!(mbi->flags & mbi_flag_mods) || mbi->mods_count == 0)
    console::fatal("no module: pass the kernel or the image with -initrd");
  if (mbi->mods_count > 2) console::fatal("at most two modules: the kernel or image, and a RAM disk");
  const auto* mods = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
  const range module{mods[0].mod_start, mods[0].mod_end};
  console::put("loader: module at ");
  console::put_hex(module.start);
  console::put(", ");
  console::put_hex(module.end - module.start);
  console::put(" bytes\n");

  // The fill keeps the first MiB (BIOS data, multiboot information, the
  // record) and the loader.
  reserve(0, first_mib);
  reserve(loader_range().start, loader_range().end);
  range initrd{0, 0};
  if (mbi->mods_count == 2) {
    initrd = place_initrd({mods[1].mod_start, mods[1].mod_end}, module);
    reserve(initrd.start, initrd.end);
    page.header.initrd_address = static_cast<std::uint32_t>(initrd.start);
    page.header.initrd_length = static_cast<std::uint32_t>(initrd.end - initrd.start);
    console::put("loader: RAM disk at ");
    console::put_hex(initrd.start);
    console::put(", ");
    console::put_hex(initrd.end - initrd.start);
    console::put(" bytes\n");
  }

  loader_record record{};
  record.magic = record_magic;
  record.size = sizeof record;
  std::uint32_t entry;
  if (o.mode == load_mode::kernel) {
    entry = load_kernel(module, initrd);
  } else {
    load_image(module, initrd, o.base);
    if (o.align != 0) page.header.image_alignment = o.align;
    entry = o.base + (o.entry == 64 ? boot_protocol::entry64_offset : 0);
    record.flags |= flag_output;
    record.output = image_output(o.base, page.header.image_alignment);
    console::put("loader: the image's output address is ");
    console::put_hex(record.output);
    console::put("\n");
  }
  // The loader's fields of the page (kept when load_image copied the header).
  page.header.loader_id = 0xff;
  page.header.cmdline_address = reinterpret_cast<std::uint32_t>(kernel_cmdline);
  page.header.initrd_address = static_cast<std::uint32_t>(initrd.start);
  page.header.initrd_length = static_cast<std::uint32_t>(initrd.end - initrd.start);

  if (o.efi != 0) build_efi_handoff(page, o.efi, o.efi_chain);
  if (o.fill) fill_free_memory(o.fill_byte);
  if (o.canaries != 0) place_canaries(record, static_cast<std::uint32_t>(record.output), initrd, o.canaries);
  if (o.low_pattern) fill_low_memory(record, o.low_byte);

  const std::uint32_t page_address = reinterpret_cast<std::uint32_t>(&page);
  record.page = page_address;
  if (o.tsc) record.flags |= flag_tsc;
  auto* placed = reinterpret_cast<loader_record*>(record_address);
  *placed = record;
  const std::uint32_t tsc_slot = o.tsc ? reinterpret_cast<std::uint32_t>(&placed->tsc) : 0;

  console::put("loader: entering ");
  console::put_hex(entry);
  if (o.entry == 32) {
    console::put(" in 32-bit protected mode\n");
    enter_protected32(entry, page_address, tsc_slot);
  }
  console::put(o.levels == 5 ? " in long mode, 5-level paging\n" : " in long mode, 4-level paging\n");
  enter_long64(entry, page_address, build_identity_tables(o.levels), o.levels == 5, tsc_slot);
}
