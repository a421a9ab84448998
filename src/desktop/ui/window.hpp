// A window of the model: its root view, the frame that the view built last (elements with ids, key
// contexts, focus handles and action listeners), the state kept per element id between frames,
// and focus. Keys and actions are dispatched along the focus path of the last frame: from the
// focused element up to the root.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/ui/app.hpp"
#include "desktop/ui/focus.hpp"
#include "desktop/ui/frame_clock.hpp"
#include "desktop/ui/input.hpp"
#include "desktop/ui/layout.hpp"
#include "desktop/ui/list.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/ui/pointer.hpp"
#include "desktop/ui/scroll.hpp"
#include "desktop/ui/style.hpp"
#include "desktop/ui/text.hpp"

namespace korl_ui {

class Frame;

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// Where an anchored layer goes once the frame is laid out: its `corner` at a point of the window,
// moved by the offset. The point is a window position (the pointer's) or, without one, a corner
// of the element the layer opens in (a trigger). A layer that would leave the window on an axis
// may switch to the opposite corner there; then it is moved back inside, `margin` from the edges.
struct Anchor {
  Corner corner = Corner::TopLeft;
  std::optional<std::pair<float, float>> position;
  Corner attach = Corner::BottomLeft;  // the parent's corner, when no position is given
  float offset_x = 0, offset_y = 0;
  bool flip = false;
  float margin = 0;
};

// What a custom element's paint hook gets once the frame is laid out: the element's final bounds,
// its resolved text style and the text system, and the way to paint rectangles and shaped text,
// which the host draws above the element's own background and text.
class PaintContext {
 public:
  struct Item {
    Rect rect;  // a filled rectangle, or where the text's top-left corner goes
    Color color;
    Corners radii;
    std::shared_ptr<const ShapedText> text;  // set: a text
  };
  PaintContext(Window& window, Rect bounds, const ResolvedTextStyle& style, TextSystem* text,
               std::vector<Item>& items)
      : window_(window), bounds_(bounds), style_(style), text_(text), items_(items) {}
  Window& window() { return window_; }
  Rect bounds() const { return bounds_; }
  const ResolvedTextStyle& text_style() const { return style_; }
  // None where the host shapes no text (a model without a host).
  TextSystem* text_system() const { return text_; }
  void fill(Rect rect, Color color, Corners radii = {}) { items_.push_back({rect, color, radii, {}}); }
  void text(std::shared_ptr<const ShapedText> shaped, float x, float y) {
    items_.push_back({{x, y, 0, 0}, {}, {}, std::move(shaped)});
  }

 private:
  Window& window_;
  Rect bounds_;
  const ResolvedTextStyle& style_;
  TextSystem* text_;
  std::vector<Item>& items_;
};

class View {
 public:
  virtual ~View() = default;
  virtual void render(Frame& frame) = 0;
};

using ActionListener = std::function<Propagation(const Action&, App&)>;

// Element state that outlasts frames which do not draw its element: a view keeps the keeper
// between frames and gives it to an element on each frame; what the elements inside that one ask
// for with Frame::kept_state is found again when they are next drawn.
class StateKeeper {
 public:
  StateKeeper() : states_(std::make_shared<States>()) {}

 private:
  friend class Frame;
  using States = std::map<std::pair<std::string, std::type_index>, std::shared_ptr<void>>;
  std::shared_ptr<States> states_;
};

class Window {
 public:
  Window(App& app, WindowId id, WindowOptions options);
  WindowId id() const { return id_; }
  const WindowOptions& options() const { return options_; }
  App& app() const { return app_; }
  void set_root(std::shared_ptr<View> root) { root_ = std::move(root); }
  View* root() const { return root_.get(); }

  // Builds a new frame from the root view; the state of every element id not rendered is dropped,
  // but for the copies that keepers hold.
  void render();

