// The one failure type of the core: every fallible operation returns Result<T>, whose error
// carries one of these variants. Each variant's sentence is what people read; its code is what
// programs branch on and what crosses process boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korl_core {

// Stable machine codes, one per variant except Remote, in the variants' order.
#define KORL_ERROR_CODES(X) \
  X(NotProject, not_project) \
  X(RustNotFound, rust_not_found) \
  X(XtensaToolchainMissing, xtensa_toolchain_missing) \
  X(UnknownChip, unknown_chip) \
  X(UnknownBoard, unknown_board) \
  X(BoardChipMismatch, board_chip_mismatch) \
  X(BadProjectName, bad_project_name) \
  X(ProjectExists, project_exists) \
  X(NotADirectory, not_a_directory) \
  X(Dependencies, dependencies) \
  X(EnvCapture, env_capture) \
  X(Spawn, spawn) \
  X(CommandFailed, command_failed) \
  X(WriteFailed, write_failed) \
  X(DeleteFailed, delete_failed) \
  X(ShellUnsupported, shell_unsupported) \
  X(ToolMissing, tool_missing) \
  X(BoardUnreachable, board_unreachable) \
  X(UploadCorrupted, upload_corrupted) \
  X(Fetch, fetch) \
  X(Manifest, manifest) \
  X(ToolUnavailable, tool_unavailable) \
  X(ArchiveMissing, archive_missing) \
  X(ChecksumMismatch, checksum_mismatch) \
  X(UnsupportedPlatform, unsupported_platform) \
  X(SignatureMissing, signature_missing) \
  X(SignatureInvalid, signature_invalid) \
  X(ManagedByApp, managed_by_app) \
  X(ManagedByCargo, managed_by_cargo) \
  X(BundleInvalid, bundle_invalid) \
  X(NotBundled, not_bundled) \
  X(InstallFailed, install_failed) \
  X(NotATty, not_a_tty) \
  X(NothingSelected, nothing_selected) \
  X(BadPattern, bad_pattern) \
  X(BadDuration, bad_duration) \
  X(Timeout, timeout) \
  X(MonitorClosed, monitor_closed) \
  X(Rejected, rejected) \
  X(BuildFailed, build_failed) \
  X(ImageTooLarge, image_too_large) \
  X(BoardLeased, board_leased) \
  X(BoardGone, board_gone) \
  X(NotAttached, not_attached) \
  X(SessionClosed, session_closed) \
  X(PortRequired, port_required) \
  X(MonitorExtraArgs, monitor_extra_args) \
  X(Recording, recording) \
  X(Config, config) \
  X(BoardNotAttached, board_not_attached) \
  X(BadBoardName, bad_board_name) \
  X(NameTaken, name_taken) \
  X(PolicyDenied, policy_denied) \
  X(PolicyNotEditable, policy_not_editable) \
  X(ClientConfig, client_config) \
  X(ClientNotFound, client_not_found) \
  X(ClientCommandFailed, client_command_failed) \
  X(KorlNotFound, korl_not_found) \
  X(HubUnreachable, hub_unreachable) \
  X(HubServed, hub_served) \
  X(Interrupted, interrupted) \
  X(Io, io)

enum class ErrorCode {
#define KORL_X(Name, snake) Name,
  KORL_ERROR_CODES(KORL_X)
#undef KORL_X
};
inline constexpr std::size_t kErrorCodeCount = 62;

// The snake_case name written in JSON ("not_project").
std::string_view code_name(ErrorCode code);
// The CamelCase name ("NotProject"), for diagnostics.
std::string_view code_debug_name(ErrorCode code);
std::optional<ErrorCode> code_from_name(std::string_view snake);

// The download page of WCH's CH34x serial driver for macOS: the UploadCorrupted sentence and the
// driver warning of a CH34x port name the same page.
inline constexpr std::string_view kCh34xDriverLink =
    "https://www.wch-ic.com/downloads/CH34XSER_MAC_ZIP.html";

// An error as it travels between processes.
struct ErrorReport {
  ErrorCode code = ErrorCode::Io;
  std::string message;
  bool operator==(const ErrorReport&) const = default;
};

// An operating-system or library I/O failure: the errno value (0 when the failure has none) and
// the text people see, which is the system's description unless a caller gave its own.
struct IoError {
  int errno_value = 0;
  std::string text;

  static IoError from_errno(int value);
  static IoError from(const std::error_code& code);
  static IoError other(std::string text);
  // The calling thread's current errno.
  static IoError last();
};

