/*
 * Serves the protocol's resources and prompts: the lists a client browses and the content behind
 * them. resources::read() picks a branch by the URI, then takes boards and project context from
 * the tool functions, pin facts from the catalog, and a board's log from its open monitor session.
 * prompt_text() checks the required arguments and fills in one of three texts. Lists and answers
 * are tied mostly by repeated strings, so a URI, prompt name or argument changed in one place must
 * be changed in the other.
 */
#include "mcp/resources.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "mcp/echo.hpp"
#include "mcp/replay.hpp"
#include "mcp/server.hpp"
#include "mcp/shape.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp {

using korl_core::Error;
using korl_core::Result;
using Json = nlohmann::ordered_json;
namespace error = korl_core::error;

namespace {

constexpr std::string_view kScheme = "korl://";
constexpr std::string_view kCatalog = "korl://catalog/";
constexpr std::string_view kBoardsPrefix = "korl://boards/";
constexpr std::string_view kLogSuffix = "/log";
constexpr std::size_t kLogRead = 2000;
constexpr std::size_t kLogEvents = 200;
constexpr std::size_t kLogBytes = 16384;

Json content(std::string_view uri, std::string_view mime, std::string text) {
  return Json{{"uri", uri}, {"mimeType", mime}, {"text", std::move(text)}};
}

Error unknown_resource(std::string_view uri) {
  return Error{error::CommandFailed{
      fmt::format("unknown resource {}; korl serves korl://boards, korl://boards/{{id}}/log, "
                  "korl://project/context and korl://catalog/{{board}}",
                  echoed(uri))}};
}

// Gives -1 for a character that is not a hex digit, which decode_uri_part() relies on to leave a
// bad escape alone. `F` gives 5 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Json argument(std::string_view name, std::string_view description, bool required) {
  Json a{{"name", name}, {"description", description}};
  // Left out when false: an argument without the key is optional.
  if (required) a["required"] = true;
  return a;
}

// Needs a usable `goal`: it is dereferenced below without a check, which holds because
// prompt_text() tests it first. The caller's words enter as format arguments, so braces in a goal
// are printed as they are and not read as placeholders.
std::string new_firmware(const Json& arguments) {
  // Without a board, step 2 tells the agent how to find one, so the numbering is the same in both
  // cases.
  auto board = server::prompt_argument(arguments, "board");
  std::string board_sentence =
      board ? fmt::format("The board is `{}`; read its pins with board_catalog.", *board)
            : std::string(
                  "Find the board with devices; if board_catalog lists a matching board, "
                  "use its id as `board`.");
  return fmt::format(
      "Goal: {}\n\n"
      "Use only the korl tools to get there, and verify on the real board.\n\n"
      "1. Run doctor; if anything required is missing, run setup.\n"
      "2. {}\n"
      "3. Run devices and note the attached board's id. Create the project with project_new "
      "(name `{}`, `board` if known, `board_id` set to that id so flashing is allowed).\n"
      "4. Build it once so Cargo.lock pins esp-hal, then read context and take the peripherals "
      "you need from the esp-hal examples it links to, which match the release Cargo.lock pins. "
      "Use the pins from context or board_catalog, never from memory.\n"
      "5. Write the code in src/bin/main.rs. Log what the firmware does with log::info! (or "
      "defmt) so it can be verified.\n"
      "6. build; fix every error from the diagnostics. Then run with `until` set to a line that "
      "proves the goal works.\n"
      "7. If the log shows a panic or a reset loop, read monitor_read since \"start\" and page "
      "on with the returned cursor until you reach the panic: a panic reboots the board, so it "
      "is in the boot before the newest one. Its frames carry the source lines. Fix, then build "
      "and run again.\n"
      "8. Finish when the board's log shows the goal working, and say which log lines prove it.",
      *server::prompt_argument(arguments, "goal"), board_sentence,
      server::prompt_argument(arguments, "name").value_or("firmware"));
}

std::string debug_crash(const Json& arguments) {
  std::string text;
  // The only part that varies; with a missing or blank symptom the text starts at the
  // instructions.
  if (auto symptom = server::prompt_argument(arguments, "symptom")) {
    text = fmt::format("Reported symptom: {}\n\n", *symptom);
  }
  // Joined as plain text and not passed through fmt::format, so braces added here would need no
  // doubling.
  return text +
         "Debug the firmware from what the board itself reports.\n\n"
         "1. Run devices. If no monitor session is open, monitor_start (it resets the board so the "
         "log starts at boot).\n"
         "2. monitor_read with since \"boot\" and wait_s 15. Look for PANIC or exception events, "
         "repeated resets and the ROM banner's rst: reason (watchdog resets show as TG*WDT or "
         "RTC_WDT). A panic resets the board, so when the read says it rebooted after a panic and "
         "shows no PANIC event, the panic is in the boot before this one: read again with since "
         "\"start\" and page on with the returned cursor until you reach it.\n"
         "3. For a panic, the frames in this project come with the source lines around them. Read "
         "that code, find the cause and fix it; do not just remove the panic.\n"
         "4. For a watchdog reset, find the loop or blocking call that starves the watchdog (a "
         "busy loop without yielding, a blocking delay in an interrupt, a deadlock).\n"
         "5. build, then run with `until` set to a line printed after the fixed code path, and "
         "confirm with monitor_read that no panic or reset follows for a while.\n"
         "6. Report the cause, the fix and the log lines that show it is gone.";
}

