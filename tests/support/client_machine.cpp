/*
 * Fills in a Machine whose paths all derive from one temporary folder; it only composes them and
 * creates nothing on disk.
 */
#include "support/client_machine.hpp"

namespace korl_test {

korl_core::clients::Machine machine_in(const TempDir& dir) {
  korl_core::clients::Machine m;
  m.home = dir / "home";
  m.config = dir / "home/.config";
  m.claude = m.home;
  m.codex = m.home / ".codex";
  m.bin = dir / "korl-home/bin";
  m.apps = {dir / "Applications", dir / "home/Applications"};
  m.path = {dir / "first", dir / "second"};
  return m;
}

}  // namespace korl_test
