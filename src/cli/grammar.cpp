// The grammar of the korl command line, declared with CLI11, and the conversion of a parse into
// the records of cli.hpp. This is the only file that sees CLI11; everything it prints is returned
// as a ParseExit so that streams and statuses are ours, not the library's.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

#include "cli/cli.hpp"
#include "cli/output.hpp"
#include "core/base/text.hpp"
#include "core/release/update.hpp"

namespace korl_cli {
namespace {

// A command's position here is its number throughout: build() adds the commands in this order,
// convert() switches on the same position, and command_name() is asked with the index of the
// Commands variant. A new command has to take the same place in all of them, or a line would be
// read into another command's record.
constexpr std::array<std::string_view, kCommandCount> kNames = {
    "new",       "build", "flash", "run",    "monitor", "replay", "erase",  "clean",
    "devices",   "info",  "chips", "boards", "board",   "deps",   "doctor", "setup",
    "uninstall", "log",   "agent", "env",    "context", "mcp",    "update"};

constexpr const char* kAbout =
    "Rust on ESP32 with zero setup: install the tools, scaffold, build, flash and monitor";

// Help texts shared by several subcommands.
constexpr const char* kProjectDir = "Project directory";
constexpr const char* kBoardPort =
    "Board: a port, a board id or a name (default: [board] id in korl.toml, espflash_ports.toml, "
    "or the single connected board)";
constexpr const char* kSerialPort = "Serial port (auto-detected when one board is connected)";
constexpr const char* kJsonEvents = "Newline-delimited JSON events on stdout";
constexpr const char* kJsonDocument = "One JSON document on stdout";
constexpr const char* kUntilLine = "Exit 0 once a line matches this regex";
constexpr const char* kExpect =
    "Exit 0 once lines matching each of these regexes have appeared (repeatable; matched in "
    "order, one line each)";
constexpr const char* kReject = "Exit 1 at once when a line matches this regex (repeatable)";
constexpr const char* kStopAfter = "Stop after this long (30s, 2m) and exit 124";
constexpr const char* kCargoFlashExtra = "Extra arguments for cargo espflash flash, after --";
constexpr const char* kSetupChip =
    "Chips to set up, comma-separated, or `all`. Default: every RISC-V chip. Xtensa chips "
    "(esp32, esp32s2, esp32s3) also install Espressif's Rust fork via espup";

// A parse failure of our own making, reported like the library's.
struct GrammarError {
  std::string message;
};

// An unsigned decimal: digits, optionally after one "+", within the type's range.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One "+" is taken off by hand because from_chars accepts no plus sign. "+5" gives 5, "++5"
  // still has a sign left and fails, and a lone "+" becomes empty and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and calls that a success, so "12x" is
  // caught by where it stopped, not by the error code. A number beyond the type's range is caught
  // by the code.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
CLI::Validator unsigned_check() {
  // A validator of the library answers with an empty string to accept and with a message to
  // refuse. The parse decides; the digits are looked at again just to word the refusal: for a
  // uint32_t, "4294967296" is too large, while "-1" and "fast" are no whole numbers.
  return CLI::Validator(
      [](std::string& input) -> std::string {
        if (parse_unsigned<T>(input)) return {};
        std::string_view digits = input;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        bool all_digits =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (all_digits) return "'" + input + "' is too large";
        return "'" + input + "' is not a non-negative whole number";
      },
      "", "unsigned");
}

// A serial speed to open a port at: a whole number, and not 0, which no port runs at.
CLI::Validator speed_check() {
  return CLI::Validator(
      [](std::string& input) -> std::string {
        // The number check goes first, so text that is no number gets that message and the
        // comparison with 0 below sees a parsed value. Comparing the value rather than the text
        // also refuses "+0" and "000".
        if (auto message = unsigned_check<uint32_t>()(input); !message.empty()) return message;
        if (parse_unsigned<uint32_t>(input) == 0u) {
          return "'" + input + "' is no serial speed; give one such as 115200";
        }
        return {};
      },
      "", "speed");
}

// One command of the grammar with its arguments by id, so that conversion reads each record field
// by the id that names it.
class Command {
 public:
  // The App belongs to the library's tree under Grammar::root; a Command holds plain pointers into
  // it, so copying or moving a Command is cheap and owns nothing.
  explicit Command(CLI::App* app) : app_(app) {}
  CLI::App* app() const { return app_; }
  bool takes_extra() const { return extra_ != nullptr; }

  CLI::Option* flag(std::string_view id, const std::string& names, const std::string& help) {
    // Registered as given at most once, which check_once() enforces after the parse; get_flag()
    // then needs no more than the count.
    return add(id, app_->add_flag(names, help), true);
  }
  // A value that may be absent (or has a default the record supplies).
  CLI::Option* value(std::string_view id, const std::string& names, const std::string& value_name,
                     const std::string& help) {
    auto* o = app_->add_option(names, help);
    // This text replaces what the library would print after the option's names, its list of
    // exclusions included. list_exclusions_in_order() therefore leaves options with a text alone,
    // and one_of() may overwrite it later with the permitted values.
    o->option_text("<" + value_name + ">")->type_name(value_name);
    return add(id, o, true);
  }
  CLI::Option* required(std::string_view id, const std::string& names,
                        const std::string& value_name, const std::string& help) {
    auto* o = value(id, names, value_name, help);
    o->required();
    return o;
  }
  CLI::Option* positional(std::string_view id, const std::string& value_name,
                          const std::string& help) {
    // A name without dashes makes the library treat the option as a positional, filled in the
    // order of declaration: for `korl boards name`, the board comes first and the new name second.
    auto* o = app_->add_option(value_name, help);
    o->required();
    return add(id, o, true);
  }
  // Repeatable: one value per occurrence, all occurrences kept in command-line order.
  CLI::Option* list(std::string_view id, const std::string& names, const std::string& value_name,
                    const std::string& help) {
    auto* o = app_->add_option(names, help);
    o->option_text("<" + value_name + ">")->type_name(value_name);
    // One value per occurrence keeps `--expect a b` from swallowing b. TakeAll is what permits the
    // option to be repeated at all, since the library's default policy refuses a second value.
    o->expected(1);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return add(id, o, false);
  }
  // Arguments for the underlying tool: only what follows the "--" separator, which the parse
  // wrapper splits off itself. Declared so that help lists it.
  void extra(const std::string& help) {
    // Being an open-ended positional, this also catches stray values before the separator, as in
    // `korl build foo`. parse_once() looks at its count and refuses those; the real extra
    // arguments travel through Grammar::extra_values instead.
    extra_ = app_->add_option("EXTRA", help);
    extra_->expected(0, CLI::detail::expected_max_vector_size);
    add("extra", extra_, false);
  }

