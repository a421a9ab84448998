/*
 * Turns items of the settings table into the elements the settings window draws. row puts an
 * item's label and description beside its control, and control picks the builder for the
 * alternative its variant holds. Toggles and presets take their state from the settings passed in,
 * while themes, paths, key hints and the updater are looked up through the frame's app at render
 * time. Click handlers run after the frame that made them, so they capture copies and make changes
 * through change_settings, the theme global, the updater or a dispatched action.
 */
#include "desktop/views/settings_rows.hpp"

#include <type_traits>
#include <variant>

#include "desktop/kit/button.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/kit/select.hpp"
#include "desktop/kit/toggle.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::settings_ui {

namespace {

using korl_ui::Length;
using ui::Color;
using ui::button::Button;
using ui::label::Label;
using ui::label::LabelSize;
using ui::label::LabelWrap;

// The muted one-line text of the update and command-line tool controls.
Label status_label(std::string text, Color color = Color::Muted) {
  Label l(std::move(text));
  l.size(LabelSize::XSmall).wrap(LabelWrap::Truncate).color(color);
  return l;
}

// Opens a horizontal container and leaves it open: the caller draws its children and then closes
// it with its own f.end(), or whatever comes next would land inside this row.
void row_of(korl_ui::Frame& f, float gap) {
  f.begin();
  ui::h_flex(f);
  f.style().gap = gap;
}

// Runs f on the updater's entity, or does nothing when the app has no updater global. The buttons
// call this at click time, so the check is made again then and not carried over from the frame.
template <typename F>
void with_updater(korl_ui::App& app, F&& f) {
  if (!app.has_global<updater::GlobalUpdater>()) return;
  auto entity = app.global<updater::GlobalUpdater>().updater;
  app.update(entity, std::forward<F>(f));
}

ui::Element toggle(const std::string& id, const page_data::control::Toggle& c,
                   const settings::Settings& s) {
  return ui::element(ui::toggle::Switch(id, c.get(s))
                         .on_toggle([set = c.set](bool on, korl_ui::Window&, korl_ui::App& app) {
                           // set is captured by value because the handler runs after c has gone
                           // out of reach. The inner lambda may borrow set and on, since
                           // change_settings calls it before returning.
                           change_settings(app, [&](settings::Settings& v) { set(v, on); });
                         }));
}

ui::Element choice(const std::string& id, const page_data::control::Choice& c,
                   const settings::Settings& s) {
  ui::select::Select select(id, c.field->current(s));
  const auto options = c.field->options(s);
  for (size_t i = 0; i < options.size(); ++i) {
    // The handler passes on the option's position, not its value, so position i has to mean the
    // same preset at the click as when the options were listed.
    select.option(options[i].first, options[i].second,
                  [field = c.field, i](korl_ui::Window&, korl_ui::App& app) {
                    change_settings(app, [&](settings::Settings& v) { field->choose(i, v); });
                  });
  }
  return ui::element(std::move(select));
}

// A theme is marked as chosen by comparing names, so names must differ within one appearance. The
// pick goes to GlobalTheme and not through change_settings, unlike the choices above.
ui::Element theme_choice(const std::string& id, theme::Appearance appearance) {
  return [id, appearance](korl_ui::Frame& f) {
    const auto& global = f.app().global<theme::GlobalTheme>();
    const auto chosen = global.chosen(appearance);
    ui::select::Select select(id, chosen);
    for (const auto& t : global.themes(appearance)) {
      select.option(t->name, t->name == chosen, [t](korl_ui::Window&, korl_ui::App& app) {
        app.update_global<theme::GlobalTheme>(
            [&](theme::GlobalTheme& g, korl_ui::App&) { g.choose(*t); });
      });
    }
    select.render(f);
  };
}

// get runs on every render, and the button keeps the string from that frame, so it reveals the
// very path the row displays.
ui::Element path_value(const std::string& id, const page_data::control::PathValue& c) {
  return [id, get = c.path](korl_ui::Frame& f) {
    const auto path = get(f.app()).string();
    row_of(f, 8);
    f.begin();
    f.style().max_width = Length::px(240);
    // With no minimum the box may become narrower than its text, which is what lets the label
    // truncate.
    f.style().min_width = Length::px(0);
    Label(path)
        .mono()
        .size(LabelSize::Tiny)
        .color(Color::Muted)
        .wrap(LabelWrap::Truncate)
        .render(f);
    f.end();
    Button(id, "Reveal")
        .on_click([path](const korl_ui::MouseEvent&, korl_ui::Window& w, korl_ui::App& app) {
          ui::opener::reveal(app, w.id(), path);
        })
        .render(f);
    f.end();
  };
}

// The action is built only to look up its key hints and is dropped afterwards; nothing here runs
// it.
ui::Element shortcut(const page_data::control::Shortcut& c) {
  return [make = c.action](korl_ui::Frame& f) {
    row_of(f, 12);
    for (const auto& hint : ui::label::KeyHint::for_action(*make(), f.app())) hint.render(f);
    f.end();
  };
}

}  // namespace

std::string row_id(size_t position) {
  return "setting-" + std::to_string(position);
}

