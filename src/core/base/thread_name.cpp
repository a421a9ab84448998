/*
 * Keeps each thread's whole name in thread-local storage and gives the system a copy cut at a
 * character boundary.
 */
#include "core/base/thread_name.hpp"

#include <pthread.h>

namespace korl_core::thread_name {
namespace {

thread_local std::string full_name;

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string_view cut(std::string_view name, size_t bytes) {
  if (name.size() <= bytes) return name;
  // The name is longer than `bytes` here, so name[end] exists: it is the first byte dropped, and a
  // continuation byte there means a split character.
  size_t end = bytes;
  while (end > 0 && continuation(name[end])) --end;
  return name.substr(0, end);
}

void set(std::string_view name) {
  full_name = std::string(name);
  const std::string kept(cut(name));
#ifdef __APPLE__
  ::pthread_setname_np(kept.c_str());
#else
  ::pthread_setname_np(::pthread_self(), kept.c_str());
#endif
}

const std::string& current() {
  return full_name;
}

}  // namespace korl_core::thread_name
