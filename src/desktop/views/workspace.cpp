#include "desktop/views/workspace.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/base/text.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/views/workspace_events.hpp"

namespace korl_desktop::views {

bool still_there(const Page& page, const store::Store& store) {
  if (const auto* project = page.get<page::Project>()) {
    return std::ranges::any_of(store.projects,
                               [&](const live::Opened& p) { return p.id == project->id; });
  }
  if (const auto* recording = page.get<page::Recording>()) {
    return std::ranges::any_of(store.replays,
                               [&](const auto& open) { return open.first == recording->id; });
  }
  if (const auto* board = page.get<page::Board>(); board && board->key) {
    return std::ranges::any_of(store.live.boards, [&](const live::Board& b) {
      return korl_core::text::iequals_ascii(b.id, *board->key);
    });
  }
  return true;
}

std::optional<ui::Color> glyph_color(std::size_t phase) {
  switch (phase) {
    case 1:  // building
    case 2:  // flashing
    case 4:  // cleaning
      return ui::Color::Accent;
    case 3:  // running
      return ui::Color::Success;
    case 8:  // failed
      return ui::Color::Error;
    default:
      return std::nullopt;
  }
}

std::optional<ui::Element> session_glyph(const session::RunSession* session) {
  if (session == nullptr) return std::nullopt;
  const auto color = glyph_color(session->phase().index());
  if (!color) return std::nullopt;
  return ui::element(ui::icon::Indicator(*color));
}

std::shared_ptr<Workspace> Workspace::create(korl_ui::App& app, korl_ui::Window& window) {
  auto workspace = std::make_shared<Workspace>(window, store::Store::create(app));
  // The subscriptions live in the workspace and end with it, so they may hold it plainly.
  Workspace* self = workspace.get();
  auto& subscriptions = workspace->subscriptions_;
  workspace->toasts_ =
      std::make_unique<toasts::Toasts>(ui::toast::ToastManager::create(window, app));
  subscriptions.push_back(app.observe(self->store_, [self](korl_ui::App& a) {
    // The toasts of needs the store no longer lists close.
    self->toasts_->resolve_needs(self->store_.read().all_needs(), a);
    self->redraw();
  }));
  subscriptions.push_back(app.subscribe<store::StoreEvent>(
      self->store_, [self](korl_ui::App& a, const store::StoreEvent& event) {
        // Asked once per need announced, also when its toast only changes in place.
        if (std::holds_alternative<store::StoreEvent::NeedsYou>(event.event)) {
          if (auto* platform = a.platform()) platform->request_attention(self->window_.id());
        }
        self->handle_store_event(event);
      }));
  if (const auto& connections = self->store_.read().connections) {
    subscriptions.push_back(app.subscribe<connections::ConnectionsEvent>(
        *connections, [self](korl_ui::App& a, const connections::ConnectionsEvent& e) {
          if (const auto* started = std::get_if<connections::ConnectionsEvent::Started>(&e.event)) {
            self->toasts_->connection_started(started->client,
                                              started->work == connections::Work::Disconnect, a);
          } else {
            self->toasts_->connection_finished(
                std::get<connections::ConnectionsEvent::Finished>(e.event).outcome, a);
          }
        }));
  }
  subscriptions.push_back(
      app.observe_global<settings::SettingsStore>([self](korl_ui::App&) { self->redraw(); }));
  if (app.has_global<updater::GlobalUpdater>()) {
    const auto& updater = app.global<updater::GlobalUpdater>().updater;
    subscriptions.push_back(app.observe(updater, [self](korl_ui::App&) { self->redraw(); }));
    subscriptions.push_back(app.subscribe<updater::UpdaterEvent>(
        updater, [self](korl_ui::App&, const updater::UpdaterEvent& event) {
          self->handle_updater_event(event);
        }));
  }
  window.focus(workspace->focus_);
  return workspace;
}

Workspace::Workspace(korl_ui::Window& window, korl_ui::Entity<store::Store> store)
    : window_(window), store_(std::move(store)) {}

Workspace::~Workspace() = default;

void Workspace::render(korl_ui::Frame& frame) {
  frame.key_context("Workspace");
  frame.track_focus(focus_);
  ui::toast::render(frame, toasts_->manager());
}

void Workspace::redraw() {
  window_.request_draw();
}

void Workspace::navigate(Page page) {
  popover_.reset();
  if (page == Page::Recordings) {
    app().update(store_, [](store::Store& s, store::Store::Context& cx) { s.list_recordings(cx); });
  }
  if (page == page_) {
    redraw();
    return;
  }
  history_.visit(std::exchange(page_, std::move(page)));
  redraw();
}

bool Workspace::go_back() {
  return step(false);
}

bool Workspace::go_forward() {
  return step(true);
}

bool Workspace::step(bool ahead) {
  const auto& store = store_.read();
  auto usable = [&](const Page& p) { return still_there(p, store); };
  auto to = ahead ? history_.forward(page_, usable) : history_.back(page_, usable);
  if (!to) return false;
  popover_.reset();
  page_ = std::move(*to);
  redraw();
  return true;
}

Workspace::Travel Workspace::travel() const {
  const auto& store = store_.read();
  auto usable = [&](const Page& p) { return still_there(p, store); };
  return {history_.can_go_back(page_, usable), history_.can_go_forward(page_, usable)};
}

replay::ReplayId Workspace::show_recording(const std::filesystem::path& path) {
  const auto id = app().update(store_, [&](store::Store& s, store::Store::Context& cx) {
    return s.open_recording(path, cx);
  });
  navigate(page::Recording{id});
  return id;
}

void Workspace::play_recording(replay::ReplayId id) {
  const auto& open = store_.read().replays;
  auto found = std::ranges::find(open, id, [](const auto& entry) { return entry.first; });
  if (found == open.end()) return;
  auto replay = found->second;
  app().update(replay, [](replay::Replay& r, replay::Replay::Cx& cx) {
    std::visit(
        [&](const auto& state) {
          using S = std::decay_t<decltype(state)>;
          if constexpr (std::is_same_v<S, replay::Reading>) {
            r.play_when_read(cx);
          } else if constexpr (!std::is_same_v<S, replay::Playing>) {
            r.play(cx);
          }
        },
        r.state());
  });
}

void Workspace::close_replay(replay::ReplayId id) {
  app().update(store_, [&](store::Store& s, store::Store::Context& cx) { s.close_replay(id, cx); });
  if (page_ == Page(page::Recording{id})) navigate(Page::Recordings);
}

void Workspace::delete_recording(const std::filesystem::path& path, std::string title) {
  std::optional<replay::ReplayId> open;
  for (const auto& [id, replay] : store_.read().replays) {
    if (replay.read().path() == path) {
      open = id;
      break;
    }
  }
  if (open) close_replay(*open);
  app().update(store_, [&](store::Store& s, store::Store::Context& cx) {
    s.delete_recording(path, std::move(title), cx);
  });
  redraw();
}

void Workspace::stop_current() {
  const auto& store = store_.read();
  std::optional<live::ProjectId> target;
  if (const auto* project = page_.get<page::Project>()) {
    target = project->id;
  } else {
    // In the order the projects were opened, so that the same state always stops the same job.
    for (const auto& p : store.projects) {
      if (store.busy(p.id)) {
        target = p.id;
        break;
      }
    }
  }
  if (!target) return;
  app().update(store_, [&](store::Store& s, store::Store::Context& cx) { s.stop(*target, cx); });
}

void Workspace::handle_store_event(const store::StoreEvent& event) {
  using E = store::StoreEvent;
  auto& a = app();
  const auto& notify = store::Store::settings_of(a).notifications;
  const auto& store = store_.read();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Opened>) {
          navigate(page::Project{e.id});
        } else if constexpr (std::is_same_v<T, E::Closed>) {
          if (page_ == Page(page::Project{e.id})) navigate(Page::Home);
        } else if constexpr (std::is_same_v<T, E::BoardConnected>) {
          if (!notify.board_connections) return;
          // The board may have gone again by now: then there is no warning to give.
          const bool warning = std::ranges::any_of(store.live.boards, [&](const live::Board& b) {
            return korl_core::text::iequals_ascii(b.id, e.board) && b.port.warning.has_value();
          });
          toasts_->board_attached(e.board, e.label, warning, a);
        } else if constexpr (std::is_same_v<T, E::BoardGone>) {
          if (notify.board_connections) toasts_->board_detached(e.board, e.label, a);
        } else if constexpr (std::is_same_v<T, E::BoardTaskStarted>) {
          if (notify.board_actions) toasts_->board_task_started(e.board, e.text, a);
        } else if constexpr (std::is_same_v<T, E::BoardTaskDone>) {
          if (notify.board_actions) toasts_->board_task_done(e.board, e.task, e.report, a);
        } else if constexpr (std::is_same_v<T, E::PolicyChanged>) {
          toasts_->policy_changed(e.report, a);
        } else if constexpr (std::is_same_v<T, E::NeedsYou>) {
          toasts_->needs_you(e.need, store.need_title(e.need), store.need_mode(e.need), a);
        } else if constexpr (std::is_same_v<T, E::RecordingSaved>) {
          toasts_->recording_saved(store.live.label(e.board), e.path, e.automatic, a);
        } else if constexpr (std::is_same_v<T, E::RecordingEmpty>) {
          // A run recorded because every run is has nothing to say when it printed nothing.
          if (!e.automatic) toasts_->recording_empty(store.live.label(e.board), a);
        } else if constexpr (std::is_same_v<T, E::Reported>) {
          toasts_->show(std::nullopt, toasts::reported(e.report), a);
        } else if constexpr (std::is_same_v<T, E::RecordingsPruned>) {
          toasts_->recordings_pruned(e.count, a);
        } else if constexpr (std::is_same_v<T, E::RecordingDeleted>) {
          toasts::Toast toast("Deleted " + e.name);
          toast.timeout(ui::toast::ToastTimeout::from_settings());
          toasts_->show(std::nullopt, std::move(toast), a);
        }
      },
      event.event);
}

void Workspace::handle_updater_event(const updater::UpdaterEvent& event) {
  using K = updater::UpdaterEvent::Kind;
  auto& a = app();
  switch (event.kind) {
    case K::Checking:
      toasts_->update_checking(a);
      break;
    case K::UpToDate:
      toasts_->up_to_date(event.text, a);
      break;
    case K::Ready:
      toasts_->update_ready(event.text, a);
      break;
    case K::Failed:
      toasts_->update_failed(event.text, event.retry, a);
      break;
    case K::LinkFinished:
      toasts_->cli_linked(event.linked, event.text, a);
      // A client set up to run the korl command may run a different one now.
      if (const auto& connections = store_.read().connections) {
        a.update(*connections, [](connections::Connections& c,
                                  connections::Connections::Context& cx) { c.refresh(cx); });
      }
      break;
  }
}

void Workspace::set_sidebar_shown(bool shown) {
  if (std::exchange(sidebar_shown_, shown) != shown) redraw();
}

void Workspace::set_popover(std::optional<StatusPopover> popover) {
  if (std::exchange(popover_, popover) != popover) redraw();
}

}  // namespace korl_desktop::views
