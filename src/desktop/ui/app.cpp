/*
 * Runs the application's state and delivers its changes in order. Changes made in a batch are
 * queued as effects, and when the outermost batch ends, flush runs them one by one, together with
 * whatever they queue in turn. Listeners are kept in maps by entity, type or window, and are
 * copied before delivery so that callbacks may subscribe and unsubscribe freely. Actions and
 * keystrokes go to a window first and then to the application's handlers. Windows are owned here,
 * and a closed one is destroyed by a later effect rather than at once.
 */
#include "desktop/ui/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "desktop/ui/platform.hpp"
#include "desktop/ui/text.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui {

namespace detail {

// A registered callback; `active` goes false when its subscription ends, so a callback dropped
// during delivery is not called afterwards.
template <typename F>
struct Listener {
  uint64_t id;
  F fn;
  bool active = true;
};

// The kind decides which fields count: entity for Notify, entity, type and event for Event, type
// for Global, work for Deferred, and none for WindowClosed.
struct Effect {
  enum class Kind { Notify, Event, Global, Deferred, WindowClosed } kind;
  EntityId entity = 0;
  std::type_index type = typeid(void);
  // Shared ownership keeps the event alive until its turn, and the pointer still destroys it as
  // its real type.
  std::shared_ptr<void> event;
  std::function<void(App&)> work;
};

inline Effect make_effect(Effect::Kind kind, EntityId entity = 0,
                          std::type_index type = typeid(void), std::shared_ptr<void> event = {},
                          std::function<void(App&)> work = {}) {
  return Effect{kind, entity, type, std::move(event), std::move(work)};
}

struct AppState {
  explicit AppState(std::shared_ptr<const Clock> clock, unsigned threads)
      : foreground(std::move(clock)), background(threads) {}

  uint64_t next_id = 0;
  // Batches open now; the queue is flushed when this falls back to zero.
  int depth = 0;
  bool flushing = false;
  std::deque<Effect> effects;
  // Entities with a Notify still to be delivered. Removing an id cancels the queued effect without
  // searching the queue.
  std::set<EntityId> pending_notify;

  template <typename F>
  using Listeners = std::vector<std::shared_ptr<Listener<F>>>;
  std::unordered_map<EntityId, Listeners<std::function<void(App&)>>> observers;
  std::unordered_map<EntityId, Listeners<std::function<void(App&)>>> release_observers;
  App* owner = nullptr;  // for effects queued where only the state is at hand
  bool closing = false;  // the application is being destroyed
  struct EventHandler {
    std::type_index type;
    std::function<void(App&, const void*)> fn;
  };
  std::unordered_map<EntityId, Listeners<EventHandler>> subscribers;
  std::map<std::type_index, std::shared_ptr<void>> globals;
  std::map<std::type_index, Listeners<std::function<void(App&)>>> global_observers;
  std::map<int, Listeners<std::function<void(App&)>>> window_closed;  // one key: 0
  std::map<WindowId, Listeners<std::function<void(App&)>>> activation_observers;

  ActionRegistry actions;
  KeyMap keymap;
  std::map<std::string, std::function<void(const Action&, App&)>, std::less<>> app_handlers;

  // Borrowed, and null until set; windows can be opened without it.
  Platform* platform = nullptr;
  std::shared_ptr<TextSystem> text;
  std::shared_ptr<const AssetSource> assets;
  WindowId next_window = 0;
  std::map<WindowId, std::unique_ptr<Window>> windows;
  std::optional<WindowId> active_window;

  // Declared last, destroyed first: background jobs end before the state they post to goes.
  ForegroundExecutor foreground;
  BackgroundExecutor background;
};

// If the state has already gone, the weak pointer yields nothing and there is nothing to clear.
CellBase::~CellBase() {
  if (auto app = this->app.lock()) {
    app->observers.erase(id);
    app->subscribers.erase(id);
    app->pending_notify.erase(id);
    // The list is taken out of the map so that it outlives the entry. Its callbacks are deferred,
    // so they run when the entity is already gone.
    auto released = app->release_observers.extract(id);
    if (released && !app->closing && app->owner)
      for (auto& l : released.mapped())
        app->owner->defer([l](App& a) {
          // Checked when the work runs, since the subscription may end between the queuing and the
          // call.
          if (l->active) l->fn(a);
        });
  }
}

}  // namespace detail

