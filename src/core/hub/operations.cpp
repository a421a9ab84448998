// The hub's operations on one board: leases, writing, resetting, flashing, lending the port and
// recording. Everything that needs the port while a session is open goes through the session's
// reader thread; no hub lock is held while waiting for it, for the flashing tool or for a
// borrower.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/hub/flash_lock.hpp"
#include "core/hub/write.hpp"
#include "core/hub/hub.hpp"
#include "core/monitor/monitor.hpp"
#include "core/project/cargo.hpp"

namespace korl_core::hub {
namespace {

constexpr std::string_view kDefaultHolder = "korl";

// Sends one command with a reply channel of its own and waits for the answer, without a time
// limit. A reader that is gone, or goes without answering, gives Interrupted.
template <typename Make>
Result<void> ask(const Sender<reader::Command>& commands, Make make) {
  auto [reply, answer] = channel<Result<void>>();
  if (!commands.send(reader::Command{make(std::move(reply))})) {
    return fail(Error{error::Interrupted{}});
  }
  auto got = answer.recv();
  if (!got) return fail(Error{error::Interrupted{}});
  return std::move(*got);
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since)
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint8_t percent(const espflash::Written& w) {
  if (w.total == 0) return 100;
  uint64_t done = std::min(w.done, w.total);
  return static_cast<uint8_t>(done * 100 / w.total);
}

}  // namespace

std::shared_ptr<Hub> Hub::with_system() {
  return with_backend(std::make_shared<System>());
}

Result<bool> Hub::lease(std::string_view board, std::string_view holder) {
  auto [id, port] = KORL_TRY(resolve(board));
  return leases_.acquire(id, std::string(holder));
}

board::BoardId Hub::id_of(std::string_view board) {
  if (auto found = known(board)) return found->first;
  return board::BoardId(std::string(board));
}

Result<void> Hub::release(std::string_view board, std::string_view holder) {
  return leases_.release(id_of(board), std::string(holder));
}

std::optional<std::string> Hub::holder(std::string_view board) {
  return leases_.holder(id_of(board));
}

Result<Held> Hub::exclusive(const board::BoardId& id, std::optional<std::string_view> holder) {
  std::string name(holder.value_or(kDefaultHolder));
  bool acquired = KORL_TRY(leases_.acquire(id, name));
  return Held(id, std::move(name), leases_, acquired);
}

Result<Hub::Exclusive> Hub::take_board(const board::BoardId& id,
                                       std::optional<std::string_view> holder, Write* write,
                                       bool writes) {
  // Another holder is refused at once; the same holder waits for its earlier operation.
  Held held = KORL_TRY(exclusive(id, holder));
  std::function<bool()> given_up;
  if (write != nullptr) given_up = [write] { return !write->wanted(); };
  std::optional<Turns::Turn> taken = turns_.take(id, given_up, writes);
  if (!taken) return fail(Error{error::Interrupted{}});
  Turns::Turn turn = std::move(*taken);
  if (!held.acquired()) {
    // The lease this operation relied on may have ended while it waited for its turn.
    if (KORL_TRY(leases_.acquire(id, held.holder()))) held.mark_acquired();
  }
  return Exclusive{std::move(turn), std::move(held)};
}

Result<Hub::Loan> Hub::lend(std::string_view board, std::optional<std::string_view> holder,
                            bool claim, Write* write) {
  auto [id, port] = KORL_TRY(resolve(board));
  // From here until the board is given back no reader opens its port (Hub::open).
  Exclusive exclusive = KORL_TRY(take_board(id, holder, write, /*writes=*/true));
  // The board is the write's now; it starts only if its requester still wants it, before the
  // reader lets go of the port.
  if (write != nullptr && !write->start(::getpid())) return fail(Error{error::Interrupted{}});
  Fd claimed;
  if (claim) {
    // Before the reader lets go: a board another korl writes keeps its reader's port.
    auto taken = backend_->claim(port.path, exclusive.held.holder());
    if (!taken) return fail(by_board_id(id, std::move(taken).error()));
    claimed = std::move(*taken);
  }
  if (auto commands = this->commands(id)) {
    // A reader that is already gone holds no port; there is nothing to wait for.
    (void)ask(*commands, [](reader::Reply r) { return reader::Command::Pause{std::move(r)}; });
    if (claim) {
      // A flash tells its watchers of itself as it runs; a borrower's work on the port does not,
      // and a follower would otherwise show the lines on either side of it as if none came
      // between. Said once the reader has let go, where the lines go missing.
      ring(id, port)->push(event::Warning{fmt::format(
          "{} has the board's port, so what the board prints until it is given back may be "
          "missing",
          holder.value_or(kDefaultHolder))});
    }
  }
  return Loan{std::move(id), std::move(port), std::move(exclusive), std::move(claimed)};
}

Result<void> Hub::take_back(Loan& loan, std::optional<reader::Decoding> decoding, bool wait) {
  // The reader's open honours the port's lock, this loan's too.
  flash_lock::let_go(loan.claim);
  loan.claim.reset();
  auto commands = this->commands(loan.id);
  if (!commands) return {};
  // The decoder is made here, so that the reader never waits on a firmware file.
  std::optional<reader::Decoding> current;
  if (!decoding) {
    if (auto cell = decoding_cell(loan.id)) current = cell->get();
  }
  auto prepared = reader::Prepared::of(decoding ? *decoding : current.value_or(reader::Decoding{}));
  if (!wait) {
    // Its answer is nobody's: the reader takes the port back in its own time.
    auto [reply, answer] = channel<Result<void>>();
    (void)commands->send(reader::Command{
        reader::Command::Resume{std::move(reply), std::move(decoding), std::move(prepared)}});
    return {};
  }
  auto resumed = ask(*commands, [&](reader::Reply r) {
    return reader::Command::Resume{std::move(r), std::move(decoding), std::move(prepared)};
  });
  // The session's last attachment left meanwhile: no reader is waiting for the port.
  if (!resumed && resumed.error().is<error::Interrupted>()) return {};
  return resumed;
}

Result<void> Hub::write(std::string_view board, std::span<const std::uint8_t> bytes) {
  auto [id, port] = KORL_TRY(resolve(board));
  auto commands = this->commands(id);
  if (!commands) return fail(Error{error::NotAttached{id.text()}});
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  auto written = ask(*commands, [&](reader::Reply r) {
    return reader::Command::Write{std::move(r), std::move(copy)};
  });
  // The reader has lent the port: the lease names who has it (an operation without a holder of
  // its own runs as korl).
  if (auto* lent = written ? nullptr : written.error().get<error::BoardLeased>();
      lent && lent->holder.empty()) {
    return fail(Error{error::BoardLeased{
        id.text(), leases_.holder(id).value_or(std::string(kDefaultHolder))}});
  }
  return written;
}

Result<void> Hub::reset(std::string_view board, std::optional<std::string_view> holder) {
  auto [id, port] = KORL_TRY(resolve(board));
  Exclusive exclusive = KORL_TRY(take_board(id, holder));
  if (auto commands = this->commands(id)) {
    return ask(*commands, [](reader::Reply r) { return reader::Command::Reset{std::move(r)}; });
  }
  const std::uint32_t baud = KORL_TRY(monitor::baud_or_default(std::nullopt));
  auto link = KORL_TRY(open_link(id, port, baud));
  auto pulse = link->reset();
  if (!pulse) {
    link.reset();
    return fail(Error{error::BoardUnreachable{port.path, pulse.error().text}});
  }
  ring(id, port)->push(event::Reset{});
  link.reset();
  return {};
}

Result<void> Hub::flash(std::string_view board, const cargo::Project& project,
                        const FlashOptions& options,
                        const std::function<void(const espflash::FlashOutput&)>& on_output) {
  std::optional<std::string_view> holder;
  if (options.holder) holder = *options.holder;
  const std::shared_ptr<Write> write =
      options.write ? options.write
                    : std::make_shared<Write>("flash", std::string(holder.value_or(kDefaultHolder)),
                                              options.stop);
  auto lent = lend(board, holder, /*claim=*/false, write.get());
  if (!lent) {
    write->end(false);
    return fail(std::move(lent).error());
  }
  Loan loan = std::move(*lent);
  auto board_ring = ring(loan.id, loan.port);

  espflash::FlashProgress progress;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<uint64_t> size;
  auto start = [&] {
    if (started) return;
    started = std::chrono::steady_clock::now();
    board_ring->push(event::Flashing{0, std::nullopt});
  };
  auto on_line = [&](std::string line) {
    auto meaning = progress.line(line);
    if (!meaning) {
      on_output(espflash::OutputLine{line});
      return;
    }
    switch (meaning->kind) {
      case espflash::FlashLine::Kind::Size:
        size = meaning->size;
        start();
        on_output(espflash::OutputLine{line});
        break;
      case espflash::FlashLine::Kind::Written:
        start();
        board_ring->push(event::Flashing{percent(meaning->written), meaning->written.offset});
        on_output(meaning->written);
        break;
      case espflash::FlashLine::Kind::Hidden:
        break;
    }
  };
  // The backend names the holder to other korls that find the port's flash lock taken.
  FlashOptions named = options;
  named.holder = loan.exclusive.held.holder();
  // Without a flag of the caller's the tool stays in the caller's group, as FlashOptions says.
  if (options.stop || options.write) named.stop = write->stop();
  auto flashed = run_flash(loan.port.path, project, named, on_line);
  write->end(flashed.has_value());
  if (flashed) {
    start();
    board_ring->push(event::Flashing{100, std::nullopt});
    board_ring->push(event::Flashed{size.value_or(0), elapsed_ms(*started)});
  } else if (!started && this->commands(loan.id)) {
    // The reader let go of the port when the flash took the board, and a flash tells its
    // watchers of itself only once its tool shows progress: one that ended before (a failed
    // build, a tool that could not start or found no chip) would leave a gap between two lines
    // that nothing explains.
    board_ring->push(event::Warning{fmt::format(
        "{} had the board's port for a flash that ended early, so what the board printed "
        "meanwhile may be missing",
        loan.exclusive.held.holder())});
  }
  reader::Decoding decoding;
  decoding.elf = project.release_binary();
  decoding.defmt = project.defmt;
  decoding.root = project.dir;
  // A flash that did not end whole is told as soon as it ends, not once the reader has the board
  // back and it has settled, which may take seconds: the requester says the board may be
  // half-written before a second stop could end it without a word.
  auto resumed = take_back(loan, std::move(decoding), /*wait=*/flashed.has_value());
  if (!flashed) return flashed;
  return resumed;
}

Result<void> Hub::run_flash(std::string_view path, const cargo::Project& project,
                           const FlashOptions& options,
                           const std::function<void(std::string)>& on_line) {
  const auto& stop = options.stop;
  // Counted before anything starts: a later refuse_new_flashes or stop_flashes sees this one.
  auto counted = std::make_shared<int>();
  {
    std::lock_guard lock(flashes_mutex_);
    if (flashes_stopped_) return fail(Error{error::Interrupted{}});
    flashes_.push_back({stop, options.for_another_process, counted});
  }
  auto flashed = backend_->flash(path, project, options, on_line);
  {
    std::lock_guard lock(flashes_mutex_);
    std::erase_if(flashes_, [&](const Flashing& f) { return f.id == counted; });
  }
  flashes_ended_.notify_all();
  return flashed;
}

void Hub::stop_flashes(std::chrono::milliseconds wait) {
  std::unique_lock lock(flashes_mutex_);
  flashes_stopped_ = true;
  for (const auto& flashing : flashes_) {
    if (flashing.stop) flashing.stop->store(true, std::memory_order_release);
  }
  flashes_ended_.wait_for(lock, wait, [&] { return flashes_.empty(); });
}

void Hub::refuse_new_flashes() {
  std::lock_guard lock(flashes_mutex_);
  flashes_stopped_ = true;
}

bool Hub::refuses_flashes() const {
  std::lock_guard lock(flashes_mutex_);
  return flashes_stopped_;
}

std::size_t Hub::own_flashes_running() const {
  std::lock_guard lock(flashes_mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      flashes_, [](const Flashing& f) { return !f.for_another_process; }));
}

