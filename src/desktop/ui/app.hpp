// The application context of the desktop: entities (the models that views read), their
// notifications and events, global values, deferred work, the executors, the action registry and
// the key map, application-wide action handlers and the windows. Everything here is used on the
// main thread only; background work comes back through the foreground executor.
//
// Effects (notifications, events, global changes, deferred work) are queued while an update runs
// and delivered in order when the outermost update ends, so an observer never runs inside the
// change it observes and a notify from an observer is delivered after it returns, not within it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/ui/action.hpp"
#include "desktop/ui/executor.hpp"
#include "desktop/ui/keymap.hpp"

namespace korl_ui {

class App;
class AssetSource;
class Platform;
class TextSystem;
class Window;
struct WindowOptions;
class View;
using EntityId = std::uint64_t;
using WindowId = std::uint64_t;

namespace detail {
struct AppState;
struct CellBase {
  EntityId id = 0;
  std::weak_ptr<AppState> app;
  bool leased = false;
  CellBase() = default;
  CellBase(const CellBase&) = delete;
  CellBase& operator=(const CellBase&) = delete;
  // Ends the entity's observers and subscribers.
  virtual ~CellBase();
};
// While a window renders, the entities its views read are noted here, so that a change of one
// redraws only the windows that show it (main thread only, like every entity).
inline thread_local std::vector<EntityId>* rendering_reads = nullptr;
template <typename T>
struct Cell final : CellBase {
  template <typename... A>
  explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};
}  // namespace detail

// Dropping a subscription ends it; detach() keeps it for the life of the application.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      end();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { end(); }
  void detach() { cancel_ = nullptr; }

 private:
  void end() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  std::function<void()> cancel_;
};

template <typename T>
class WeakEntity;

// A strong handle: the entity lives while one exists.
template <typename T>
class Entity {
 public:
  EntityId id() const { return cell_->id; }
  const T& read() const {
    if (detail::rendering_reads) detail::rendering_reads->push_back(cell_->id);
    return cell_->value;
  }
  WeakEntity<T> downgrade() const;
  bool operator==(const Entity& o) const { return cell_ == o.cell_; }

 private:
  friend class App;
  template <typename>
  friend class WeakEntity;
  explicit Entity(std::shared_ptr<detail::Cell<T>> c) : cell_(std::move(c)) {}
  std::shared_ptr<detail::Cell<T>> cell_;
};

template <typename T>
class WeakEntity {
 public:
  WeakEntity() = default;
  std::optional<Entity<T>> upgrade() const {
    if (auto c = cell_.lock()) return Entity<T>(std::move(c));
    return std::nullopt;
  }
  bool alive() const { return !cell_.expired(); }

 private:
  friend class Entity<T>;
  explicit WeakEntity(std::weak_ptr<detail::Cell<T>> c) : cell_(std::move(c)) {}
  std::weak_ptr<detail::Cell<T>> cell_;
};

template <typename T>
WeakEntity<T> Entity<T>::downgrade() const {
  return WeakEntity<T>(cell_);
}

// What an entity's update may do besides changing the value.
template <typename T>
class EntityContext {
 public:
  EntityContext(App& app, WeakEntity<T> self, EntityId id) : app_(app), self_(self), id_(id) {}
  App& app() { return app_; }
  WeakEntity<T> weak() const { return self_; }
  void notify();
  template <typename E>
  void emit(E event);

 private:
  App& app_;
  WeakEntity<T> self_;
  EntityId id_;
};

// An action listener's answer: Stop when it handled the action, Continue to let it bubble on.
enum class Propagation { Stop, Continue };

class App {
 public:
  explicit App(std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>(),
               unsigned background_threads = 2);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- entities
  template <typename T, typename... A>
  Entity<T> make(A&&... args) {
    auto cell = std::make_shared<detail::Cell<T>>(std::forward<A>(args)...);
    cell->id = next_entity_id();
    cell->app = state_weak();
    return Entity<T>(std::move(cell));
  }
  // Runs f(value, context) as one update of the entity; its effects follow when the outermost
  // update ends. An entity is never updated inside its own update.
  template <typename T, typename F>
  decltype(auto) update(const Entity<T>& entity, F&& f) {
    auto& cell = *entity.cell_;
    lease(cell);
    Batch batch(*this);
    struct Release {
      detail::CellBase& c;
      ~Release() { c.leased = false; }
    } release{cell};
    EntityContext<T> cx(*this, entity.downgrade(), cell.id);
    return std::forward<F>(f)(cell.value, cx);
  }
  // Runs f() as an update of the application: effects wait until it returns.
  template <typename F>
  decltype(auto) batch(F&& f) {
    Batch batch(*this);
    return std::forward<F>(f)();
  }
  template <typename T>
  Subscription observe(const Entity<T>& entity, std::function<void(App&)> observer) {
    return add_observer(entity.id(), std::move(observer));
  }
  // Told, as an effect, once the entity's last strong handle has gone (not while the application
  // itself is being destroyed).
  template <typename T>
  Subscription observe_release(const Entity<T>& entity, std::function<void(App&)> observer) {
    return add_release_observer(entity.id(), std::move(observer));
  }
  template <typename E, typename T>
  Subscription subscribe(const Entity<T>& entity, std::function<void(App&, const E&)> handler) {
    return add_subscriber(entity.id(), typeid(E),
                          [h = std::move(handler)](App& app, const void* event) {
                            h(app, *static_cast<const E*>(event));
                          });
  }
  void notify(EntityId id);
  template <typename E>
  void emit(EntityId id, E event) {
    queue_event(id, typeid(E), std::make_shared<E>(std::move(event)));
  }
  // Runs `work` after the current effect cycle (at once when no update runs).
  void defer(std::function<void(App&)> work);