  // Gives null for an id that was not declared. The getters below dereference the result
  // unchecked, so an id read in convert() has to be one that build() declared on that same
  // command, spelled the same way.
  const CLI::Option* find(std::string_view id) const {
    for (const auto& [arg_id, opt] : args_) {
      if (arg_id == id) return opt;
    }
    return nullptr;
  }

  // Reading a parse result by argument id.
  bool get_flag(std::string_view id) const { return find(id)->count() > 0; }
  std::optional<std::string> get_optional(std::string_view id) const {
    const auto* o = find(id);
    // Absent is kept apart from empty: no occurrence gives nullopt, so the caller can tell "not
    // given" from a value and apply its own default.
    if (o->count() == 0 || o->results().empty()) return std::nullopt;
    return o->results().back();
  }
  std::string get_text(std::string_view id, std::optional<std::string> fallback = {}) const {
    // The order is the value given, then the fallback, then a GrammarError, which parse_once()
    // turns into a usage error. convert() passes "." as the fallback for project directories and
    // none for required positionals.
    if (auto v = get_optional(id)) return *v;
    if (fallback) return *fallback;
    throw GrammarError{"the following required argument was not provided: " + std::string(id)};
  }
  // Gives an empty vector when the option was not used, so lists need no optional.
  std::vector<std::string> get_list(std::string_view id) const { return find(id)->results(); }

  // Flags and single values may be given once; the library lets a repeated flag pass.
  void check_once() const {
    for (const auto& [id, opt] : args_) {
      // Lists and the extra arguments are not in once_, so they may repeat. The count is zero for
      // the options of commands the line did not name, so checking a command that was not reached
      // does no harm.
      if (once_.contains(opt) && opt->count() > 1) {
        throw GrammarError{"the argument '" + opt->get_name(false, true) +
                           "' cannot be used multiple times"};
      }
    }
  }

 private:
  // The one place an option enters the table, so whatever find() can return has passed through
  // here. The pointer stays owned by the App.
  CLI::Option* add(std::string_view id, CLI::Option* opt, bool once) {
    args_.emplace_back(id, opt);
    if (once) once_.insert(opt);
    return opt;
  }

  CLI::App* app_;
  // Stays null for a command without extra(); takes_extra() reads that as "what follows the
  // separator is not for an underlying tool".
  CLI::Option* extra_ = nullptr;
  // The ids are views, not copies, so they have to outlive the Command; the callers here pass
  // string literals.
  std::vector<std::pair<std::string_view, CLI::Option*>> args_;
  std::set<const CLI::Option*> once_;
};

// The whole grammar. Built once per parse; the App must outlive the Commands that point into it.
struct Grammar {
  CLI::App root{kAbout, "korl"};
  // Pointers and references into this vector are handed out by add() and command_of(), so it must
  // not reallocate once they are in use.
  std::vector<Command> commands;  // by subcommand index
  CLI::App* help = nullptr;
  CLI::Option* help_names = nullptr;
  // The nested commands, kept apart so that positions in `commands` stay those of the top level.
  // Each stays empty unless its parent's options were built, so they are tested before use in
  // general code and dereferenced directly only in the parent's own case of convert().
  std::optional<Command> boards_name, agent_set, agent_allow, mcp_install;
  std::vector<CLI::App*> help_subcommands;
  // Set by parse_once() between the parse and convert(), which copies it into the records of
  // build, flash, run and monitor.
  std::vector<std::string> extra_values;  // what followed the separator
  std::string only;                       // the one command to build, or every one

  // What the line asks for decides how much of the grammar is built: a command line that names
  // its command (`korl chips --json`) gets only that command's options, most of the parser's work
  // at start; any other line (help, version, a mistake) gets the whole grammar.
  explicit Grammar(std::string_view command = {}) : only(command) { build(); }

  // Appends, so the order of the calls in build() is what gives each command its index. The
  // reference stays valid because build() reserves room for kCommandCount commands first.
  Command& add(std::string_view name, const std::string& about) {
    commands.emplace_back(root.add_subcommand(std::string(name), about));
    return commands.back();
  }

  // A `help` subcommand for every command that has subcommands: `korl help boards name`.
  void add_help(CLI::App* parent) {
    // The help command is remembered in help_subcommands and not in `commands`: it takes no index
    // and has no record, and help_request() answers it before convert() runs. Accepting zero names
    // lets a bare `korl help` show the parent's own help.
    auto* h = parent->add_subcommand("help", "Show this help, or the help of the given subcommand");
    h->add_option("COMMAND", "The subcommand whose help to show")
        ->expected(0, CLI::detail::expected_max_vector_size)
        ->allow_extra_args();
    help_subcommands.push_back(h);
  }