namespace {

// Registers the callback and returns a subscription that undoes it. The map must be a member of
// the state: it is captured by reference and touched only after the weak pointer has been locked.
template <typename F, typename Map, typename Key>
Subscription add_listener(const std::shared_ptr<detail::AppState>& state, Map& map, const Key& key,
                          F fn) {
  auto listener =
      std::make_shared<detail::Listener<F>>(detail::Listener<F>{++state->next_id, std::move(fn)});
  map[key].push_back(listener);
  std::weak_ptr<detail::AppState> weak = state;
  return Subscription([weak, &map, key, listener] {
    // Cleared first, so that a delivery already going through a copy of the list skips this
    // listener.
    listener->active = false;
    auto s = weak.lock();
    if (!s) return;
    auto it = map.find(key);
    // The entry may be gone already, for example because the entity was destroyed before its
    // subscription.
    if (it == map.end()) return;
    std::erase(it->second, listener);
    if (it->second.empty()) map.erase(it);
  });
}

// A copy, because a callback may change the list or erase its map entry while it is being walked.
// Listeners added during a delivery therefore wait for the next one.
template <typename L>
auto snapshot(const std::vector<std::shared_ptr<L>>* list) {
  return list ? *list : std::vector<std::shared_ptr<L>>{};
}

}  // namespace

App::App(std::shared_ptr<const Clock> clock, unsigned background_threads)
    : state_(std::make_shared<detail::AppState>(std::move(clock), background_threads)) {
  // A cell's destructor has only the state at hand and needs this to defer its release observers.
  state_->owner = this;
}

App::~App() {
  // Set before anything is destroyed, so that cells released below queue no work on an application
  // that is going away.
  state_->closing = true;
  // Windows and their views go first: views may hold entities whose cells look for the state.
  state_->windows.clear();
  state_->globals.clear();
}

EntityId App::next_entity_id() {
  // The first id is 1, which leaves 0 for effects that concern no entity.
  return ++state_->next_id;
}

std::weak_ptr<detail::AppState> App::state_weak() const {
  return state_;
}

// Marks the cell as being updated. A nested update of the same entity would have two writers at
// once, so it ends the process instead.
void App::lease(detail::CellBase& cell) {
  if (cell.leased) {
    std::fprintf(stderr, "korl: entity %llu updated inside its own update\n",
                 static_cast<unsigned long long>(cell.id));
    std::abort();
  }
  cell.leased = true;
}

App::Batch::Batch(App& app) : app_(app) {
  ++app_.state_->depth;
}

App::Batch::~Batch() {
  // Only the outermost batch flushes. A notify inside a batch goes from depth 1 to 2 and back to
  // 1, so nothing runs yet; on its own it goes from 0 to 1 to 0 and is delivered before it
  // returns.
  if (--app_.state_->depth == 0) app_.flush();
}

void App::flush() {
  auto& s = *state_;
  if (s.flushing) return;
  s.flushing = true;
  // Everything an effect does runs as an update, so what it queues waits for this loop.
  ++s.depth;
  while (!s.effects.empty()) {
    // Taken off the queue before it runs, so a global changed during its own delivery finds no
    // queued effect and gets a new one.
    auto effect = std::move(s.effects.front());
    s.effects.pop_front();
    switch (effect.kind) {
      case detail::Effect::Kind::Notify: {
        // Erased before the observers run, so one that notifies the same entity again queues
        // another round; doing so every time would keep this loop going.
        if (!s.pending_notify.erase(effect.entity)) break;  // the entity is gone
        for (auto& [id, window] : s.windows)
          if (window->shows(effect.entity)) window->model_changed(effect.entity);
        auto it = s.observers.find(effect.entity);
        for (auto& l : snapshot(it == s.observers.end() ? nullptr : &it->second))
          if (l->active) l->fn(*this);
        break;
      }
      case detail::Effect::Kind::Event: {
        auto it = s.subscribers.find(effect.entity);
        // One list holds handlers for different event types. The type must match before the
        // untyped pointer is handed over, as the handler takes it for its own type.
        for (auto& l : snapshot(it == s.subscribers.end() ? nullptr : &it->second))
          if (l->active && l->fn.type == effect.type) l->fn.fn(*this, effect.event.get());
        break;
      }
      case detail::Effect::Kind::Global: {
        // Globals (the theme, the settings) are read everywhere.
        for (auto& [id, window] : s.windows) window->model_changed(std::nullopt);
        auto it = s.global_observers.find(effect.type);
        for (auto& l : snapshot(it == s.global_observers.end() ? nullptr : &it->second))
          if (l->active) l->fn(*this);
        break;
      }
      case detail::Effect::Kind::WindowClosed:
        // The empty test keeps the index from adding an entry; the last unsubscription removes the
        // key, so a map that is not empty has it.
        for (auto& l : snapshot(s.window_closed.empty() ? nullptr : &s.window_closed[0]))
          if (l->active) l->fn(*this);
        break;
      case detail::Effect::Kind::Deferred:
        effect.work(*this);
        break;
    }
  }
  // Lowered by hand rather than through a Batch, which would call flush again.
  --s.depth;
  s.flushing = false;
}