// `{0}` names the single argument by its index because the text uses it twice.
std::string port_example(const std::string& example) {
  return fmt::format(
      "Port the esp-hal example `{0}` to this project and board.\n\n"
      "1. Read context for the chip, board pins and esp-hal version. If Cargo.lock is missing, "
      "build once.\n"
      "2. Read `{0}` from the esp-hal examples context links to; the link is the exact esp-hal "
      "release this project resolves, so its API is the one to use.\n"
      "3. Adapt the pins to the board (context or board_catalog), keep the project's logging "
      "setup, and add any crates or esp-hal features the example needs to Cargo.toml.\n"
      "4. build until it compiles cleanly, then run with `until` set to a line the example "
      "prints.\n"
      "5. Report what changed relative to the example and the log lines that show it working.",
      example);
}

}  // namespace

namespace server {

// The mimeType of each entry has to equal the one resources::read() sends for that URI.
Json resources() {
  Json list = Json::array();
  list.push_back(Json{{"uri", "korl://boards"},
                      {"name", "boards"},
                      {"title", "Attached boards"},
                      {"description",
                       "Attached dev boards with their id, port, lease holder and open monitor "
                       "session."},
                      {"mimeType", "application/json"}});
  list.push_back(Json{{"uri", "korl://project/context"},
                      {"name", "project-context"},
                      {"title", "Project context"},
                      {"description",
                       "Chip, board pins, esp-hal version, the link to its examples and attached "
                       "boards for the project korl mcp was started in."},
                      {"mimeType", "text/markdown"}});
  // One entry per catalog board, so a new board shows up without a change here. The URI is
  // kCatalog plus the id, and resources::read() strips the same prefix to get the id back.
  for (const auto& board : korl_core::boards::catalog()) {
    list.push_back(Json{{"uri", fmt::format("{}{}", kCatalog, board.id)},
                        {"name", fmt::format("catalog-{}", board.id)},
                        {"title", board.name},
                        {"description", fmt::format("Pin facts for the {}.", board.name)},
                        {"mimeType", "application/json"}});
  }
  return list;
}

Json resource_templates() {
  // The braces are part of the URI templates: these are plain strings that do not pass through
  // fmt::format.
  return Json::array(
      {Json{{"uriTemplate", "korl://boards/{id}/log"},
            {"name", "board-log"},
            {"title", "Board log"},
            {"description",
             "The current boot's log of a board with an open monitor session; id is the board "
             "id, its port, or the port's file name (URL-encode slashes)."},
            {"mimeType", "text/plain"}},
       Json{{"uriTemplate", "korl://catalog/{board}"},
            {"name", "catalog"},
            {"title", "Board catalog entry"},
            {"description", "Pin facts for a known dev board."},
            {"mimeType", "application/json"}}});
}

// The arguments marked required, `goal` and `example`, are the ones prompt_text() refuses to go
// without. The default name promised here is the value_or() in new_firmware().
Json prompts() {
  return Json::array(
      {Json{{"name", "new-firmware"},
            {"description",
             "Start firmware from an empty folder: create the project, write the code, build, "
             "flash and verify on the board."},
            {"arguments",
             Json::array({argument("goal", "What the firmware should do.", true),
                          argument("board", "Board id from board_catalog, if known.", false),
                          argument("name", "Project name (default: firmware).", false)})}},
       Json{{"name", "debug-crash"},
            {"description",
             "Find and fix a panic, exception or watchdog reset from the board's own output."},
            {"arguments",
             Json::array({argument("symptom", "What was observed, if anything.", false)})}},
       Json{{"name", "port-example"},
            {"description",
             "Bring an esp-hal example from the project's exact release onto this board."},
            {"arguments",
             Json::array({argument(
                 "example", "Example name or path under esp-hal's examples directory.", true)})}}});
}

// Treats arguments that are not an object, a missing key, a value that is not a string and blank
// text alike: as no value. So a name of two spaces falls back to `firmware`. Trimming serves the
// test alone: a name with a space on either side comes back with both.
std::optional<std::string> prompt_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (korl_core::text::trim_unicode(text).empty()) return std::nullopt;
  return text;
}

