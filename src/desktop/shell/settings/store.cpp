/*
 * Moves the settings between disk and memory and tells observers about changes. At start, init
 * loads the file and hands the result to a store; later, update passes a changed copy to set,
 * which writes it out, and then calls notify. The saving flag decided at load governs every later
 * write, so a file that could not be read is not overwritten. The file's own table is kept beside
 * the record and refreshed after each successful write.
 */
#include "desktop/shell/settings/store.hpp"

#include <bit>
#include <cerrno>
#include <cstring>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "desktop/shell/settings/toml_table.hpp"

namespace korl_desktop::settings {
namespace fs = std::filesystem;
using korl_core::Error;
using korl_core::IoError;

LoadResult load(const fs::path& path) {
  auto read = korl_core::files::read_all(path);
  std::string failure;
  if (!read) {
    const auto* io = read.error().source();
    // A missing file is the normal first start: the empty result has the defaults, no problems and
    // saving on. Any other read error goes on to become a Read problem.
    if (io && io->errno_value == ENOENT) return {};
    failure = io ? io->text : read.error().message();
  } else if (!korl_core::text::is_valid_utf8(*read)) {
    failure = "the text is not valid UTF-8";
  } else {
    return parse(*read);
  }
  LoadResult result;
  result.problems.push_back({Problem::Kind::Read, "", failure});
  result.saving = false;
  return result;
}

korl_core::Result<void> save(const fs::path& path, std::string_view text) {
  auto written = korl_core::files::write_atomic(path, text);
  if (written) return {};
  // Keeps the underlying I/O error when there is one; otherwise the message alone is wrapped as an
  // I/O error.
  const auto* io = written.error().source();
  return korl_core::fail(Error::io(io ? *io : IoError::other(written.error().message())));
}

namespace {
// Floats in a total order, as their bit patterns: negative values below positive ones, NaN at
// the ends. Every input then has a place, so the width rule cannot loop or skip.
int32_t total_key(float value) {
  auto bits = std::bit_cast<int32_t>(value);
  // For a negative value the shifted sign gives 0x7fffffff, which flips every bit but the sign, so
  // larger magnitudes sort lower; positive values are left as they are.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}
bool below(float a, float b) {
  return total_key(a) < total_key(b);
}
}  // namespace

uint16_t sidebar_width_for(float request, float limit) {
  constexpr uint16_t min = 160, max = 400;
  // Also guarantees that the starting width fits the limit before the loop begins.
  if (below(limit, min)) return min;
  uint16_t width = min;
  while (below(width, request)) {
    if (width >= max) break;
    // Tests the next width before taking it: under a limit of 220.9, 221 does not fit and the
    // result stays 220.
    if (below(limit, static_cast<float>(width + 1))) break;
    ++width;
  }
  return width;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Without this the old observer would stay registered with nothing left to remove it.
    release();
    observers_ = std::move(other.observers_);
    id_ = other.id_;
  }
  return *this;
}
Subscription::~Subscription() {
  release();
}
void Subscription::release() {
  // The weak pointer lets a subscription outlive its store; there is then nothing to erase.
  if (auto observers = observers_.lock()) observers->erase(id_);
  observers_.reset();
}

SettingsStore::SettingsStore(fs::path path, LoadResult loaded)
    : settings_(std::move(loaded.settings)),
      problems_(std::move(loaded.problems)),
      file_table_(std::move(loaded.file_table)),
      path_(std::move(path)),
      saving_(loaded.saving) {}

SettingsStore SettingsStore::init() {
  auto path = korl_core::paths::home() / "desktop.toml";
  auto loaded = load(path);
  return SettingsStore(std::move(path), std::move(loaded));
}

void SettingsStore::set(Settings next) {
  if (next == settings_) return;
  // Comes before the saving check, so a change holds in memory even when it cannot be written.
  settings_ = std::move(next);
  if (!saving_) return;
  auto content = text(settings_, file_table_);
  // Dropped before the new attempt, so repeated failures leave one Save problem, the latest.
  std::erase_if(problems_, [](const Problem& p) { return p.kind == Problem::Kind::Save; });
  auto saved = save(path_, content);
  if (!saved) {
    problems_.push_back({Problem::Kind::Save, "", saved.error().message()});
    return;
  }
  // The next save must build on what the file now holds, so the table is read again from the text
  // just written.
  auto reread = read_table(content);
  file_table_.impl().table = reread ? std::move(*reread) : toml::table{};
  std::erase_if(problems_, [](const Problem& p) { return p.kind == Problem::Kind::Value; });
}

Subscription SettingsStore::observe(std::function<void()> observer) {
  auto id = next_observer_++;
  observers_->emplace(id, std::move(observer));
  return Subscription(observers_, id);
}

void SettingsStore::notify() const {
  // A copy: an observer may drop its own subscription or another's while it runs.
  auto observers = *observers_;
  // Ids only grow, so observers run in order of registration. One added during the pass is not in
  // the copy and waits for the next notify.
  for (const auto& [id, observer] : observers)
    if (observers_->contains(id)) observer();
}

void update(SettingsStore& store, const std::function<void(Settings&)>& change) {
  Settings copy = store.settings();
  change(copy);
  // set returns silently on an equal record, so without this check observers would be told of a
  // change that did not happen.
  if (copy == store.settings()) return;
  store.set(std::move(copy));
  store.notify();
}

}  // namespace korl_desktop::settings
