// Feeds arbitrary files to the extra ports file reader (KORL_EXTRA_PORTS), through a memory file
// so that the real path is read. Every port it reads must survive its JSON form.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/board.hpp"
#include "core/model/espflash.hpp"

namespace {

int memory_file() {
  int fd = memfd_create("ports", MFD_CLOEXEC);
  if (fd < 0) abort();
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  setenv("KORL_EXTRA_PORTS", path.c_str(), 1);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memory_file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  auto ports = korl_core::board::extra_ports();
  if (!ports) return 0;
  for (const auto& port : *ports) {
    nlohmann::ordered_json j = port;
    auto back = korl_core::espflash::port_from_json(j);
    if (!back || !(*back == port)) {
      fprintf(stderr, "port changes on reading: %s\n", j.dump().c_str());
      abort();
    }
  }
  return 0;
}
