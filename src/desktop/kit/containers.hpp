// The page-structure containers every page is built of, so that pages share one rhythm of
// margins, paddings, radii and colours: Page, Section, Card, Banner, Callout, EmptyState, Tab and
// TabBar, ProgressBar and StatusStrip. Notices take one of four tones.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::layout {

enum class Tone { Info, Success, Warning, Error };
// Needs the theme passed in because the result is a finished korl_ui::Color, while tone_color
// below picks its Color from the tone alone.
korl_ui::Color tone_background(Tone tone, const theme::Theme& t);
Color tone_color(Tone tone);
icon::IconName tone_icon(Tone tone);

// The parent-element setters: children appended in order.
template <typename Self>
struct Parent {
  std::vector<Element> children_;
  Self& child(Element e) {
    children_.push_back(std::move(e));
    // The cast holds only while each derived class passes itself as Self, as Page does with
    // Parent<Page>; returning the derived type lets a chain go on to that class's own setters,
    // such as Card's on_click.
    return static_cast<Self&>(*this);
  }
  // Wraps a control with element() first. An argument that is already an Element takes the
  // non-template overload above, so it is not wrapped a second time.
  template <typename T>
  Self& child(T control) {
    return child(element(std::move(control)));
  }
  // Appends to what is there and replaces nothing: child(a) followed by children({b, c}) leaves a,
  // b, c.
  Self& children(std::vector<Element> all) {
    for (auto& e : all) children_.push_back(std::move(e));
    return static_cast<Self&>(*this);
  }
};

class Page : public Parent<Page> {
 public:
  void render(korl_ui::Frame& f) const;
};

class Section {
 public:
  explicit Section(std::string title) : title_(std::move(title)) {}
  Section& description(std::string d) { return set(description_, std::move(d)); }
  Section& trailing(Element e) { return set(trailing_, std::move(e)); }
  // The caller has to say which section comes first, since a Section knows nothing of its
  // siblings; the mark takes its top margin from 24 to 0.
  Section& first(bool on = true) { return set(first_, on); }
  void render(korl_ui::Frame& f) const;

 private:
  // F and V are deduced apart, so a plain std::string can be moved into the optional description_
  // as well as a value into a field of its own type.
  template <typename F, typename V>
  Section& set(F& field, V value) {
    field = std::move(value);
    return *this;
  }
  std::string title_;
  std::optional<std::string> description_;
  Element trailing_;
  bool first_ = false;
};

class Card : public Parent<Card> {
 public:
  // The id is joined to those of the enclosing elements: a card "plain" rendered inside "page" is
  // found as "page/plain".
  explicit Card(std::string id) : id_(std::move(id)) {}
  Card& on_click(ClickHandler h) {
    on_click_ = std::move(h);
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string id_;
  // Left empty, the card keeps its plain border and the arrow cursor under the pointer; setting a
  // handler is what turns on the hover look.
  ClickHandler on_click_;
};

class Banner {
 public:
  Banner(Tone tone, std::string text) : text_(std::move(text)), tone_(tone) {}
  Banner& title(std::string t) {
    title_ = std::move(t);
    return *this;
  }
  Banner& footer(Element e) {
    footer_ = std::move(e);
    return *this;
  }
  Banner& trailing(Element e) {
    trailing_ = std::move(e);
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string text_;
  // A title or a footer changes the banner's layout: top padding goes from 6 to 8 and the items
  // align to the start instead of the centre.
  std::optional<std::string> title_;
  Element footer_, trailing_;
  Tone tone_;
};

class Callout {
 public:
  Callout(Tone tone, std::string text) : text_(std::move(text)), tone_(tone) {}
  Callout& detail(std::string d) {
    detail_ = std::move(d);
    return *this;
  }
  Callout& icon(Element e) {
    icon_ = std::move(e);
    return *this;
  }
  Callout& trailing(Element e) {
    trailing_ = std::move(e);
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string text_;
  std::optional<std::string> detail_;
  Element icon_, trailing_;
  Tone tone_;
};

class EmptyState {
 public:
  EmptyState(icon::IconName icon, std::string title, std::string text)
      : title_(std::move(title)), text_(std::move(text)), icon_(icon) {}
  void render(korl_ui::Frame& f) const;

 private:
  std::string title_, text_;
  icon::IconName icon_;
};

class Tab {
 public:
  Tab(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
  // Calling this at all is what makes the count appear, so count(0, false) shows "0"; leave the
  // call out for a tab without a count.
  Tab& count(size_t n, bool alert) {
    count_ = {n, alert};
    return *this;
  }
  Tab& selected(bool on = true) {
    selected_ = on;
    return *this;
  }
  Tab& on_click(ClickHandler h) {
    on_click_ = std::move(h);
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::optional<std::pair<size_t, bool>> count_;
  std::string id_;
  std::string label_;
  ClickHandler on_click_;
  // Changes the underline's colour, not its width, so selecting a tab does not shift the layout.
  bool selected_ = false;
};

// The bar holds no selection of its own; each Tab carries its flag, set before it is added.
class TabBar : public Parent<TabBar> {
 public:
  void render(korl_ui::Frame& f) const;
};

class ProgressBar {
 public:
  // The fraction is kept within 0 to 1.
  explicit ProgressBar(float fraction);
  float fraction() const { return fraction_; }
  void render(korl_ui::Frame& f) const;

 private:
  float fraction_;
};

class StatusStrip {
 public:
  explicit StatusStrip(std::string title) : title_(std::move(title)) {}
  // Stored as given: the limit of 0 to 1 belongs to ProgressBar, not to this setter.
  StatusStrip& progress(float fraction) {
    progress_ = fraction;
    return *this;
  }
  StatusStrip& detail(std::string d) {
    detail_ = std::move(d);
    return *this;
  }
  StatusStrip& leading(Element e) {
    leading_ = std::move(e);
    return *this;
  }
  StatusStrip& trailing(Element e) {
    trailing_ = std::move(e);
    return *this;
  }
  StatusStrip& tone(Tone t) {
    tone_ = t;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::optional<float> progress_;
  std::string title_;
  std::optional<std::string> detail_;
  Element leading_, trailing_;
  // Stays unset until tone() is called, unlike Banner and Callout, whose constructors demand a
  // tone.
  std::optional<Tone> tone_;
};

}  // namespace korl_desktop::ui::layout