  // --- globals: one value per type, with observers told after each update of it
  template <typename G>
  void set_global(G value) {
    put_global(typeid(G), std::make_shared<G>(std::move(value)));
  }
  // Builds the global in place, for a value that cannot move because it hands out references to
  // itself.
  template <typename G, typename... A>
  void emplace_global(A&&... args) {
    put_global(typeid(G), std::make_shared<G>(std::forward<A>(args)...));
  }
  template <typename G>
  bool has_global() const {
    return find_global(typeid(G)) != nullptr;
  }
  // The global; it must be present.
  template <typename G>
  const G& global() const {
    return *static_cast<const G*>(require_global(typeid(G)));
  }
  template <typename G, typename F>
  decltype(auto) update_global(F&& f) {
    Batch batch(*this);
    auto* g = static_cast<G*>(require_global(typeid(G)));
    global_changed(typeid(G));
    return std::forward<F>(f)(*g, *this);
  }
  template <typename G>
  Subscription observe_global(std::function<void(App&)> observer) {
    return add_global_observer(typeid(G), std::move(observer));
  }

  // --- executors
  ForegroundExecutor& foreground();
  BackgroundExecutor& background();
  // Runs `work` on the background executor and `then(app, result)` on the main thread, inside an
  // update, unless the returned task was dropped first.
  template <typename R>
  Task spawn_background(std::function<R()> work, std::function<void(App&, R)> then) {
    auto state = std::make_shared<detail::TaskState>();
    auto* fg = &foreground();
    background().submit([this, fg, state, work = std::move(work), then = std::move(then)] {
      auto result = std::make_shared<R>(work());
      fg->post([this, state, result, then] {
        if (state->cancelled) return;
        state->finished = true;
        batch([&] { then(*this, std::move(*result)); });
      });
    });
    return Task(state);
  }
  // A timer whose work runs inside an update.
  Task after(Duration delay, std::function<void(App&)> work);

  // --- actions and keys
  ActionRegistry& actions();
  KeyMap& keymap();
  // An application-wide handler: it receives the action after every view on the focus path let it
  // pass, and also when no window is focused.
  void on_action(std::string name, std::function<void(const Action&, App&)> handler);
  template <typename A>
  void on_action(std::function<void(const A&, App&)> handler) {
    on_action(std::string(A::kName),
              [h = std::move(handler)](const Action& a, App& app) { h(*a.as<A>(), app); });
  }
  // Sends the action through the focused window's focus path, then to the application's handler.
  // False when nothing handled it.
  bool dispatch(const Action& action);
  // A key press in a window: the best binding on its focus path whose action is handled.
  bool dispatch_keystroke(WindowId window, const Keystroke& keystroke);

  // --- platform and windows
  void set_platform(Platform* platform);
  Platform* platform() const;
  // How text is shaped (the host's), and where drawings come from (the application's).
  void set_text_system(std::shared_ptr<TextSystem> text);
  TextSystem* text_system() const;
  void set_assets(std::shared_ptr<const AssetSource> assets);
  const AssetSource* assets() const;
  korl_core::Result<WindowId> open_window(
      const WindowOptions& options, std::function<std::shared_ptr<View>(App&, Window&)> build);
  Window* window(WindowId id) const;
  std::vector<WindowId> windows() const;
  // The platform tells which window has the keyboard: none while another application is in
  // front. Observers of the windows whose activation changed hear of it after the update.
  void set_active_window(std::optional<WindowId> id);
  std::optional<WindowId> active_window() const;
  Subscription observe_window_activation(WindowId window, std::function<void(App&)> observer);
  // The platform tells the application that a window has closed.
  void window_closed(WindowId id);
  Subscription on_window_closed(std::function<void(App&)> observer);
  void quit();
  // Whether every window lets itself be closed (Window::may_close): a quit asks first.
  bool may_quit();
  void activate();

 private:
  class Batch {
   public:
    explicit Batch(App& app);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    App& app_;
  };
  EntityId next_entity_id();
  std::weak_ptr<detail::AppState> state_weak() const;
  static void lease(detail::CellBase& cell);
  Subscription add_observer(EntityId id, std::function<void(App&)> observer);
  Subscription add_release_observer(EntityId id, std::function<void(App&)> observer);
  Subscription add_subscriber(EntityId id, std::type_index type,
                              std::function<void(App&, const void*)> handler);
  void queue_event(EntityId id, std::type_index type, std::shared_ptr<void> event);
  void put_global(std::type_index type, std::shared_ptr<void> value);
  void* find_global(std::type_index type) const;
  void* require_global(std::type_index type) const;
  void global_changed(std::type_index type);
  Subscription add_global_observer(std::type_index type, std::function<void(App&)> observer);
  void flush();

  std::shared_ptr<detail::AppState> state_;
};

template <typename T>
void EntityContext<T>::notify() {
  app_.notify(id_);
}
template <typename T>
template <typename E>
void EntityContext<T>::emit(E event) {
  app_.emit(id_, std::move(event));
}

}  // namespace korl_ui
