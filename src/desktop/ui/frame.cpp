// Building a frame: what a view says on each render (elements with ids, their style, text, key
// contexts, handlers, element state, virtual lists and cached views) recorded as the window's
// element tree. Nothing here lays out, paints or hit-tests; those read the tree once it is built.
#include "desktop/ui/window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korl_ui {

// A growing frame moves its elements rather than copying them.
static_assert(std::is_nothrow_move_constructible_v<Window::Node>);

// The node list must already hold a root at index 0: begin() reads nodes_[current_] before it adds
// anything, and end() refuses to close index 0.
Frame::Frame(Window& window, std::vector<Window::Node>& nodes, Window::States& previous,
             Window::States& next)
    : window_(window), nodes_(nodes), previous_(previous), next_(next) {}

// An element's id is a path. "row" begun inside "panel/list" becomes "panel/list/row", while an
// element without an id takes its parent's path unchanged, so ids below it still join on to the
// nearest named ancestor.
void Frame::begin(std::string_view id) {
  Window::Node node;
  node.parent = current_;
  node.has_id = !id.empty();
  // A reference into nodes_, so it may only be read before the push_back below, which can move the
  // elements.
  const auto& parent_id = nodes_[current_].element_id;
  if (id.empty())
    node.element_id = parent_id;
  else
    node.element_id = parent_id.empty() ? std::string(id) : parent_id + "/" + std::string(id);
#ifndef NDEBUG
  // Two elements with one id would share their state, hover and clicks without a word.
  if (!id.empty() && !ids_.insert(node.element_id).second) {
    std::fprintf(stderr, "korl: two elements have the id \"%s\"\n", node.element_id.c_str());
    std::abort();
  }
#endif
  nodes_.push_back(std::move(node));
  current_ = static_cast<int>(nodes_.size()) - 1;
}

namespace {
// The handle that an element taking clicks gets when it tracks none of its own: the keyboard
// reaches every button, row and chip, and Enter or Space clicks it.
struct ClickFocus {
  FocusHandle handle;
  ClickFocus() { handle.tab_stop(true).keyboard_only(true); }
};
}  // namespace

void Frame::end() {
  if (current_ == 0) {
    std::fprintf(stderr, "korl: a view ended more elements than it began\n");
    std::abort();
  }
  auto& n = nodes_[size_t(current_)];
  // Decided at the end of the element because track_focus(), pass_by_focus() and the click
  // handlers may be called in any order before it. The handle is element state, so the same one
  // comes back on the next frame.
  if (!n.focus && n.has_id && !n.passed_by &&
      std::any_of(n.mouse.begin(), n.mouse.end(), [](const Window::Node::Mouse& m) {
        return m.on == Window::Node::On::Click && m.button == MouseButton::Left;
      }))
    n.focus = state<ClickFocus>().handle;
  current_ = nodes_[size_t(current_)].parent;
}

void Frame::key_context(std::string context) {
  nodes_[current_].context = std::move(context);
}

void Frame::track_focus(const FocusHandle& handle) {
  nodes_[current_].focus = handle;
}

// Must be called before the element, or anything inside it, asks for kept state, since slot_for()
// looks for the keeper at that moment.
void Frame::keep_states(const StateKeeper& keeper) {
  nodes_[current_].keeper = keeper;
}

void Frame::on_action(std::string name, ActionListener listener) {
  nodes_[current_].listeners.emplace_back(std::move(name), std::move(listener));
}

// Looks for the state in this frame's map, then the last frame's, then the nearest keeper's, and
// calls make only when all of them lack it. Whatever it finds is entered in next_; state that was
// not asked for is not carried over here.
std::shared_ptr<void>& Frame::slot_for(std::type_index type,
                                       const std::function<std::shared_ptr<void>()>& make,
                                       bool kept) {
  const auto& id = nodes_[current_].element_id;
  if (id.empty()) {
    std::fprintf(stderr, "korl: element state needs an element id\n");
    std::abort();
  }
  // The type is part of the key, so one element can hold several states of different types, but
  // two of the same type on one path are one state. An unnamed element shares its parent's path
  // and therefore its states.
  Window::StateKey key{id, type};
  if (auto it = next_.find(key); it != next_.end()) return it->second;
  std::shared_ptr<void> found;
  if (auto it = previous_.find(key); it != previous_.end()) found = it->second;
  // The keeper's copy is what brings the state back after frames that did not draw it.
  int keeping = current_;
  while (kept && keeping > 0 && !nodes_[size_t(keeping)].keeper)
    keeping = nodes_[size_t(keeping)].parent;
  if (kept && keeping > 0) {
    // The subscript adds an empty slot the first time. State from the last frame wins over the
    // held copy, which is then set to the same object.
    auto& held = (*nodes_[size_t(keeping)].keeper->states_)[key];
    if (!found) found = held ? held : make();
    held = found;
  }
  if (!found) found = make();
  return next_.emplace(std::move(key), std::move(found)).first->second;
}

