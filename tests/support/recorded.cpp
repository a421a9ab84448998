/*
 * Reads a recording and keeps only the texts of its line events, in their order; one that cannot
 * be read marks the running test failed and gives an empty list.
 */
#include "support/recorded.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"

namespace korl_test {

std::vector<std::string> recorded_lines(const std::filesystem::path& recording) {
  std::vector<std::string> lines;
  auto read = korl_core::monitor::read_recording(recording);
  if (!read) {
    ADD_FAILURE() << read.error().debug();
    return lines;
  }
  for (const auto& stamped : read->events) {
    if (const auto* line = std::get_if<korl_core::event::Line>(&stamped.event)) {
      lines.push_back(line->text);
    }
  }
  return lines;
}

}  // namespace korl_test
