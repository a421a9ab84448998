/*
 * Passes each warning to one process-wide writer, held in an atomic so that it can be replaced
 * while other threads are warning.
 */
#include "core/base/warning.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/base/text.hpp"

namespace korl_core::warning {
namespace {

void to_standard_error(std::string_view sentence) {
  // Put together first, so that a single write call is given tag, sentence and line end.
  const std::string line = "warn: " + text::without_controls(sentence) + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::atomic<Writer> g_writer{to_standard_error};

}  // namespace

void set_writer(Writer writer) {
  g_writer.store(writer != nullptr ? writer : to_standard_error);
}

void say(std::string_view sentence) {
  g_writer.load()(sentence);
}

}  // namespace korl_core::warning