Result<void> Hub::record(std::string_view board, std::optional<std::filesystem::path> path) {
  return record_since(board, std::move(path), Since::now);
}

Result<void> Hub::record_since(std::string_view board, std::optional<std::filesystem::path> path,
                               Since since) {
  auto [id, port] = KORL_TRY(resolve(board));
  auto commands = this->commands(id);
  if (!commands) return fail(Error{error::NotAttached{id.text()}});
  std::optional<monitor::Recorder> recorder;
  if (path) recorder = KORL_TRY(monitor::Recorder::create(*path));
  return ask(*commands, [&](reader::Reply r) {
    return reader::Command::Record{std::move(r), std::move(recorder), since};
  });
}

std::optional<monitor::Stopped> Hub::recording_stopped(std::string_view board,
                                                       const std::filesystem::path& path) {
  auto found = known(board);
  if (!found) return std::nullopt;
  auto stopped = stopped_cell(found->first)->get();
  if (!stopped || stopped->path.lexically_normal() != path.lexically_normal()) return std::nullopt;
  return stopped;
}

std::optional<std::filesystem::path> Hub::recording(std::string_view board) {
  auto found = known(board);
  if (!found) return std::nullopt;
  auto cell = recording_cell(found->first);
  if (!cell) return std::nullopt;
  return cell->get();
}

}  // namespace korl_core::hub
