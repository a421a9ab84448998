/*
 * Turns a project into monitor session options; the decoding-only function takes its result from
 * the full one, so the two always agree.
 */
#include "core/hub/session_options.hpp"

namespace korl_core::cargo {

hub::MonitorOptions build_release(const std::optional<Project>& project) {
  hub::MonitorOptions options;
  if (project) {
    options.decoding.elf = project->release_binary();
    options.decoding.root = project->dir;
    options.decoding.defmt = project->defmt;
  }
  options.reset = true;
  return options;
}

hub::reader::Decoding build_for_monitor(const std::optional<Project>& project) {
  return build_release(project).decoding;
}

}  // namespace korl_core::cargo
