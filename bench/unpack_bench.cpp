// The cost of unpacking against the cost of decompression alone: the unpack
// routine (decompression into place, segment moves, the three relocation
// lists) on a kernel-like payload, and the zstd library's own one-shot
// decompression of the same frame into the same buffer. Prints both times and
// ratio=unpack/zstd.
//
//   unpack_bench [--size-mib=N] [--level=N] [Google Benchmark flags]
//
// The defaults (56 MiB, level 19 as the payload tool packs) spend about half
// a minute compressing; --level=3 is quicker and decompresses much alike.
//
// The payload: an ELF64 image with four load segments (text, read-only data,
// data, init text) laid out as a linker does (file offsets 2 MiB above their
// places, so every segment moves), tens of thousands of relocations of each
// kind, and the lists area of the payload tool; one checksummed zstd frame.
#include <benchmark/benchmark.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boot/unpack/unpack.h"
#include "tools/payload/payload_builder.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t link_physical = 0x1000000;
constexpr std::uint64_t link_virtual = 0xffffffff81000000;
constexpr std::uint64_t two_mib = 0x200000;
constexpr std::uint64_t displacement = 0x1e00000;

struct settings {
  unsigned size_mib = 56;
  int level = 19;
};

struct segment {
  std::uint64_t place, file_offset, size;
};

struct kernel_like {
  bytes image;  // the decompressed image: ELF bytes and the lists area
  bytes payload;
  std::vector<segment> segments;
  payload::relocation_lists lists;
  std::uint64_t reloc_target_limit = 0;
};

// Instruction-like bytes: a skewed choice from a vocabulary of short
// sequences, with now and then a 32-bit displacement.
void fill_text(std::uint8_t* out, std::size_t n, std::mt19937_64& random) {
  std::vector<bytes> vocabulary(768);
  for (bytes& word : vocabulary) {
    word.resize(1 + random() % 7);
    for (auto& b : word) b = static_cast<std::uint8_t>(random());
  }
  std::size_t at = 0;
  while (at < n) {
    const std::uint64_t r = random();
    const bytes& word = vocabulary[((r & 0xffff) * ((r >> 16) & 0xffff) >> 22) % vocabulary.size()];
    for (std::size_t i = 0; i < word.size() && at < n; ++i) out[at++] = word[i];
    if ((r >> 40) % 5 == 0)
      for (int i = 0; i < 4 && at < n; ++i) out[at++] = static_cast<std::uint8_t>(r >> (48 + 4 * i));
  }
}

// Strings and tables.
void fill_rodata(std::uint8_t* out, std::size_t n, std::mt19937_64& random) {
  std::vector<std::string> words(512);
  for (std::string& w : words) {
    w.resize(3 + random() % 9);
    for (char& c : w) c = static_cast<char>('a' + random() % 26);
  }
  std::size_t at = 0;
  while (at < n) {
    const std::uint64_t r = random();
    if (r % 8 == 0) {
      for (int i = 0; i < 16 && at < n; ++i) out[at++] = static_cast<std::uint8_t>(random() % 64);
      continue;
    }
    const std::string& w = words[((r >> 8) & 0xffff) * ((r >> 24) & 0xffff) % words.size()];
    for (std::size_t i = 0; i < w.size() && at < n; ++i) out[at++] = static_cast<std::uint8_t>(w[i]);
    if (at < n) out[at++] = (r >> 40) % 6 ? ' ' : '\0';
  }
}

// 8-byte slots: zeros, kernel pointers and small numbers.
void fill_data(std::uint8_t* out, std::size_t n, std::uint64_t kernel_span, std::mt19937_64& random) {
  for (std::size_t at = 0; at + 8 <= n; at += 8) {
    const std::uint64_t r = random();
    std::uint64_t v = 0;
    if (r % 10 < 4) v = link_virtual + (r >> 8) % kernel_span;
    else if (r % 10 < 6) v = (r >> 8) % 4096;
    std::memcpy(out + at, &v, 8);
  }
}

// Distinct fields of width bytes, one in each stride of the segment.
std::vector<std::uint64_t> pick_fields(const segment& s, unsigned count, unsigned width, std::mt19937_64& random) {
  const std::uint64_t stride = s.size / count / 8 * 8;
  std::vector<std::uint64_t> places;
  for (unsigned i = 0; i < count; ++i) places.push_back(s.place + i * stride + random() % (stride / width) * width);
  return places;
}

