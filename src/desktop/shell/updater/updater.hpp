// Keeps korl-desktop current and puts its command-line program on the terminal's path. The
// updater asks the release service about once a day (and whenever a person asks), downloads a
// newer release, has it checked by digest and signature, swaps it in over the install folder the
// program runs from and starts the new copy when the person asks to restart. It also links the
// folder's `korl` into the korl home's bin folder. A copy that runs from a build folder never
// updates itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::fetch {
class WorkFolder;
}
namespace korl_core::update {
struct UpdateCheck;
}

namespace korl_desktop::updater {

struct Status {
  enum class Kind : std::uint8_t {
    NotBundled,
    Idle,
    Checking,
    Downloading,
    Installing,
    Ready,
    UpToDate,
    Failed,
  };
  Kind kind = Kind::Idle;
  // The release's version for Downloading, Installing and Ready; the failure's sentence for
  // Failed; empty otherwise.
  std::string text;

  bool busy() const;       // Checking, Downloading, Installing
  bool idle_like() const;  // Idle, UpToDate, Failed
  // The one line the settings window shows. `day_and_time` words the time of the last check
  // ("today at 09:05"); the caller's clock and time zone are its business.
  std::string summary(std::optional<std::uint64_t> last_check,
                      const std::function<std::string(std::uint64_t)>& day_and_time) const;
  bool operator==(const Status&) const = default;
};

// The command-line program's link, home/bin/korl.
struct CliLink {
  enum class Kind : std::uint8_t { Unavailable, Missing, Occupied, Linking, Linked };
  Kind kind = Kind::Unavailable;

  // Unavailable without an install folder or without its `korl`; Linked when the link leads to
  // that `korl`; Missing when nothing is at the link path, not even a dangling link; Occupied
  // otherwise. Never Linking: that state is the updater's own.
  static CliLink read(const std::optional<std::filesystem::path>& app);
  bool operator==(const CliLink&) const = default;
};

// What the workspace turns into toasts.
struct UpdaterEvent {
  enum class Kind : std::uint8_t { Checking, UpToDate, Ready, Failed, LinkFinished };
  Kind kind = Kind::Checking;
  // UpToDate: the running version; Ready: the installed one; Failed: the sentence; LinkFinished:
  // the failure's sentence when `linked` is empty.
  std::string text;
  bool retry = false;                           // Failed: whether trying again can help
  std::optional<std::filesystem::path> linked;  // LinkFinished: the link made
  bool operator==(const UpdaterEvent&) const = default;
};

// The sentence that says this copy cannot update itself.
std::string not_bundled();
// The commands that build korl in a checkout and install it with korl-desktop into ~/.local/bin.
inline constexpr const char* kInstallCommands =
    "cmake --build build --target korl && cmake --install build --prefix ~/.local";
// The sentence that says how to put korl on the PATH when no korl lies beside korl-desktop.
std::string no_cli_to_link();

class Updater {
 public:
  using Context = korl_ui::EntityContext<Updater>;

  // The updater of the program that runs from `app` (none for a build folder), with its
  // automatic checks on or off and a wall clock in milliseconds since the Unix epoch. Reads the
  // link and the time of the last check from desktop-state.toml, then starts the loop.
  static korl_ui::Entity<Updater> create(korl_ui::App& app,
                                         std::optional<std::filesystem::path> app_folder,
                                         bool check_automatically,
                                         std::function<std::uint64_t()> now_ms);

  // Starts a check unless one is busy; `manual` when a person asked for it, which is answered
  // with events (an automatic check speaks only of a download or install that failed, and of
  // Ready).
  void check(bool manual, Context& cx);
  // Starts the installed release and quits; only when an update is Ready.
  void restart(Context& cx);
  // Links the install folder's `korl` into the korl home's bin folder; one link at a time.
  void link_cli(Context& cx);
  // (Re)starts the automatic-check loop: only for an installed copy with checks on.
  void schedule(Context& cx);
  // Follows the setting that turns automatic checks on and off.
  void set_check_automatically(bool on, Context& cx);

  // How long the loop sleeps before it looks again: 10 s when a check is due, else until the
  // day since the last check is up, at most an hour; an hour while busy, Ready or not installed.
  korl_ui::Duration delay() const;

  const Status& status() const { return status_; }
  CliLink cli() const { return cli_; }
  std::optional<std::uint64_t> last_check() const { return last_check_; }
  const std::optional<std::filesystem::path>& app() const { return app_; }
  bool check_automatically() const { return check_automatically_; }

  Updater(std::optional<std::filesystem::path> app, bool check_automatically,
          std::function<std::uint64_t()> now_ms);

 private:
  bool due() const;
  void wake(Context& cx);
  // The steps of a check that found a newer release, each on the background executor.
  void download(korl_core::update::UpdateCheck release, Context& cx);
  void install(std::shared_ptr<korl_core::fetch::WorkFolder> folder, std::filesystem::path archive,
               std::string version, Context& cx);
  void failed(const korl_core::Error& error, Context& cx);
  void checked(Context& cx);
  void set_status(Status status, Context& cx);

  std::optional<std::filesystem::path> app_;
  std::function<std::uint64_t()> now_ms_;
  std::optional<std::uint64_t> last_check_;
  Status status_;
  CliLink cli_;
  bool check_automatically_ = true;
  // Dropping the entity drops these and so cancels what they would still do.
  korl_ui::Task check_task_;
  korl_ui::Task schedule_task_;
  korl_ui::Task link_task_;
};

// The application's one updater.
struct GlobalUpdater {
  korl_ui::Entity<Updater> updater;
  korl_ui::Subscription settings;  // follows check_automatically
};

// Makes the updater of the running program, follows the settings store's automatic-check
// setting and installs the global. Needs the settings store.
void init(korl_ui::App& app);

}  // namespace korl_desktop::updater