namespace error {
struct NotProject {
  std::string value;
};
struct RustNotFound {};
struct XtensaToolchainMissing {
  std::string chip;
};
struct UnknownChip {
  std::string value;
  std::vector<std::string> closest = {};  // the ids it is nearest to, if any is near
};
struct UnknownBoard {
  std::string value;
  std::vector<std::string> closest = {};
};
struct BoardChipMismatch {
  std::string board;
  std::string chip;
};
struct BadProjectName {
  std::string name;
  std::string reason;
};
struct ProjectExists {
  std::string value;
};
struct NotADirectory {
  std::string value;
};
struct Dependencies {
  std::string value;
};
struct EnvCapture {
  std::string path;
  std::string message;
};
struct Spawn {
  std::string command;
  IoError source;
};
struct CommandFailed {
  std::string value;
};
struct WriteFailed {
  std::string path;
  IoError source;
};
struct DeleteFailed {
  std::string path;
  IoError source;
};
struct ShellUnsupported {
  std::string value;
};
struct ToolMissing {
  std::string value;
  // A copy of the tool on PATH, which korl does not run, and the folder that korl runs its own
  // copy from: said so that the one on PATH is not taken for korl's.
  std::optional<std::string> on_path = std::nullopt;
  std::string korls_folder = {};
};
struct BoardUnreachable {
  std::optional<std::string> port;
  std::string detail;
  // The group whose members may open the port, when the port was refused to a user outside it.
  std::optional<std::string> group = std::nullopt;
};
struct UploadCorrupted {
  std::string command;
};
struct Fetch {
  std::string url;
  std::string detail;
};
struct Manifest {
  std::string value;
};
struct ToolUnavailable {
  std::string tool;
  std::string target;
};
struct ArchiveMissing {
  std::string file;
  std::string name;
};
struct ChecksumMismatch {
  std::string file;
  std::string expected;
  std::string actual;
};
struct UnsupportedPlatform {
  std::string value;
};
struct SignatureMissing {
  std::string file;
};
struct SignatureInvalid {
  std::string file;
  std::string reason;
};
struct ManagedByApp {
  std::string app;
};
struct ManagedByCargo {
  std::string path;
};
struct BundleInvalid {
  std::string path;
  std::string detail;
};
struct NotBundled {
  std::string value;
};
struct InstallFailed {
  std::string path;
  IoError source;
};
struct NotATty {
  std::string value;
};
struct NothingSelected {};
struct BadPattern {
  std::string pattern;
  std::string message;
};
struct BadDuration {
  std::string value;
};
struct Timeout {
  std::string after;
  std::optional<std::string> pattern;
};
struct MonitorClosed {
  std::string value;
};
struct Rejected {
  std::string pattern;
  std::string line;
};
struct BuildFailed {
  std::size_t errors;
  int32_t code;
};
struct ImageTooLarge {
  uint64_t flash;
  uint64_t partition;
};
struct BoardLeased {
  std::string board;
  std::string holder;
  // The holder's process when it is stopped in its terminal: the board is released only once
  // that process goes on or ends, which waiting alone never brings about.
  std::optional<std::int64_t> stopped_pid = std::nullopt;
};
struct BoardGone {
  std::string board;
  std::string after;
};
struct NotAttached {
  std::string value;
};
struct SessionClosed {
  uint64_t value;
};
struct PortRequired {
  std::vector<std::string> ports;
};
struct MonitorExtraArgs {};
struct Recording {
  std::string path;
  std::string detail;
};
struct Config {
  std::string path;
  std::string message;
};
struct BoardNotAttached {
  std::string value;
  std::vector<std::string> closest = {};  // the known boards' names, ids or ports it is near to
  // The name that `korl boards name` was to give the board, which the sentence's way on repeats.
  std::optional<std::string> naming = std::nullopt;
};
struct BadBoardName {
  std::string value;
};
struct NameTaken {
  std::string name;
  std::string id;
};
struct PolicyDenied {
  std::string action;
  std::string board;
};
struct PolicyNotEditable {
  std::string path;
};
struct ClientConfig {
  std::string path;
  std::string problem;
};
struct ClientNotFound {
  std::string program;
  std::string command;
};
struct ClientCommandFailed {
  std::string command;
  std::string detail;
};
struct KorlNotFound {
  std::string bin;
};
struct HubUnreachable {
  std::string path;
  std::string detail;
};
struct HubServed {
  std::string value;
  // The serving process when it is stopped (Ctrl+Z in its terminal): alive, holding the boards,
  // and answering nothing until it is continued. Its name as it serves, and its process id.
  std::optional<std::string> stopped = std::nullopt;
  std::int64_t pid = 0;
  // The serving process when it runs but its socket file is gone: nothing reaches it, and nothing
  // else may serve while it holds the lock. Its name as it serves; `pid` is its process id.
  std::optional<std::string> socket_gone = std::nullopt;
  // The serving process when it runs and takes connections but answers nothing (a korl that
  // hangs): a caller that cannot wait for it is told to end it. Its name as it serves; `pid` is
  // its process id.
  std::optional<std::string> silent = std::nullopt;
  // The serving process when its socket refuses this user (it runs as another user, or the
  // socket's permissions keep this one out): asking again fails the same way, and only that
  // user may end it. Its name as it serves; `pid` is its process id.
  std::optional<std::string> refused = std::nullopt;
};
struct Remote {
  ErrorReport value;
};
// Work stopped on request, or a child ended by a signal, which is then kept with the command's
// label ("cargo build"): a person told that their build "stopped" when the system killed it is
// misled. Only the caller knows whether it raised a stop flag of its own.
struct Interrupted {
  std::optional<int> signal{};
  std::string label{};
  // A write asked of another process and given up on a stop once that process had taken it up:
  // it may have begun before it learnt of the stop, so the board may be part-written.
  bool taken_up = false;
};
struct Io {
  IoError value;
};
}  // namespace error