void App::notify(EntityId id) {
  Batch batch(*this);
  // Repeated calls merge: three notifies of one entity in a batch queue one effect, at the place
  // of the first.
  if (state_->pending_notify.insert(id).second)
    state_->effects.push_back(detail::make_effect(detail::Effect::Kind::Notify, id));
}

void App::queue_event(EntityId id, std::type_index type, std::shared_ptr<void> event) {
  Batch batch(*this);
  // Events are not merged; each one queued is delivered, in order.
  state_->effects.push_back(
      detail::make_effect(detail::Effect::Kind::Event, id, type, std::move(event)));
}

// Outside a batch the work runs before this returns; inside one it waits behind what is already
// queued.
void App::defer(std::function<void(App&)> work) {
  Batch batch(*this);
  state_->effects.push_back(
      detail::make_effect(detail::Effect::Kind::Deferred, 0, typeid(void), {}, std::move(work)));
}

Subscription App::add_observer(EntityId id, std::function<void(App&)> observer) {
  return add_listener(state_, state_->observers, id, std::move(observer));
}

Subscription App::add_release_observer(EntityId id, std::function<void(App&)> observer) {
  return add_listener(state_, state_->release_observers, id, std::move(observer));
}

Subscription App::add_subscriber(EntityId id, std::type_index type,
                                 std::function<void(App&, const void*)> handler) {
  return add_listener(state_, state_->subscribers, id,
                      detail::AppState::EventHandler{type, std::move(handler)});
}

void App::put_global(std::type_index type, std::shared_ptr<void> value) {
  Batch batch(*this);
  // Stored before the effect is queued, so observers find the new value.
  state_->globals[type] = std::move(value);
  global_changed(type);
}

// The pointer is borrowed: replacing the global may free what it points to.
void* App::find_global(std::type_index type) const {
  auto it = state_->globals.find(type);
  return it == state_->globals.end() ? nullptr : it->second.get();
}

void* App::require_global(std::type_index type) const {
  void* g = find_global(type);
  if (!g) {
    std::fprintf(stderr, "korl: the global %s is not set\n", type.name());
    std::abort();
  }
  return g;
}

// Opens no batch of its own, so the caller must hold one for the effect to be delivered promptly.
// Changes to one type merge while an effect for it is still queued.
void App::global_changed(std::type_index type) {
  auto& effects = state_->effects;
  bool queued = std::any_of(effects.begin(), effects.end(), [&](const detail::Effect& e) {
    return e.kind == detail::Effect::Kind::Global && e.type == type;
  });
  if (!queued) effects.push_back(detail::make_effect(detail::Effect::Kind::Global, 0, type));
}

Subscription App::add_global_observer(std::type_index type, std::function<void(App&)> observer) {
  return add_listener(state_, state_->global_observers, type, std::move(observer));
}

ForegroundExecutor& App::foreground() {
  return state_->foreground;
}

BackgroundExecutor& App::background() {
  return state_->background;
}

Task App::after(Duration delay, std::function<void(App&)> work) {
  // The batch holds back the effects of the work until it has finished. The callback keeps a plain
  // pointer to the application.
  return foreground().after(delay, [this, work = std::move(work)] { batch([&] { work(*this); }); });
}

ActionRegistry& App::actions() {
  return state_->actions;
}

KeyMap& App::keymap() {
  return state_->keymap;
}

void App::on_action(std::string name, std::function<void(const Action&, App&)> handler) {
  // One handler per name; a later one replaces the earlier.
  state_->app_handlers.insert_or_assign(std::move(name), std::move(handler));
}

// The active window has the first say, and the application's handler runs only if the window
// declines. False means that nobody handled the action.
bool App::dispatch(const Action& action) {
  return batch([&] {
    if (auto id = state_->active_window)
      if (auto* w = window(*id); w && w->dispatch(action)) return true;
    auto it = state_->app_handlers.find(action.name());
    if (it == state_->app_handlers.end()) return false;
    // Copied, because the handler may register another under its own name while it runs.
    auto handler = it->second;
    handler(action, *this);
    return true;
  });
}

bool App::dispatch_keystroke(WindowId id, const Keystroke& keystroke) {
  return batch([&] {
    auto* w = window(id);
    if (!w) return false;
    auto path = w->context_path();
    // Bindings are tried best first; a binding whose action nobody handles lets the next one try.
    auto candidates = keymap().matches(keystroke, path);
    // Shared copies keep the actions alive if a handler changes the key map, which could leave the
    // candidates pointing at nothing.
    std::vector<std::shared_ptr<const Action>> actions;
    for (const auto* b : candidates) actions.push_back(b->action);
    for (const auto& action : actions) {
      if (w->dispatch(*action)) return true;
      auto it = state_->app_handlers.find(action->name());
      if (it != state_->app_handlers.end()) {
        auto handler = it->second;
        handler(*action, *this);
        return true;
      }
    }
    // Reached only when no binding was handled. The first of the three that accepts the keystroke
    // ends the search.
    return w->keyboard_click(keystroke) || w->keyboard_step(keystroke) ||
           w->keyboard_scroll(keystroke);
  });
}

