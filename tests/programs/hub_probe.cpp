// Serves a board hub in a process of its own, for the hub tests that need a serving process they
// can stop, or one with a tight limit on open files. Arguments: the socket path, and optionally
// the soft limit on open descriptors to start with. Prints "serving" once clients may connect
// and serves until its standard input ends.
//
// With "deaf", the socket path and a name: holds the hub's lock under that name and takes every
// connection, reading its requests and answering none, as a serving process that hangs does.
// Each line "connections" on its standard input is answered with the number of connections whose
// client has not hung up, as the system tells it at that moment.
//
// With "follow", the socket path and a board: follows the board through the hub served there, as
// a monitor does, for the tests that need a reader they can stop. Prints "following" once
// attached and reads the session until the hub hands it over or goes.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/hub/client.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"

namespace {

int follow(const char* socket, const char* board) {
  auto client = korl_core::hub::client::Client::connect(socket, "korl probe reader");
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  korl_core::hub::MonitorOptions options;
  options.baud = 115200;
  auto attached = client->attach(board, options);
  if (!attached) {
    std::fprintf(stderr, "%s\n", attached.error().message().c_str());
    return 1;
  }
  std::printf("following\n");
  std::fflush(stdout);
  std::uint64_t cursor = attached->start;
  for (;;) {
    auto batch = client->read(attached->session, korl_core::hub::wire::Filtering{}, cursor, 512,
                              std::chrono::seconds(1));
    if (!batch || batch->handed_over) return 0;
    cursor = batch->next;
  }
}

// Serves until standard input ends.
int serve_until_input_ends() {
  std::printf("serving\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

// The connections a deaf probe has taken and not yet seen end.
struct Taken {
  std::mutex mutex;  // guards fds
  std::set<int> fds;
};

// How many of the taken connections the client still holds: a hang-up shows in poll at once,
// before the connection's own thread reads to the end.
std::size_t still_held(Taken& taken) {
  std::lock_guard lock(taken.mutex);
  std::size_t held = 0;
  for (int fd : taken.fds) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++held;
  }
  return held;
}

int deaf(const char* socket, const char* name) {
  static Taken taken;
  auto server = korl_core::hub::serve::listen(
      socket,
      [](korl_core::hub::serve::Wire& wire) {
        {
          std::lock_guard lock(taken.mutex);
          taken.fds.insert(wire.fd());
        }
        while (wire.next_line()) {
        }
        std::lock_guard lock(taken.mutex);
        taken.fds.erase(wire.fd());
      },
      {}, name);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    if (std::string_view(line) == "connections\n") {
      std::printf("%zu\n", still_held(taken));
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "follow") return follow(argv[2], argv[3]);
  if (argc == 4 && std::string_view(argv[1]) == "deaf") return deaf(argv[2], argv[3]);
  if (argc < 2) return 2;
  if (argc > 2) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = std::stoul(argv[2]);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  }
  auto server =
      korl_core::hub::serve::serve(korl_core::hub::Hub::with_system(), argv[1], "korl probe");
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  return serve_until_input_ends();
}
