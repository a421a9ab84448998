// A client of a Unix-domain socket that runs in a second process, as korl's own clients do: a
// small python3 program connected to the socket, driven from the test through pipes. The test
// sends bytes, shuts the sending side down or disconnects, and reads what the server wrote back,
// line by line, waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korl_test {

class SocketPeer {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `socket`; connected() tells whether that worked.
  explicit SocketPeer(const std::filesystem::path& socket);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Waits for the connection's outcome: true once connected, false when connecting failed.
  bool connected(std::chrono::milliseconds within = std::chrono::seconds(10));
  // Sends the bytes unchanged (no line feed is added).
  void send(std::string_view bytes);
  // Sends the text and a line feed.
  void send_line(std::string_view line) { send(std::string(line) + "\n"); }
  // Shuts down the sending side; the server reads the end of the stream.
  void shut_sending();
  // Closes the connection and ends the second process.
  void disconnect();

  // The next line the server wrote, without its line feed; nothing when the connection ended or
  // the deadline passed first (ended() tells which).
  std::optional<std::string> line(std::chrono::milliseconds within = std::chrono::seconds(10));
  // Sends `request` and gives the next line.
  std::optional<std::string> ask(std::string_view request,
                                 std::chrono::milliseconds within = std::chrono::seconds(10));
  // True once the server has closed the connection (read to the end within the deadline), with
  // everything still unread discarded.
  bool ended(std::chrono::milliseconds within = std::chrono::seconds(10));

 private:
  // Reads more from the second process; false at its end or at the deadline.
  bool fill(Clock::time_point deadline);

  pid_t pid_ = -1;
  int to_ = -1;    // commands to the second process
  int from_ = -1;  // what the server wrote, after one status line
  std::string buffer_;
  std::optional<bool> connected_;
  bool eof_ = false;
};

}  // namespace korl_test
