/*
 * Turns one constant table of tools into the JSON that describes them to an MCP client. Each row
 * holds texts, four behaviour flags and a pointer to a function that supplies the input schema.
 * Both public functions pass rows through the same helper, so a tool looked up by name has the
 * same JSON as in the full list. Entries are built afresh on each call, and the code here changes
 * no shared state, so the calls can come in any order.
 */
#include "mcp/catalog.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "mcp/params.hpp"

namespace korl_mcp::catalog {

namespace {

// Rows fill this struct by position, so the order of the fields is part of the table's meaning.
// The four bools in a row convert to each other silently: swapping two fields here, or two values
// in a row, still compiles and publishes wrong hints.
struct Tool {
  // The key that find() compares, so it must be unique: a second row with the same name would be
  // listed by tools() but never found. The views point at string literals, which live as long as
  // the program.
  std::string_view name;
  std::string_view title;
  // A function rather than a Json value, so the table holds no JSON and no schema is asked for
  // until entry() runs. It must not be null, since entry() calls it unchecked.
  const Json& (*schema)();
  // False as soon as a call affects a board, even if its purpose is to read: board_info resets the
  // board and has false, while devices leaves the boards alone and has true.
  bool read_only;
  // True for flash, erase and run, the rows that overwrite or wipe a board's firmware.
  bool destructive;
  // In this table it is true for exactly the rows that are read-only.
  bool idempotent;
  // True for setup alone, which installs tools from outside; doctor works offline and has false.
  bool open_world;
  // Long texts are adjacent literals that the compiler joins with nothing between them, so a piece
  // that ends mid-sentence needs its own trailing space.
  std::string_view description;
};

using namespace korl_mcp::params;

// Row order is the order of the published list. The size must follow the rows: one row too many
// does not compile, but one too few leaves a last element with empty texts and a null schema
// pointer, which tools() would then call.
const std::array<Tool, 22> kTools = {{
    {"doctor", "Check the toolchain", input_schema<Nothing>, true, false, true, false,
     "Check rustup, cargo, espflash, cargo-espflash, esp-generate and the Rust targets, offline. "
     "Run it first; anything missing is fixed by setup."},
    {"setup", "Install the toolchain", input_schema<Setup>, false, false, false, true,
     "Install the pinned esp-rs tools into ~/.korl/bin and the Rust targets (and, for Xtensa "
     "chips, Espressif's Rust fork). Idempotent. A job: progress notifications while it runs."},
    {"chips", "List chips", input_schema<Nothing>, true, false, true, false,
     "List the supported ESP32 chips with architecture, Rust target and whether they are "
     "stable."},
    {"board_catalog", "Board pins", input_schema<BoardCatalog>, true, false, true, false,
     "Pin facts for known dev boards (LED, button, UART pins, documentation). Use the pins from "
     "here, never from memory."},
    {"devices", "List attached boards", input_schema<Nothing>, true, false, true, false,
     "List the attached dev boards: board id, port, USB interface, name, open monitor session "
     "and who is using it. Does not touch the boards."},
    {"board_info", "Read board info", input_schema<Board>, false, false, false, false,
     "Connect to a board and read chip, revision, crystal, flash size and MAC. This resets the "
     "board."},
    {"project_new", "Create a project", input_schema<New>, false, false, false, false,
     "Create a bare-metal esp-hal project with esp-generate, plus AGENTS.md describing the korl "
     "loop, the board's pins and the esp-hal version. Pass board_id to bind the attached board "
     "in korl.toml so flash and reset are allowed."},
    {"project_info", "Describe a project", input_schema<Dir>, true, false, true, false,
     "Name, chip, target, toolchain, release binary and size, korl.toml binding and resolved "
     "esp-rs crates of a project."},
    {"deps", "Resolved crate versions", input_schema<Dir>, true, false, true, false,
     "The esp-hal family crates (esp-hal, esp-println, esp-backtrace, esp-radio, "
     "embassy-executor, defmt, ...) and their exact versions from Cargo.lock."},
    {"context", "Project context", input_schema<Context>, true, false, true, false,
     "Everything an agent needs to write firmware for this project: chip, board pins, esp-hal "
     "version and features, the link to the esp-hal examples of that exact release, attached "
     "boards and open monitor sessions. The same text as AGENTS.md plus live state."},
    {"build", "Build", input_schema<Build>, false, false, false, false,
     "cargo build --release. Compiler errors and warnings come back as diagnostics with file, "
     "line and rustc's rendered message. A job: returns {job, state: \"running\"} after wait_s, "
     "with progress notifications."},
    {"flash", "Flash", input_schema<Flash>, false, true, false, false,
     "Build and write the release binary to the board (cargo espflash flash --release), then "
     "reset it. An open monitor session pauses and follows the new boot. Retries at 115200 baud "
     "before returning needs_human. Needs the board bound in korl.toml. A job."},
    {"erase", "Erase flash", input_schema<Erase>, false, true, false, false,
     "Erase the board's entire flash. The board has no firmware afterwards. Needs [agent] erase "
     "= true in korl.toml. A job."},
    {"reset", "Reset the board", input_schema<Board>, false, false, false, false,
     "Reset the board through the serial lines. An open monitor session sees the new boot."},
    {"run", "Build, flash and watch", input_schema<Run>, false, true, false, false,
     "Build, flash, open a monitor session and read the boot log until `until` matches or "
     "timeout_s passes. Panics come back symbolized with source lines. The session stays open "
     "for monitor_read. A job."},
    {"monitor_start", "Open a monitor session", input_schema<MonitorStart>, false, false, false,
     false,
     "Open (or join the already open) monitor session on a board. korl reads the port itself, "
     "decodes defmt and symbolizes panics against the project's release binary. Opening resets "
     "the board unless reset is false. A session that is already open (the desktop app's, a "
     "terminal's, or this agent's) is joined: reading starts at the join, reset goes through "
     "the project's policy like the reset tool, and a session decoding without a binary takes "
     "the project's. joined says which happened, elf which binary the session decodes with."},
    {"monitor_read", "Read the log", input_schema<MonitorRead>, true, false, true, false,
     "Read a monitor session: new events since the last read, or since boot, filtered by level, "
     "module or regex, waiting up to wait_s or until a line matches `until`. Repeated lines "
     "collapse (×N); panics include the source lines around each project frame. Pass the "
     "returned cursor back to page."},
    {"monitor_write", "Write to the board", input_schema<MonitorWrite>, false, false, false, false,
     "Send text to the board's serial input."},
    {"monitor_stop", "Close a monitor session", input_schema<MonitorStop>, false, false, false,
     false, "Close a monitor session and release the port."},
    {"job_status", "Job status", input_schema<Job>, true, false, true, false,
     "State (running, done, failed, cancelled, or cut: a write stopped part-way), progress and "
     "the last output lines of a job."},
    {"job_wait", "Wait for a job", input_schema<JobWait>, true, false, true, false,
     "Wait up to wait_s (at most 50 s) for a job and return its result, or {job, state: "
     "\"running\"} again. Cancelling this call ends the wait only; the job goes on until "
     "job_cancel."},
    {"job_cancel", "Cancel a job", input_schema<Job>, false, false, false, false,
     "Stop a running job: a build, an erase or run's log watch stops at once (an erase stopped "
     "part-way ends cut: the board may be half-erased). setup and a flash "
     "that is already writing the board are never cut part-way: they run to their end, and the "
     "job ends done or failed with a note that the cancel came too late."},
}};

// Copies everything it takes from the row, the schema included, so a caller may change the result
// without touching the table or the schema function's own object.
Json entry(const Tool& t) {
  // Braces become a JSON object only while each element is a pair that starts with a string; one
  // element of another shape would turn the whole into an array. The keys keep the order written
  // here because Json is an ordered_json. The title goes in twice, at the top level and among the
  // annotations.
  return Json{{"name", t.name},
              {"title", t.title},
              {"description", t.description},
              {"inputSchema", t.schema()},
              {"annotations",
               {{"title", t.title},
                {"readOnlyHint", t.read_only},
                {"destructiveHint", t.destructive},
                {"idempotentHint", t.idempotent},
                {"openWorldHint", t.open_world}}}};
}

}  // namespace

Json tools() {
  // Starts as an explicit array because a default Json is null, and an empty table would then be
  // answered with null instead of [].
  Json list = Json::array();
  for (const auto& t : kTools) list.push_back(entry(t));
  return list;
}

// Scans the rows in order and builds JSON for the matching one only. For "flash" it passes eleven
// rows and returns the entry of the twelfth.
std::optional<Json> find(std::string_view name) {
  for (const auto& t : kTools) {
    // Compares whole names, length included, so "job" matches neither job_status nor job_wait.
    if (t.name == name) return entry(t);
  }
  // Reached for an unknown or empty name; the caller must test the optional before using it.
  return std::nullopt;
}

}  // namespace korl_mcp::catalog
