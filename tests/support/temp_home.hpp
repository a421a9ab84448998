// A private HOME, KORL_HOME and CARGO_HOME for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korl_test {

// Sets an environment variable for the lifetime of the object and puts the old value back after.
// Another thread that may read the environment at either change fails the test: make the object
// before the code under test starts its threads (a fixture's first member or base) and so have it
// go after they end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  // Changes the variable again, with the same check; the destructor still puts the first old
  // value back.
  void set(std::optional<std::string> value);
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file below the folder, creating parents; returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// HOME = <tmp>/home, KORL_HOME = <tmp>/home/.korl, CARGO_HOME = <tmp>/home/.cargo, and
// KORL_NO_UPDATE_CHECK set, so that no korl a test starts goes on to start a background update
// check of its own; tests of the update notice take it away again.
// The process's cached toolchain environment is rebuilt after the object is made and after it
// is gone, so that korl code sees this home's environment and nothing of it outlives the test.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path korl_home() const { return home() / ".korl"; }
  std::filesystem::path cargo_home() const { return home() / ".cargo"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv home_, korl_home_, cargo_home_, no_update_check_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace korl_test