// Each alternative is matched by type at compile time, and the last branch takes whatever is left.
// A new kind of control needs its own branch above it, or it would be drawn as the command-line
// tool.
ui::Element control(const std::string& id, const page_data::Control& c,
                    const settings::Settings& s) {
  namespace k = page_data::control;
  return std::visit(
      [&](const auto& kind) -> ui::Element {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, k::Toggle>) {
          return toggle(id, kind, s);
        } else if constexpr (std::is_same_v<T, k::Choice>) {
          return choice(id, kind, s);
        } else if constexpr (std::is_same_v<T, k::ThemeChoice>) {
          return theme_choice(id, kind.appearance);
        } else if constexpr (std::is_same_v<T, k::ActionButton>) {
          return ui::element(
              Button(id, kind.label)
                  .on_click([run = kind.run](const korl_ui::MouseEvent&, korl_ui::Window& w,
                                             korl_ui::App& app) { run(w, app); }));
        } else if constexpr (std::is_same_v<T, k::Value>) {
          // text() is called here, while the element is built, unlike a path, which is resolved
          // during rendering.
          return ui::element(Label(kind.text()).mono().size(LabelSize::XSmall).color(Color::Muted));
        } else if constexpr (std::is_same_v<T, k::PathValue>) {
          return path_value(id, kind);
        } else if constexpr (std::is_same_v<T, k::Link>) {
          return ui::element(Button(id, "Open")
                                 .icon(ui::icon::IconName::arrow_up_right)
                                 .on_click([url = kind.url](const korl_ui::MouseEvent&,
                                                            korl_ui::Window& w, korl_ui::App& app) {
                                   ui::opener::address(app, w.id(), url);
                                 }));
        } else if constexpr (std::is_same_v<T, k::Shortcut>) {
          return shortcut(kind);
        } else if constexpr (std::is_same_v<T, k::UpdateStatus>) {
          return updates(id);
        } else {
          return command_line_tool(id);
        }
      },
      c);
}

ui::Element row(size_t position, const page_data::SettingItem& item,
                const settings::Settings& settings) {
  return ui::element(ui::list::SettingRow(item.label)
                         .description(item.description)
                         .control(control(row_id(position), item.control, settings)));
}

ui::Element updates(const std::string& id) {
  return [id](korl_ui::Frame& f) {
    auto& app = f.app();
    if (!app.has_global<updater::GlobalUpdater>()) {
      status_label("Not available").render(f);
      return;
    }
    const auto& u = app.global<updater::GlobalUpdater>().updater.read();
    const auto& status = u.status();
    using K = updater::Status::Kind;
    const bool failed = status.kind == K::Failed;
    const auto now = live::Now::system();
    // The formatter borrows now, so all times in one summary are worked out against the same
    // moment.
    const auto summary =
        status.summary(u.last_check(), [&now](std::uint64_t ms) { return now.day_and_time(ms); });
    row_of(f, 8);
    f.begin("update-status");
    f.style().max_width = Length::px(240);
    f.style().min_width = Length::px(0);
    f.style().shrink = 1;
    // The label below is cut at 240 px, so a failure's own text is also put in a tooltip.
    if (failed) f.tooltip(ui::overlay::Tooltip::text(status.text));
    status_label(summary, failed ? Color::Error : Color::Muted).render(f);
    f.end();
    // At most one button is drawn, which is why both can use the row's id: restart once an update
    // is ready, no button when the status is NotBundled, and a check in all other states, shown as
    // loading while the updater is busy.
    if (status.kind == K::Ready) {
      Button(id, "Restart to update")
          .style(ui::button::ButtonStyle::Primary)
          .on_click([](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& a) {
            with_updater(
                a, [](updater::Updater& up, updater::Updater::Context& cx) { up.restart(cx); });
          })
          .render(f);
    } else if (status.kind != K::NotBundled) {
      Button(id, "Check now")
          .loading(status.busy())
          .on_click([](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& a) {
            with_updater(
                a, [](updater::Updater& up, updater::Updater::Context& cx) { up.check(true, cx); });
          })
          .render(f);
    }
    f.end();
  };
}

ui::Element command_line_tool(const std::string& id) {
  return [id](korl_ui::Frame& f) {
    auto& app = f.app();
    using K = updater::CliLink::Kind;
    // Without an updater the link counts as Unavailable, so the switch below needs no separate
    // case for it.
    const K link = app.has_global<updater::GlobalUpdater>()
                       ? app.global<updater::GlobalUpdater>().updater.read().cli().kind
                       : K::Unavailable;
    // Borrows id from the enclosing closure, so it may be used only during this render. Install
    // and Replace dispatch the same action; only the wording differs.
    auto install = [&](const char* label) {
      return Button(id, label).on_click(views::dispatch(views::InstallCommandLineTool{}));
    };
    switch (link) {
      case K::Unavailable:
        status_label("Comes with the installed app").render(f);
        break;
      case K::Missing:
        install("Install").render(f);
        break;
      case K::Linking:
        install("Install").loading().render(f);
        break;
      case K::Occupied:
        row_of(f, 8);
        status_label("Another korl is there").render(f);
        install("Replace").render(f);
        f.end();
        break;
      case K::Linked:
        status_label("Installed").render(f);
        break;
    }
  };
}

}  // namespace korl_desktop::settings_ui
