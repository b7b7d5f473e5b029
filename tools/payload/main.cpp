// The payload tool's command line:
//
//   payload_tool KERNEL.elf --payload OUT.bin --header OUT.h --facts OUT.txt [--level N]
//
// Packs the kernel (zstd level 19 by default) and writes the three files. A
// kernel it cannot carry is refused with "payload_tool: KERNEL: message" and
// exit status 1; the outputs are written to temporary files and renamed only
// when all of them are complete, so a refusal leaves no output behind.
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tools/payload/payload_builder.h"

namespace {

// Runs the payload tool: parses the arguments, has the builder turn the kernel into a payload with
// its facts, renders both text files in memory and only then touches the disk. The three outputs
// are staged under temporary names and renamed by one commit call. Bad usage exits with 2 from
// inside parse, while an exception from the later work is printed with the kernel's name and gives
// 1.
struct options {
  std::string kernel, payload, header, facts;
  int level = payload::default_level;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "payload_tool: " << problem << "\n"
            << "usage: payload_tool KERNEL.elf --payload OUT.bin --header OUT.h --facts OUT.txt [--level N]\n";
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Options that take a path set this pointer and share the code at the end of the loop that
    // fetches the value; the other branches continue or exit.
    std::string* target = nullptr;
    if (arg == "--payload") target = &o.payload;
    else if (arg == "--header") target = &o.header;
    else if (arg == "--facts") target = &o.facts;
    else if (arg == "--level") {
      if (++i == argc) usage("--level needs a value");
      char* end = nullptr;
      const long level = std::strtol(argv[i], &end, 10);
      // An empty string has to be tested by itself, because strtol then leaves end on the
      // terminating NUL. A number too large for long comes back as LONG_MAX and fails the range
      // test.
      if (*argv[i] == '\0' || *end != '\0' || level < 1 || level > ZSTD_maxCLevel())
        usage("--level takes a number from 1 to " + std::to_string(ZSTD_maxCLevel()));
      o.level = static_cast<int>(level);
      continue;
    } else if (arg.starts_with("--") || !o.kernel.empty()) {
      usage("unexpected argument " + std::string(arg));
    } else {
      o.kernel = arg;
      continue;
    }
    if (++i == argc) usage(std::string(arg) + " needs a value");
    *target = argv[i];
  }
  if (o.kernel.empty() || o.payload.empty() || o.header.empty() || o.facts.empty())
    usage("a kernel, --payload, --header and --facts are all needed");
  return o;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw payload::refusal(std::string("cannot read the file: ") + std::strerror(errno));
  return {std::istreambuf_iterator<char>(in), {}};
}

// Output files written beside their final names, renamed together at the end.
class staged_outputs {
 public:
  // Removes whatever was staged but not committed, so an exception between the first stage call
  // and commit cleans up after itself.
  ~staged_outputs() {
    for (const auto& [tmp, path] : files_) std::remove(tmp.c_str());
  }

  void stage(const std::string& path, const void* data, std::size_t size) {
    // mkstemp replaces the six X's in place. Staying in the target's directory keeps the later
    // rename within one file system.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) throw payload::refusal("cannot create a file beside " + path + ": " + std::strerror(errno));
    // Recorded before the first write, so the destructor also finds a file whose writing fails.
    files_.emplace_back(tmp, path);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      // write may accept fewer bytes than asked, so the loop advances by n; an interrupted call is
      // simply repeated.
      const ssize_t n = write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // close can change errno, so the cause is saved first.
        const int err = errno;
        close(fd);
        throw payload::refusal("cannot write " + tmp + ": " + std::strerror(err));
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    // mkstemp creates the file readable by its owner alone; this gives it ordinary permissions.
    if (fchmod(fd, 0644) != 0 || close(fd) != 0)
      throw payload::refusal("cannot write " + tmp + ": " + std::strerror(errno));
  }

  void commit() {
    for (const auto& [tmp, path] : files_)
      if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw payload::refusal("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
    // The temporary names are gone by now, so the destructor is left with nothing to remove.
    files_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;  // temporary name, final name
};

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  try {
    const payload::built_payload built = payload::build_payload(read_file(o.kernel), o.level);
    const std::string header =
        payload::header_text(built.facts, std::filesystem::path(o.kernel).filename().string());
    const std::string facts = payload::facts_text(built);

    staged_outputs out;
    out.stage(o.payload, built.payload.data(), built.payload.size());
    out.stage(o.header, header.data(), header.size());
    out.stage(o.facts, facts.data(), facts.size());
    out.commit();
  } catch (const std::exception& e) {
    std::cerr << "payload_tool: " << o.kernel << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