  // Focus changes ask for a frame, whoever makes them (a handler, a timer, a background task).
  void focus(const FocusHandle& handle);
  void blur();
  std::optional<FocusId> focused() const { return focused_; }
  // The focused element's handle, kept to give focus back to it later.
  std::optional<FocusHandle> focused_handle() const { return focused_handle_; }
  // Told, after the change, when focus comes into the handle's element or anything inside it
  // from outside, or leaves them all.
  Subscription on_focus_in(const FocusHandle& handle, std::function<void(Window&, App&)> observer);
  Subscription on_focus_out(const FocusHandle& handle, std::function<void(Window&, App&)> observer);
  // Enter or Space on the focused element that takes clicks delivers its click, marked as from
  // the keyboard; true when it had one. Keys that a binding takes never get here.
  bool keyboard_click(const Keystroke& keystroke);
  // Tab and Shift+Tab that no binding takes move focus to the next or previous tab stop.
  bool keyboard_step(const Keystroke& keystroke);
  // PageUp/PageDown, Home/End and Ctrl+Home/End that no binding takes scroll the box or the
  // virtual list around the focused element, or the window's biggest one when the focus is in
  // none; End takes a list that follows its end back to following it.
  bool keyboard_scroll(const Keystroke& keystroke);
  // Moves focus to the next or previous tab stop of the last frame, round the end, within the
  // open overlay or modal layer that holds the focus (else the topmost modal layer), and outside
  // overlays otherwise. The element scrolls into view and shows a focus ring.
  bool focus_next();
  bool focus_previous();
  // Whether the keyboard put the focus where it is, so that the focused element shows a ring.
  bool focus_visible() const { return focus_visible_; }
  // The ring's colour, as the views' theme has it.
  void set_focus_ring(Color color) { focus_ring_ = color; }
  // The key contexts from the root to the focused element (to the root alone when nothing is
  // focused).
  std::vector<std::string> context_path() const;
  // Offers the action to the listeners on the focus path, deepest first; true when one stopped it.
  bool dispatch(const Action& action);
  bool contains_in_focus_path(FocusId id) const;
  // Element ids of the last frame ("list/row-3"), for tests and hit-testing.
  bool rendered(std::string_view element_id) const;

  // The size of a rem in pixels (16 unless the views say otherwise).
  float rem_size() const { return rem_size_; }
  // Another size draws cached views anew: their rem lengths change.
  void set_rem_size(float px) {
    if (px == rem_size_) return;
    rem_size_ = px;
    for (auto& [id, c] : cached_) c.dirty = true;
  }

  // Renders a frame and lays it out in the viewport; virtual lists that learnt their sizes from
  // this layout are built again, so the frame comes out settled.
  void draw(Size viewport);
  Size viewport() const { return viewport_; }
  // Set when something the frame shows changed (a model it read, hover, scrolling, a tooltip)
  // until the next frame is drawn.
  bool needs_draw() const { return needs_draw_; }
  void clear_needs_draw() { needs_draw_ = false; }
  // An entity was notified (none: a global changed): cached views that read it render again.
  void model_changed(std::optional<EntityId> entity);
  // Asks for a frame through the window's frame clock, which paces and coalesces the requests.
  void request_draw();
  // What the next frame changes when only animations asked for it: the boxes their elements may
  // turn in; nothing when the whole window is to be drawn.
  std::optional<Rect> damage() const {
    return full_damage_ ? std::nullopt : std::optional<Rect>(animated_);
  }
  // The host tells whether the window can be seen; a hidden or minimised one asks for no frames.
  void set_visible(bool visible) { frame_clock_.set_visible(visible); }
  // Asked before the window closes at a person's request (its close button, a quit): false keeps
  // it open, and the guard then says why, as an editor asks before losing unsaved work.
  void set_close_guard(std::function<bool(Window&, App&)> guard) { close_guard_ = std::move(guard); }
  bool may_close() { return !close_guard_ || close_guard_(*this, app_); }
  // Whether the last frame read the entity, or a view asked to follow it.
  bool shows(EntityId entity) const;
  template <typename T>
  void observe(const Entity<T>& entity) {
    if (std::find(observed_.begin(), observed_.end(), entity.id()) == observed_.end())
      observed_.push_back(entity.id());
  }
  // Whether the window has the keyboard; observers hear when that changes.
  bool is_active() const { return app_.active_window() == id_; }
  Subscription observe_activation(std::function<void(App&)> observer) {
    return app_.observe_window_activation(id_, std::move(observer));
  }

  // Where an element of the last frame lies, by its id; the id of the topmost element with one
  // under a point (overlays first, clipping respected).
  std::optional<Rect> bounds_of(std::string_view element_id) const;
  std::optional<std::string> element_at(float x, float y) const;

  // Pointer input, in window coordinates. A click reaches an element when the button went down
  // and up over it; each handler may stop the event from bubbling further up.
  void mouse_down(const MouseEvent& event);
  void mouse_up(const MouseEvent& event);
  void mouse_move(const MouseEvent& event);
  void mouse_exit();
  void scroll_wheel(float x, float y, float dx, float dy);
  bool is_hovered(std::string_view element_id) const;
  Cursor cursor() const;
  // The payload of the drag in progress, if it is of type T.
  template <typename T>
  const T* active_drag() const {
    return drag_ && drag_->active && drag_->type == typeid(T)
               ? static_cast<const T*>(drag_->payload.get())
               : nullptr;
  }
  // The text input of the focused element, registered by its last frame.
  InputHandler* input_handler() const;

