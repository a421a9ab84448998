#include "desktop/ui/window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korl_ui {

namespace {
FocusId next_focus_id() {
  static FocusId next = 0;  // main thread only, as every focus handle is
  return ++next;
}
}  // namespace

FocusHandle::FocusHandle() : state_(std::make_shared<State>(State{next_focus_id()})) {}

FocusHandle& FocusHandle::tab_stop(bool on) {
  state_->tab_stop = on;
  return *this;
}

FocusHandle& FocusHandle::tab_index(int index) {
  state_->tab_index = index;
  return *this;
}

bool FocusHandle::is_focused(const Window& window) const {
  return window.focused() == id();
}

bool FocusHandle::contains_focused(const Window& window) const {
  return window.contains_in_focus_path(id());
}

Window::Window(App& app, WindowId id, WindowOptions options)
    : app_(app), id_(id), options_(std::move(options)) {}

void Window::render() {
  std::vector<Node> nodes;
  std::map<std::string, Slot, std::less<>> next;
  nodes.push_back(Node{});
  if (root_) {
    Frame frame(*this, nodes, states_, next);
    root_->render(frame);
  }
  nodes_ = std::move(nodes);
  states_ = std::move(next);
}

void Window::focus(const FocusHandle& handle) {
  focused_ = handle.id();
}

void Window::blur() {
  focused_.reset();
}

std::vector<int> Window::focus_path() const {
  std::vector<int> path;
  int at = 0;
  if (focused_) {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].focus && nodes_[i].focus->id() == *focused_) at = static_cast<int>(i);
  }
  for (; at >= 0 && !nodes_.empty(); at = nodes_[at].parent) path.push_back(at);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::string> Window::context_path() const {
  std::vector<std::string> out;
  for (int i : focus_path())
    if (nodes_[i].context) out.push_back(*nodes_[i].context);
  return out;
}

bool Window::contains_in_focus_path(FocusId id) const {
  for (int i : focus_path())
    if (nodes_[i].focus && nodes_[i].focus->id() == id) return true;
  return false;
}

bool Window::dispatch(const Action& action) {
  auto path = focus_path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // Listeners are copied: a listener may render again, which replaces the frame.
    std::vector<ActionListener> listeners;
    for (const auto& [name, listener] : nodes_[*it].listeners)
      if (name == action.name()) listeners.push_back(listener);
    for (auto& listener : listeners)
      if (listener(action, app_) == Propagation::Stop) return true;
  }
  return false;
}

bool Window::rendered(std::string_view element_id) const {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [&](const Node& n) { return n.element_id == element_id; });
}

bool Window::move_focus(int step) {
  struct Stop {
    int index;
    size_t order;
    FocusHandle handle;
  };
  std::vector<Stop> stops;
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].focus && nodes_[i].focus->is_tab_stop())
      stops.push_back({nodes_[i].focus->index(), i, *nodes_[i].focus});
  if (stops.empty()) return false;
  std::stable_sort(stops.begin(), stops.end(),
                   [](const Stop& a, const Stop& b) { return a.index < b.index; });
  auto current = std::find_if(stops.begin(), stops.end(),
                              [&](const Stop& s) { return focused_ == s.handle.id(); });
  long n = static_cast<long>(stops.size());
  long at = current == stops.end() ? (step > 0 ? -1 : 0) : current - stops.begin();
  focused_ = stops[static_cast<size_t>(((at + step) % n + n) % n)].handle.id();
  return true;
}

bool Window::focus_next() {
  return move_focus(1);
}

bool Window::focus_previous() {
  return move_focus(-1);
}

Frame::Frame(Window& window, std::vector<Window::Node>& nodes,
             std::map<std::string, Window::Slot, std::less<>>& previous,
             std::map<std::string, Window::Slot, std::less<>>& next)
    : window_(window), nodes_(nodes), previous_(previous), next_(next) {}

void Frame::begin(std::string_view id) {
  Window::Node node;
  node.parent = current_;
  const auto& parent_id = nodes_[current_].element_id;
  if (id.empty())
    node.element_id = parent_id;
  else
    node.element_id = parent_id.empty() ? std::string(id) : parent_id + "/" + std::string(id);
  nodes_.push_back(std::move(node));
  current_ = static_cast<int>(nodes_.size()) - 1;
}

void Frame::end() {
  if (current_ == 0) {
    std::fprintf(stderr, "korl: a view ended more elements than it began\n");
    std::abort();
  }
  current_ = nodes_[current_].parent;
}

void Frame::key_context(std::string context) {
  nodes_[current_].context = std::move(context);
}

void Frame::track_focus(const FocusHandle& handle) {
  nodes_[current_].focus = handle;
}

void Frame::on_action(std::string name, ActionListener listener) {
  nodes_[current_].listeners.emplace_back(std::move(name), std::move(listener));
}

std::shared_ptr<void>& Frame::slot_for(std::type_index type,
                                       const std::function<std::shared_ptr<void>()>& make) {
  const auto& id = nodes_[current_].element_id;
  if (id.empty()) {
    std::fprintf(stderr, "korl: element state needs an element id\n");
    std::abort();
  }
  if (auto it = next_.find(id); it != next_.end() && it->second.type == type)
    return it->second.value;
  if (auto it = previous_.find(id); it != previous_.end() && it->second.type == type)
    return next_.insert_or_assign(id, it->second).first->second.value;
  return next_.insert_or_assign(id, Window::Slot{type, make()}).first->second.value;
}

}  // namespace korl_ui