  // Declares the four options that run, monitor and replay share, under the ids convert() reads in
  // each of their cases. Patterns and duration are taken as plain text here; stop_conditions()
  // judges them later.
  void stop_options(Command& c, const char* until_help, const char* timeout_help) {
    c.value("until", "--until", "UNTIL", until_help);
    c.list("expect", "--expect", "REGEX", kExpect);
    c.list("reject", "--reject", "REGEX", kReject);
    c.value("timeout", "--timeout", "TIMEOUT", timeout_help);
  }

  void build() {
    // Comes before anything is declared because options and subcommands take over these defaults
    // when they are created. It refuses `--json=false`: get_flag() looks only at how often a flag
    // was given, so that would otherwise count as set.
    root.option_defaults()->disable_flag_override();
    root.set_help_flag("-h,--help", "Print help");
    std::string version = "korl ";
    version += korl_core::update::running_version();
    root.set_version_flag("-V,--version", version, "Print version");
    // Sets both the least and the most to one, so at most one top-level command is ever parsed.
    // convert() and deepest() rely on that when they take the first they find.
    root.require_subcommand(1);
    // Without this, adding a later command could move the earlier ones and leave the references
    // that add() returned dangling.
    commands.reserve(kCommandCount);
    // Every command is listed (the help names them all); only the one the line names gets its
    // options, unless the line names none.
    auto full = [this](const Command& c) { return only.empty() || c.app()->get_name() == only; };

    auto& new_ = add("new", "Create a bare-metal Rust project for a chip (esp-generate)");
    if (full(new_)) {
      new_.positional("name", "NAME", "Project name; the project is created in <dir>/<name>");
      new_.value("chip", "--chip", "CHIP", "Chip to target (see `korl chips`)");
      new_.value("board", "--board", "BOARD", "Board to target (see `korl boards`)");
      new_.value("dir", "--dir", "DIR", "Directory to create the project in");
      new_.value("port", "--port", "PORT", "Pin the board's serial port in espflash_ports.toml");
      new_.value(
          "board_id", "--board-id", "ID",
          "Bind the project to a physical board (its id, port or name) in korl.toml's [board] "
          "section");
      new_.list(
          "options", "-o,--option", "OPTIONS",
          "Extra esp-generate options (wifi, embassy, alloc, defmt, probe-rs, ...); `log` is on "
          "unless `defmt` is");
      new_.flag("interactive", "-i,--interactive",
                "Pick options in esp-generate's terminal UI instead of headless generation");
    }

    auto& build = add("build", "Build the project (cargo build --release)");
    if (full(build)) {
      build.value("dir", "--dir", "DIR", kProjectDir);
      build.flag("json", "--json", kJsonEvents);
      build.extra("Extra arguments for cargo build, after --");
    }

    auto& flash = add("flash", "Build and flash the project (cargo espflash flash --release)");
    if (full(flash)) {
      flash.value("dir", "--dir", "DIR", kProjectDir);
      flash.value("port", "--port", "PORT", kBoardPort);
      // The check runs during the parse, so a bad speed becomes a usage error and convert() sees a
      // value that is known to parse.
      flash
          .value("baud", "--baud", "BAUD",
                 "Flashing speed (espflash's default, or espflash.toml, when omitted)")
          ->check(speed_check());
      flash.flag("monitor", "--monitor", "Open the serial monitor after flashing");
      flash.flag("interactive", "-i,--interactive",
                 "Let espflash ask which board to use when several are connected");
      flash.flag("json", "--json", kJsonEvents);
      flash.extra(kCargoFlashExtra);
    }

    auto& run = add("run",
                    "Build, flash and open the serial monitor (cargo espflash flash --release "
                    "--monitor)");
    if (full(run)) {
      run.value("dir", "--dir", "DIR", kProjectDir);
      run.value("port", "--port", "PORT", kBoardPort);
      stop_options(run, "Exit 0 once a monitor line matches this regex",
                   "Stop monitoring after this long (30s, 2m) and exit 124");
      run.flag("json", "--json", kJsonEvents);
      run.extra(kCargoFlashExtra);
    }

    auto& monitor = add("monitor",
                        "Watch a board's serial output. In a terminal without other flags this is "
                        "espflash monitor (Ctrl+R resets, Ctrl+C exits); otherwise korl reads the "
                        "port itself and follows the board through resets");
    if (full(monitor)) {
      monitor.value("dir", "--dir", "DIR",
                    "Project directory; its release binary, if built, resolves backtraces");
      monitor.value("port", "--port", "PORT", kBoardPort);
      monitor
          .value("baud", "--baud", "BAUD", "Serial speed (115200, or MONITOR_BAUD, when omitted)")
          ->check(speed_check());
      stop_options(monitor, kUntilLine, kStopAfter);
      monitor.flag("json", "--json", kJsonEvents);
      monitor.value("record", "--record", "PATH",
                    "Write every event and the raw bytes to this file, for `korl replay`");
      monitor.flag("input", "--input",
                   "Send each line typed on stdin to the board (korl reads the port itself)");
      monitor.extra("Extra arguments for espflash monitor, after --");
    }

    auto& replay = add("replay",
                       "Play back a recording made with `monitor --record`, with its original "
                       "timing");
    if (full(replay)) {
      replay.positional("path", "PATH", "The recording (newline-delimited JSON)");
      replay.flag("fast", "--fast", "Ignore the recorded timestamps and play back flat out");
      stop_options(replay, kUntilLine, kStopAfter);
      replay.flag("json", "--json", kJsonEvents);
    }

    auto& erase = add("erase", "Erase the whole flash of a connected board");
    if (full(erase)) {
      erase.value("port", "--port", "PORT", kSerialPort);
    }

    auto& clean = add("clean", "Remove build artifacts (cargo clean)");
    if (full(clean)) {
      clean.value("dir", "--dir", "DIR", kProjectDir);
    }

    auto& devices = add("devices", "List the serial ports with a dev board on them");
    if (full(devices)) {
      auto* all = devices.flag("all", "--all", "List every serial port, not only known dev boards");
      auto* probe = devices.flag(
          "probe", "--probe",
          "Identify the chip on each port. This connects to and resets every board listed");
      auto* watch =
          devices.flag("watch", "--watch",
                       "Keep running and report boards as they are plugged in and unplugged");
      // The library records an exclusion on both sides, so --all and --probe refuse --watch as
      // well. They do not exclude each other and may be combined.
      watch->excludes(all)->excludes(probe);
      devices.flag("json", "--json", kJsonDocument);
    }

    auto& info = add("info",
                     "Show chip, revision, crystal, flash size and MAC of a connected board "
                     "(resets it)");
    if (full(info)) {
      info.value("port", "--port", "PORT", kSerialPort);
      info.flag("json", "--json", kJsonDocument);
    }

    auto& chips = add("chips", "List the supported chips with their architecture and Rust target");
    if (full(chips)) {
      chips.flag("json", "--json", kJsonDocument);
    }

    auto& boards = add("boards", "List supported boards, or name a connected one");
    if (full(boards)) {
      boards.flag("json", "--json", "");
      // The subcommand is optional: a bare `korl boards` lists, and `korl boards name ...` names
      // one. convert() tells them apart by whether the subcommand was parsed.
      boards.app()->require_subcommand(0, 1);
      boards_name.emplace(boards.app()->add_subcommand(
          "name", "Name a physical board in ~/.korl/boards.toml; `korl devices` shows it"));
      boards_name->positional("board", "BOARD", "The board's id, its port, or its current name");
      boards_name->positional("name", "NAME", "The name: letters, digits, `-`, `_` and `.`");
      boards_name->flag("unseen", "--unseen",
                        "Name an id this computer has not seen as typed, even one character "
                        "from a known board's (boards of one batch)");
      add_help(boards.app());
    }

    auto& board = add("board", "Print board pins, USB identities and documentation");
    if (full(board)) {
      board.positional("id", "ID", "");
      board.flag("json", "--json", "");
    }

    auto& deps = add("deps", "Print resolved API dependency versions from Cargo.lock");
    if (full(deps)) {
      deps.value("dir", "--dir", "DIR", "");
      deps.flag("json", "--json", "");
    }

    auto& doctor = add("doctor", "Check rustup, cargo, the tools and the Rust targets, offline");
    if (full(doctor)) {
      doctor.flag("json", "--json", kJsonDocument);
    }

    auto& setup = add("setup",
                      "Install the esp-rs tools into ~/.korl/bin and the Rust targets for your "
                      "chips");
    if (full(setup)) {
      setup.value("chip", "--chip", "CHIP", kSetupChip);
      setup.flag(
          "shell", "--shell",
          "Append `eval \"$(korl env)\"` to your shell config so plain cargo finds the tools");
    }

    auto& uninstall = add("uninstall",
                          "Remove what korl setup installed; say what with flags, or choose with "
                          "-i");
    if (full(uninstall)) {
      uninstall.flag("home", "--home",
                     "Remove ~/.korl (the tools, the export file, the update cache)");
      uninstall.flag("xtensa", "--xtensa",
                     "Remove Espressif's Rust fork: espup uninstall, ~/.espup, the export file");
      uninstall.flag("targets", "--targets", "Remove the RISC-V Rust targets from rustup");
      uninstall.flag("shell", "--shell",
                     "Remove the `eval \"$(korl env)\"` line from your shell config");
      uninstall.flag("binary", "--self", "Remove the korl binary itself");
      uninstall.flag("all", "--all", "Everything above");
      uninstall.flag("interactive", "-i,--interactive", "Ask about each item in the terminal");
    }

    auto& log = add("log",
                    "Show the agent audit log (~/.korl/agent.log): every tool call an agent made "
                    "through korl");
    if (full(log)) {
      log.flag("json", "--json", kJsonDocument);
      log.value("tail", "--tail", "N", "Only the last N entries")
          ->check(unsigned_check<uint64_t>());
    }

    auto& agent = add("agent",
                      "Show what AI agents may do to boards in a project (`[agent]` in korl.toml), "
                      "or change it");
    if (full(agent)) {
      agent.value("dir", "--dir", "DIR", kProjectDir);
      agent.flag("json", "--json", "One JSON document on stdout: the resulting policy");
      agent.app()->require_subcommand(0, 1);
      agent_set.emplace(agent.app()->add_subcommand("set",
                                                    "Change the policy; keys you leave out stay as "
                                                    "they are, comments in korl.toml are kept"));
      auto* boards_opt =
          agent_set->list("boards", "--boards", "BOARDS",
                          "The boards agents may touch, by id, name or port, comma-separated");
      // Each occurrence is split at commas and the pieces are gathered in order: `--boards a,b
      // --boards c` gives a, b and c.
      boards_opt->delimiter(',');
      auto* no_boards =
          agent_set->flag("no_boards", "--no-boards", "Let agents touch no board at all");
      auto* bound = agent_set->flag(
          "bound_board", "--bound-board",
          "Let agents touch only the project's `[board] id` (the default without `boards`)");
      // With the next line this makes the three ways of choosing boards exclude each other
      // pairwise. Each pair needs stating just once because an exclusion works both ways.
      boards_opt->excludes(no_boards)->excludes(bound);
      no_boards->excludes(bound);
      one_of(agent_set->value("flash", "--flash", "FLASH",
                              "Whether agents may flash the allowed boards"),
             "FLASH", {"on", "off"});
      one_of(agent_set->value("erase", "--erase", "ERASE",
                              "Whether agents may erase the allowed boards"),
             "ERASE", {"on", "off"});
      agent_allow.emplace(agent.app()->add_subcommand(
          "allow", "The smallest change that lets agents do one thing to one board"));
      one_of(agent_allow->positional("action", "ACTION", "What to allow"), "ACTION",
             {"flash", "erase", "reset"});
      agent_allow->value("board", "--board", "BOARD",
                         "The board, by id, name or port; default: the project's board, else the "
                         "one attached");
      // --dir and --json of `agent` are global: given after `set` or `allow` they reach `agent`.
      agent_set->app()->fallthrough();
      agent_allow->app()->fallthrough();
      add_help(agent.app());
    }

    // Takes no options, so the reference is dropped, but the call is still needed to hold index 19
    // for `env`.
    add("env", "Print the shell exports that put korl's tools on the PATH: eval \"$(korl env)\"");

    auto& context = add("context",
                        "Print what an agent needs to write firmware here: chip, board pins, "
                        "esp-hal version and features, the esp-hal examples link for its exact "
                        "release, attached boards");
    if (full(context)) {
      context.value("dir", "--dir", "DIR", kProjectDir);
      context.value("board", "--board", "BOARD",
                    "Board id (see `korl boards`) when the project does not record one");
      context.flag("json", "--json", kJsonDocument);
    }

    auto& mcp = add("mcp",
                    "Serve the Model Context Protocol on stdio for AI agents (Claude Code, Cursor, "
                    "Codex, ...)");
    if (full(mcp)) {
      mcp.app()->require_subcommand(0, 1);
      // Optional like the others: without `install` the command leaves the record's inner command
      // unset, and with it --client becomes required.
      mcp_install.emplace(mcp.app()->add_subcommand(
          "install",
          "Add korl to an MCP client: write its config file, or print the command that does"));
      one_of(mcp_install->required("client", "--client", "CLIENT", "The client to configure"),
             "CLIENT", {"claude-code", "claude-desktop", "cursor", "codex", "vscode"});
      mcp_install->flag("print", "--print", "Print the config instead of writing it");
      add_help(mcp.app());
    }

    auto& update = add("update", "Update korl itself to the latest release");
    if (full(update)) {
      update.flag("check", "--check", "Only report whether a newer release exists");
      update.flag("force", "--force", "Reinstall even when already on the latest release");
      update.flag("quiet", "--quiet", "Print nothing (used by the daily background check)")
          ->group("");  // hidden from help
    }

    // Added to the root itself and after the commands; since it is not part of `commands`, it
    // shifts no index.
    add_help(&root);

    // Has to come last, when all exclusions are declared. `commands` holds just the top level, so
    // `agent set`, which has exclusions of its own, is named separately.
    for (auto& c : commands) list_exclusions_in_order(c.app());
    if (agent_set) list_exclusions_in_order(agent_set->app());
  }

