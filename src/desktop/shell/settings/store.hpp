// The one live copy of the desktop settings. Everything reads the record here and changes it only
// through `update`, which saves desktop.toml and tells the observers once; a change to an equal
// record writes nothing and tells nobody.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/shell/settings/settings.hpp"

namespace korl_desktop::settings {

// Reads the file: a missing file gives the defaults with saving allowed; one that cannot be read
// gives the defaults, a Read problem and no saving; otherwise `parse` of its text.
LoadResult load(const std::filesystem::path& path);

// Writes one of the shell's own files whole: missing parent folders created, the text written to
// the sibling "<name>.new" and renamed over the file. The I/O error of the first step that fails.
korl_core::Result<void> save(const std::filesystem::path& path, std::string_view text);

// Whole logical pixels of the sidebar for a requested width under a limit: at least 160 and the
// request, never above 400 or the limit, and 160 wins over a smaller limit. Any input, NaN and
// negative values included, gives a width from 160 to 400.
uint16_t sidebar_width_for(float request, float limit);

class SettingsStore;

// Keeps an observer registered; dropping it removes the observer.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

 private:
  friend class SettingsStore;
  using Observers = std::map<uint64_t, std::function<void()>>;
  Subscription(std::weak_ptr<Observers> observers, uint64_t id)
      : observers_(std::move(observers)), id_(id) {}
  void release();
  std::weak_ptr<Observers> observers_;
  uint64_t id_ = 0;
};

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, LoadResult loaded);
  // desktop.toml in the korl home folder, loaded.
  static SettingsStore init();

  const Settings& settings() const { return settings_; }
  // Those found when the file was read, in order, then at most one Save.
  const std::vector<Problem>& problems() const { return problems_; }
  const FileTable& file_table() const { return file_table_; }
  const std::filesystem::path& path() const { return path_; }
  // False for the whole run after a Read or Invalid problem: the broken file is left as it is.
  bool saving() const { return saving_; }

  // Stores the record and saves it when saving is allowed. Tells no observer: `update` does.
  void set(Settings next);

  // The observer runs after every change that `update` makes, for as long as the subscription
  // is kept.
  [[nodiscard]] Subscription observe(std::function<void()> observer);
  void notify() const;

 private:
  Settings settings_;
  std::vector<Problem> problems_;
  FileTable file_table_;
  std::filesystem::path path_;
  bool saving_ = true;
  std::shared_ptr<Subscription::Observers> observers_ = std::make_shared<Subscription::Observers>();
  uint64_t next_observer_ = 1;
};

// The one way to change settings: copies the record, applies the change, and when the copy
// differs stores it and notifies every observer once.
void update(SettingsStore& store, const std::function<void(Settings&)>& change);

}  // namespace korl_desktop::settings