void App::set_platform(Platform* platform) {
  state_->platform = platform;
}

Platform* App::platform() const {
  return state_->platform;
}

void App::set_text_system(std::shared_ptr<TextSystem> text) {
  state_->text = std::move(text);
}

TextSystem* App::text_system() const {
  return state_->text.get();
}

void App::set_assets(std::shared_ptr<const AssetSource> assets) {
  state_->assets = std::move(assets);
}

const AssetSource* App::assets() const {
  return state_->assets.get();
}

korl_core::Result<WindowId> App::open_window(
    const WindowOptions& options, std::function<std::shared_ptr<View>(App&, Window&)> build) {
  return batch([&]() -> korl_core::Result<WindowId> {
    const WindowId id = ++state_->next_window;
    auto window = std::make_unique<Window>(*this, id, options);
    auto* w = window.get();
    // Entered before the view is built, so that the builder can already find the window by its id.
    state_->windows.emplace(id, std::move(window));
    w->set_root(build(*this, *w));
    w->render();
    if (state_->platform) {
      if (auto opened = state_->platform->open_window(*w); !opened) {
        // A window the platform refuses is dropped without a closed effect, and its id is not used
        // again.
        state_->windows.erase(id);
        return korl_core::fail(opened.error());
      }
    }
    set_active_window(id);
    return id;
  });
}

Window* App::window(WindowId id) const {
  auto it = state_->windows.find(id);
  return it == state_->windows.end() ? nullptr : it->second.get();
}

std::vector<WindowId> App::windows() const {
  std::vector<WindowId> out;
  // Ids grow and the map is sorted, so this is the order of opening.
  for (const auto& [id, _] : state_->windows) out.push_back(id);
  return out;
}

void App::set_active_window(std::optional<WindowId> id) {
  Batch batch(*this);
  const auto was = std::exchange(state_->active_window, id);
  if (was == id) return;
  // Both sides are told: moving from window 1 to 2 queues an effect for each, in that order, while
  // moving from none to 1 queues one.
  for (auto changed : {was, id}) {
    if (!changed) continue;
    state_->effects.push_back(detail::make_effect(
        detail::Effect::Kind::Deferred, 0, typeid(void), {}, [window = *changed](App& app) {
          auto& observers = app.state_->activation_observers;
          // Looked up on delivery, since closing the window in the meantime erases its observers.
          auto it = observers.find(window);
          for (auto& l : snapshot(it == observers.end() ? nullptr : &it->second))
            if (l->active) l->fn(app);
        }));
  }
}

Subscription App::observe_window_activation(WindowId window,
                                            std::function<void(App&)> observer) {
  return add_listener(state_, state_->activation_observers, window, std::move(observer));
}

std::optional<WindowId> App::active_window() const {
  return state_->active_window;
}

void App::window_closed(WindowId id) {
  Batch batch(*this);
  if (state_->active_window == id) state_->active_window.reset();
  state_->activation_observers.erase(id);
  // The window's views may still be on the stack of the call that closed it.
  auto it = state_->windows.find(id);
  // A second call for the same window stops here, so its closing is announced once.
  if (it == state_->windows.end()) return;
  // A std::function must be copyable and a unique_ptr is not, so the window travels inside a
  // shared pointer.
  auto window = std::make_shared<std::unique_ptr<Window>>(std::move(it->second));
  state_->windows.erase(it);
  // Queued ahead of the closed effect, so the window is destroyed before the observers hear of it.
  state_->effects.push_back(detail::make_effect(detail::Effect::Kind::Deferred, 0, typeid(void), {},
                                                [window](App&) { window->reset(); }));
  state_->effects.push_back(detail::make_effect(detail::Effect::Kind::WindowClosed));
}

Subscription App::on_window_closed(std::function<void(App&)> observer) {
  return add_listener(state_, state_->window_closed, 0, std::move(observer));
}

// Passes the request on without asking may_quit.
void App::quit() {
  if (state_->platform) state_->platform->quit();
}

bool App::may_quit() {
  // Walks a copy of the ids and looks each one up again, because may_close could change the set of
  // windows. The first refusal ends the walk; with no windows the answer is yes.
  for (WindowId id : windows()) {
    if (auto* w = window(id); w && !w->may_close()) return false;
  }
  return true;
}

void App::activate() {
  if (state_->platform) state_->platform->activate();
}

}  // namespace korl_ui
