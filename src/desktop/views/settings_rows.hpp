// One row of the settings window: an item's label and description beside its control. Rows keep
// nothing: each frame builds them again from the settings as they are at the start of the frame,
// the themes and the updater, and every change they make goes through the settings store.
#pragma once

#include <cstddef>
#include <string>

#include "desktop/kit/icon.hpp"
#include "desktop/views/settings_table.hpp"

namespace korl_desktop::settings_ui {

// The id of the control of the row at `position` in the whole table: the same on a category's
// page and in the search results.
std::string row_id(size_t position);

// The row of the item at `position` in the table.
ui::Element row(size_t position, const page_data::SettingItem& item,
                const settings::Settings& settings);
// The control of a row, with the row's id.
ui::Element control(const std::string& id, const page_data::Control& control,
                    const settings::Settings& settings);
// The updater's status and the button that fits it; "Not available" without an updater.
ui::Element updates(const std::string& id);
// The command-line tool's link and its button; "Comes with the installed app" where there is
// nothing to link.
ui::Element command_line_tool(const std::string& id);

}  // namespace korl_desktop::settings_ui
