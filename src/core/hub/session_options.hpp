// What a monitor session of a project needs from the project: the firmware that decodes its
// output, read from what is already on disk (nothing is built here).
#pragma once

#include <optional>

#include "core/hub/hub.hpp"
#include "core/hub/reader.hpp"
#include "core/project/cargo.hpp"

namespace korl_core::cargo {

// The project's release ELF (when it has been built), its folder and its defmt flag; nothing
// without a project. The session resets the board when it opens, so that it starts at boot; the
// caller sets the recording and the speed.
hub::MonitorOptions build_release(const std::optional<Project>& project);
// The decoding of build_release alone.
hub::reader::Decoding build_for_monitor(const std::optional<Project>& project);

}  // namespace korl_core::cargo