// --- the frame's element building

Style& Frame::style() {
  return nodes_[size_t(current_)].style;
}

Paint& Frame::paint() {
  return nodes_[size_t(current_)].paint;
}

TextStyle& Frame::text_style() {
  return nodes_[size_t(current_)].text_style;
}

void Frame::text(std::string text, std::vector<TextRun> runs) {
  nodes_[size_t(current_)].text = std::move(text);
  nodes_[size_t(current_)].runs = std::move(runs);
}

void Frame::svg(std::string path) {
  nodes_[size_t(current_)].svg = std::move(path);
}

void Frame::cursor(Cursor cursor) {
  nodes_[size_t(current_)].cursor = cursor;
}

void Frame::occlude() {
  nodes_[size_t(current_)].occlude = true;
}

void Frame::pass_by_focus() {
  nodes_[size_t(current_)].passed_by = true;
}

void Frame::own_focus_ring() {
  nodes_[size_t(current_)].own_ring = true;
}

void Frame::modal() {
  nodes_[size_t(current_)].modal = true;
}

void Frame::deferred(int priority) {
  nodes_[size_t(current_)].deferred = priority;
}

bool Frame::is_hovered() const {
  // An unnamed element carries its parent's path, so without the has_id test it would report the
  // parent's hover as its own.
  const auto& n = nodes_[size_t(current_)];
  return n.has_id && window_.is_hovered(n.element_id);
}

// Gives progress from 0 up to 1, counted from the first call with this name on this element. With
// a period of 200 ms and 250 ms gone, a repeating animation gives 50 / 200 = 0.25 and one that
// runs once gives 1.
float Frame::animation(std::string_view name, Duration period, bool repeat) {
  const auto& n = nodes_[size_t(current_)];
  if (!n.has_id) {
    std::fprintf(stderr, "korl: an animation needs an element id\n");
    std::abort();
  }
  const auto now = window_.app().foreground().clock().now();
  std::string key = n.element_id + "#" + std::string(name);
  auto it = window_.animations_.find(key);
  if (it == window_.animations_.end()) it = window_.animations_.emplace(std::move(key), now).first;
  const auto elapsed = now - it->second;
  // Has to come before the remainder below, which would divide by zero.
  if (period.count() <= 0) return 1;
  if (!repeat && elapsed >= period) return 1;
  // Reached only while the animation still runs. cached_view() reads this flag to tell whether its
  // view has to be rendered again.
  window_.animating_ = true;
  window_.animated_nodes_.push_back(current_);
  return float(double((elapsed % period).count()) / double(period.count()));
}

void Frame::paint_animation(std::string_view name, Duration period,
                            std::function<void(Paint&, float progress)> apply) {
  auto& n = nodes_[size_t(current_)];
  if (!n.has_id) {
    std::fprintf(stderr, "korl: an animation needs an element id\n");
    std::abort();
  }
  // With no period nothing is recorded and apply does not run, whereas animation() reports 1 in
  // that case.
  if (period.count() <= 0) return;
  // Applied once the frame is laid out, with the frame's time; its start is kept like any
  // animation's while the element is rendered.
  n.paint_animations.push_back({n.element_id + "#" + std::string(name), period, std::move(apply)});
}

void Frame::add_mouse(Window::Node::On on, std::optional<MouseButton> button,
                      MouseHandler handler) {
  nodes_[size_t(current_)].mouse.push_back({on, button, std::move(handler)});
}

void Frame::on_mouse_down(MouseButton button, MouseHandler handler) {
  add_mouse(Window::Node::On::Down, button, std::move(handler));
}

void Frame::on_mouse_up(MouseButton button, MouseHandler handler) {
  add_mouse(Window::Node::On::Up, button, std::move(handler));
}

void Frame::on_mouse_up_outside(MouseButton button, MouseHandler handler) {
  add_mouse(Window::Node::On::UpOutside, button, std::move(handler));
}

void Frame::on_mouse_down_outside(MouseHandler handler) {
  add_mouse(Window::Node::On::DownOutside, std::nullopt, std::move(handler));
}

void Frame::on_mouse_move(MouseHandler handler) {
  add_mouse(Window::Node::On::Move, std::nullopt, std::move(handler));
}

void Frame::on_click(MouseHandler handler) {
  on_click(MouseButton::Left, std::move(handler));
}

