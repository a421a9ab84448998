// `korl mcp install`: registers this korl as the agent server of one client, or prints how to.
#include <unistd.h>

#include <filesystem>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "core/agent/connect.hpp"

namespace korl_cli {
namespace {

namespace clients = korl_core::clients;
namespace fs = std::filesystem;
using korl_core::Result;

clients::Client core_client(Client client) {
  switch (client) {
    case Client::ClaudeCode:
      return clients::Client::ClaudeCode;
    case Client::ClaudeDesktop:
      return clients::Client::ClaudeDesktop;
    case Client::Cursor:
      return clients::Client::Cursor;
    case Client::Codex:
      return clients::Client::Codex;
    case Client::VsCode:
      return clients::Client::VsCode;
  }
  return clients::Client::ClaudeCode;
}

// Clients are told to start this very program, wherever it was started from.
Result<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return korl_core::fail(korl_core::Error::io(korl_core::IoError::from(ec)));
  fs::path canonical = fs::canonical(exe, ec);
  return ec ? exe : canonical;
}

}  // namespace

Result<void> run_mcp_install(Client client, bool print) {
  const fs::path program = KORL_TRY(running_program());
  std::error_code ec;
  const fs::path project = fs::current_path(ec);
  if (ec) return korl_core::fail(korl_core::Error::io(korl_core::IoError::from(ec)));
  const auto machine = clients::Machine::current();
  const auto which = core_client(client);
  auto change = KORL_TRY(clients::connect(machine, which, program, project));
  const bool write = std::holds_alternative<clients::Write>(change);
  if (write && !print) KORL_CHECK(clients::apply(machine, change));
  output::print_mcp_install(change, clients::display_name(which), print);
  return {};
}

}  // namespace korl_cli