Result<std::string> prompt_text(std::string_view name, const Json& arguments) {
  if (name == "new-firmware") {
    // Guards the dereference in new_firmware(); without it a call that lacks a goal would be
    // undefined behaviour.
    if (!prompt_argument(arguments, "goal")) {
      return korl_core::fail(Error{error::CommandFailed{"new-firmware needs a `goal` argument"}});
    }
    return new_firmware(arguments);
  }
  // No check is needed: debug_crash() handles a missing symptom itself.
  if (name == "debug-crash") return debug_crash(arguments);
  if (name == "port-example") {
    auto example = prompt_argument(arguments, "example");
    if (!example) {
      return korl_core::fail(
          Error{error::CommandFailed{"port-example needs an `example` argument"}});
    }
    return port_example(*example);
  }
  return korl_core::fail(Error{error::CommandFailed{fmt::format(
      "unknown prompt `{}`; korl has new-firmware, debug-crash and port-example", echoed(name))}});
}

// Decodes %XX escapes in a single pass, so decoded output is not decoded again: `%252F` gives
// `%2F`, not a slash. A `+` stays a plus.
std::string decode_uri_part(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text; a lone `%` or a `%2` at the end is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For `%2F` this is 2 * 16 + 15 = 47, the slash.
        bytes += static_cast<char>(high * 16 + low);
        // Together with the loop's own ++i this passes all three characters of the escape.
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Escapes can spell bytes that are not valid UTF-8, such as `%FF`, and nlohmann's dump() throws
  // on those by default.
  return korl_core::text::lossy_utf8(bytes);
}

// Needs a monitor session already open on the board: it does not open one, and answers NotAttached
// with the key when none matches.
Result<std::string> read_board_log(const std::shared_ptr<tools::Shared>& server,
                                   std::string_view key) {
  auto session = session_on_board(server->session_list(), key);
  if (!session) return korl_core::fail(Error{error::NotAttached{std::string(key)}});
  // Looked up by the session's own port, because the key may be a board id or just the port's file
  // name.
  auto hub = KORL_TRY(server->hub_for(session->meta.port));
  korl_core::hub::wire::Filtering since_boot;
  // Keeps the result to the current boot, as the template's description promises.
  since_boot.since_boot = true;
  auto batch =
      KORL_TRY(hub->read(session->session, since_boot, 0, kLogRead, std::chrono::milliseconds(0)));
  std::optional<std::filesystem::path> root;
  // A session may have no project root; shape_events() then gets an empty optional.
  if (session->meta.root) root = std::filesystem::path(*session->meta.root);
  return shape::shape_events(batch.events, root, kLogEvents, kLogBytes).text;
}

}  // namespace server

// Exact URIs are tested before prefixes, and one that matches nothing ends in the same error as a
// wrong scheme. The content carries the URI as it was asked for, not a decoded form.
Result<Json> resources::read(const std::shared_ptr<tools::Shared>& server, std::string_view uri) {
  if (!uri.starts_with(kScheme)) return korl_core::fail(unknown_resource(uri));
  if (uri == "korl://boards") {
    // Takes the place of the context a tool call would bring, with both optional fields left
    // unset.
    tools::CallContext call{"resource", std::nullopt, std::nullopt, server};
    auto reply = KORL_TRY(tools::devices(call));
    auto boards = reply.data().find("boards");
    // A reply without `boards` is sent as a JSON null, so the text still parses as the promised
    // type.
    return content(uri, "application/json",
                   korl_core::json::compact(boards == reply.data().end() ? Json() : *boards));
  }
  if (uri == "korl://project/context") {
    tools::CallContext call{"resource", std::nullopt, std::nullopt, server};
    auto reply = KORL_TRY(tools::context(call, params::Context{}));
    // The markdown is the reply's detail; its summary and data are not sent, and a reply without a
    // detail gives an empty text.
    return content(uri, "text/markdown", reply.detail().value_or(""));
  }
  if (uri.starts_with(kCatalog)) {
    std::string id = server::decode_uri_part(uri.substr(kCatalog.size()));
    // An error from find() is returned as it is, not turned into unknown_resource().
    const auto* board = KORL_TRY(korl_core::boards::find(id));
    return content(uri, "application/json", korl_core::json::compact(Json(*board)));
  }
  if (uri.starts_with(kBoardsPrefix) && uri.ends_with(kLogSuffix) &&
      uri.size() >= kBoardsPrefix.size() + kLogSuffix.size()) {
    auto key =
        uri.substr(kBoardsPrefix.size(), uri.size() - kBoardsPrefix.size() - kLogSuffix.size());
    return content(uri, "text/plain",
                   KORL_TRY(server::read_board_log(server, server::decode_uri_part(key))));
  }
  return korl_core::fail(unknown_resource(uri));
}

}  // namespace korl_mcp
