// What a server keeps of its connections' reads, and for how long.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "core/hub/serve.hpp"

namespace korl_core::hub::serve {
namespace {

// One end of a fresh pair of connected sockets, as the server's side of a connection; the
// client's end is closed at once, which no test here reads.
Fd connected_socket() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) return Fd();
  Fd client(ends[1]);
  return Fd(ends[0]);
}

// A hostile client opens connection after connection, each reading a session of its own: the
// server must not keep a record of every session ever read.
TEST(ServerPeers, WhatAConnectionsReadsLeftGoesWithTheConnection) {
  Peers peers;
  for (std::uint64_t session = 0; session < 2000; ++session) {
    Wire wire(connected_socket(), &peers);
    wire.read_up_to(session, 5);
    wire.read_up_to(session + 1, 1);
  }
  EXPECT_EQ(peers.furthest.size(), 0u);
}

// Two connections read one session: only a read past where any of them has been is progress,
// for as long as one of them is open.
TEST(ServerPeers, ASessionsFurthestReadStaysWhileAConnectionThatReadItIsOpen) {
  Peers peers;
  auto second = std::make_unique<Wire>(connected_socket(), &peers);
  {
    Wire first(connected_socket(), &peers);
    first.read_up_to(7, 10);
    peers.progress = 0;
    second->read_up_to(7, 10);
    EXPECT_EQ(peers.progress.load(), 0) << "an event read again is no progress";
  }
  second->read_up_to(7, 10);
  EXPECT_EQ(peers.progress.load(), 0) << "the first connection's end forgot its read";
  second->read_up_to(7, 11);
  EXPECT_NE(peers.progress.load(), 0);
  ASSERT_EQ(peers.furthest.size(), 1u);
  second.reset();
  EXPECT_EQ(peers.furthest.size(), 0u);
}

}  // namespace
}  // namespace korl_core::hub::serve
