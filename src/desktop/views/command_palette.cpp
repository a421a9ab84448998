#include "desktop/views/command_palette.hpp"

#include <optional>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::views::command_palette {

namespace {

using korl_ui::Length;

// The key contexts from the root to the element that tracks the handle in the last frame.
std::vector<std::string> context_path_of(const korl_ui::Window& window,
                                         const korl_ui::FocusHandle& handle) {
  const auto& nodes = window.nodes();
  std::vector<std::string> path;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].focus || nodes[i].focus->id() != handle.id()) continue;
    for (int at = int(i); at >= 0; at = nodes[size_t(at)].parent)
      if (nodes[size_t(at)].context) path.push_back(*nodes[size_t(at)].context);
    break;
  }
  return {path.rbegin(), path.rend()};
}

}  // namespace

void CommandPaletteDelegate::update_matches(std::string_view query) {
  std::vector<std::string_view> labels;
  labels.reserve(commands_.size());
  for (const auto& c : commands_) labels.push_back(*c.label);
  matches_ = fuzzy::rank(query, labels);
  selected_ = 0;
}

void CommandPaletteDelegate::render_match(korl_ui::Frame& f, size_t index, bool) const {
  if (index >= matches_.size() || matches_[index].index >= commands_.size()) return;
  const auto& match = matches_[index];
  const auto& command = commands_[match.index];
  begin_match(f);
  ui::label::HighlightedLabel(*command.label, match.positions).render(f);
  const auto path = context_path_of(f.window(), return_focus_);
  const auto strokes = f.app().keymap().keystrokes_for(*command.action, path);
  if (!strokes.empty()) ui::label::KeyHint::for_keystroke(strokes.front()).render(f);
  f.end();
}

void CommandPaletteDelegate::confirm(korl_ui::Window& window,
                                     korl_ui::EntityContext<ui::picker::Picker>& cx) {
  if (selected_ >= matches_.size() || matches_[selected_].index >= commands_.size()) return;
  std::shared_ptr<const korl_ui::Action> action =
      commands_[matches_[selected_].index].action->clone();
  window.focus(return_focus_);
  cx.emit(ui::picker::Dismissed{});
  // Dispatched once the dismissal has been delivered, the palette's own that it forwards
  // included, and this update is over: the action's handler may open another layer in the
  // palette's place, which drops this picker.
  cx.app().defer([id = window.id(), action](korl_ui::App& app) {
    app.defer([id, action](korl_ui::App& a) {
      auto* w = a.window(id);
      if (w && w->dispatch(*action)) return;
      a.dispatch(*action);
    });
  });
}

void begin_match(korl_ui::Frame& f) {
  f.begin();
  ui::h_flex(f);
  auto& s = f.style();
  s.grow = 1;
  s.shrink = 1;
  s.basis = Length::px(0);
  s.min_width = Length::px(0);
  s.gap = 12;
}

void card(korl_ui::Frame& f, float width, std::string context) {
  ui::v_flex(f);
  f.key_context(std::move(context));
  const auto& t = ui::active_theme(f.app());
  f.style().width = Length::px(width);
  f.paint().background = ui::to_ui(t.surface);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = ui::to_ui(t.border);
  f.paint().radii = korl_ui::Corners::all(10);
  for (const auto& s : t.elevated_shadow())
    f.paint().shadows.push_back(
        {ui::to_ui(s.color), s.offset_x, s.offset_y, s.blur_radius, s.spread_radius, s.inset});
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  f.on_mouse_down(
      korl_ui::MouseButton::Left,
      [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.stop_propagation(); });
}

korl_ui::Entity<CommandPalette> CommandPalette::create(std::vector<Command> commands,
                                                       korl_ui::FocusHandle return_focus,
                                                       korl_ui::Window& window, korl_ui::App& app) {
  auto picker = ui::picker::Picker::create(
      std::make_unique<CommandPaletteDelegate>(std::move(commands), std::move(return_focus)),
      window, app);
  auto palette = app.make<CommandPalette>(picker);
  auto sub = app.subscribe<ui::picker::Dismissed>(
      picker, [weak = palette.downgrade()](korl_ui::App& a, const ui::picker::Dismissed&) {
        if (auto p = weak.upgrade())
          a.update(*p, [](CommandPalette&, Context& cx) { cx.emit(ui::picker::Dismissed{}); });
      });
  app.update(palette, [&](CommandPalette& p, Context&) { p.dismissed_ = std::move(sub); });
  return palette;
}

void render(korl_ui::Frame& f, const korl_ui::Entity<CommandPalette>& palette) {
  f.begin("command-palette");
  card(f, 520, "CommandPalette");
  ui::picker::render(f, palette.read().picker());
  f.end();
}

}  // namespace korl_desktop::views::command_palette
