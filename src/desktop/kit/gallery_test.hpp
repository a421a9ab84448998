// The kit's gallery: every control in each of its states on one page of some hundreds of
// elements, for the pictures the kit's tests save and for the kit's frame benchmark.
#pragma once

#include <string>
#include <vector>

#include "desktop/kit/badge.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/checklist.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/kit/toggle.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::ui::testing {

using button::Button;
using button::ButtonSize;
using button::ButtonStyle;
using button::IconButton;
using icon::IconName;
using icon::IconSize;
using label::Label;
using label::LabelSize;
namespace L = layout;

// gallery() does not read this size itself. It hides whatever overflows the element it draws into,
// so on a page laid out at this size a new section that pushes content below 2900 is cut off
// rather than shown, and the height has to grow with it.
inline const korl_ui::Size kGalleryPage{900, 2900};

// Has the signature of a click handler and does nothing, so a control can be drawn as clickable
// without any effect. Some controls below are left without a handler on purpose, to show how they
// look when there is nothing to click.
inline void noop(const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) {}

// Builds one wrapping line of controls under an id of its own. The id gives the items a scope,
// which lets rows reuse item ids: each of the four button style rows has a "large" and a "medium".
inline void row(korl_ui::Frame& f, std::string id, const std::vector<Element>& items) {
  f.begin(id);
  // The shorthand and the style lines after it write to the frame's current element, so they must
  // come after begin() and before the items open elements of their own.
  h_flex(f);
  f.style().gap = 8;
  // The icon row alone passes 51 items, 48 icons and three dots, which need more than one line.
  f.style().wrap = true;
  f.style().margin.bottom = 8;
  // The items are rendered before this returns, so a caller may pass a temporary list or a local
  // vector.
  render_all(f, items);
  f.end();
}

