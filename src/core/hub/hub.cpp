#include "core/hub/hub.hpp"

#include <algorithm>

namespace korl_core::hub {
namespace {

constexpr std::string_view kHandedOver = "the korl process serving it handed the boards over";

Error handing_over(const espflash::Port& port) {
  return Error{error::BoardUnreachable{port.path, std::string(kHandedOver)}};
}

}  // namespace

bool refused_by_hand_over(const Error& error) {
  if (const auto* local = error.get<error::BoardUnreachable>()) return local->detail == kHandedOver;
  const auto* remote = error.get<error::Remote>();
  return remote && remote->value.code == ErrorCode::BoardUnreachable &&
         remote->value.message.find(kHandedOver) != std::string::npos;
}

void Hub::Open::close() {
  stop->raise();
  // A reader without a port waits for commands instead, and looks at the stop when that wait
  // ends: woken now, and once the last sender is gone it ends there too. An operation may still
  // hold a sender for a moment, which would keep the channel open.
  commands.wake();
  commands.reset();
  // A reader that ended abnormally is joined without a report.
  if (thread.joinable()) thread.join();
}

Hub::Hub(std::shared_ptr<Backend> backend, std::size_t max_events, std::size_t max_bytes)
    : backend_(std::move(backend)), max_events_(max_events), max_bytes_(max_bytes) {}

Hub::~Hub() {
  std::vector<Open> sessions;
  {
    std::lock_guard lock(boards_mutex_);
    for (auto& [id, slot] : boards_) {
      slot.ring->close();
      if (slot.open) {
        sessions.push_back(std::move(*slot.open));
        slot.open.reset();
      }
    }
  }
  for (auto& open : sessions) open.close();
}

std::shared_ptr<Hub> Hub::with_backend(std::shared_ptr<Backend> backend, std::size_t max_events,
                                       std::size_t max_bytes) {
  return std::make_shared<Hub>(std::move(backend), max_events, max_bytes);
}

void Hub::sessions_from(std::uint64_t first) { next_session_.store(std::max<std::uint64_t>(first, 1)); }

std::optional<std::pair<board::BoardId, espflash::Port>> Hub::known(std::string_view board) {
  std::lock_guard lock(boards_mutex_);
  auto by_id = boards_.find(board::BoardId(std::string(board)));
  if (by_id != boards_.end()) return std::pair{by_id->first, by_id->second.port};
  for (const auto& [id, slot] : boards_) {
    if (slot.port.path == board) return std::pair{id, slot.port};
  }
  return std::nullopt;
}

Result<std::pair<board::BoardId, espflash::Port>> Hub::resolve(std::string_view board) {
  if (auto found = known(board)) return *found;
  auto ports = KORL_TRY(backend_->ports());
  if (const espflash::Port* port = board::find(ports, board)) {
    return std::pair{config::board_id(*port), *port};
  }
  return fail(error::BoardNotAttached{std::string(board)});
}

std::shared_ptr<ring::Ring> Hub::ring(const board::BoardId& id, const espflash::Port& port) {
  std::lock_guard lock(boards_mutex_);
  auto [it, inserted] = boards_.try_emplace(id);
  if (inserted) it->second.ring = std::make_shared<ring::Ring>(max_events_, max_bytes_);
  it->second.port = port;
  return it->second.ring;
}

std::optional<Sender<reader::Command>> Hub::commands(const board::BoardId& id) {
  std::lock_guard lock(boards_mutex_);
  auto it = boards_.find(id);
  if (it == boards_.end() || !it->second.open) return std::nullopt;
  return it->second.open->commands;
}

std::shared_ptr<reader::Cell<std::optional<std::filesystem::path>>> Hub::recording_cell(
    const board::BoardId& id) {
  std::lock_guard lock(boards_mutex_);
  auto it = boards_.find(id);
  if (it == boards_.end() || !it->second.open) return nullptr;
  return it->second.open->recording;
}

std::shared_ptr<reader::Cell<std::optional<monitor::Stopped>>> Hub::stopped_cell(
    const board::BoardId& id) {
  std::lock_guard lock(boards_mutex_);
  auto& stopped = boards_[id].stopped;
  if (!stopped) stopped = std::make_shared<reader::Cell<std::optional<monitor::Stopped>>>();
  return stopped;
}

std::shared_ptr<reader::Cell<reader::Decoding>> Hub::decoding_cell(const board::BoardId& id) {
  std::lock_guard lock(boards_mutex_);
  auto it = boards_.find(id);
  if (it == boards_.end() || !it->second.open) return nullptr;
  return it->second.open->decoding;
}

Result<std::shared_ptr<ring::Ring>> Hub::session_ring(SessionId session) {
  std::lock_guard lock(boards_mutex_);
  for (const auto& [id, slot] : boards_) {
    if (slot.open && slot.open->session == session) return slot.ring;
  }
  return fail(error::SessionClosed{session});
}

std::optional<Hub::Joined> Hub::join(const board::BoardId& id) {
  std::lock_guard counting(attachments_mutex_);
  std::lock_guard lock(boards_mutex_);
  auto it = boards_.find(id);
  if (it == boards_.end() || !it->second.open) return std::nullopt;
  const Open& open = *it->second.open;
  ++attachments_[open.session];
  return Joined{it->second.ring->next(), open.commands, open.decoding, open.session};
}

Result<std::unique_ptr<monitor::Link>> Hub::open_link(const board::BoardId& id,
                                                      const espflash::Port& port,
                                                      std::uint32_t baud) {
  auto opened = backend_->open(port.path, baud);
  if (!opened) return fail(by_board_id(id, std::move(opened).error()));
  return opened;
}

Error Hub::by_board_id(const board::BoardId& id, Error error) {
  if (auto* held = error.get<error::BoardLeased>()) {
    error::BoardLeased leased = std::move(*held);
    leased.board = id.text();
    return Error{std::move(leased)};
  }
  return error;
}

Result<wire::Attached> Hub::open(const board::BoardId& id, const espflash::Port& port,
                                 const MonitorOptions& options) {
  {
    // The board's previous reader holds the port until its thread has ended.
    std::unique_lock lock(boards_mutex_);
    closed_.wait(lock, [&] {
      auto it = boards_.find(id);
      return it == boards_.end() || !it->second.closing;
    });
    if (handed_over_) return fail(handing_over(port));
  }
  // Only its writer holds the port: a write that has the board's turn may start its tool at any
  // moment, before it takes the port's lock, and a reader opened now would hold the port beside
  // it. The turn is held until the reader is in place, so that a write that comes meanwhile
  // finds it and has it let go of the port first.
  const std::optional<Turns::Turn> turn = turns_.take_unless_written(id);
  if (!turn) {
    return fail(Error{error::BoardLeased{id.text(), leases_.holder(id).value_or("korl")}});
  }
  // A port or a recording file may take its time to open (a FIFO waits for its reader): no hub
  // lock is held meanwhile.
  const std::uint32_t baud = KORL_TRY(monitor::baud_or_default(options.baud));
  auto link = KORL_TRY(open_link(id, port, baud));
  std::optional<monitor::Recorder> recorder;
  if (options.record) recorder = KORL_TRY(monitor::Recorder::create(*options.record));
  auto prepared = reader::Prepared::of(options.decoding);

  auto recording =
      std::make_shared<reader::Cell<std::optional<std::filesystem::path>>>(options.record);
  auto decoding = std::make_shared<reader::Cell<reader::Decoding>>(options.decoding);
  auto stop = std::make_shared<reader::Stop>();
  auto board_ring = ring(id, port);
  const std::uint64_t start = board_ring->next();
  const SessionId session = next_session_.fetch_add(1);
  board_ring->open(session);
  auto [commands, receiver] = channel<reader::Command>();

  reader::Reader reader{std::move(receiver), id,       port.path, std::move(recorder),
                        backend_,            board_ring, decoding, recording,
                        stopped_cell(id),    stop,       baud};
  {
    std::lock_guard counting(attachments_mutex_);
    std::lock_guard lock(boards_mutex_);
    if (!handed_over_) {
      // Started only once the session is where a hand-over finds it: a reader started before
      // would read the board, or reset it and drop what waits in the port, for a session that a
      // hand-over then refuses, and whoever serves next would never see those lines.
      std::thread thread(&reader::Reader::run, std::move(reader), std::move(link),
                         std::move(prepared), options.reset);
      boards_[id].open = Open{recording, decoding, std::move(commands), stop, session,
                              std::move(thread)};
      ++attachments_[session];
      return wire::Attached{session, false, start, options.decoding};
    }
  }
  // The boards were handed over while this one opened: its port, unread, is for whoever serves
  // next, and so is its recording, whose file, never started, goes with the reader dropped here.
  board_ring->close();
  return fail(handing_over(port));
}

Result<share::Attachment> Hub::share(const std::shared_ptr<Hub>& hub, std::string_view board,
                                     const MonitorOptions& options) {
  auto [id, port] = KORL_TRY(hub->resolve(board));
  std::optional<Joined> joined;
  {
    std::optional<Turns::Turn> turn(hub->openings_.take(id));
    joined = hub->join(id);
    if (!joined) {
      auto attached = KORL_TRY(hub->open(id, port, options));
      return share::Attachment(std::move(attached), hub);
    }
  }
  // Counted already, so the session stays open while this caller loads the firmware's symbols;
  // the reader only swaps the loaded decoder in. Neither holds a lock or a turn meanwhile. A
  // session that has its firmware keeps it, so there is nothing to load then.
  if (options.decoding.elf && !joined->decoding->get().elf) {
    auto [reply, answer] = channel<Result<void>>();
    reader::Command decode{
        reader::Command::Decode{reply, reader::Prepared::of(options.decoding)}};
    if (joined->commands.send(std::move(decode))) {
      reply.reset();
      answer.recv();
    }
  }
  return share::Attachment(
      wire::Attached{joined->session, true, joined->start, joined->decoding->get()}, hub);
}

std::optional<std::pair<board::BoardId, Hub::Open>> Hub::take_open(SessionId session) {
  std::lock_guard lock(boards_mutex_);
  for (auto& [id, slot] : boards_) {
    if (slot.open && slot.open->session == session) {
      slot.ring->close();
      std::pair<board::BoardId, Open> taken{id, std::move(*slot.open)};
      slot.open.reset();
      slot.closing = true;
      return taken;
    }
  }
  return std::nullopt;
}

void Hub::finish_close(const board::BoardId& id, Open open) {
  open.close();
  {
    std::lock_guard lock(boards_mutex_);
    boards_[id].closing = false;
  }
  closed_.notify_all();
}

void Hub::drop_attachment(SessionId session) {
  std::optional<std::pair<board::BoardId, Open>> closing;
  {
    std::lock_guard lock(attachments_mutex_);
    auto it = attachments_.find(session);
    if (it != attachments_.end()) {
      if (it->second >= 2) {
        --it->second;
        return;
      }
      attachments_.erase(it);
    }
    // Taken out under the count's lock, so that no attach joins a session that is closing.
    closing = take_open(session);
  }
  if (closing) finish_close(closing->first, std::move(closing->second));
}

void Hub::detach(SessionId session) {
  if (auto closing = take_open(session)) {
    finish_close(closing->first, std::move(closing->second));
  }
}

void Hub::hand_over() {
  std::vector<std::pair<std::shared_ptr<ring::Ring>, std::thread>> readers;
  {
    std::lock_guard lock(boards_mutex_);
    handed_over_ = true;
    for (auto& [id, slot] : boards_) {
      if (!slot.open) continue;
      slot.open->stop->hand_over();
      // A reader without a port waits for commands, until its next look for the board.
      slot.open->commands.wake();
      // Joined here, without a lock; a close of the session meanwhile finds nothing to join.
      readers.emplace_back(slot.ring, std::move(slot.open->thread));
    }
  }
  for (auto& [board_ring, thread] : readers) {
    if (thread.joinable()) thread.join();
    // Only now: the reader published its last events when it ended.
    board_ring->hand_over();
  }
}

Result<std::uint64_t> Hub::end(SessionId session) {
  auto session_ring_ = KORL_TRY(session_ring(session));
  return session_ring_->next();
}

Result<ring::Batch> Hub::read(SessionId session, std::uint64_t cursor, std::size_t max,
                              std::chrono::milliseconds wait, const ring::Filter& filter,
                              std::vector<ring::Sequenced> room, const std::atomic<bool>* stop) {
  auto session_ring_ = KORL_TRY(session_ring(session));
  return session_ring_->read(session, cursor, max, wait, filter, std::move(room), stop);
}

Result<ring::Batch> Hub::lend(SessionId session, std::uint64_t cursor, std::size_t max,
                              std::chrono::milliseconds wait, ring::Batch room,
                              const std::atomic<bool>* stop) {
  auto session_ring_ = KORL_TRY(session_ring(session));
  return session_ring_->lend(session, cursor, max, wait, ring::Filter{}, std::move(room), stop);
}

void Hub::wake_readers(SessionId session) {
  if (auto session_ring_ = session_ring(session)) (*session_ring_)->wake_readers();
}

std::optional<ring::Sequenced> Hub::last_boot(std::string_view board) {
  auto found = known(board);
  if (!found) return std::nullopt;
  std::shared_ptr<ring::Ring> board_ring;
  {
    std::lock_guard lock(boards_mutex_);
    auto it = boards_.find(found->first);
    if (it == boards_.end()) return std::nullopt;
    board_ring = it->second.ring;
  }
  return board_ring->last_boot();
}

std::vector<BoardState> Hub::boards() {
  std::vector<espflash::Port> ports;
  if (auto listed = backend_->ports()) ports = std::move(*listed);
  std::vector<BoardState> rows;
  std::lock_guard lock(boards_mutex_);
  auto session_of = [](const Slot& slot) -> std::optional<SessionId> {
    if (slot.open) return slot.open->session;
    return std::nullopt;
  };
  for (const auto& port : ports) {
    auto id = config::board_id(port);
    auto slot = boards_.find(id);
    bool board_vendor = port.usb && board::is_board_vendor(port.usb->vid);
    if (!board_vendor && slot == boards_.end()) continue;
    rows.push_back(BoardState{id, port, true, leases_.holder(id),
                              slot == boards_.end() ? std::nullopt : session_of(slot->second)});
  }
  for (const auto& [id, slot] : boards_) {
    if (!slot.open) continue;
    bool listed = std::any_of(rows.begin(), rows.end(),
                              [&](const BoardState& row) { return row.id == id; });
    if (listed) continue;
    rows.push_back(BoardState{id, slot.port, false, leases_.holder(id), slot.open->session});
  }
  return rows;
}

}  // namespace korl_core::hub
