/*
 * Keeps a bundled application up to date and manages the link to the korl program inside it. An
 * update is a chain of background steps, check, download and install, in which the callback of one
 * step sets the status and starts the next. A timer leads to wake, which starts a check once a day
 * has passed and then arms the timer again. Background code works on copies, and callbacks reach
 * the Updater through a weak handle. init has to run after the settings store is set as a global,
 * since it reads the store and follows its changes.
 */
#include "desktop/shell/updater/updater.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/model/event.hpp"
#include "core/release/bundle.hpp"
#include "core/release/update.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/state/state.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::updater {
namespace {

namespace fs = std::filesystem;
namespace bundle = korl_core::bundle;
namespace update = korl_core::update;
using korl_core::Result;
using namespace std::chrono_literals;

// 24 * 60 * 60 * 1000 milliseconds.
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr korl_ui::Duration kDueWait = 10s;
// Caps every timer, so wake also runs when no check is near and can pick up a changed link.
constexpr korl_ui::Duration kLongestWait = 3600s;

// The download's work folder travels from the download to the install; whoever drops the last
// handle removes it with whatever was downloaded, on the background thread that let go of it.
using SharedWorkFolder = std::shared_ptr<korl_core::fetch::WorkFolder>;

// With a failed archive the folder is null. Otherwise the two travel together, because the archive
// was downloaded into that folder and is gone once the folder is removed.
struct Downloaded {
  SharedWorkFolder folder;
  Result<fs::path> archive;
};

// Runs `f` as an update of the updater when it still exists.
template <typename F>
void with_updater(korl_ui::App& app, const korl_ui::WeakEntity<Updater>& weak, F&& f) {
  // The upgraded handle keeps the entity alive for the length of the call. If it is gone, the
  // result of the background work is simply dropped.
  if (auto entity = weak.upgrade()) app.update(*entity, std::forward<F>(f));
}

}  // namespace

// The states in which a step of the chain is running; check refuses to start a second chain during
// them.
bool Status::busy() const {
  return kind == Kind::Checking || kind == Kind::Downloading || kind == Kind::Installing;
}

// The states from which the timer may start a check. Ready is not among them, so an installed
// update waits for the restart and is not fetched again.
bool Status::idle_like() const {
  return kind == Kind::Idle || kind == Kind::UpToDate || kind == Kind::Failed;
}

// The meaning of text depends on the kind: a version while downloading, installing or ready, but a
// whole sentence after a failure, which is why Failed answers with a fixed line. The formatter is
// called only for Idle with a known last check.
std::string Status::summary(std::optional<std::uint64_t> last_check,
                            const std::function<std::string(std::uint64_t)>& day_and_time) const {
  switch (kind) {
    case Kind::NotBundled:
      return "Runs from a build folder, so it does not update";
    case Kind::Idle:
      if (last_check) return "Checked " + day_and_time(*last_check);
      return "Not checked yet";
    case Kind::Checking:
      return "Checking for updates\u2026";
    case Kind::Downloading:
      return fmt::format("Downloading korl {}\u2026", text);
    case Kind::Installing:
      return fmt::format("Installing korl {}\u2026", text);
    case Kind::Ready:
      return fmt::format("korl {} is ready", text);
    case Kind::UpToDate:
      return "korl is up to date";
    case Kind::Failed:
      return "The last update failed";
  }
  return {};
}

CliLink CliLink::read(const std::optional<fs::path>& app) {
  if (!app) return {Kind::Unavailable};
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // program there.
  if (!fs::is_regular_file(bundle::bundled_cli(*app), ec)) return {Kind::Unavailable};
  // Asked before the path is examined, so that a link to this very bundle is not taken for
  // something foreign that occupies the place.
  if (bundle::linked_cli(*app)) return {Kind::Linked};
  // The link's own entry, not where it leads: a dangling link still occupies the path.
  struct stat st {};
  if (::lstat(bundle::cli_link().c_str(), &st) != 0) return {Kind::Missing};
  return {Kind::Occupied};
}

std::string not_bundled() {
  auto program = update::own_path();
  return wording::error(
      korl_core::Error{korl_core::error::NotBundled{program ? program->string() : std::string()}});
}

std::string no_cli_to_link() {
  return fmt::format(
      "There is no korl beside this korl-desktop to link. Put korl on your PATH from your "
      "checkout of korl with `{}`, which installs it in ~/.local/bin.",
      kInstallCommands);
}

// The app parameter is moved from, so status_ and cli_ look at the member app_, which must
// therefore be declared before them. The last check comes from the state file, so a relaunch
// within the day does not check again.
Updater::Updater(std::optional<fs::path> app, bool check_automatically,
                 std::function<std::uint64_t()> now_ms)
    : app_(std::move(app)),
      now_ms_(std::move(now_ms)),
      last_check_(state::DesktopState::load(state::file()).update_checked),
      status_{app_ ? Status::Kind::Idle : Status::Kind::NotBundled, {}},
      cli_(CliLink::read(app_)),
      check_automatically_(check_automatically) {}

