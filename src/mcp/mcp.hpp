// korl mcp: the Model Context Protocol server that agents' client applications start as a child
// process and talk to over its standard input and output.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"

namespace korl_mcp {

namespace tools {
class Shared;
}

// Serves until the input ends (or SIGTERM, SIGHUP or SIGINT arrive, which end it the same way),
// then cancels unfinished jobs, detaches the open monitor sessions, stops serving hub.sock and
// gives outstanding work 5 seconds. Work still running then is abandoned: the caller must end the
// process without waiting for other threads. Before it stops serving, it finishes the writes its
// hub runs for other processes, naming each once through `say`; a second stop signal cuts them.
// A stop signal that comes before the handshake (a person who started the server by hand
// pressing Ctrl+C) ends it with Interrupted rather than as a failed handshake.
korl_core::Result<void> run(const std::function<void(const std::string&)>& say = {});
// The stop signal that ended `run`, or 0.
int stop_signal();

// The protocol service on standard input and output, until the input ends or `stop` (a
// descriptor that turns readable) says to end.
korl_core::Result<void> serve_stdio(const std::shared_ptr<tools::Shared>& server, int stop = -1);

}  // namespace korl_mcp