void Frame::on_click(MouseButton button, MouseHandler handler) {
  if (!nodes_[size_t(current_)].has_id) {
    std::fprintf(stderr, "korl: a click handler needs an element id\n");
    std::abort();
  }
  add_mouse(Window::Node::On::Click, button, std::move(handler));
}

void Frame::tooltip(std::function<std::shared_ptr<View>(Window&, App&)> build) {
  nodes_[size_t(current_)].tooltip = std::move(build);
}

void Frame::add_drag_listener(
    std::type_index type, bool drop,
    std::function<void(const void*, const MouseEvent&, EventContext&)> h) {
  nodes_[size_t(current_)].drag_listeners.push_back({type, drop, std::move(h)});
}

void Frame::input_handler(const FocusHandle& focus, std::shared_ptr<InputHandler> handler) {
  // Input handlers go into one list for the whole window, not on the element, so virtual_list()
  // and cached_view() note its length to know which ones their content added.
  window_.input_handlers_.emplace_back(focus.id(), std::move(handler));
}

// Builds only the items in the visible range, measures them, and builds again while the measured
// heights change that range.
void Frame::virtual_list(std::string_view id, const std::shared_ptr<ListState>& list,
                         const std::function<void(Frame&, size_t)>& item) {
  begin(id);
  {
    auto& n = nodes_[size_t(current_)];
    n.list = list;
    n.style.direction = Direction::Column;
    n.style.set_overflow(Overflow::Hidden);
    n.style.grow = 1;
    n.style.shrink = 1;
    // A zero basis with grow gives the list the space left over instead of its content's height,
    // and the zero minimum lets it shrink below that content.
    n.style.basis = Length::px(0);
    n.style.min_height = Length::px(0);
  }
  // Until the list has a viewport of its own, the window's size stands in for it.
  const float height = list->viewport_ ? list->viewport_->height : window_.viewport().height;
  const float width = list->viewport_ ? list->viewport_->width : window_.viewport().width;
  list->built_for_ = height;
  // Kept as an index because building items grows nodes_, which would leave a reference to the
  // list's node dangling.
  const int at = current_;
  const size_t first_child = nodes_.size(), inputs = window_.input_handlers_.size();
  auto build = [&](std::pair<size_t, size_t> range) {
    for (size_t i = range.first; i < range.second; ++i) {
      // Each item is wrapped in an unnamed element directly under the list. The measuring below
      // counts on exactly one such child per item, in order.
      begin();
      style().direction = Direction::Column;  // the item spans the list's width
      style().shrink = 0;                     // and keeps its height in the list's column
      item(*this, i);
      end();
    }
  };
  auto range = list->visible_range(height);
  build(range);
  // Items of another height than guessed are measured here and the list's items alone are built
  // again for what they showed, rather than the whole window on a second pass.
  for (int pass = 0; pass < 16 && width > 0; ++pass) {
    // Only direct children of the list are items; deeper nodes are skipped. For the range 5 to 8
    // the three children are measured as items 5, 6 and 7.
    size_t i = range.first;
    for (int child = int(first_child); child < int(nodes_.size()); ++child)
      if (nodes_[size_t(child)].parent == at) list->measured(i++, window_.item_height(nodes_, child, width));
    const auto again = list->visible_range(height);
    if (again == range) break;
#ifndef NDEBUG
    // The same items may be built again, and begin() would abort on ids still listed from the
    // discarded pass.
    for (size_t k = first_child; k < nodes_.size(); ++k)
      if (nodes_[k].has_id) ids_.erase(nodes_[k].element_id);
#endif
    // Drops the elements of this pass. Their state stays in next_, where slot_for() finds it when
    // the items are built again.
    nodes_.resize(first_child);
    window_.input_handlers_.resize(inputs);
    range = again;
    build(range);
  }
  nodes_[size_t(at)].list_first = range.first;
  // The end is exclusive: it is one past the last item built.
  list->built_end_ = range.second;
  end();
}

void Frame::anchored(Anchor anchor, int priority) {
  auto& n = nodes_[size_t(current_)];
  // Replaces any deferred priority, left or top set earlier on this element.
  n.anchor = std::move(anchor);
  n.deferred = priority;
  n.style.absolute = true;
  n.style.left = Length::px(0);
  n.style.top = Length::px(0);
}

void Frame::group(std::string name) {
  nodes_[size_t(current_)].group = std::move(name);
}

