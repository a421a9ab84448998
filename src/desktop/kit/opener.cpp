/*
 * Hands paths and web addresses to the platform's opener and turns a reported failure into an
 * error toast. Both entry points pass a callback along with the target; when the platform calls
 * it, the toast is written from the failure and shown for the window that was asked from.
 */
#include "desktop/kit/opener.hpp"

#include <utility>

#include "desktop/store/times.hpp"

namespace korl_desktop::ui::opener {

namespace {

// The callback owns its strings, so it does not depend on the caller's still existing. It holds
// app by reference, so app must outlive it.
korl_ui::OpenFailed toast_in(korl_ui::App& app, std::optional<korl_ui::WindowId> window,
                             std::string shown, std::string copied, bool is_address) {
  return [&app, window, shown = std::move(shown), copied = std::move(copied),
          is_address](const korl_ui::OpenFailure& f) {
    toast::show_in(app, window, failed(f, shown, copied, is_address));
  };
}

}  // namespace

void reveal(korl_ui::App& app, std::optional<korl_ui::WindowId> window,
            const std::filesystem::path& path) {
  auto* platform = app.platform();
  if (!platform) return;
  // A file's folder is what opens, and what the person is told of.
  std::error_code ec;
  // For /a/b.txt the folder is /a. A check that fails counts as not a directory, so a missing path
  // also yields its parent instead of throwing.
  const auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  platform->reveal_path(path.string(),
                        toast_in(app, window, live::abbreviate(folder), folder.string(), false));
}

void address(korl_ui::App& app, std::optional<korl_ui::WindowId> window, const std::string& url) {
  auto* platform = app.platform();
  if (!platform) return;
  platform->open_url(url, toast_in(app, window, url, url, true));
}

toast::Toast failed(const korl_ui::OpenFailure& failure, const std::string& shown,
                    const std::string& copied, bool is_address) {
  const std::string what = is_address ? "the address" : "the path";
  std::string why;
  // A program that never started has no detail worth quoting, so the advice is to install it; one
  // that ran reports its own reason.
  if (!failure.started) {
    // Debian's xdg-utils package holds xdg-open; the set-up script installs it for the desktop.
    why = failure.program + " is not installed, so korl cannot open folders or web addresses. "
          "Install xdg-utils (sudo apt install xdg-utils), or copy " + what +
          " and open it yourself.";
  } else {
    why = failure.program + " could not open it (" + failure.detail + "). Copy " + what +
          " and open it yourself.";
  }
  toast::Toast t("Could not open " + shown);
  t.kind(toast::ToastKind::Error)
      .description(std::move(why))
      .action(toast::ToastAction::make(is_address ? "Copy address" : "Copy path",
                                       toast::CopyText(copied)));
  return t;
}

}  // namespace korl_desktop::ui::opener
