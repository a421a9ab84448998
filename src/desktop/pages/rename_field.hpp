// The name field a page shows in place of its title while something on it is being renamed: the
// field, the sentence under it and the save in flight, opened and drawn the same way wherever a
// page renames what it shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/kit/button.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::views {

// A rename in progress: the name field, its subscription, the sentence shown instead of the hint,
// and the save waiting for the store (dropping it abandons the save).
struct RenameField {
  korl_ui::Entity<ui::input::TextInput> input;
  korl_ui::Subscription subscription;
  std::optional<std::string> error;
  korl_ui::Task saving;
  bool is_saving() const { return saving.pending(); }
};

// A field holding `current`, all of it selected and focused, for the view to keep in `field`:
// Enter calls the view's `save`, and any other edit clears the sentence under the field, so a
// failure stands until the user changes the name.
template <typename View>
RenameField open_rename_field(std::optional<RenameField> View::* field,
                       void (View::*save)(korl_ui::Window&, korl_ui::EntityContext<View>&),
                       std::string_view placeholder, const std::string& current,
                       korl_ui::Window& window, korl_ui::EntityContext<View>& cx) {
  auto& app = cx.app();
  auto input = app.template make<ui::input::TextInput>(std::string(placeholder));
  app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& icx) {
    i.set_content(current, {0, current.size()}, icx);
  });
  const auto weak = cx.weak();
  const auto window_id = window.id();
  auto subscription = app.template subscribe<ui::input::InputEvent>(
      input, [weak, window_id, field, save](korl_ui::App& a, const ui::input::InputEvent& event) {
        auto view = weak.upgrade();
        auto* w = a.window(window_id);
        if (!view || !w) return;
        a.update(*view, [&](View& v, korl_ui::EntityContext<View>& vcx) {
          if (event.kind == ui::input::InputEvent::Submitted) {
            (v.*save)(*w, vcx);
          } else if (auto& rename = v.*field) {
            rename->error.reset();
            vcx.notify();
          }
        });
      });
  window.focus(input.read().focus_handle());
  return RenameField{input, std::move(subscription), std::nullopt, {}};
}

// Takes the store's answer to a save: a failure stands under the field for another try; a success
// closes the field through the view's `close` while its window is open, else just drops it.
template <typename View>
void settle_rename(View& view, std::optional<RenameField> View::* field,
                   void (View::*close)(korl_ui::Window&, korl_ui::EntityContext<View>&),
                   std::optional<std::string> failure, korl_ui::App& app,
                   korl_ui::WindowId window_id, korl_ui::EntityContext<View>& cx) {
  auto& rename = view.*field;
  if (!rename) return;
  if (failure) {
    rename->error = std::move(failure);
    rename->saving = {};
    cx.notify();
    return;
  }
  if (auto* w = app.window(window_id)) {
    (view.*close)(*w, cx);
  } else {
    rename.reset();
    cx.notify();
  }
}

// How a page draws its rename field: the field's width, the buttons' size, the hint's size and
// whether a failure marks the field itself as well as the sentence under it.
struct RenameLook {
  float width = 280;
  ui::button::ButtonSize buttons = ui::button::ButtonSize::Medium;
  ui::label::LabelSize hint = ui::label::LabelSize::XSmall;
  bool mark_invalid = false;
};

// Draws the field with its Save (Saving… while the save is in flight) and Cancel buttons in a
// row, and under them the failure in the error colour or else the hint.
void render_rename_field(korl_ui::Frame& f, const RenameField& rename, std::string_view hint,
                         const RenameLook& look, ui::ClickHandler on_save,
                         ui::ClickHandler on_cancel);

}  // namespace korl_desktop::views
