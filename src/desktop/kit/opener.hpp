// Folders and web addresses opened with the desktop's opener, for the buttons that show a folder
// in the file manager or an address in the browser. When the opener cannot do it (it is not
// installed, or no program takes the target), the window the person asked from says so in a toast
// that names the path or address and copies it, so that nothing fails silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/kit/toast.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::ui::opener {

// Shows a folder, or a file's folder, in the file manager.
void reveal(korl_ui::App& app, std::optional<korl_ui::WindowId> window,
            const std::filesystem::path& path);
// Opens a web address in the browser.
void address(korl_ui::App& app, std::optional<korl_ui::WindowId> window, const std::string& url);

// What the toast says when opening a folder or an address failed: `shown` as the person reads it
// (a folder's home written "~"), `copied` whole, as the Copy button puts it on the clipboard.
toast::Toast failed(const korl_ui::OpenFailure& failure, const std::string& shown,
                    const std::string& copied, bool is_address);

}  // namespace korl_desktop::ui::opener