class Error {
 public:
  using Variant = std::variant<error::NotProject, error::RustNotFound, error::XtensaToolchainMissing, error::UnknownChip, error::UnknownBoard, error::BoardChipMismatch, error::BadProjectName, error::ProjectExists, error::NotADirectory, error::Dependencies, error::EnvCapture, error::Spawn, error::CommandFailed, error::WriteFailed, error::DeleteFailed, error::ShellUnsupported, error::ToolMissing, error::BoardUnreachable, error::UploadCorrupted, error::Fetch, error::Manifest, error::ToolUnavailable, error::ArchiveMissing, error::ChecksumMismatch, error::UnsupportedPlatform, error::SignatureMissing, error::SignatureInvalid, error::ManagedByApp, error::ManagedByCargo, error::BundleInvalid, error::NotBundled, error::InstallFailed, error::NotATty, error::NothingSelected, error::BadPattern, error::BadDuration, error::Timeout, error::MonitorClosed, error::Rejected, error::BuildFailed, error::ImageTooLarge, error::BoardLeased, error::BoardGone, error::NotAttached, error::SessionClosed, error::PortRequired, error::MonitorExtraArgs, error::Recording, error::Config, error::BoardNotAttached, error::BadBoardName, error::NameTaken, error::PolicyDenied, error::PolicyNotEditable, error::ClientConfig, error::ClientNotFound, error::ClientCommandFailed, error::KorlNotFound, error::HubUnreachable, error::HubServed, error::Remote, error::Interrupted, error::Io>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose, Error{error::X{...}}

  ErrorCode code() const;
  // The sentence shown to people; no "error:" prefix.
  std::string message() const;
  // "Variant" name, then the sentence; for logs and test failures only.
  std::string debug() const;
  // The underlying I/O error of Spawn, WriteFailed, DeleteFailed, InstallFailed and Io.
  const IoError* source() const;
  ErrorReport report() const { return {code(), message()}; }
  static Error from_report(ErrorReport report) { return Error{error::Remote{std::move(report)}}; }
  static Error io(IoError e) { return Error{error::Io{std::move(e)}}; }
  static Error io_errno(int value) { return io(IoError::from_errno(value)); }

  template <typename V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <typename V>
  const V* get() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "cargo build was killed by signal 9 (SIGKILL)": how every front end words a child that a
// signal ended, the sentence of an Interrupted that carries one. No full stop, as with every
// sentence of the core; the desktop adds its own.
std::string killed_by_signal(std::string_view what, int signal);
// The interruption a sentence of killed_by_signal tells of, taken back out of it (for an error
// that crossed a process boundary as its sentence); a plain interruption for any other text.
error::Interrupted interruption_of(std::string_view sentence);

// JSON forms: an ErrorCode is its snake_case name; an ErrorReport is {"code", "message"}.
void to_json(nlohmann::ordered_json& j, const ErrorReport& r);
Result<ErrorReport> report_from_json(const nlohmann::ordered_json& j);
Result<ErrorCode> code_from_json(const nlohmann::ordered_json& j);

}  // namespace korl_core

// Propagation: KORL_TRY(expr) yields the value of a Result<T> or returns its error from the
// enclosing function; KORL_CHECK(expr) does the same for Result<void>.
#define KORL_TRY(...)                                                             \
  ({                                                                              \
    auto korl_try_r_ = (__VA_ARGS__);                                             \
    if (!korl_try_r_) return std::unexpected(std::move(korl_try_r_).error());     \
    std::move(*korl_try_r_);                                                      \
  })
#define KORL_CHECK(...)                                                           \
  do {                                                                            \
    auto korl_check_r_ = (__VA_ARGS__);                                           \
    if (!korl_check_r_) return std::unexpected(std::move(korl_check_r_).error()); \
  } while (0)