std::uint32_t entry_for(std::uint64_t place) { return static_cast<std::uint32_t>(link_virtual + place); }

template <typename T>
void put(bytes& image, std::uint64_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

bytes compress(const bytes& image, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  bytes frame(ZSTD_compressBound(image.size()));
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), image.data(), image.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) {
    std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
    std::exit(1);
  }
  frame.resize(n);
  const auto trailer = static_cast<std::uint32_t>(image.size());
  frame.insert(frame.end(), reinterpret_cast<const std::uint8_t*>(&trailer),
               reinterpret_cast<const std::uint8_t*>(&trailer) + 4);
  return frame;
}

kernel_like build_kernel(const settings& s) {
  const std::uint64_t total = std::uint64_t{s.size_mib} << 20;
  const std::uint64_t sizes[4] = {total * 45 / 100, total * 25 / 100, total * 20 / 100, total * 10 / 100};
  kernel_like k;
  std::uint64_t place = 0;
  for (std::uint64_t size : sizes) {
    size = size / 8 * 8;
    k.segments.push_back({place, place + two_mib, size});
    place = (place + size + two_mib - 1) / two_mib * two_mib;
  }
  const segment& last = k.segments.back();
  const std::uint64_t elf_size = last.file_offset + last.size;
  k.reloc_target_limit = last.place + last.size;

  bytes& image = k.image;
  image.assign(elf_size, 0);
  const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(image.data(), ident, sizeof ident);
  put<std::uint16_t>(image, 16, 2);
  put<std::uint16_t>(image, 18, 62);
  put<std::uint32_t>(image, 20, 1);
  put<std::uint64_t>(image, 24, link_physical + 0x1000);
  put<std::uint64_t>(image, 32, 64);
  put<std::uint16_t>(image, 52, 64);
  put<std::uint16_t>(image, 54, 56);
  put<std::uint16_t>(image, 56, static_cast<std::uint16_t>(k.segments.size()));
  for (std::size_t i = 0; i < k.segments.size(); ++i) {
    const segment& seg = k.segments[i];
    const std::uint64_t h = 64 + 56 * i;
    put<std::uint32_t>(image, h, 1);
    put<std::uint32_t>(image, h + 4, i == 0 || i == 3 ? 5 : i == 1 ? 4 : 6);
    put<std::uint64_t>(image, h + 8, seg.file_offset);
    put<std::uint64_t>(image, h + 16, link_virtual + seg.place);
    put<std::uint64_t>(image, h + 24, link_physical + seg.place);
    put<std::uint64_t>(image, h + 32, seg.size);
    put<std::uint64_t>(image, h + 40, seg.size);
    put<std::uint64_t>(image, h + 48, two_mib);
  }

  std::mt19937_64 random(2024);
  auto at = [&](const segment& seg) { return image.data() + seg.file_offset; };
  fill_text(at(k.segments[0]), k.segments[0].size, random);
  fill_rodata(at(k.segments[1]), k.segments[1].size, random);
  fill_data(at(k.segments[2]), k.segments[2].size, k.reloc_target_limit, random);
  fill_text(at(k.segments[3]), k.segments[3].size, random);

  // Fields with their link-time values: 32-bit addresses in text, inverse
  // (per-CPU style) offsets in init text, 64-bit pointers in data.
  const unsigned per_mib_a = 1000, per_mib_b = 500, per_mib_c = 900;
  auto file_of = [&](std::size_t segment_index, std::uint64_t field) {
    const segment& seg = k.segments[segment_index];
    return field - seg.place + seg.file_offset;
  };
  for (std::uint64_t f : pick_fields(k.segments[0], per_mib_a * s.size_mib, 4, random)) {
    put<std::uint32_t>(image, file_of(0, f), entry_for(random() % k.reloc_target_limit));
    k.lists.a.push_back(entry_for(f));
  }
  for (std::uint64_t f : pick_fields(k.segments[3], per_mib_b * s.size_mib, 4, random)) {
    put<std::uint32_t>(image, file_of(3, f), static_cast<std::uint32_t>(random() % 0x40000));
    k.lists.b.push_back(entry_for(f));
  }
  for (std::uint64_t f : pick_fields(k.segments[2], per_mib_c * s.size_mib, 8, random)) {
    put<std::uint64_t>(image, file_of(2, f), link_virtual + random() % k.reloc_target_limit);
    k.lists.c.push_back(entry_for(f));
  }
  const bytes area = payload::image_reloc_lists(k.lists);
  image.insert(image.end(), area.begin(), area.end());
  k.payload = compress(image, s.level);
  return k;
}

