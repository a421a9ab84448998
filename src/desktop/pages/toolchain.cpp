/*
 * Turns the store's last check results and set-up state into the toolchain page. Each render reads
 * the store afresh, and the buttons change nothing themselves: they call the store, whose new
 * state decides what the next render offers. Until there are results the page stops at a line of
 * text and a check button. After that it splits one list of checks into required and optional
 * rows, and chooses for each section a button, a progress line or nothing.
 */
#include "desktop/pages/toolchain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <variant>
#include <vector>

#include "core/sys/paths.hpp"
#include "core/toolchain/doctor.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views {

namespace status = korl_core::doctor::status;
using korl_core::doctor::Check;
using ui::Color;
using ui::Element;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::label::Label;
using ui::label::LabelSize;

namespace toolchain {

// "rustup 1.28.1 (abc)" gives "rustup 1.28.1"; a detail without " (", such as "installed", comes
// back whole.
std::string short_detail(const std::string& detail) {
  const auto cut = detail.find(" (");
  return cut == std::string::npos ? detail : detail.substr(0, cut);
}

// The order of the tests matters: an outdated tool gets its sentence even when it is optional,
// while a missing optional one gets none, as does an ok one.
std::string advice(const Check& check, bool installable) {
  if (const auto* outdated = std::get_if<status::Outdated>(&check.status)) {
    return outdated->latest + " is available.";
  }
  if (!std::holds_alternative<status::Missing>(check.status) || check.optional) return {};
  // A korl command is what the page's own install button runs.
  if (check.fix.starts_with("korl")) {
    // The button shows only once rustup is there: a row must not point at what is not shown.
    return installable ? "Install missing tools adds it."
                       : "Once rustup is installed, Install missing tools adds it.";
  }
  // Other fixes are instructions for the user to follow, reworded as a sentence: "install rustup"
  // becomes "Install rustup."
  std::string text = check.fix;
  // The eight characters of the scheme are erased in place, so the next search can resume at the
  // same position and still find later links.
  for (auto at = text.find("https://"); at != std::string::npos; at = text.find("https://", at)) {
    text.erase(at, 8);
  }
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII text,
  // hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

// The index becomes the row's id, so it has to be the position in the full list: counting afresh
// in each section would give two rows the same id.
Element check_item(std::size_t index, const Check& check, bool installable) {
  ui::list::ListItem row(fmt::format("check-{}", index), check.name);
  if (auto words = advice(check, installable); !words.empty()) row.description(std::move(words));
  auto mono = [](std::string text, Color color) {
    return Label(std::move(text)).mono().size(LabelSize::Small).color(color);
  };
  if (const auto* ok = std::get_if<status::Ok>(&check.status)) {
    row.trailing([version = mono(short_detail(ok->detail), Color::Muted)](korl_ui::Frame& f) {
      f.begin();
      ui::h_flex(f);
      f.style().gap = 8;
      version.render(f);
      ui::icon::Icon(ui::icon::IconName::circle_check).color(Color::Success).render(f);
      f.end();
    });
  } else if (const auto* outdated = std::get_if<status::Outdated>(&check.status)) {
    // The row's end shows the version in use; the newer one is already in the description from
    // advice.
    row.trailing(ui::element(mono(outdated->installed, Color::Warning)));
  } else if (check.optional) {
    row.trailing(ui::element(mono("not installed", Color::Placeholder)));
  } else {
    row.trailing(ui::element(mono("missing", Color::Error)));
  }
  return ui::element(std::move(row));
}

// Both strings are captured by value because the element is drawn after this call returns. The
// ellipsis is added here, so "Running espup" shows as "Running espup…".
Element progress(std::string label, std::string message) {
  return [label = std::move(label), message = std::move(message)](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    Label(message + "…").mono().size(LabelSize::Small).color(Color::Muted).render(f);
    Button("install-busy", label).size(ButtonSize::Small).loading().render(f);
    f.end();
  };
}

}  // namespace toolchain

namespace {

// An outdated tool does not count as missing, so on its own it never brings up an install button.
bool missing(const Check& check) {
  return std::holds_alternative<status::Missing>(check.status);
}

// Filters without renumbering: if the third check is the first optional one, its row is still
// check-2.
Element rows(const std::vector<Check>& checks, bool optional, bool installable) {
  ui::list::List list;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].optional == optional)
      list.child(toolchain::check_item(i, checks[i], installable));
  }
  return ui::element(std::move(list));
}

}  // namespace

