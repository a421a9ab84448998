// What the store tells its subscribers, as opposed to the state the views read: a project opened
// or closed, a board came or went, a board task or an agent-policy write ended, something needs
// the person, a recording was saved, found empty, pruned or deleted, or an operation failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "desktop/store/live.hpp"

namespace korl_desktop::store {

using live::Need;
using live::ProjectId;

// What a finished board task, agent-permission write or failed recording operation tells the
// person.
struct Report {
  std::string title;
  std::optional<std::string> detail;  // the error's sentence
  bool failed = false;
  bool operator==(const Report&) const = default;
};

// The short tasks a board can be given from the board page.
enum class BoardTask : std::uint8_t { Reset, Erase, ReadInfo };

// What happened, as opposed to state the views read: delivered to the store's subscribers after
// the update that emitted it, in emission order.
struct StoreEvent {
  struct Opened {
    ProjectId id;
  };
  struct Closed {
    ProjectId id;
  };
  struct BoardConnected {
    std::string board;
    std::string label;
  };
  struct BoardGone {
    std::string board;
    std::string label;
  };
  struct BoardTaskStarted {
    std::string board;
    std::string text;
  };
  struct BoardTaskDone {
    std::string board;
    Report report;
    BoardTask task = BoardTask::Reset;
  };
  struct PolicyChanged {
    Report report;
  };
  struct NeedsYou {
    Need need;
  };
  struct RecordingSaved {
    std::string board;
    std::filesystem::path path;
    bool automatic = false;
  };
  struct RecordingEmpty {
    std::string board;
    bool automatic = false;
  };
  struct Reported {
    Report report;
  };
  struct RecordingsPruned {
    std::uint64_t count = 0;
  };
  struct RecordingDeleted {
    std::string name;
  };
  // A recording that stopped by itself because a write to its file failed (a full disk): why,
  // and what the file kept. `path` is empty when nothing was kept and the file is gone.
  struct RecordingStopped {
    std::string board;
    std::filesystem::path path;
    bool automatic = false;
    std::string why;
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
  };
  using Kind = std::variant<Opened, Closed, BoardConnected, BoardGone, BoardTaskStarted,
                            BoardTaskDone, PolicyChanged, NeedsYou, RecordingSaved, RecordingEmpty,
                            Reported, RecordingsPruned, RecordingDeleted, RecordingStopped>;
  Kind event;
};

}  // namespace korl_desktop::store