  // One element of the frame as built and laid out: for the painter and for hit-testing.
  struct Node {
    int parent = -1;
    std::string element_id;  // the path of ids; "" for the root and anonymous elements above ids
    bool has_id = false;     // the element carries an id of its own
    std::optional<std::string> context;
    std::optional<FocusHandle> focus;
    std::vector<std::pair<std::string, ActionListener>> listeners;

    Style style;
    Paint paint;
    TextStyle text_style;
    std::optional<std::string> text;
    std::vector<TextRun> runs;
    std::optional<std::string> svg;  // asset path, tinted with the text colour
    std::optional<Cursor> cursor;
    bool occlude = false;
    std::optional<int> deferred;  // drawn above the tree, by this priority
    bool modal = false;           // Tab stays inside it
    bool passed_by = false;       // takes clicks only to keep them: no tab stop
    bool own_ring = false;        // shows its focus itself: no ring from Tab
    std::function<std::shared_ptr<View>(Window&, App&)> tooltip;
    enum class On { Down, Up, UpOutside, DownOutside, Move, Click };
    struct Mouse {
      On on;
      std::optional<MouseButton> button;
      MouseHandler handler;
    };
    std::vector<Mouse> mouse;
    struct Drag {
      std::type_index type;
      std::shared_ptr<void> payload;
    };
    std::optional<Drag> drag_source;
    struct DragListener {
      std::type_index type;
      bool drop;  // else a move
      std::function<void(const void*, const MouseEvent&, EventContext&)> handler;
    };
    std::vector<DragListener> drag_listeners;
    std::shared_ptr<ListState> list;
    size_t list_first = 0;  // the item of the first child
    std::function<Size(std::optional<float> width)> measure;
    std::function<void(PaintContext&)> paint_hook;
    std::optional<Anchor> anchor;
    std::shared_ptr<ScrollHandle::State> scroll_handle;
    std::optional<StateKeeper> keeper;
    std::optional<std::string> group;  // a hover group's name
    bool cached = false;               // a cached view's element
    bool reused = false;               // and built from its last rendering
    // Animations that change only how the element is painted, applied at every frame.
    struct PaintAnimation {
      std::string key;  // the window's animation of it
      Duration period;
      std::function<void(Paint&, float progress)> apply;
    };
    std::vector<PaintAnimation> paint_animations;
    std::function<void(bool hovered, Window&, App&)> on_hover;

    // Filled by layout.
    std::vector<int> children;
    Rect bounds;
    Rect clip;  // what of the window the element may draw into and be hit in
    Size scroll_range;  // a scroll box's furthest offsets: 0 where its content fits
    ResolvedTextStyle resolved;
    std::shared_ptr<const ShapedText> shaped;
    std::vector<PaintContext::Item> painted;  // by the paint hook, for this frame

    bool hittable() const;
  };
  const std::vector<Node>& nodes() const { return nodes_; }
  // Node indexes in painting order: the tree, then the overlays above it.
  const std::vector<int>& paint_order() const { return paint_order_; }

 private:
  friend class Frame;
  // Element state by element id and type: one element may keep several kinds of state.
  using StateKey = std::pair<std::string, std::type_index>;
  using States = std::map<StateKey, std::shared_ptr<void>>;
  struct Scroll {
    float x = 0, y = 0;
  };
  struct ActiveDrag {
    std::type_index type;
    std::shared_ptr<void> payload;
    float start_x, start_y;
    bool active = false;
  };
  struct ShownTooltip {
    std::string owner;  // element id
    std::shared_ptr<View> view;
    float x, y;
  };
  struct FocusObserver {
    std::uint64_t token;
    FocusId handle;
    bool in;  // else out
    std::function<void(Window&, App&)> fn;
  };
  std::vector<int> focus_path() const;  // node indexes, root first
  std::vector<FocusId> focus_chain() const;
  void set_focus(std::optional<FocusHandle> handle);
  Subscription add_focus_observer(FocusId handle, bool in, std::function<void(Window&, App&)> fn);
  bool move_focus(int step);
  void layout();
  bool settled() const;
  LayoutNode layout_node(std::vector<Node>& nodes, int node, TextSystem* text) const;
  // The height of an item of a virtual list in a frame under way, at this width.
  float item_height(std::vector<Node>& nodes, int item, float width) const;
  std::optional<int> hit(float x, float y) const;
  std::vector<int> path_to(std::optional<int> node) const;  // deepest first
  void update_hover();