  // The library lists the options an option excludes in the order of their addresses, so a
  // command's help changed from run to run; they are listed in the order they were declared.
  static void list_exclusions_in_order(CLI::App* app) {
    // The library gives the options in the order they were declared, and walking this list twice
    // is what fixes the order of the text. For devices, --watch gets "Excludes: --all --probe" and
    // --all gets "Excludes: --watch".
    auto options = app->get_options();
    for (auto* o : options) {
      // Setting a text on an option that already has one would wipe its value name from the help,
      // so `--boards` of `agent set` keeps its own text while --no-boards and --bound-board list
      // what they exclude.
      if (!o->get_option_text().empty() || o->get_excludes().empty()) continue;
      std::string text = "Excludes:";
      for (auto* other : options) {
        if (o->get_excludes().count(other) == 0) continue;
        text += ' ';
        text += other->get_name();
      }
      o->option_text(text);
    }
  }

  // Compares addresses, not names, because names repeat: `name` is also an argument id and each
  // `help` is an App of its own. The root and the help commands have no Command and give null,
  // which callers have to check.
  const Command* command_of(const CLI::App* app) const {
    for (const auto& c : commands) {
      if (c.app() == app) return &c;
    }
    for (const auto* c : {&boards_name, &agent_set, &agent_allow, &mcp_install}) {
      if (*c && (*c)->app() == app) return &**c;
    }
    return nullptr;
  }

