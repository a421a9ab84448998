#include "core/project/deps.hpp"

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace korl_core::deps {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTracked[] = {"defmt",         "esp-hal",         "esp-rtos",
                                         "esp-radio",     "esp-alloc",       "esp-println",
                                         "esp-backtrace", "embassy-executor"};

// How cargo names crates.io in a lock file: the sparse index, and the older git index.
constexpr std::string_view kCratesIoSparse = "sparse+https://index.crates.io/";
constexpr std::string_view kCratesIoGit = "registry+https://github.com/rust-lang/crates.io-index";

bool tracked(std::string_view name) {
  for (auto t : kTracked) {
    if (t == name) return true;
  }
  return false;
}

Error dependencies(std::string detail) {
  return Error{error::Dependencies{std::move(detail)}};
}

// The nearest Cargo.lock at or above `dir`. A relative folder is first made absolute so that the
// walk reaches the workspace root above it rather than stopping at ".".
std::optional<fs::path> find_lock(const fs::path& dir) {
  std::error_code ec;
  fs::path folder = fs::absolute(dir, ec);
  if (ec) folder = dir;
  for (;;) {
    fs::path candidate = folder / "Cargo.lock";
    if (fs::is_regular_file(candidate, ec)) return candidate;
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

// One finished [[package]] block: a Dependency when it has a tracked name and a version.
void close_block(std::string_view block, std::vector<Dependency>& out) {
  auto name = cargo::toml_string(block, "package", "name");
  auto version = cargo::toml_string(block, "package", "version");
  if (!name || !version || !tracked(*name)) return;
  out.push_back(
      {std::move(*name), std::move(*version), cargo::toml_string(block, "package", "source")});
}

}  // namespace

std::vector<Dependency> parse(std::string_view lock) {
  std::vector<Dependency> out;
  std::string block;
  // One header past the end closes the last block like every other.
  auto take = [&](std::string_view line) {
    std::string_view code = text::trim(line.substr(0, line.find('#')));
    if (code == "[[package]]") {
      close_block(block, out);
      block.clear();
    }
    block += line;
    block += '\n';
  };
  size_t pos = 0;
  while (pos < lock.size()) {
    size_t end = lock.find('\n', pos);
    std::string_view line = lock.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? lock.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(line);
  }
  take("[[package]]");

  std::stable_sort(out.begin(), out.end(), [](const Dependency& a, const Dependency& b) {
    // std::optional orders an absent value before any present one.
    return std::tie(a.name, a.version, a.source) < std::tie(b.name, b.version, b.source);
  });
  return out;
}

Result<std::vector<Dependency>> read(const cargo::Project& project) {
  auto lock = find_lock(project.dir);
  if (!lock) return fail(dependencies("no Cargo.lock; run `korl build` first"));
  std::string content = KORL_TRY(files::read_all(*lock));
  if (!text::is_valid_utf8(content)) return fail(Error::io_errno(EILSEQ));
  return parse(content);
}

Result<Dependency> hal(const cargo::Project& project) {
  auto all = KORL_TRY(read(project));
  std::vector<Dependency> hals;
  for (auto& d : all) {
    if (d.name == "esp-hal") hals.push_back(std::move(d));
  }
  if (hals.empty())
    return fail(dependencies("Cargo.lock has no esp-hal; build an esp-hal project first"));
  if (hals.size() > 1) {
    return fail(dependencies(
        "Cargo.lock contains multiple esp-hal versions; use a lockfile with one resolved esp-hal "
        "version"));
  }
  const auto& source = hals.front().source;
  if (!source || (*source != kCratesIoSparse && *source != kCratesIoGit)) {
    return fail(dependencies(
        "esp-hal is a git, path or alternate-registry dependency; a release tag cannot represent "
        "its exact source"));
  }
  return std::move(hals.front());
}

void to_json(nlohmann::ordered_json& j, const Dependency& dependency) {
  j = nlohmann::ordered_json::object();
  j["name"] = dependency.name;
  j["version"] = dependency.version;
  j["source"] = dependency.source ? nlohmann::ordered_json(*dependency.source) : nullptr;
}

}  // namespace korl_core::deps
