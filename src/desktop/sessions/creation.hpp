// Making a new firmware project from the new-project dialog: the name and folder are checked, the
// chip and board resolved, and the project generator runs on the background executor while its
// latest output line is shown. A cancel stops the generator and returns quietly to idle; any
// other end of the generator, a signal included, is a failure with its sentence.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/error.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::chips {
struct Chip;
}
namespace korl_core::boards {
struct Board;
}

namespace korl_desktop::creation {

struct ProjectRequest {
  std::string name;
  std::filesystem::path location;
  std::vector<std::string> options;  // generator option keys, as options() makes them
  std::optional<std::string> bind;   // a board identity written into the new korl.toml
  const korl_core::chips::Chip* chip = nullptr;
  const korl_core::boards::Board* board = nullptr;
};

struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Creating {
  std::string name;
  std::optional<std::string> line;  // the generator's latest output line
  bool generating = false;          // false while the inputs are checked
  bool operator==(const Creating&) const = default;
};
struct Failed {
  std::string sentence;
  bool operator==(const Failed&) const = default;
};
using Phase = std::variant<Idle, Creating, Failed>;

struct Line {
  std::string text;
};
struct Generating {};
using Update = std::variant<Line, Generating>;

// Emitted once per successful creation with the new project's folder.
struct Created {
  std::filesystem::path folder;
};
using CreationEvent = Created;

struct TemplateOption {
  std::string_view label;
  std::string_view text;
  std::span<const std::string_view> keys;
  bool on_by_default = false;
};
extern const std::array<TemplateOption, 4> OPTIONS;

// The option keys of the ticked entries of OPTIONS, in table order, each key once.
std::vector<std::string> options(std::span<const bool> ticks);

// The background work: checks, resolves and runs the generator, sending progress.
korl_core::Result<std::filesystem::path> run(const ProjectRequest& request,
                                             const korl_core::Sender<Update>& progress,
                                             const std::shared_ptr<std::atomic<bool>>& cancel);

class Creation {
 public:
  using Cx = korl_ui::EntityContext<Creation>;

  void start(ProjectRequest request, Cx& cx);
  void cancel(Cx& cx);
  void clear_failure(Cx& cx);
  const Phase& phase() const { return phase_; }
  // A stop was asked for and the creation has not ended yet.
  bool stopping() const;

 private:
  korl_ui::Task result_;
  korl_ui::Task progress_;
  Phase phase_ = Idle{};
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korl_desktop::creation