  // The innermost subcommand the parse reached, for usage lines and the extra arguments.
  const CLI::App* deepest() const {
    // Follows the parsed subcommands down from the root: `korl agent set --flash on` gives root,
    // agent, set. It also works after a failed parse, where it yields the command reached before
    // the mistake, so the usage shown fits.
    const CLI::App* at = &root;
    while (true) {
      auto subs = at->get_subcommands();
      if (subs.empty()) return at;
      at = subs.front();
    }
  }

  std::string prefix_of(const CLI::App* app) const {
    // Walks upwards and puts each parent in front, so for `name` under `boards` it goes from
    // "boards" to "korl boards". The root has no parent and gets an empty prefix.
    std::string prefix;
    for (const auto* a = app->get_parent(); a != nullptr; a = a->get_parent()) {
      prefix = prefix.empty() ? a->get_name() : a->get_name() + " " + prefix;
    }
    return prefix;
  }

  std::string usage_of(const CLI::App* app) const {
    std::string name = prefix_of(app);
    // The empty prefix of the root is handled apart to avoid a leading space: the root is "korl",
    // its build command "korl build".
    name = name.empty() ? app->get_name() : name + " " + app->get_name();
    return CLI::Formatter().make_usage(app, name);
  }

  // The help of one command, never that of a subcommand the parse passed through (`korl boards
  // help` shows the help of `boards`).
  std::string help_of(const CLI::App* app) const {
    std::string name = prefix_of(app);
    name = name.empty() ? app->get_name() : name + " " + app->get_name();
    return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
  }