korl_ui::Entity<Updater> Updater::create(korl_ui::App& app, std::optional<fs::path> app_folder,
                                         bool check_automatically,
                                         std::function<std::uint64_t()> now_ms) {
  auto entity = app.make<Updater>(std::move(app_folder), check_automatically, std::move(now_ms));
  // Scheduling needs a Context, which exists only for a finished entity, so the constructor cannot
  // do it. An Updater made without create has no timer.
  app.update(entity, [](Updater& self, Context& cx) { self.schedule(cx); });
  return entity;
}

bool Updater::due() const {
  if (!last_check_) return true;
  const std::uint64_t now = now_ms_();
  // A last check that lies in the future, as after the clock was set back, counts as due instead
  // of putting checks off until that time has come round again.
  return now < *last_check_ || now - *last_check_ >= kDayMs;
}

korl_ui::Duration Updater::delay() const {
  if (!status_.idle_like()) return kLongestWait;
  if (due()) return kDueWait;
  // last_check_ is set here, since due() is true without it. Checked 23 and a half hours ago,
  // 1,800,000 ms are left and the timer waits half an hour; checked two hours ago, 22 hours are
  // left and the cap makes it one hour.
  const korl_ui::Duration left = std::chrono::milliseconds(*last_check_ + kDayMs - now_ms_());
  return std::min(left, kLongestWait);
}

void Updater::schedule(Context& cx) {
  // The old timer is let go before the early return, so none is held once automatic checks are
  // switched off.
  schedule_task_ = {};
  if (!app_ || !check_automatically_) return;
  auto weak = cx.weak();
  schedule_task_ = cx.app().after(delay(), [weak](korl_ui::App& app) {
    with_updater(app, weak, [](Updater& self, Context& cx) { self.wake(cx); });
  });
}

void Updater::wake(Context& cx) {
  // A link made or removed outside the application shows within the hour.
  if (cli_.kind != CliLink::Kind::Linking) {
    // Skipped while Linking: a read would overwrite the mark that keeps link_cli from starting
    // twice, and the link's own callback reads the state when it ends.
    CliLink now = CliLink::read(app_);
    if (now != cli_) {
      cli_ = now;
      cx.notify();
    }
  }
  if (status_.idle_like() && due()) check(false, cx);
  // Comes after the check, whose new status makes delay() answer with the longest wait.
  schedule(cx);
}

void Updater::set_check_automatically(bool on, Context& cx) {
  // The settings observer passes on the current value with each notice it gets, and an unchanged
  // one must not restart the timer.
  if (on == check_automatically_) return;
  check_automatically_ = on;
  schedule(cx);
}

void Updater::set_status(Status status, Context& cx) {
  status_ = std::move(status);
  cx.notify();
}

// A manual check answers with an event whatever the outcome, while an automatic one shows only in
// the status until there is something to download. In state Ready the known version is announced
// again instead of being installed twice.
void Updater::check(bool manual, Context& cx) {
  if (!app_) {
    if (manual) cx.emit(UpdaterEvent{UpdaterEvent::Kind::Failed, not_bundled(), false, {}});
    return;
  }
  if (status_.busy()) return;
  if (status_.kind == Status::Kind::Ready) {
    if (manual) cx.emit(UpdaterEvent{UpdaterEvent::Kind::Ready, status_.text, false, {}});
    return;
  }
  // Set before the task starts, so a second call meets busy() and returns.
  status_ = {Status::Kind::Checking, {}};
  if (manual) cx.emit(UpdaterEvent{UpdaterEvent::Kind::Checking, {}, false, {}});
  cx.notify();

  auto weak = cx.weak();
  check_task_ = cx.app().spawn_background<Result<update::UpdateCheck>>(
      [] { return update::check(true); },
      [weak, manual](korl_ui::App& app, Result<update::UpdateCheck> release) {
        with_updater(app, weak, [&](Updater& self, Context& cx) {
          // Recorded before the result is looked at, so a failed check counts as well and the next
          // automatic one comes a day later, not at the next wake.
          self.checked(cx);
          if (!release) {
            std::string sentence = wording::error(release.error());
            self.set_status({Status::Kind::Failed, sentence}, cx);
            if (manual) cx.emit(UpdaterEvent{UpdaterEvent::Kind::Failed, sentence, true, {}});
            return;
          }
          if (!release->newer) {
            self.set_status({Status::Kind::UpToDate, {}}, cx);
            if (manual) {
              cx.emit(UpdaterEvent{UpdaterEvent::Kind::UpToDate, release->current, false, {}});
            }
            return;
          }
          // Goes straight from Checking to Downloading with no idle state between, so no other
          // check can slip in. The version is copied here before the release is moved away below.
          self.set_status({Status::Kind::Downloading, release->latest}, cx);
          self.download(std::move(*release), cx);
        });
      });
}

