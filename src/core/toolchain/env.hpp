// The environment every toolchain child gets: the variables that the Xtensa toolchain's
// export-esp.sh sets (captured once per process by sourcing it in bash), without
// RUSTUP_TOOLCHAIN, with korl's managed tool folder first on PATH and cargo's bin folder last.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::env {

using exec::EnvMap;

// The composed environment, built by the first call of the process (concurrent first calls wait
// for it) and kept, failure included, until the process ends. A failure gives EnvCapture naming
// the home folder's export-esp.sh.
Result<const EnvMap*> get();

// What get() caches: the composed map, or the text of the failure.
std::expected<EnvMap, std::string> build();

// The variables after sourcing `script` in bash (read through `env -0`); on failure the text
// "<script> exited with <status>\n<bash's standard error, trimmed>" or a Spawn sentence.
std::expected<EnvMap, std::string> capture_sourced_env(const std::filesystem::path& script);

// Records of `env -0` output; bash's exported functions are skipped and a later name wins.
EnvMap parse_env0(std::string_view bytes);

// Drops RUSTUP_TOOLCHAIN and rebuilds PATH: the managed folder first, the old entries (empty ones
// and the managed folder left out), then each further folder not already present.
EnvMap compose(EnvMap vars, const std::filesystem::path& managed,
               const std::vector<std::filesystem::path>& further);

// The first executable regular file named `program` on the map's PATH.
std::optional<std::filesystem::path> find_on_path(const EnvMap& vars, std::string_view program);

// The lines that `korl env` prints for a shell to evaluate: the export that puts the managed tool
// folder first on PATH, then, when the home folder holds export-esp.sh, every line of that script
// unchanged. Io when the script is there but cannot be read.
Result<std::vector<std::string>> shell_exports();

namespace detail {
// For tests, which change HOME, KORL_HOME and PATH many times in one process: the next get()
// builds afresh. Maps handed out earlier stay valid.
void forget_cached();
}  // namespace detail

}  // namespace korl_core::env
