// The picker: a query field over a list of ranked matches with one selected row, moved by the
// keyboard and the pointer and confirmed with Enter or a click. What is listed, how it ranks,
// what is selected and what confirming does belong to its delegate; the picker owns the query
// input, the list's scroll and turns input into delegate calls. Its owner keeps the picker as an
// entity and closes itself when the picker emits Dismissed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/text_input.hpp"
#include "desktop/ui/action.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/keymap.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::ui::picker {

struct SelectNext : korl_ui::UnitAction<SelectNext> {
  KORL_UI_ACTION_NAME("picker::SelectNext")
};
struct SelectPrevious : korl_ui::UnitAction<SelectPrevious> {
  KORL_UI_ACTION_NAME("picker::SelectPrevious")
};
struct SelectFirst : korl_ui::UnitAction<SelectFirst> {
  KORL_UI_ACTION_NAME("picker::SelectFirst")
};
struct SelectLast : korl_ui::UnitAction<SelectLast> {
  KORL_UI_ACTION_NAME("picker::SelectLast")
};
struct Cancel : korl_ui::UnitAction<Cancel> {
  KORL_UI_ACTION_NAME("picker::Cancel")
};

// The picker wants to be closed: cancelled, or a delegate's confirm is done with it.
struct Dismissed {
  bool operator==(const Dismissed&) const = default;
};

// The list's tallest height, in pixels; past it the list scrolls.
inline constexpr float kMaxHeight = 320;
inline constexpr float kRowHeight = 30;

class Picker;

// What the picker asks of the side that knows the items. Its items, matches and selection are
// its own.
class PickerDelegate {
 public:
  virtual ~PickerDelegate() = default;
  // Read once, when the picker is made.
  virtual std::string placeholder() const = 0;
  virtual size_t match_count() const = 0;
  // Meaningful only while there are matches.
  virtual size_t selected_index() const = 0;
  // Below the match count, except right after a query change, when the picker hands back what
  // update_matches chose so that a delegate reacting to the selection sees the new list's.
  virtual void set_selected_index(size_t index, korl_ui::Window& window, korl_ui::App& app) = 0;
  // Ranks again for the query and chooses the selection.
  virtual void update_matches(std::string_view query) = 0;
  // Builds the content of one row in the frame's current element.
  virtual void render_match(korl_ui::Frame& frame, size_t index, bool selected) const = 0;
  // Acts on the selected match; may emit Dismissed through the picker's context.
  virtual void confirm(korl_ui::Window& window, korl_ui::EntityContext<Picker>& cx) = 0;
  virtual std::string no_matches_text() const = 0;
};

class Picker {
 public:
  using Context = korl_ui::EntityContext<Picker>;

  // Makes the query input with the delegate's placeholder, follows its events in the window and
  // ranks the empty query. Neither focuses nor scrolls.
  static korl_ui::Entity<Picker> create(std::unique_ptr<PickerDelegate> delegate,
                                        korl_ui::Window& window, korl_ui::App& app);

  Picker(std::unique_ptr<PickerDelegate> delegate, korl_ui::Entity<input::TextInput> query)
      : delegate_(std::move(delegate)), query_(std::move(query)) {}

  PickerDelegate& delegate() { return *delegate_; }
  const PickerDelegate& delegate() const { return *delegate_; }
  const korl_ui::Entity<input::TextInput>& query() const { return query_; }
  // The owner's focus is the query's.
  korl_ui::FocusHandle focus_handle() const { return query_.read().focus_handle(); }
  const korl_ui::ScrollHandle& scroll() const { return scroll_; }

  // The query changed or was submitted.
  void on_query_event(const input::InputEvent& event, korl_ui::Window& window, Context& cx);
  // The selection moves; each does nothing without matches or when the row would stay.
  void select_next(korl_ui::Window& window, Context& cx);
  void select_previous(korl_ui::Window& window, Context& cx);
  void select_first(korl_ui::Window& window, Context& cx);
  void select_last(korl_ui::Window& window, Context& cx);
  // Emits Dismissed; the delegate hears nothing.
  void cancel(Context& cx);
  // The pointer over a row selects it without scrolling; a click selects it and confirms.
  void hover_row(size_t row, korl_ui::Window& window, Context& cx);
  void click_row(size_t row, korl_ui::Window& window, Context& cx);

 private:
  friend void render(korl_ui::Frame& frame, const korl_ui::Entity<Picker>& picker);
  void select(size_t index, korl_ui::Window& window, Context& cx);
  void scroll_to(size_t index, const korl_ui::Window& window);

  std::unique_ptr<PickerDelegate> delegate_;
  korl_ui::Entity<input::TextInput> query_;
  korl_ui::ScrollHandle scroll_;
  korl_ui::Subscription subscription_;
};

// The id of a row's element inside the list ("picker-matches").
std::string row_id(size_t row);

// Builds the picker in the frame's current element: key context "Picker", the query box and the
// list of matches.
void render(korl_ui::Frame& frame, const korl_ui::Entity<Picker>& picker);

// The five actions under "picker::"; each builds from any data, ignoring it.
void register_actions(korl_ui::ActionRegistry& registry);
// The picker's key bindings, in the key context "Picker", in registration order.
std::vector<korl_ui::KeyBinding> key_bindings();
void bind_keys(korl_ui::KeyMap& keymap);

}  // namespace korl_desktop::ui::picker