void Updater::download(korl_core::update::UpdateCheck release, Context& cx) {
  auto weak = cx.weak();
  // Copied first, because the release is moved into the background function while the callback
  // still needs the version.
  const std::string version = release.latest;
  check_task_ = cx.app().spawn_background<Downloaded>(
      [release = std::move(release)]() -> Downloaded {
        auto made = update::workdir(true);
        if (!made) return {nullptr, korl_core::fail(std::move(made).error())};
        auto folder = std::make_shared<korl_core::fetch::WorkFolder>(std::move(*made));
        auto archive = update::download(release, folder->path());
        // Whatever a failed download left goes with its folder, here.
        if (!archive) folder.reset();
        return {std::move(folder), std::move(archive)};
      },
      [weak, version](korl_ui::App& app, Downloaded downloaded) {
        with_updater(app, weak, [&](Updater& self, Context& cx) {
          if (!downloaded.archive) return self.failed(downloaded.archive.error(), cx);
          self.set_status({Status::Kind::Installing, version}, cx);
          // Handing over the folder keeps the archive on disk until the install has read it.
          self.install(std::move(downloaded.folder), *downloaded.archive, version, cx);
        });
      });
}

void Updater::install(std::shared_ptr<korl_core::fetch::WorkFolder> folder, fs::path archive,
                      std::string version, Context& cx) {
  auto weak = cx.weak();
  check_task_ = cx.app().spawn_background<Result<void>>(
      [folder = std::move(folder), archive = std::move(archive), app = *app_]() mutable {
        auto installed = bundle::install(archive, app);
        // Only after the install has finished with the archive, and still on the background
        // thread.
        folder.reset();
        return installed;
      },
      [weak, version = std::move(version)](korl_ui::App& app, Result<void> installed) {
        with_updater(app, weak, [&](Updater& self, Context& cx) {
          if (!installed) return self.failed(installed.error(), cx);
          self.status_ = {Status::Kind::Ready, version};
          cx.emit(UpdaterEvent{UpdaterEvent::Kind::Ready, version, false, {}});
          cx.notify();
        });
      });
}

void Updater::checked(Context&) {
  const std::uint64_t now = now_ms_();
  // The value in memory is what due() uses, so the daily rhythm holds in this run even if the file
  // cannot be written.
  last_check_ = now;
  // Only the next launch reads it back; a file that cannot be written costs one extra check.
  (void)state::DesktopState::change(state::file(),
                                    [now](state::DesktopState& s) { s.update_checked = now; });
}

// The common end of a failed download or install. It emits for automatic updates too, unlike a
// failed check, because by then the status has already announced a new version.
void Updater::failed(const korl_core::Error& error, Context& cx) {
  std::string sentence = wording::error(error);
  status_ = {Status::Kind::Failed, sentence};
  cx.emit(UpdaterEvent{UpdaterEvent::Kind::Failed, std::move(sentence), true, {}});
  cx.notify();
}

void Updater::restart(Context& cx) {
  if (status_.kind != Status::Kind::Ready || !app_) return;
  // Before quit, while this process is still there to start the next one.
  bundle::relaunch(*app_);
  cx.app().quit();
}

void Updater::link_cli(Context& cx) {
  // A korl-desktop built alone, or run from its build folder, has no korl beside it: the answer is
  // how to put one on the PATH, not that this copy does not update itself.
  std::error_code ec;
  // The test of app_ comes first and guards the dereference after it.
  if (!app_ || !fs::is_regular_file(bundle::bundled_cli(*app_), ec)) {
    cx.emit(UpdaterEvent{UpdaterEvent::Kind::LinkFinished, no_cli_to_link(), false, {}});
    return;
  }
  if (cli_.kind == CliLink::Kind::Linking) return;
  cli_ = {CliLink::Kind::Linking};
  cx.notify();
  auto weak = cx.weak();
  link_task_ = cx.app().spawn_background<Result<fs::path>>(
      [app = *app_] { return bundle::link_cli(app); },
      [weak](korl_ui::App& app, Result<fs::path> linked) {
        with_updater(app, weak, [&](Updater& self, Context& cx) {
          // Reads the real state instead of assuming success. It also ends Linking after a
          // failure; otherwise link_cli would refuse every later attempt and wake would never look
          // again.
          self.cli_ = CliLink::read(self.app_);
          UpdaterEvent event{UpdaterEvent::Kind::LinkFinished, {}, false, {}};
          // The event carries either the path of the link or the sentence of the error.
          if (linked) {
            event.linked = std::move(*linked);
          } else {
            event.text = wording::error(linked.error());
          }
          cx.emit(std::move(event));
          cx.notify();
        });
      });
}

void init(korl_ui::App& app) {
  const bool automatic =
      app.global<settings::SettingsStore>().settings().updates.check_automatically;
  auto entity = Updater::create(app, bundle::running_app(), automatic, korl_core::event::now_ms);
  // The observer holds a weak handle, so following the settings does not by itself keep the
  // Updater alive.
  auto weak = entity.downgrade();
  auto follow = app.observe_global<settings::SettingsStore>([weak](korl_ui::App& app) {
    const bool on = app.global<settings::SettingsStore>().settings().updates.check_automatically;
    with_updater(app, weak, [on](Updater& self, Updater::Context& cx) {
      self.set_check_automatically(on, cx);
    });
  });
  // The global owns both the entity and the observer's handle, so the two are kept for as long as
  // it is.
  app.set_global(GlobalUpdater{std::move(entity), std::move(follow)});
}

}  // namespace korl_desktop::updater
