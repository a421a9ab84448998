/*
 * Checks the rules that read a failed flash run, mostly as tables of output lines and errors with
 * the verdict expected for each. The single verdicts come first (corrupted upload, silent
 * bootloader, busy port, absent board), then explain and diagnose, which weigh such signs against
 * each other, and last flash_with_retry. The retry tests replace the real flash by a Script, which
 * hands out prepared lines and results and records the speeds and reports it was given. kCorrupted
 * and kNoSync are the shared samples of tool output.
 */
#include "core/device/recover.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace korl_core::recover {
namespace {

using Strings = std::vector<std::string>;

const Strings kCorrupted = {
    "[2025-01-01T00:00:00Z INFO ] Flashing has completed!",
    "Error:   × The bootloader returned an error",
    "  ├─▶ Error while running FlashDeflData command",
    "  ╰─▶ Received message has invalid CRC",
};
const std::string kNoSync = "Download mode successfully detected, but getting no sync reply";

Error unreachable(std::string detail) {
  return Error{error::BoardUnreachable{"/dev/ttyUSB0", std::move(detail)}};
}

TEST(RecoverTest, UploadCorruptedNeedsBootloaderErrorBadDataAndADataCommand) {
  struct Case {
    std::string name;
    Strings lines;
    std::optional<std::string> command;
  };
  // The cases that expect no command each lack or bend one ingredient of the verdict. In the
  // MemData case the error lines follow the commands and `Other (0x05)` takes the place of the CRC
  // line, so neither that line order nor the CRC wording is required. FlashBegin is passed over
  // there, and MemData wins because it comes before FlashData.
  const std::vector<Case> cases = {
      {"all three", kCorrupted, "FlashDeflData"},
      {"no bad data", {kCorrupted[1], kCorrupted[2]}, std::nullopt},
      {"no bootloader error", {kCorrupted[2], kCorrupted[3]}, std::nullopt},
      {"begin command only",
       {kCorrupted[1], "Error while running FlashBegin command", kCorrupted[3]},
       std::nullopt},
      {"first data command wins",
       {"Error while running FlashBegin command", "Error while running MemData command",
        "Error while running FlashData command", "The bootloader returned an error",
        "Other (0x05)"},
       "MemData"},
      {"text after the command word is not a command",
       {kCorrupted[1], "Error while running FlashData command now", kCorrupted[3]},
       std::nullopt},
      {"two phrases on one line, the first ends early",
       {kCorrupted[1], "Error while running X Error while running FlashData command",
        kCorrupted[3]},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = upload_corrupted(c.lines);
    if (!c.command) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(got->is<error::UploadCorrupted>()) << c.name;
    EXPECT_EQ(got->get<error::UploadCorrupted>()->command, *c.command) << c.name;
  }
}

TEST(RecoverTest, ConnectionFailedUnlessBusyOrCorrupted) {
  Strings lines = {"Failed to connect to the device"};
  EXPECT_TRUE(connection_failed(lines));
  Strings busy = lines;
  // The connection failure line is still present in both variants, so the added text alone must
  // overrule it.
  busy.push_back("Resource busy");
  EXPECT_FALSE(connection_failed(busy));
  Strings corrupted = lines;
  corrupted.insert(corrupted.end(), kCorrupted.begin(), kCorrupted.end());
  EXPECT_FALSE(connection_failed(corrupted));
  EXPECT_FALSE(connection_failed(Strings{"Flashing has completed!"}));
}

TEST(RecoverTest, BusyPortPrefersTheFullerTextAnywhereInTheOutput) {
  // The first case has the short text on an earlier line than the full one, and the full one must
  // still win; stopping at the first line that holds either text would give `Resource busy`. The
  // third case shows that letter case counts.
  struct Case {
    Strings lines;
    std::optional<std::string> detail;
  } cases[] = {
      {{"Error: Resource busy", "Device or resource busy (os error 16)"},
       "Device or resource busy"},
      {{"x", "Resource busy"}, "Resource busy"},
      {{"device or resource busy"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = busy_port(c.lines, "/dev/ttyACM0");
    // ASSERT ends the test on a mismatch, so once an error was found, the case's detail is known
    // to be set and can be dereferenced below.
    ASSERT_EQ(found.has_value(), c.detail.has_value());
    if (!found) continue;
    EXPECT_EQ(found->message(),
              "could not talk to the board on /dev/ttyACM0: " + *c.detail +
                  ". Check the cable, pick the port with `korl devices`, and make sure nothing "
                  "else has it open.");
    EXPECT_EQ(found->code(), ErrorCode::BoardUnreachable);
  }
}

TEST(RecoverTest, BoardMissingByErrorKind) {
  struct Case {
    std::string name;
    Error error;
    Strings lines;
    bool missing;
  };
  const Strings no_port = {"Error: espflash::serial_not_found"};
  // For BoardUnreachable the error's own detail decides and the lines are ignored. PortRequired
  // counts as an absent board only when its list of ports is empty. CommandFailed says nothing
  // about the port, so there the lines decide. Busy text beats not-found text in both sources.
  const std::vector<Case> cases = {
      {"unreachable, not found", unreachable("Serial port not found"), {}, true},
      {"unreachable, no such file", unreachable("No such file or directory"), {}, true},
      {"unreachable, busy beats not found",
       unreachable("Device or resource busy; not found"),
       {},
       false},
      {"unreachable ignores lines", unreachable("timed out"), no_port, false},
      {"port required with ports", Error{error::PortRequired{{"/a", "/b"}}}, {}, false},
      {"port required without ports", Error{error::PortRequired{{}}}, {}, true},
      {"board not attached", Error{error::BoardNotAttached{"x"}}, {}, true},
      {"other error, no-port line", Error{error::CommandFailed{"x"}}, no_port, true},
      {"other error, no-port and busy lines",
       Error{error::CommandFailed{"x"}},
       {no_port[0], "Device or resource busy"},
       false},
      {"other error, no lines", Error{error::CommandFailed{"x"}}, {}, false},
  };
  // What another process's hub reports decides the same way as the error itself.
  auto remote = [](const Error& e) { return Error{error::Remote{e.report()}}; };
  for (const auto& c : cases) {
    EXPECT_EQ(board_missing(remote(c.error), c.lines), c.missing) << "remote " << c.name;
  }
  for (const auto& c : cases) EXPECT_EQ(board_missing(c.error, c.lines), c.missing) << c.name;
}

TEST(RecoverTest, ExplainNamesACorruptedUploadOnlyForRealFailures) {
  // A success stays a success even when the lines look corrupted, and an interruption keeps its
  // own error; only the plain command failure below is replaced.
  EXPECT_TRUE(explain({}, kCorrupted));
  auto interrupted = explain(fail(Error{error::Interrupted{}}), kCorrupted);
  EXPECT_TRUE(interrupted.error().is<error::Interrupted>());
  auto failed = explain(fail(Error{error::CommandFailed{"x"}}), kCorrupted);
  EXPECT_TRUE(failed.error().is<error::UploadCorrupted>());
  auto plain = explain(fail(Error{error::CommandFailed{"x"}}), Strings{"no"});
  EXPECT_TRUE(plain.error().is<error::CommandFailed>());
}

TEST(RecoverTest, DiagnoseOrderOfRules) {
  const Error other{error::CommandFailed{"cargo espflash flash failed"}};
  const Strings no_answer = {kNoSync};
  EXPECT_FALSE(diagnose(Error{error::UploadCorrupted{"FlashData"}}, {}, true));
  // BoardNotAttached counts as an absent board, but the corrupted upload in the lines outranks it,
  // so no person is asked to replug.
  EXPECT_FALSE(diagnose(Error{error::BoardNotAttached{"x"}}, kCorrupted, true));
  EXPECT_EQ(diagnose(other, Strings{"Serial port not found"}, false),
            (NeedsHuman{HumanAction::Replug, std::string(kReplugMessage)}));
  // At another speed the slow retry is still open, so silence asks nothing of a person yet; the
  // same lines at the slow speed do.
  EXPECT_FALSE(diagnose(other, no_answer, false));
  EXPECT_EQ(diagnose(other, no_answer, true),
            (NeedsHuman{HumanAction::DownloadMode, std::string(kDownloadModeMessage)}));
  EXPECT_FALSE(diagnose(other, Strings{"something else"}, true));
}

TEST(RecoverTest, NeedsHumanJson) {
  nlohmann::ordered_json j = NeedsHuman{HumanAction::Replug, "plug it"};
  // The comparison is on the text, so the key order matters: ordered_json keeps the order of
  // insertion, and action has to be written before message.
  EXPECT_EQ(json::compact(j), R"({"action":"replug","message":"plug it"})");
  auto back = needs_human_from_json(
      *json::parse_strict(R"({"extra":1,"message":"m","action":"download_mode"})"));
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, (NeedsHuman{HumanAction::DownloadMode, "m"}));
  // An unknown action, an absent message, an absent action and an action that is not a string are
  // each refused, whereas the extra key and the swapped order above were accepted.
  for (const char* bad : {R"({"action":"wave","message":"m"})", R"({"action":"replug"})",
                          R"({"message":"m"})", R"({"action":1,"message":"m"})"}) {
    EXPECT_FALSE(needs_human_from_json(*json::parse_strict(bad))) << bad;
  }
}

// A scripted flash step: each call prints its lines and gives its result.
struct Script {
  struct Step {
    Strings lines;
    Result<void> result;
  };
  explicit Script(std::vector<Step> s) : steps(std::move(s)) {}
  std::vector<Step> steps;
  // Gets one entry per attempt, so its size also tells which step is next.
  std::vector<std::optional<uint32_t>> bauds;
  Strings reports;

  Flashed run(std::optional<uint32_t> baud, bool cancelled = false) {
    std::atomic<bool> cancel{cancelled};
    return flash_with_retry(
        baud, cancel, [&](std::string_view s) { reports.emplace_back(s); },
        [&](std::optional<uint32_t> b, Strings& lines) -> Result<void> {
          // Looked up before the push below, which moves the count on. at() throws when the steps
          // are used up, so one attempt more than scripted cannot go unnoticed.
          auto& step = steps.at(bauds.size());
          bauds.push_back(b);
          // Appends to whatever the vector already holds. The retry test expects only the second
          // attempt's lines, which fails if both attempts are given the same uncleared vector.
          lines.insert(lines.end(), step.lines.begin(), step.lines.end());
          return step.result;
        });
  }
};

Result<void> failed() {
  return fail(Error{error::CommandFailed{"flash failed"}});
}

TEST(RecoverTest, SilentBootloaderIsRetriedOnceAtSlowBaud) {
  Script script({{{"first", kNoSync}, failed()}, {{"second", kNoSync}, failed()}});
  Flashed flashed = script.run(std::nullopt);
  // An absent speed counts as another speed than 115200, so one retry follows. Both attempts stay
  // silent, yet there is no third; the person is asked instead.
  EXPECT_EQ(script.bauds, (std::vector<std::optional<uint32_t>>{std::nullopt, 115200}));
  EXPECT_EQ(script.reports, Strings{std::string(kRetrySentence)});
  EXPECT_EQ(flashed.lines, (Strings{"second", kNoSync}));
  EXPECT_TRUE(flashed.at_slow_baud);
  auto human = flashed.needs_human();
  ASSERT_TRUE(human);
  EXPECT_EQ(human->action, HumanAction::DownloadMode);
  EXPECT_EQ(human->message, kDownloadModeMessage);
}

TEST(RecoverTest, RetryThatSucceedsIsASuccess) {
  // The second attempt's result replaces the first failure, so nobody is asked for help although
  // the bootloader was silent once.
  Script script({{{kNoSync}, failed()}, {{"Flashing has completed!"}, {}}});
  Flashed flashed = script.run(460800);
  EXPECT_EQ(script.bauds, (std::vector<std::optional<uint32_t>>{460800, 115200}));
  EXPECT_TRUE(flashed.result);
  EXPECT_FALSE(flashed.needs_human());
}

TEST(RecoverTest, NoRetryAtSlowBaudWhenCancelledOrForOtherFailures) {
  struct Case {
    std::string name;
    std::optional<uint32_t> baud;
    bool cancelled;
    Strings lines;
    Result<void> result;
    bool at_slow_baud;
    std::optional<HumanAction> action;
  };
  // Each case must end after one attempt. When the speed is already slow, a retry would only
  // repeat it, so the person is asked at once. When cancelled, the same silence leads to neither a
  // retry nor a request, because the run was not at the slow speed. On success the
  // silent-bootloader line is ignored, since the result decides.
  const std::vector<Case> cases = {
      {"already slow", 115200, false, {kNoSync}, failed(), true, HumanAction::DownloadMode},
      {"cancelled", 460800, true, {kNoSync}, failed(), false, std::nullopt},
      {"board missing",
       std::nullopt,
       false,
       {"Serial port not found"},
       failed(),
       false,
       HumanAction::Replug},
      {"busy port", std::nullopt, false, {kNoSync, "Resource busy"}, failed(), false, std::nullopt},
      {"corrupted upload", std::nullopt, false, kCorrupted, failed(), false, std::nullopt},
      {"interrupted",
       std::nullopt,
       false,
       {kNoSync},
       fail(Error{error::Interrupted{}}),
       false,
       std::nullopt},
      {"success", std::nullopt, false, {kNoSync}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Script script({{c.lines, c.result}});
    Flashed flashed = script.run(c.baud, c.cancelled);
    EXPECT_EQ(script.bauds.size(), 1u) << c.name;
    EXPECT_TRUE(script.reports.empty()) << c.name;
    EXPECT_EQ(flashed.at_slow_baud, c.at_slow_baud) << c.name;
    auto human = flashed.needs_human();
    EXPECT_EQ(human.has_value(), c.action.has_value()) << c.name;
    // The EXPECT above does not stop the test, so both optionals are tested again before they are
    // read.
    if (human && c.action) {
      EXPECT_EQ(human->action, *c.action) << c.name;
    }
  }
  // The scripted failure is a plain CommandFailed; flash_with_retry itself has to turn it into
  // UploadCorrupted from the lines.
  Script corrupted({{kCorrupted, failed()}});
  Flashed flashed = corrupted.run(std::nullopt);
  ASSERT_FALSE(flashed.result);
  EXPECT_TRUE(flashed.result.error().is<error::UploadCorrupted>())
      << flashed.result.error().debug();
}

}  // namespace
}  // namespace korl_core::recover
