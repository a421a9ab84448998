// Names of the threads korl starts, as debuggers and `ps -L` show them.
#pragma once

#include <string>
#include <string_view>

namespace korl_core::thread_name {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr size_t kKernelBytes = 15;

// Names the calling thread. The system gets the name cut to what it keeps, at a UTF-8 character
// boundary; the whole name stays available through `current`.
void set(std::string_view name);

// The whole name the calling thread was given with `set`; empty when it was given none.
const std::string& current();

// The longest start of `name` that fits in `bytes` without splitting a UTF-8 character.
std::string_view cut(std::string_view name, size_t bytes = kKernelBytes);

}  // namespace korl_core::thread_name