  // A value set: checked by the library, listed in the help after the value name.
  static void one_of(CLI::Option* o, const std::string& value_name,
                     std::vector<std::string> values) {
    // Builds the list for the help before the values are moved into the check below. A positional
    // shows "{flash,erase,reset}"; an option keeps its value name, as in "<FLASH>:{on,off}".
    std::string listed;
    for (const auto& v : values) listed += (listed.empty() ? "" : ",") + v;
    o->option_text(o->get_positional() ? "{" + listed + "}"
                                       : "<" + value_name + ">:{" + listed + "}");
    // The check refuses other values during the parse, which is what lets convert() treat its last
    // alternative as the one value left over.
    o->check(CLI::IsMember(std::move(values)));
  }

  // Reads every record field from the parse, by argument id.
  Cli convert() const {
    // Runs before any field is read, because the getters would otherwise quietly settle a
    // repetition: `korl chips --json --json` ends here in a GrammarError instead of reading as a
    // single flag.
    for (const auto& c : commands) c.check_once();
    for (const auto* c : {&boards_name, &agent_set, &agent_allow, &mcp_install}) {
      if (*c) (*c)->check_once();
    }

    const CLI::App* chosen = nullptr;
    size_t index = 0;
    // The position found here is the command's index, the same number that kNames and the switch
    // below use.
    for (; index < commands.size(); ++index) {
      if (commands[index].app()->parsed()) {
        chosen = commands[index].app();
        break;
      }
    }
    if (chosen == nullptr) throw GrammarError{"a subcommand is required but one was not provided"};
    const Command& c = commands[index];
    const std::string dot = ".";
    // An absent speed stays absent, which leaves the default to whoever opens the port or runs the
    // tool. Given values have passed speed_check(), so nullopt from the parse is not expected
    // here.
    auto baud = [&](std::string_view id) -> std::optional<uint32_t> {
      if (auto v = c.get_optional(id)) return parse_unsigned<uint32_t>(*v);
      return std::nullopt;
    };
    auto toggle = [](const Command& cmd, std::string_view id) -> std::optional<Toggle> {
      auto v = cmd.get_optional(id);
      if (!v) return std::nullopt;
      // Anything but "on" counts as off, which holds because one_of() let through no other value
      // than those two. An option not given stays nullopt, meaning the policy key is left as it
      // is.
      return *v == "on" ? Toggle::On : Toggle::Off;
    };

    // The records are filled by position, so the arguments have to follow the order of the fields
    // in cli.hpp. Neighbouring fields often share a type, so two swapped ones would compile and
    // quietly exchange their values.
    switch (index) {
      case 0:
        return {New{c.get_text("name"), c.get_optional("chip"), c.get_optional("board"),
                    c.get_text("dir", dot), c.get_optional("port"), c.get_optional("board_id"),
                    c.get_list("options"), c.get_flag("interactive")}};
      case 1:
        return {Build{c.get_text("dir", dot), c.get_flag("json"), extra_values}};
      case 2:
        return {Flash{c.get_text("dir", dot), c.get_optional("port"), baud("baud"),
                      c.get_flag("monitor"), c.get_flag("interactive"), c.get_flag("json"),
                      extra_values}};
      case 3:
        return {Run{c.get_text("dir", dot), c.get_optional("port"), c.get_optional("until"),
                    c.get_list("expect"), c.get_list("reject"), c.get_optional("timeout"),
                    c.get_flag("json"), extra_values}};
      case 4:
        return {Monitor{c.get_text("dir", dot), c.get_optional("port"), baud("baud"),
                        c.get_optional("until"), c.get_list("expect"), c.get_list("reject"),
                        c.get_optional("timeout"), c.get_flag("json"), c.get_optional("record"),
                        c.get_flag("input"), extra_values}};
      case 5:
        return {Replay{c.get_text("path"), c.get_flag("fast"), c.get_optional("until"),
                       c.get_list("expect"), c.get_list("reject"), c.get_optional("timeout"),
                       c.get_flag("json")}};
      case 6:
        return {Erase{c.get_optional("port")}};
      case 7:
        return {Clean{c.get_text("dir", dot)}};
      case 8:
        return {Devices{c.get_flag("all"), c.get_flag("probe"), c.get_flag("watch"),
                        c.get_flag("json")}};
      case 9:
        return {Info{c.get_optional("port"), c.get_flag("json")}};
      case 10:
        return {Chips{c.get_flag("json")}};
      case 11: {
        Boards b{c.get_flag("json"), std::nullopt};
        // Whether the subcommand was parsed decides between listing and naming; without it the
        // record's command stays nullopt.
        if (boards_name->app()->parsed()) {
          b.command = Name{boards_name->get_text("board"), boards_name->get_text("name"),
                           boards_name->get_flag("unseen")};
        }
        return {b};
      }
      case 12:
        return {Board{c.get_text("id"), c.get_flag("json")}};
      case 13:
        return {Deps{c.get_text("dir", dot), c.get_flag("json")}};
      case 14:
        return {Doctor{c.get_flag("json")}};
      case 15:
        return {Setup{c.get_optional("chip"), c.get_flag("shell")}};
      case 16:
        return {Uninstall{c.get_flag("home"), c.get_flag("xtensa"), c.get_flag("targets"),
                          c.get_flag("shell"), c.get_flag("binary"), c.get_flag("all"),
                          c.get_flag("interactive")}};
      case 17: {
        // Not given and zero are different here: without --tail the value stays nullopt, while
        // `--tail 0` arrives as 0.
        std::optional<uint64_t> tail;
        if (auto v = c.get_optional("tail")) tail = parse_unsigned<uint64_t>(*v);
        return {Log{c.get_flag("json"), tail}};
      }
      case 18: {
        Agent a{c.get_text("dir", dot), c.get_flag("json"), std::nullopt};
        if (agent_set->app()->parsed()) {
          const Command& s = *agent_set;
          // A bare `korl agent set` would change nothing, so it is refused. The library can demand
          // one particular option but has not been told of this "at least one of five" rule, hence
          // the check by hand.
          if (!s.get_flag("no_boards") && !s.get_flag("bound_board") &&
              s.get_list("boards").empty() && !s.get_optional("flash") &&
              !s.get_optional("erase")) {
            throw GrammarError{
                "one of --boards, --no-boards, --bound-board, --flash or --erase is required"};
          }
          a.command = Set{s.get_list("boards"), s.get_flag("no_boards"), s.get_flag("bound_board"),
                          toggle(s, "flash"), toggle(s, "erase")};
        } else if (agent_allow->app()->parsed()) {
          const Command& s = *agent_allow;
          // The grammar admits only the policy's own action names.
          auto act = korl_core::config::action_from_name(s.get_text("action"));
          a.command = Allow{act.value_or(Action::Flash), s.get_optional("board")};
        }
        return {a};
      }
      case 19:
        return {Env{}};
      case 20:
        return {Context{c.get_text("dir", dot), c.get_optional("board"), c.get_flag("json")}};
      case 21: {
        // Without `install` the inner command stays unset.
        Mcp m;
        if (mcp_install->app()->parsed()) {
          std::string client = mcp_install->get_text("client");
          // The last branch needs no comparison: one_of() admits five names, and four are tested
          // here. A client added to that list without a branch of its own would be taken for
          // VsCode.
          Client cl = client == "claude-code"      ? Client::ClaudeCode
                      : client == "claude-desktop" ? Client::ClaudeDesktop
                      : client == "cursor"         ? Client::Cursor
                      : client == "codex"          ? Client::Codex
                                                   : Client::VsCode;
          m.command = Install{cl, mcp_install->get_flag("print")};
        }
        return {m};
      }
      case 22:
        return {Update{c.get_flag("check"), c.get_flag("force"), c.get_flag("quiet")}};
      default:
        // Reached when a command was added to build() without a case here; the line then ends in a
        // usage error rather than in some other command's record.
        throw GrammarError{"the subcommand '" + chosen->get_name() + "' wasn't recognized"};
    }
  }