// Every control in each state on one page.
inline void gallery(korl_ui::Frame& f) {
  // No element has been begun yet, so the background, text colour and overflow go to the element
  // the caller has open, which becomes the root of the page.
  f.paint().background = to_ui(active_theme(f.app()).surface);
  f.text_style().color = to_ui(active_theme(f.app()).text);
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  // The page only collects children here. It gets a frame in render() on the last line, so the
  // lambdas handed to child() run there and not where they are written. That is why each takes a
  // frame of its own and captures nothing by reference.
  L::Page page;
  page.child(L::Section("Buttons").first().description(
      "Four styles in three sizes, and the disabled, loading and selected looks. The label and "
      "key hint sit one step smaller than the button."));
  // One row for each style, with the same eight buttons in it, so the styles can be compared
  // column by column: 32 buttons in all.
  for (auto style : {ButtonStyle::Primary, ButtonStyle::Secondary, ButtonStyle::Ghost,
                     ButtonStyle::Destructive}) {
    // The style's enum value ends the row's id, which keeps the four rows and the equal button ids
    // inside them apart.
    const auto s = std::to_string(int(style));
    // Both captures are copies because the lambda runs after the loop has ended, when references
    // to the loop's variables would dangle.
    page.child([style, s](korl_ui::Frame& f) {
      // The disabled and loading buttons still get a handler, so their look comes from the state
      // and not from a missing click. The selected button and the two icon buttons have none.
      row(f, "style" + s,
          {element(Button("large", "Large").style(style).size(ButtonSize::Large)
                       .icon(IconName::play).key_hint(label::KeyHint("cmd-r")).on_click(noop)),
           element(Button("medium", "Medium").style(style).on_click(noop)),
           element(Button("small", "Small").style(style).size(ButtonSize::Small).on_click(noop)),
           element(Button("disabled", "Disabled").style(style).icon(IconName::stop)
                       .key_hint(label::KeyHint("cmd-.")).disabled().on_click(noop)),
           element(Button("loading", "Loading").style(style).loading().on_click(noop)),
           element(Button("selected", "Selected").style(style).selected()),
           element(IconButton("icon", IconName::settings).style(style)
                       .size(ButtonSize::Small).width(button::ButtonWidth::Square)),
           element(IconButton("icon-off", IconName::trash).style(style).disabled()
                       .size(ButtonSize::Small).width(button::ButtonWidth::Square))});
    });
  }
  page.child([](korl_ui::Frame& f) {
    // The first two buttons are the halves of a split button, each with the corners of its own
    // side, though row() still leaves its gap of 8 between them. In each segmented control exactly
    // one option is passed true.
    row(f, "joined",
        {element(Button("left", "Build").corners(button::ButtonCorners::Left)),
         element(IconButton("right", IconName::chevron_down).corners(button::ButtonCorners::Right)
                     .width(button::ButtonWidth::Square)),
         element(button::SegmentedControl("levels").option("All", true, noop)
                     .option("Warnings", false, noop).option("Errors", false, noop)),
         element(button::SegmentedControl("small").size(ButtonSize::Small)
                     .option("List", false, noop).option("Grid", true, noop))});
  });
  page.child(button::CopyField("copy", "cargo install espflash --locked --version 3.3.0"));

  page.child(L::Section("Labels and key hints"));
  page.child([](korl_ui::Frame& f) {
    // The highlighted label takes character positions counted from 0: in "Open Recent Project" 0
    // and 1 are "Op", 5 is the "R", and 12 and 13 are "Pr", the kind of scattered match a fuzzy
    // search returns.
    row(f, "labels",
        {element(label::Headline("Large headline").size(label::HeadlineSize::Large)),
         element(label::Headline("Medium").size(label::HeadlineSize::Medium)),
         element(Label("Base label")),
         element(Label("Muted small").color(Color::Muted).size(LabelSize::Small)),
         element(Label("mono xsmall").mono().size(LabelSize::XSmall)),
         element(label::HighlightedLabel("Open Recent Project", {0, 1, 5, 12, 13})),
         element(Label("Accent").color(Color::Accent)),
         element(Label("Error").color(Color::Error))});
    // The key hints cover chords with one and two modifiers, a sequence of two chords split by a
    // space, and keys that have a name instead of a character, with and without a modifier.
    row(f, "tags",
        {element(label::Tag("neutral")), element(label::Tag("accent").kind(label::TagKind::Accent)),
         element(label::Tag("ok").kind(label::TagKind::Success)),
         element(label::Tag("warn").kind(label::TagKind::Warning)),
         element(label::Tag("3").kind(label::TagKind::Error).solid()),
         element(label::KeyHint("cmd-shift-p")), element(label::KeyHint("cmd-k cmd-s")),
         element(label::KeyHint("ctrl-pagedown")), element(label::KeyHint("alt-f6")),
         element(label::KeyHint("cmd-enter")), element(label::KeyHint("escape"))});
  });

  page.child(L::Section("Icons").trailing(element(
      Button("refresh", "Refresh").style(ButtonStyle::Ghost).size(ButtonSize::Small)
          .icon(IconName::refresh))));
  page.child([](korl_ui::Frame& f) {
    std::vector<Element> icons;
    // Walking all_icons() instead of naming the icons means that a new icon shows up here without
    // a change to the gallery.
    for (auto name : icon::all_icons()) icons.push_back(element(icon::Icon(name).size(IconSize::Large)));
    icons.push_back(element(icon::Indicator(Color::Success)));
    // This dot fades only while reduced motion is off, so a picture of it depends on that setting
    // and on the moment it is taken.
    icons.push_back(element(icon::Indicator(Color::Error).pulse(true)));
    // Without a colour the dot falls back to the theme's chrome border colour.
    icons.push_back(element(icon::Indicator()));
    row(f, "icons", icons);
  });

  page.child(L::Section("Notices").description("Banners, callouts and status strips in every tone."));
  page.child(L::Banner(L::Tone::Info, "A new toolchain is available.")
                 .trailing(element(Button("install", "Install").size(ButtonSize::Small))));
  page.child(L::Banner(L::Tone::Warning, "The board was unplugged during the flash.")
                 .title("Flash interrupted")
                 .footer(element(Label("Plug it in again to retry.").size(LabelSize::Tiny))));
  page.child([](korl_ui::Frame& f) {
    // The loader icon in the last callout takes the id "spin" in the nearest scope. This id
    // provides that scope and keeps it apart from the turning icon in the status strip that
    // follows.
    f.begin("callouts");
    v_flex(f);
    f.style().gap = 8;
    f.style().margin.top = 12;
    L::Callout(L::Tone::Success, "Flashed in 4.2 s").detail("target/riscv32imc-unknown-none-elf/release/blinky").render(f);
    L::Callout(L::Tone::Error, "The build failed").render(f);
    L::Callout(L::Tone::Info, "Setting up the toolchain")
        .icon(element(icon::Icon(IconName::loader).spin(true).size(IconSize::Small).color(Color::Accent)))
        .render(f);
    f.end();
  });
  // The progress and the figures are fixed values, so the bar and the text are the same on every
  // run; only the loader moves.
  page.child(L::StatusStrip("Flashing blinky").detail("writing 412 KB at 921600 baud").progress(0.6f)
                 .leading(element(icon::Icon(IconName::loader).spin(true).size(IconSize::Small)))
                 .trailing(element(Button("stop", "Stop").size(ButtonSize::Small))));
  page.child(L::StatusStrip("Build failed").tone(L::Tone::Error).detail("3 errors"));

  page.child(L::Section("Tabs and cards"));
  // The tabs differ in what they carry: the first is selected, the second has a count of 3 with
  // its flag set, and the third has a count of 0 with the flag clear and no handler.
  page.child(L::TabBar()
                 .child(L::Tab("output", "Output").selected().on_click(noop))
                 .child(L::Tab("problems", "Problems").count(3, true).on_click(noop))
                 .child(L::Tab("boards", "Boards").count(0, false)));
  page.child([](korl_ui::Frame& f) {
    f.begin("cards");
    h_flex(f);
    f.style().gap = 12;
    f.style().margin.top = 12;
    // This has to follow h_flex, which sets centre alignment and would overwrite it. The cards
    // differ in content, and Start lines them up by their top edges.
    f.style().align_items = korl_ui::Align::Start;
    L::Card("card1").on_click(noop)
        .child(label::Headline("blinky").size(label::HeadlineSize::Small))
        .child(Label("ESP32-C3 · ~/src/blinky").color(Color::Muted).size(LabelSize::XSmall))
        .render(f);
    L::Card("card2").child(Label("A card without a click")).child(L::ProgressBar(0.3f)).render(f);
    f.end();
  });
  page.child(L::EmptyState(IconName::usb, "No boards", "Plug in a board over USB; it shows up here."));
  page.child(L::Section("Lists"));
  // Three rows from full to bare: one with every slot filled, a compact one whose title and
  // description are too long on purpose, and one with only a footer. The first two pass the same
  // trailing width although one holds a button and the other a key hint.
  page.child(list::List()
                 .child(list::ListItem("blinky", "blinky")
                            .description("~/src/blinky · ESP32-C3")
                            .leading(element(icon::Icon(IconName::folder).color(Color::Muted)))
                            .badge(element(label::Tag("running").kind(label::TagKind::Success)))
                            .trailing(element(Button("open", "Open").size(ButtonSize::Small)
                                                  .on_click(noop)))
                            .trailing_width(184)
                            .on_click(noop))
                 .child(list::ListItem("sensor", "a compact row whose title is far too long to fit "
                                                 "on the one line it is given in this list")
                            .compact()
                            .description("compact rows cut their description too, with an ellipsis "
                                          "at the end where it does not fit the row")
                            .trailing(element(label::KeyHint("cmd-o")))
                            .trailing_width(184))
                 .child(list::ListItem("plain", "A row without a click").footer(
                     element(L::ProgressBar(0.75f)))));
  page.child([](korl_ui::Frame& f) {
    f.begin("details");
    h_flex(f);
    f.style().align_items = korl_ui::Align::Start;
    f.style().gap = 24;
    f.style().margin.top = 12;
    f.begin();
    // The fixed width gives the long "Notes" value an edge to wrap against; the disclosure gets
    // its own box beside this one.
    f.style().width = korl_ui::Length::px(420);
    list::Details()
        .row("Port", "/dev/ttyACM0")
        .text("Chip", "ESP32-C3 (revision v0.4)")
        .row("MAC", "a0:76:4e:12:34:56")
        .text("Notes", "A long value wraps inside its cell while its key stays at the top.")
        .render(f);
    f.end();
    f.begin();
    v_flex(f);
    f.style().gap = 4;
    // Nothing here opens the disclosure, so if the word "hidden" appears in a picture, the closed
    // state has drawn its child.
    list::Disclosure("closed", "Closed disclosure").child(Label("hidden")).render(f);
    f.end();
    f.end();
  });
  // The values shown are literals and not the application's settings: "Reduce motion" reads "Off"
  // here even while the real setting keeps the spinners still, and a click changes nothing.
  page.child(list::SettingGroup()
                 .child(list::SettingRow("Reduce motion")
                            .description("Spinners and pulsing dots are drawn still.")
                            .control(element(button::SegmentedControl("motion").size(ButtonSize::Small)
                                                 .option("Off", true, noop).option("On", false, noop))))
                 .child(list::SettingRow("Clear output on run").control(
                     element(toggle::Switch("clear", true).on_toggle(
                         [](bool, korl_ui::Window&, korl_ui::App&) {}))))
                 .child(list::SettingRow("Monitor baud rate")
                            .control(element(button::CopyField("baud", "115200")))));
  page.child(L::Section("Toggles and form fields"));
  page.child([](korl_ui::Frame& f) {
    // Toggle handlers take a bool where click handlers take the mouse event, so noop does not fit.
    // The two disabled switches are left without a handler.
    auto on_toggle = [](bool, korl_ui::Window&, korl_ui::App&) {};
    f.begin("toggles");
    h_flex(f);
    f.style().gap = 16;
    f.style().align_items = korl_ui::Align::Start;
    toggle::Switch("on", true).on_toggle(on_toggle).render(f);
    toggle::Switch("off", false).on_toggle(on_toggle).render(f);
    toggle::Switch("disabled-on", true).disabled().render(f);
    toggle::Switch("disabled-off", false).disabled().render(f);
    f.begin();
    f.style().width = korl_ui::Length::px(240);
    toggle::SwitchField("defmt", "Use defmt", true)
        .description("Logs are encoded on the board and decoded here.")
        .on_toggle(on_toggle)
        .render(f);
    f.end();
    f.begin();
    f.style().width = korl_ui::Length::px(240);
    // The field is given a hint and an error together, to show what it does when it has both.
    form::FormField("Project name")
        .hint("Letters, digits and dashes.")
        .error(std::string("A folder of that name exists."))
        .child(button::CopyField("name", "blinky"))
        .render(f);
    f.end();
    f.begin();
    f.style().width = korl_ui::Length::px(200);
    form::FormField("Board").optional().hint("Chosen when you run.")
        .child(button::CopyField("board", "ESP32-C3 DevKitM")).render(f);
    f.end();
    f.end();
  });
  page.child(L::Section("Checklist and recording badge"));
  page.child([](korl_ui::Frame& f) {
    using checklist::ChecklistItem;
    using checklist::ItemState;
    // A turning icon takes the id "spin" in the scope of the nearest id around it.
    f.begin("checklist");
    // One item for each of the four states, in the order done, pending, waiting, running. Only the
    // pending item has an action of its own, next to the one that belongs to the whole list.
    checklist::Checklist("Get started")
        .description("Set up the toolchain, plug in a board and run a project.")
        .action(element(Button("hide", "Hide").style(ButtonStyle::Ghost).size(ButtonSize::Small)))
        .item(ChecklistItem("Check the toolchain", ItemState::Done)
                  .description("Rust, espflash and the ESP targets are installed and up to date "
                               "with every component this machine needs"))
        .item(ChecklistItem("Plug in a board", ItemState::Pending)
                  .description("Any ESP32 board on a USB cable.")
                  .action(Button("ports", "Show ports").size(ButtonSize::Small)))
        .item(ChecklistItem("Wait for the board", ItemState::Waiting))
        .item(ChecklistItem("Install tools", ItemState::Running))
        .render(f);
    f.end();
    f.begin("badges");
    h_flex(f);
    f.style().gap = 12;
    f.style().margin.top = 12;
    // The three badges are one without a stop handler, one with it, and one already stopping. They
    // share a scope, so each needs a different id.
    label::RecordingBadge("rec", "REC 00:42").detail("412 lines").render(f);
    label::RecordingBadge("rec-stop", "REC").on_stop(noop).render(f);
    label::RecordingBadge("rec-stopping", "REC").on_stop(noop).stopping().render(f);
    f.end();
  });
  page.child(L::Section("Overlays"));
  page.child([](korl_ui::Frame& f) {
    f.begin("overlays");
    h_flex(f);
    f.style().gap = 24;
    f.style().align_items = korl_ui::Align::Start;
    // The modal, popover and tooltip are rendered straight into this row, with no trigger to open
    // them, so all three can be seen at once in a still picture.
    overlay::Modal("Delete recording?")
        .embedded()
        .description("The recording of blinky from today at 10:42 is deleted for good.")
        .child(L::Callout(L::Tone::Warning, "It is the only recording of this board."))
        .action(Button("cancel", "Cancel"))
        .action(Button("delete", "Delete").style(ButtonStyle::Destructive))
        .render(f);
    overlay::Popover("ESP32-C3 DevKitM")
        .leading(element(icon::Indicator(Color::Success)))
        .description("Connected over USB")
        .row("Port", Label("/dev/ttyACM0").mono().size(LabelSize::XSmall))
        .row("Used by", element(label::Tag("korl desktop")))
        .footer(Button("forget", "Forget").size(ButtonSize::Small))
        .render(f);
    overlay::Tooltip("Flash the firmware and follow the board's output").render(f);
    f.end();
  });
  // This has to stay last: here the collected children are built into the frame and the lambdas
  // above run. Each lambda must end every element it begins, or the children after it would land
  // inside the element left open.
  page.render(f);
}

}  // namespace korl_desktop::ui::testing