  App& app_;
  WindowId id_;
  WindowOptions options_;
  std::shared_ptr<View> root_;
  std::vector<Node> nodes_;
  States states_;
  std::optional<FocusId> focused_;
  std::optional<FocusHandle> focused_handle_;
  bool focus_visible_ = false;
  Color focus_ring_ = Color::rgba(0x3b82f6ff);
  // Shared with the subscriptions, which may outlive the window.
  std::shared_ptr<std::vector<FocusObserver>> focus_observers_ =
      std::make_shared<std::vector<FocusObserver>>();
  std::uint64_t next_observer_ = 0;
  std::vector<std::pair<FocusId, std::shared_ptr<InputHandler>>> input_handlers_;
  std::function<bool(Window&, App&)> close_guard_;

  float rem_size_ = 16;
  Size viewport_;
  bool needs_draw_ = false;
  FrameClock frame_clock_{app_, id_};
  std::vector<EntityId> reads_;  // sorted: the entities the last frame read
  std::vector<EntityId> observed_;
  std::vector<int> paint_order_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // for handles that outlive the window
  std::map<std::string, Scroll, std::less<>> scrolls_;
  // Cached views by element id: their last rendering, what it read, and its layout.
  struct CachedView {
    const View* view = nullptr;
    std::vector<EntityId> reads;  // sorted
    std::vector<Node> nodes;      // the element first; parents index this list
    std::vector<std::pair<FocusId, std::shared_ptr<InputHandler>>> inputs;
    std::shared_ptr<const LayoutNode> layout;
    bool dirty = true;
    bool used = false;  // by the frame being built
  };
  std::map<std::string, CachedView, std::less<>> cached_;
  bool keep_caches_ = false;
  std::map<std::string, TimePoint, std::less<>> animations_;
  bool animating_ = false;
  std::vector<int> animated_nodes_;  // of the frame being built
  Rect animated_;
  bool full_damage_ = true;
  std::optional<std::pair<float, float>> pointer_;
  std::vector<std::string> hovered_;
  std::vector<std::string> pressed_;  // ids on the path where the button went down
  std::optional<ActiveDrag> drag_;
  std::string tooltip_owner_;
  Task tooltip_timer_;
  std::optional<ShownTooltip> tooltip_;
};

// What a view builds on each frame: nested elements with ids, key contexts, focus and listeners.
class Frame {
 public:
  Frame(Window& window, std::vector<Window::Node>& nodes, Window::States& previous,
        Window::States& next);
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
  // --- how the current element lies and looks
  Style& style();
  Paint& paint();
  TextStyle& text_style();
  // The element shows this text (a leaf); runs restyle stretches of it.
  void text(std::string text, std::vector<TextRun> runs = {});
  // The element shows the drawing at this asset path, tinted with its text colour.
  void svg(std::string path);
  void cursor(Cursor cursor);
  // The pointer stops here: nothing beneath the element is hovered or clicked through it.
  void occlude();
  // The element and its children are drawn, and hit, above the whole tree, unclipped by its
  // ancestors; higher priorities above lower ones.
  void deferred(int priority = 0);
  // The element is a deferred layer placed by the anchor once the frame is laid out.
  void anchored(Anchor anchor, int priority = 0);
  // The element is a modal layer (a dialog, the palette): while it is rendered, Tab and
  // Shift+Tab move among the tab stops inside it alone.
  void modal();
  bool is_hovered() const;
  // The element (with an id) names a hover group; is_group_hovered tells its descendants whether
  // the pointer is over the nearest enclosing element of that group.
  void group(std::string name);
  bool is_group_hovered(std::string_view name) const;
  // Told when the pointer comes over the element (with an id) and when it leaves.
  void on_hover(std::function<void(bool hovered, Window&, App&)> handler);
  // A leaf whose size comes from the callback, for the width layout offers (none: any).
  void measure(std::function<Size(std::optional<float> width)> measure);
  // Runs once the frame is laid out, before painting: the element paints what it records.
  void on_paint(std::function<void(PaintContext&)> paint);
  // The element scrolls (on the axes its overflow says) and moves as the handle asks.
  void track_scroll(const ScrollHandle& handle);
  // The kept state of the elements inside this one lives in the keeper while they are not drawn.
  void keep_states(const StateKeeper& keeper);
  float rems(float r) const { return r * window_.rem_size(); }
  // How far an animation of the current element has run, from 0 to 1: it starts on the first
  // frame that asks for it under this name and is kept, like element state, while the element
  // is rendered. A repeating one starts over each period. While one runs, the window keeps
  // drawing.
  float animation(std::string_view name, Duration period, bool repeat = true);
  // A repeating animation that changes only how the current element is painted (turned,
  // faded): each frame applies its progress to the element's paint, without the view rendering
  // again, so a cached view around it is kept.
  void paint_animation(std::string_view name, Duration period,
                       std::function<void(Paint&, float progress)> apply);