// Starts at the element itself and goes up. The nearest group of that name decides, so if it has
// no id the answer is false even when an outer group has the same name.
bool Frame::is_group_hovered(std::string_view name) const {
  for (int at = current_; at >= 0; at = nodes_[size_t(at)].parent) {
    const auto& n = nodes_[size_t(at)];
    if (n.group && *n.group == name) return n.has_id && window_.is_hovered(n.element_id);
  }
  return false;
}

void Frame::on_hover(std::function<void(bool hovered, Window&, App&)> handler) {
  if (!nodes_[size_t(current_)].has_id) {
    std::fprintf(stderr, "korl: a hover handler needs an element id\n");
    std::abort();
  }
  nodes_[size_t(current_)].on_hover = std::move(handler);
}

void Frame::measure(std::function<Size(std::optional<float> width)> measure) {
  nodes_[size_t(current_)].measure = std::move(measure);
}

void Frame::on_paint(std::function<void(PaintContext&)> paint) {
  nodes_[size_t(current_)].paint_hook = std::move(paint);
}

// Either copies the elements saved from the last rendering or renders the view and saves them. A
// new entry has no nodes and so always renders.
void Frame::cached_view(std::string_view id, const std::shared_ptr<View>& view,
                        std::vector<EntityId> follows) {
  begin(id);
  const int at = current_;
  const std::string key = nodes_[size_t(at)].element_id;
  auto& entry = window_.cached_[key];
  entry.used = true;
  if (!entry.dirty && entry.view == view.get() && !entry.nodes.empty()) {
    // The last rendering again: its elements, their state, inputs and reads.
    const int parent = nodes_[size_t(at)].parent;
    const int base = int(nodes_.size());
    nodes_[size_t(at)] = entry.nodes[0];
    // Saved node 0 is the cached element itself, and its saved parent index belongs to an earlier
    // frame.
    nodes_[size_t(at)].parent = parent;
    nodes_[size_t(at)].reused = true;
    for (size_t k = 1; k < entry.nodes.size(); ++k) {
      nodes_.push_back(entry.nodes[k]);
      const int p = entry.nodes[k].parent;
      // Saved parents count from the cached element. With at 10 and base 11, saved node 3 now sits
      // at 13, so a saved parent of 3 becomes 11 + 3 - 1 = 13.
      nodes_.back().parent = p == 0 ? at : base + p - 1;
    }
    // The slash keeps "panel/list2" from counting as inside "panel/list". The states are carried
    // over here because render() does not run to ask for them.
    const std::string inside = key + "/";
    for (const auto& [state_key, value] : previous_)
      if (state_key.first == key || state_key.first.starts_with(inside))
        next_.emplace(state_key, value);
    for (const auto& input : entry.inputs) window_.input_handlers_.push_back(input);
    if (detail::rendering_reads)
      detail::rendering_reads->insert(detail::rendering_reads->end(), entry.reads.begin(),
                                      entry.reads.end());
    // Stands in for end(), whose work on this element is already in the saved copy.
    current_ = parent;
    return;
  }
  {
    auto& n = nodes_[size_t(at)];
    n.cached = true;
    n.style.width = Length::percent(100);
    n.style.height = Length::percent(100);
  }
  std::vector<EntityId> reads = std::move(follows);
  // Reads made during render() collect in the local list. The outer list is put back afterwards
  // and given them too, so an enclosing cached view also depends on what this one read.
  auto* outer = std::exchange(detail::rendering_reads, &reads);
  const size_t inputs = window_.input_handlers_.size();
  // Cleared so that after render() it tells of this view alone; the earlier value is merged back
  // below.
  const bool animating = std::exchange(window_.animating_, false);
  view->render(*this);
  // Must come before the nodes are saved, so that the copy includes a focus handle given here.
  end();
  detail::rendering_reads = outer;
  std::sort(reads.begin(), reads.end());
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  if (outer) outer->insert(outer->end(), reads.begin(), reads.end());
  // Looked up again because nested cached views may have added entries during render().
  auto& fresh = window_.cached_[key];
  fresh.view = view.get();
  fresh.reads = std::move(reads);
  // An animation inside draws anew every frame.
  fresh.dirty = window_.animating_;
  window_.animating_ = window_.animating_ || animating;
  fresh.inputs.assign(window_.input_handlers_.begin() + long(inputs), window_.input_handlers_.end());
  fresh.layout.reset();
  fresh.nodes.assign(nodes_.begin() + at, nodes_.end());
  // Makes parents relative to the cached element: with at 10, a parent of 10 becomes 0 and 12
  // becomes 2. Node 0 is left out, as its parent is replaced on reuse.
  for (size_t k = 1; k < fresh.nodes.size(); ++k) fresh.nodes[k].parent -= at;
}

}  // namespace korl_ui
