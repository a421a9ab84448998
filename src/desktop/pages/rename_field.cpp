/*
 * Draws a rename in progress from state the page owns: nothing here changes the field, so typing,
 * saving and cancelling reach the page through the input's subscription and the two handlers.
 */
#include "desktop/pages/rename_field.hpp"

#include <utility>

#include "desktop/kit/text_field.hpp"

namespace korl_desktop::views {

void render_rename_field(korl_ui::Frame& f, const RenameField& rename, std::string_view hint,
                         const RenameLook& look, ui::ClickHandler on_save,
                         ui::ClickHandler on_cancel) {
  using ui::button::Button;
  using ui::button::ButtonStyle;
  f.begin();
  ui::h_flex(f);
  f.style().gap = 8;
  f.begin();
  ui::v_flex(f);
  ui::rigid(f);
  f.style().width = korl_ui::Length::px(look.width);
  ui::input::InputField(rename.input)
      .icon(ui::icon::IconName::pencil)
      .invalid(look.mark_invalid && rename.error.has_value())
      .render(f);
  f.end();
  // Save is disabled while a save is in flight, so a second click cannot start another; Cancel
  // stays enabled.
  const bool saving = rename.is_saving();
  Button("rename-save", saving ? "Saving…" : "Save")
      .style(ButtonStyle::Primary)
      .size(look.buttons)
      .disabled(saving)
      .on_click(std::move(on_save))
      .render(f);
  Button("rename-cancel", "Cancel")
      .style(ButtonStyle::Ghost)
      .size(look.buttons)
      .on_click(std::move(on_cancel))
      .render(f);
  f.end();
  // The row is already closed, so this label is its sibling in whatever element the caller has
  // open.
  ui::label::Label(rename.error ? *rename.error : std::string(hint))
      .size(look.hint)
      .color(rename.error ? ui::Color::Error : ui::Color::Muted)
      .render(f);
}

}  // namespace korl_desktop::views
