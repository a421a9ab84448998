// Feeds arbitrary files to the recording reader, through a memory file so that the real path is
// read. Every event it reads must write back to a recording that reads as the same events.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"

namespace {

// The path of a memory file holding exactly `content`.
std::string file_holding(std::string_view content) {
  static const int fd = memfd_create("recording", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    abort();
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string written(const std::vector<korl_core::event::Stamped>& events) {
  std::string out;
  for (const auto& e : events) out += korl_core::event::to_json(e) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto read = korl_core::monitor::read_recording(file_holding(content));
  if (!read) return 0;
  std::string once = written(read->events);
  // What a reader kept is whole: written back, it reads the same and ends in no cut line.
  auto again = korl_core::monitor::read_recording(file_holding(once));
  if (!again || again->cut || written(again->events) != once) {
    fprintf(stderr, "recording changes on reading:\n%s", once.c_str());
    abort();
  }
  return 0;
}
