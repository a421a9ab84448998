// Waiting in tests: for a condition, or for output on a descriptor, always with a deadline, so that
// a fault shows as a failed expectation rather than a hung test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace korl_test {

// How long a test waits for something that normally takes milliseconds. A sanitizer build on two
// cores that other work keeps busy starts a program (a Python server, korl itself) in seconds, so
// the deadline is generous: it only decides how long a real fault takes to show.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// Checks `condition` every few milliseconds until it holds or `within` has passed; whether it
// held. A zero wait checks once.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds within = kPatience);

// Reads `fd` until what was read contains `text`, the descriptor reaches its end, or `within` has
// passed; gives everything read.
std::string read_until(int fd, std::string_view text, std::chrono::milliseconds within = kPatience);
// The same, until `done` holds for everything read so far.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds within = kPatience);

}  // namespace korl_test
