// The fuzz targets outside a libFuzzer build: each input of the files and folders given is fed to
// the target once, then a fixed number of inputs made from them by small changes (bytes flipped,
// inserted or cut, two inputs spliced, a run of text pasted) and as many of made-up bytes, all
// from a fixed seed, so that a run is the same wherever it is made. It is how the test build
// checks every target against its seeds under the sanitizers of that build; the long, guided runs
// that find what lies deeper use libFuzzer (scripts/fuzz.sh).
//
//   <target> [--changes N] [FILE or FOLDER ...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets that prepare something once (a table written to a file).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<uint8_t>;

void feed(const Input& input) {
  // A copy of exactly its size, so that the sanitizers see a read past its end.
  const auto copy = std::make_unique<uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

bool read_into(const fs::path& path, std::vector<Input>& inputs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Texts that the targets' formats are made of, pasted into inputs so that the changes reach past
// the first check of a parser.
constexpr std::string_view kPieces[] = {
    "{",       "}",       "[",     "]",     "\"",    ":",      ",",        "\n",   "\r\n",
    "null",    "true",    "false", "-1",    "1e999", "\\u0000", "\\ud800",  "=",    "[[",
    "\x1b[0m", "\xef\xbb\xbf",     "\xff",  "\0",    "0x",     "{\"id\":", "1.0",  "''",
};

Input changed(const std::vector<Input>& seeds, std::mt19937_64& random) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(random() % n); };
  Input out = seeds.empty() ? Input{} : seeds[pick(seeds.size())];
  const std::size_t steps = 1 + pick(4);
  for (std::size_t s = 0; s < steps; ++s) {
    switch (pick(6)) {
      case 0:  // a byte flipped
        if (!out.empty()) out[pick(out.size())] ^= uint8_t(1u << pick(8));
        break;
      case 1:  // a byte put in
        out.insert(out.begin() + std::ptrdiff_t(pick(out.size() + 1)), uint8_t(random()));
        break;
      case 2: {  // a run cut out
        if (out.empty()) break;
        const std::size_t at = pick(out.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(out.size() - at, 64));
        out.erase(out.begin() + std::ptrdiff_t(at), out.begin() + std::ptrdiff_t(at + n));
        break;
      }
      case 3: {  // cut short and the tail of another input put after it
        if (seeds.empty()) break;
        const Input& other = seeds[pick(seeds.size())];
        out.resize(pick(out.size() + 1));
        out.insert(out.end(), other.begin() + std::ptrdiff_t(pick(other.size() + 1)), other.end());
        break;
      }
      case 4: {  // a piece of the formats pasted in
        const std::string_view piece = kPieces[pick(std::size(kPieces))];
        out.insert(out.begin() + std::ptrdiff_t(pick(out.size() + 1)), piece.begin(), piece.end());
        break;
      }
      default:  // a run repeated
        if (!out.empty() && out.size() < 65536) {
          const std::size_t at = pick(out.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(out.size() - at, 32));
          const Input run(out.begin() + std::ptrdiff_t(at), out.begin() + std::ptrdiff_t(at + n));
          for (std::size_t k = pick(16); k > 0; --k) out.insert(out.end(), run.begin(), run.end());
        }
    }
  }
  return out;
}

// Bytes as a target's text formats are mostly made: printable, with line feeds, now and then
// anything.
Input made_up(std::mt19937_64& random) {
  Input out(random() % 512);
  for (auto& b : out) {
    const auto r = random() % 16;
    b = r == 0 ? uint8_t(random()) : r == 1 ? uint8_t('\n') : uint8_t(' ' + random() % 95);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long changes = 2000;
  std::vector<Input> seeds;
  std::size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--changes" && i + 1 < argc) {
      changes = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> paths;
      for (const auto& entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
      }
      // In name order, so that a run is the same on every file system.
      std::sort(paths.begin(), paths.end());
      for (const auto& path : paths) files += read_into(path, seeds) ? 1 : 0;
    } else if (read_into(arg, seeds)) {
      ++files;
    } else {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  feed({});
  for (const auto& seed : seeds) feed(seed);
  std::mt19937_64 random(20261216);
  for (long n = 0; n < changes; ++n) feed(changed(seeds, random));
  for (long n = 0; n < changes; ++n) feed(made_up(random));
  std::printf("%zu seed files, %ld changed inputs and %ld made-up ones: no fault\n", files, changes,
              changes);
  return 0;
}
