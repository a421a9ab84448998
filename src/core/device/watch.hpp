// Boards coming and going: the development-board listing taken again and again, with what
// changed between two listings handed on as events.
#pragma once

#include <chrono>
#include <functional>

#include "core/base/error.hpp"
#include "core/device/board.hpp"
#include "core/model/event.hpp"

namespace korl_core::board {

// Lists the development boards every `interval` and hands `sink` a `detached` event for each
// board gone since the last listing (in that listing's order), then an `attached` event for each
// new one (in this listing's order); the first listing reports every board as attached. A board
// is the same when its path and its board id are. Returns only with the failure of a listing or
// of the sink.
using WatchSink = std::function<Result<void>(const event::Event&)>;
Error watch(std::chrono::milliseconds interval, const WatchSink& sink);
Error watch(std::chrono::milliseconds interval, const WatchSink& sink,
            const Enumerator& enumerator);

}  // namespace korl_core::board