void ToolchainPage::render(korl_ui::Frame& f) const {
  const auto& s = store_.read();
  ui::layout::Page page;
  page.child(ui::label::Headline("Toolchain"));
  page.child(Label(fmt::format("korl installs pinned versions into {} and leaves the rest of your "
                               "system alone.",
                               live::abbreviate(korl_core::paths::home())))
                 .color(Color::Muted));

  // Shared by the first check and the later "Check again". The lambda returns by value, so the
  // button is moved out of the temporary it was built from.
  auto check = [&](std::string id, std::string label, ButtonStyle style) {
    return std::move(Button(std::move(id), std::move(label))
                         .style(style)
                         .on_click(on_store(store_, [](auto& st, auto& cx) {
                           st.check_toolchain(cx);
                         })));
  };
  // No results yet: the button is left out while a check is pending, so a second one cannot be
  // started from here.
  if (!s.toolchain) {
    const bool checking = s.checking.pending();
    page.child([checking, now = check("check-now", "Check now", ButtonStyle::Secondary)](
                   korl_ui::Frame& g) {
      g.begin();
      ui::h_flex(g);
      g.style().gap = 12;
      g.style().margin.top = 20;
      Label(checking ? "Checking what is installed…" : "The toolchain has not been checked yet.")
          .color(Color::Muted)
          .render(g);
      if (!checking) now.render(g);
      g.end();
    });
    page.render(f);
    return;
  }

  const auto& checks = s.toolchain->checks;
  const auto* running = std::get_if<store::setup_state::Running>(&s.setup);
  // setup_chips tells which installation is meant, and it is read only together with a running
  // one.
  const bool xtensa = running != nullptr && s.setup_chips;
  // Neither installation can run without rustup; its own row says what to do.
  const bool rustup = std::ranges::any_of(
      checks, [](const Check& c) { return c.name == "rustup" && !missing(c); });
  auto any_missing = [&](bool optional) {
    return std::ranges::any_of(checks,
                               [&](const Check& c) { return c.optional == optional && missing(c); });
  };

  // A failed set-up is not a running one, so the banner stands above the same buttons as before
  // and the user can try again.
  if (const auto* failed = std::get_if<store::setup_state::Failed>(&s.setup)) {
    page.child(ui::layout::Banner(ui::layout::Tone::Error, failed->sentence));
  }

  // Stays empty while the Xtensa installation runs: the empty branch below keeps both buttons
  // away, and the progress appears in the other section.
  Element installed;
  if (running && !xtensa) {
    installed = toolchain::progress("Installing", running->line);
  } else if (running) {
  } else if (rustup && any_missing(false)) {
    installed = ui::element(Button("install-missing", "Install missing tools")
                                .style(ButtonStyle::Primary)
                                .on_click(on_store(store_, [](auto& st, auto& cx) {
                                  st.install(cx);
                                })));
  } else {
    // Also reached when tools are missing but rustup is too: the user installs rustup by hand,
    // then checks again.
    installed = ui::element(check("check-again", "Check again", ButtonStyle::Ghost)
                                .size(ButtonSize::Small));
  }
  // The tools every project needs, installed or not: "Installed" over a list of missing ones
  // read as a contradiction.
  ui::layout::Section installed_section("Required");
  if (installed) installed_section.trailing(std::move(installed));
  page.child(std::move(installed_section));
  page.child(rows(checks, false, rustup));

  Element on_demand;
  if (xtensa) {
    on_demand = toolchain::progress("Installing Xtensa toolchain", running->line);
  } else if (!running && rustup && any_missing(true)) {
    on_demand = ui::element(Button("install-xtensa", "Install Xtensa toolchain")
                                .size(ButtonSize::Small)
                                .on_click(on_store(store_, [](auto& st, auto& cx) {
                                  st.install_xtensa(cx);
                                })));
  }
  ui::layout::Section on_demand_section("On demand");
  on_demand_section.description(
      "Only for ESP32, ESP32-S2 and ESP32-S3: espup installs Espressif's Rust fork, a large "
      "download.");
  if (on_demand) on_demand_section.trailing(std::move(on_demand));
  page.child(std::move(on_demand_section));
  page.child(rows(checks, true, rustup));
  page.render(f);
}

}  // namespace korl_desktop::views