// The output the unpacker must leave: segments moved, lists applied.
bytes expected_output(const kernel_like& k) {
  bytes out = k.image;
  for (const segment& seg : k.segments) std::memmove(out.data() + seg.place, out.data() + seg.file_offset, seg.size);
  auto field = [&](std::uint32_t entry) { return out.data() + (entry - static_cast<std::uint32_t>(link_virtual)); };
  for (std::uint32_t e : k.lists.a) {
    std::uint32_t v;
    std::memcpy(&v, field(e), 4);
    v += static_cast<std::uint32_t>(displacement);
    std::memcpy(field(e), &v, 4);
  }
  for (std::uint32_t e : k.lists.b) {
    std::uint32_t v;
    std::memcpy(&v, field(e), 4);
    v -= static_cast<std::uint32_t>(displacement);
    std::memcpy(field(e), &v, 4);
  }
  for (std::uint32_t e : k.lists.c) {
    std::uint64_t v;
    std::memcpy(&v, field(e), 8);
    v += displacement;
    std::memcpy(field(e), &v, 8);
  }
  return out;
}

void fail_unpack(const char* message) {
  std::fprintf(stderr, "unpack failed: %s\n", message);
  std::exit(1);
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double t = run.GetAdjustedRealTime();
        auto [it, fresh] = times.emplace(run.run_name.function_name, t);
        if (!fresh) it->second = std::min(it->second, t);
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // per-iteration real time (ms), best repetition
};

bool take_flag(const char* arg, const char* name, long* value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  char* end;
  *value = std::strtol(arg + n + 1, &end, 10);
  if (*end != '\0' || *value <= 0) {
    std::fprintf(stderr, "bad value in %s\n", arg);
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two cases interleaved at random and the best of each
  // kept, so that a busy machine disturbs both alike; flags given later win.
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                             const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  settings s;
  for (int i = 1; i < argc; ++i) {
    long v;
    if (take_flag(argv[i], "--size-mib", &v))
      s.size_mib = static_cast<unsigned>(v);
    else if (take_flag(argv[i], "--level", &v))
      s.level = static_cast<int>(v);
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  const kernel_like k = build_kernel(s);
  const std::uint64_t unpacked = k.image.size();
  std::printf("payload: %llu bytes unpacked, %llu packed (level %d), %zu/%zu/%zu relocations\n",
              static_cast<unsigned long long>(unpacked), static_cast<unsigned long long>(k.payload.size()), s.level,
              k.lists.a.size(), k.lists.b.size(), k.lists.c.size());

  const packed_kernel kernel{k.payload.data(), k.payload.size(), unpacked, k.reloc_target_limit,
                             (ZSTD_estimateDCtxSize() + 7) & ~std::uint64_t{7}};
  bytes output(unpacked);
  const auto output_address = reinterpret_cast<std::uintptr_t>(output.data());

  // Once for correctness (and to fault the output pages in).
  if (unpack_packed_kernel(kernel, output_address, link_physical + displacement, fail_unpack) != 0x1000 ||
      output != expected_output(k)) {
    std::fprintf(stderr, "unpack_packed_kernel left a wrong kernel\n");
    return 1;
  }

  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const std::size_t frame_size = k.payload.size() - 4;
  benchmark::RegisterBenchmark("zstd_decompress", [&](benchmark::State& state) {
    for (auto _ : state) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, output.data(), unpacked, k.payload.data(), frame_size);
      if (n != unpacked) state.SkipWithError("decompression failed");
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unpacked));
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("unpack_kernel_image", [&](benchmark::State& state) {
    for (auto _ : state) {
      if (unpack_packed_kernel(kernel, output_address, link_physical + displacement, fail_unpack) != 0x1000)
        state.SkipWithError("unpack failed");
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unpacked));
  })->Unit(benchmark::kMillisecond)->UseRealTime();

  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ZSTD_freeDCtx(dctx);

  const auto zstd = reporter.times.find("zstd_decompress");
  const auto unpack = reporter.times.find("unpack_kernel_image");
  if (zstd == reporter.times.end() || unpack == reporter.times.end()) {
    std::fprintf(stderr, "a benchmark did not run\n");
    return 1;
  }
  std::printf("zstd_decompress_ms=%.3f unpack_kernel_image_ms=%.3f ratio=%.3f\n", zstd->second, unpack->second,
              unpack->second / zstd->second);
  return 0;
}
