// A window of the model: its root view, the frame that the view built last (elements with ids, key
// contexts, focus handles and action listeners), the state kept per element id between frames,
// and focus. Keys and actions are dispatched along the focus path of the last frame: from the
// focused element up to the root.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/ui/app.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_ui {

using FocusId = std::uint64_t;

// An element that can take focus. Views keep their handles between frames and hand them to the
// element that tracks them on each frame.
class FocusHandle {
 public:
  FocusHandle();
  FocusId id() const { return state_->id; }
  // Tab and shift-tab visit tab stops by their index, then in the order they were rendered.
  FocusHandle& tab_stop(bool on);
  FocusHandle& tab_index(int index);
  bool is_tab_stop() const { return state_->tab_stop; }
  int index() const { return state_->tab_index; }
  bool is_focused(const Window& window) const;
  // The focused element is this one or lies inside it.
  bool contains_focused(const Window& window) const;

 private:
  struct State {
    FocusId id;
    bool tab_stop = false;
    int tab_index = 0;
  };
  std::shared_ptr<State> state_;
};

class Frame;

class View {
 public:
  virtual ~View() = default;
  virtual void render(Frame& frame) = 0;
};

using ActionListener = std::function<Propagation(const Action&, App&)>;

class Window {
 public:
  Window(App& app, WindowId id, WindowOptions options);
  WindowId id() const { return id_; }
  const WindowOptions& options() const { return options_; }
  App& app() const { return app_; }
  void set_root(std::shared_ptr<View> root) { root_ = std::move(root); }
  View* root() const { return root_.get(); }

  // Builds a new frame from the root view; the state of every element id not rendered is dropped.
  void render();

  void focus(const FocusHandle& handle);
  void blur();
  std::optional<FocusId> focused() const { return focused_; }
  // Moves focus to the next or previous tab stop of the last frame, round the end.
  bool focus_next();
  bool focus_previous();
  // The key contexts from the root to the focused element (to the root alone when nothing is
  // focused).
  std::vector<std::string> context_path() const;
  // Offers the action to the listeners on the focus path, deepest first; true when one stopped it.
  bool dispatch(const Action& action);
  bool contains_in_focus_path(FocusId id) const;
  // Element ids of the last frame ("list/row-3"), for tests and hit-testing.
  bool rendered(std::string_view element_id) const;

 private:
  friend class Frame;
  struct Node {
    int parent = -1;
    std::string element_id;  // the path of ids; "" for the root and anonymous elements above ids
    std::optional<std::string> context;
    std::optional<FocusHandle> focus;
    std::vector<std::pair<std::string, ActionListener>> listeners;
  };
  struct Slot {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  std::vector<int> focus_path() const;  // node indexes, root first
  bool move_focus(int step);

  App& app_;
  WindowId id_;
  WindowOptions options_;
  std::shared_ptr<View> root_;
  std::vector<Node> nodes_;
  std::map<std::string, Slot, std::less<>> states_;
  std::optional<FocusId> focused_;
};

// What a view builds on each frame: nested elements with ids, key contexts, focus and listeners.
class Frame {
 public:
  Frame(Window& window, std::vector<Window::Node>& nodes,
        std::map<std::string, Window::Slot, std::less<>>& previous,
        std::map<std::string, Window::Slot, std::less<>>& next);
  App& app() { return window_.app(); }
  Window& window() { return window_; }

  // Opens a child of the current element; an empty id makes an anonymous element.
  void begin(std::string_view id = {});
  void end();
  void key_context(std::string context);
  void track_focus(const FocusHandle& handle);
  void on_action(std::string name, ActionListener listener);
  template <typename A>
  void on_action(std::function<Propagation(const A&, App&)> listener) {
    on_action(std::string(A::kName),
              [l = std::move(listener)](const Action& a, App& app) { return l(*a.as<A>(), app); });
  }
  // The state of the current element, kept while its id is rendered on every frame.
  template <typename S>
  S& state() {
    auto& slot =
        slot_for(typeid(S), [] { return std::static_pointer_cast<void>(std::make_shared<S>()); });
    return *static_cast<S*>(slot.get());
  }

 private:
  std::shared_ptr<void>& slot_for(std::type_index type,
                                  const std::function<std::shared_ptr<void>()>& make);

  Window& window_;
  std::vector<Window::Node>& nodes_;
  std::map<std::string, Window::Slot, std::less<>>& previous_;
  std::map<std::string, Window::Slot, std::less<>>& next_;
  int current_ = 0;
};

}  // namespace korl_ui