  // `korl help [COMMAND...]`: the help of the named command, walking down from where `help` sits.
  std::optional<ParseExit> help_request() const {
    // There are several help commands, one for the root and one for each command that has
    // subcommands, and at most one of them was parsed. The walk starts at its parent, so `korl
    // help boards name` and `korl boards help name` reach the same command.
    for (const auto* h : help_subcommands) {
      if (!h->parsed()) continue;
      const CLI::App* target = h->get_parent();
      // With no names the loop does nothing and the parent's own help is shown.
      for (const auto& name : h->get_option("COMMAND")->results()) {
        const CLI::App* next = nullptr;
        try {
          // The library throws for an unknown name; swallowing that leaves `next` null, so an
          // unknown name and `help` itself share the refusal below, worded against the command
          // reached so far.
          next = target->get_subcommand(name);
        } catch (const CLI::OptionNotFound&) {
        }
        if (next == nullptr || next->get_name() == "help") {
          return failure("the subcommand '" + name + "' wasn't recognized", target);
        }
        target = next;
      }
      // Asked-for help is a success: status 0, with the text meant for standard output, unlike
      // failure().
      return ParseExit{0, help_of(target), {}};
    }
    return std::nullopt;
  }

  ParseExit failure(const std::string& message, const CLI::App* at) const {
    // Each usage error takes this form: status 2, nothing for standard output, and on standard
    // error the message, the usage of the command at fault and a pointer to --help.
    return ParseExit{
        2,
        {},
        "error: " + message + "\n\n" + usage_of(at) + "\nFor more information, try '--help'.\n"};
  }
};

// The first bare "--" splits the command line: what follows it belongs to the underlying tool.
struct Split {
  std::vector<std::string> head;  // program path and everything before the separator
  // Absent when there was no separator, present but empty for `korl build --`; parse_args()
  // decides by its presence, not by its content.
  std::optional<std::vector<std::string>> tail;
};

Split split_at_separator(std::span<const std::string> args) {
  Split s;
  for (size_t i = 0; i < args.size(); ++i) {
    // Starts after the program path. Only the first separator splits, so in `korl build -- a -- b`
    // the tail is a, --, b and the tool gets its own separator.
    if (i > 0 && args[i] == "--") {
      s.tail.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return s;
    }
    s.head.push_back(args[i]);
  }
  return s;
}

using Outcome = std::variant<Cli, ParseExit>;

struct Attempt {
  Outcome outcome;
  // Tells parse_args() whether this reading settles the line or a second one over the whole line
  // is due.
  bool extra_command = false;  // the innermost command reached takes arguments after --
};

// One run of the library's parser over `args` (program path first). `tail` is what followed the
// separator when `args` stops before it; it becomes the extra arguments of the command.
Attempt parse_once(const std::vector<std::string>& args,
                   const std::optional<std::vector<std::string>>& tail) {
  // The root takes no option with a value, so a command named first is the one the parse enters.
  std::string_view named;
  if (args.size() > 1 && std::find(kNames.begin(), kNames.end(), args[1]) != kNames.end()) {
    named = args[1];
  }
  // An empty name builds the whole grammar. The Grammar lives for this one parse; what is returned
  // holds copies, not pointers into it.
  Grammar g(named);
  // The library takes its arguments last first and consumes them from the back. Stopping one short
  // of rend() leaves out the program path: korl, build, --json becomes --json, build. `args` must
  // therefore hold at least the program path.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  // Asked after the parse, in the failure branches too: `korl build --bogus -- x` has reached
  // build, so its error stands and the line is not read a second time.
  auto takes_extra = [&g] {
    const Command* cmd = g.command_of(g.deepest());
    return cmd != nullptr && cmd->takes_extra();
  };
  try {
    g.root.parse(reversed);
    // Comes before convert(), which has no record for a help command and would report a missing
    // subcommand.
    if (auto help = g.help_request()) return {*help};
    const auto* at = g.deepest();
    if (takes_extra()) {
      const auto* extra = g.command_of(at)->find("extra");
      // Only the separator introduces them: a stray value before it is a mistake.
      if (extra->count() > 0) {
        return {g.failure("unexpected argument '" + extra->results().front() +
                              "'; arguments for the underlying tool go after --",
                          at),
                true};
      }
      // Has to happen before convert(), which copies these values into the record.
      if (tail) g.extra_values = *tail;
    }
    // This inner try reports faults found during conversion against the command reached, in the
    // same form as the library's own.
    try {
      return {g.convert(), takes_extra()};
    } catch (const GrammarError& e) {
      return {g.failure(e.message, at), takes_extra()};
    }
  } catch (const CLI::CallForHelp&) {
    // The handlers for help and version stand before the one for ParseError because the library
    // derives both from it; the other way round, --help would end as a usage error. Asking the
    // root is enough: its help() passes on to the subcommand that was parsed.
    return {ParseExit{0, g.root.help(), {}}};
  } catch (const CLI::CallForVersion& e) {
    return {ParseExit{0, std::string(e.what()) + "\n", {}}};
  } catch (const CLI::ParseError& e) {
    // The message is the library's, but the status, the usage line and the layout come from
    // failure().
    return {g.failure(e.what(), g.deepest()), takes_extra()};
  }
}

}  // namespace

std::string_view command_name(std::size_t index) {
  // An index past the table gives an empty name, which equals no command. The views point at
  // string literals and stay valid for the life of the program.
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::variant<Cli, ParseExit> Cli::parse_args(std::span<const std::string> args) {
  if (args.size() <= 1) {
    Grammar g;
    // A bare `korl` shows the full help as an error: status 2 and the text on standard error,
    // while `korl --help` gives status 0 and standard output.
    return ParseExit{2, {}, g.root.help()};
  }
  for (size_t i = 1; i < args.size(); ++i) {
    // Checked before anything else looks at the arguments, since later messages repeat them. The
    // message gives the position rather than the bytes, and counts the first argument after the
    // program path as 1.
    if (!korl_core::text::is_valid_utf8(args[i])) {
      Grammar g;
      return g.failure("invalid UTF-8 was detected in argument " + std::to_string(i), &g.root);
    }
  }
  // The library would only say that a subcommand is missing.
  if (const std::string& first = args[1];
      !first.starts_with("-") && first != "help" &&
      std::find(kNames.begin(), kNames.end(), first) == kNames.end()) {
    Grammar g;
    return g.failure("the subcommand '" + first + "' wasn't recognized", &g.root);
  }
  Split split = split_at_separator(args);
  // Without a separator one reading is enough.
  if (!split.tail) return parse_once(split.head, std::nullopt).outcome;
  // With a separator, the line is first read as a command of build, flash, run or monitor with
  // its extra arguments split off. Any other command treats what follows "--" as values of its
  // own positionals, which the library handles when it sees the whole line.
  Attempt before = parse_once(split.head, split.tail);
  if (before.extra_command) return before.outcome;
  // Help or version asked for before the separator, as in `korl --version -- x`, is already
  // answered; reading the line again could turn that answer into an error.
  if (auto* exit = std::get_if<ParseExit>(&before.outcome); exit != nullptr && exit->status == 0) {
    return before.outcome;
  }
  // Even a first reading that succeeded is dropped here, because it did not see the tail: `korl
  // chips -- foo` must not lose foo silently. `korl board -- x` works the other way round: the
  // first reading misses the id, and this one finds it.
  return parse_once(std::vector<std::string>(args.begin(), args.end()), std::nullopt).outcome;
}

Cli Cli::parse(int argc, char** argv) {
  // The strings are copied once here, and the span handed to parse_args() refers to this vector,
  // so it has to live until the outcome is there.
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_args(args);
  // The caller gets control back only with a command to run; the other outcome ends the process
  // below.
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  // Both texts are written straight to their descriptors, and the failure check below has to come
  // after them to learn whether the first one arrived.
  output::write_fd(STDOUT_FILENO, exit.out);
  output::write_fd(STDERR_FILENO, exit.err);
  // Help that could not be written was not given.
  if (auto unwritten = output::standard_output_failure(); unwritten && exit.status == 0) {
    output::error(*unwritten);
    std::_Exit(1);
  }
  // Leaves without running destructors or flushing stdio, which loses nothing of the help or error
  // text since write_fd() took the descriptor itself.
  std::_Exit(exit.status);
}

}  // namespace korl_cli