  // --- pointer
  void on_mouse_down(MouseButton button, MouseHandler handler);
  void on_mouse_up(MouseButton button, MouseHandler handler);
  // The button went up somewhere else (ends a press that began here).
  void on_mouse_up_outside(MouseButton button, MouseHandler handler);
  // A press outside the element: overlays close on it.
  void on_mouse_down_outside(MouseHandler handler);
  void on_mouse_move(MouseHandler handler);
  // Needs an element id: the press and the release must both land on this element. An element
  // that takes clicks and tracks no handle is a tab stop of its own, which Enter and Space click.
  void on_click(MouseHandler handler);
  // The element takes clicks only to keep them from the elements around it: Tab passes it by.
  void pass_by_focus();
  // The element shows its focus in its own way (a field's border): Tab draws no ring on it.
  void own_focus_ring();
  void on_click(MouseButton button, MouseHandler handler);
  // Shown after the pointer rests on the element; the view is built anew for every showing.
  void tooltip(std::function<std::shared_ptr<View>(Window&, App&)> build);
  // Pressing here and moving starts a drag that carries `payload`.
  template <typename T>
  void on_drag(T payload) {
    nodes_[current_].drag_source =
        Window::Node::Drag{typeid(T), std::make_shared<T>(std::move(payload))};
  }
  // Every move of a drag of T, wherever the pointer is.
  template <typename T>
  void on_drag_move(std::function<void(const T&, const MouseEvent&, EventContext&)> handler) {
    add_drag_listener(
        typeid(T), false,
        [h = std::move(handler)](const void* p, const MouseEvent& e, EventContext& cx) {
          h(*static_cast<const T*>(p), e, cx);
        });
  }
  // A drag of T released over this element.
  template <typename T>
  void on_drop(std::function<void(const T&, const MouseEvent&, EventContext&)> handler) {
    add_drag_listener(
        typeid(T), true,
        [h = std::move(handler)](const void* p, const MouseEvent& e, EventContext& cx) {
          h(*static_cast<const T*>(p), e, cx);
        });
  }

  // The system's text input goes to `handler` while `focus` is focused.
  void input_handler(const FocusHandle& focus, std::shared_ptr<InputHandler> handler);

  // A list that builds only the items in and near its viewport: `item` builds one (as one
  // element), given its index. The list fills the element that opens here.
  // A child view in an element of this id that fills the space it is given. A frame reuses its
  // last rendering, and its layout while its size stays, unless an entity it read (or follows)
  // was notified or something of the window changed (hover, focus, scrolling, an animation).
  void cached_view(std::string_view id, const std::shared_ptr<View>& view,
                   std::vector<EntityId> follows = {});
  template <typename T>
  void cached_view(std::string_view id, const Entity<T>& entity,
                   const std::shared_ptr<View>& view) {
    cached_view(id, view, {entity.id()});
  }

  void virtual_list(std::string_view id, const std::shared_ptr<ListState>& list,
                    const std::function<void(Frame&, size_t)>& item);

  // The state of the current element, kept while its id is rendered on every frame.
  template <typename S>
  S& state() {
    return typed_state<S>(false);
  }
  // The same, and also kept while the element is not drawn by the keeper of the nearest element
  // around it that has one: what a person chose to see (an open disclosure, all of a group).
  template <typename S>
  S& kept_state() {
    return typed_state<S>(true);
  }

 private:
  template <typename S>
  S& typed_state(bool kept) {
    auto& slot = slot_for(
        typeid(S), [] { return std::static_pointer_cast<void>(std::make_shared<S>()); }, kept);
    return *static_cast<S*>(slot.get());
  }
  std::shared_ptr<void>& slot_for(std::type_index type,
                                  const std::function<std::shared_ptr<void>()>& make,
                                  bool kept = false);
  void add_mouse(Window::Node::On on, std::optional<MouseButton> button, MouseHandler handler);
  void add_drag_listener(std::type_index type, bool drop,
                         std::function<void(const void*, const MouseEvent&, EventContext&)> h);

  Window& window_;
  std::vector<Window::Node>& nodes_;
  Window::States& previous_;
  Window::States& next_;
  int current_ = 0;
#ifndef NDEBUG
  std::set<std::string, std::less<>> ids_;  // every element id of the frame, to catch twins
#endif
};

}  // namespace korl_ui
