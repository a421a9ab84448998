// The sentences of errors as the agent server words them.
#include "mcp/wording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/firmware/decode.hpp"
#include "core/firmware/undecoded.hpp"
#include "mcp/echo.hpp"
#include "support/temp_home.hpp"

namespace {

namespace error = korl_core::error;
using korl_core::Error;

// Whatever reaches the agent, from this process or from another process's hub (where only the
// code and the sentence come across), names tools and their arguments, never commands.
TEST(AgentWording, ErrorsNameToolsWhereverTheyCameFrom) {
  struct Case {
    Error error;
    std::string sentence;
  };
  const Case cases[] = {
      {Error{error::BoardUnreachable{"/dev/ttyACM0", "Input/output error"}},
       "could not talk to the board on /dev/ttyACM0: Input/output error. Check the cable, pick "
       "the port with `port` from the devices tool, and make sure nothing else has it open."},
      {Error{error::BoardLeased{"C3SENSOR", "korl desktop"}},
       "C3SENSOR is leased by korl desktop. Wait for it to be released, or pick another board "
       "with `port` from the devices tool."},
      {Error{error::Dependencies{"no Cargo.lock; run `korl build` first"}},
       "cannot resolve dependencies: no Cargo.lock; build it with the build tool first"},
      {Error::io(korl_core::IoError::other(
           "/etc/hosts is no serial port: it is not a device. Pick a board's port or id from "
           "`korl devices`.")),
       "/etc/hosts is no serial port: it is not a device. Pick a board's port or id from the "
       "devices tool."},
      {Error{error::RustNotFound{}},
       "rustup and cargo are required. Install them from https://rustup.rs, then run setup."},
      {Error{error::CommandFailed{
           "korl mcp (process 41), which serves the board hub, is stopping and takes no new "
           "writes to a board; run this again once it has ended"}},
       "korl mcp (process 41), which serves the board hub, is stopping and takes no new writes "
       "to a board; call the tool again once that korl has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(korl_mcp::agent_sentence(c.error), c.sentence);
    EXPECT_EQ(korl_mcp::agent_sentence(Error::from_report(c.error.report())), c.sentence);
  }
}

// What the decoder says about getting defmt frames decoded reaches an agent in a session's
// warnings: each step is said with the build tool and monitor_start's `dir`, from the decoder's own
// words; other warnings stay as they are.
TEST(AgentWording, TheDecodersStepsNameTheToolAndTheArgument) {
  namespace decode = korl_core::decode;
  decode::Events said;
  decode::Decoder with_folder(std::nullopt, true, std::filesystem::path("/work/blinky"), said);
  decode::Decoder without_folder(std::nullopt, true, std::nullopt, said);
  ASSERT_EQ(said.size(), 2u);
  const std::string kSentThem = "defmt frames are decoded with the firmware";
  const std::string whose = "the project whose korl.toml names this board";
  const std::string pass = "pass that project's folder as `dir` to monitor_start";
  const std::pair<std::string, std::string> cases[] = {
      {decode::hint_text({decode::Lacking::Folder, ""}), kSentThem + " of " + whose + ": " + pass},
      {decode::hint_text({decode::Lacking::Project, "/work/notes"}),
       kSentThem + " of " + whose +
           ", and /work/notes holds no project (it has no Cargo.toml): " + pass},
      {decode::hint_text({decode::Lacking::Firmware, "/work/blinky"}),
       kSentThem +
           " that sent them, and /work/blinky has no built firmware: build it with the build "
           "tool, or use " +
           whose},
      {decode::hint_text({decode::Lacking::Defmt, "/work/blinky"}),
       decode::hint_text({decode::Lacking::Defmt, "/work/blinky"})},
      {std::get<korl_core::event::Warning>(said[0]).message,
       "/work/blinky logs with defmt but has no built firmware to decode the frames with; build it "
       "with the build tool. Showing raw bytes."},
      {std::get<korl_core::event::Warning>(said[1]).message,
       "this project logs with defmt but has no release binary to decode the frames with; build "
       "it with the build tool, or pass the project's folder as `dir` to monitor_start. Showing "
       "raw bytes."},
      {"no symbols for 0x42000010", "no symbols for 0x42000010"},
  };
  for (const auto& [warning, expected] : cases) {
    const std::string got = korl_mcp::agent_warning(warning);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.find("`korl "), std::string::npos) << got;
    EXPECT_EQ(got.find("--"), std::string::npos) << got;
  }
}

// A flashing tool missing from korl's own folder while a copy of it is on PATH: the agent is told
// which copy korl runs, or it would take the one on PATH for it and go looking for another fault.
TEST(AgentWording, AMissingToolNamesTheCopyKorlRuns) {
  struct Case {
    error::ToolMissing missing;
    std::string sentence;
  };
  const Case cases[] = {
      {{"espflash"}, "`espflash` is not installed. Run setup."},
      {{"cargo-espflash", "/usr/local/bin/cargo-espflash", "/home/u/.korl/bin"},
       "`cargo-espflash` is not installed where korl runs it: korl uses its own copy in "
       "/home/u/.korl/bin, not /usr/local/bin/cargo-espflash on the PATH. Run setup."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korl_mcp::agent_sentence(Error{c.missing}), c.sentence);
  }
}

// Values a request sent are cut once, and the sentence keeps its closing punctuation; a path of
// this machine in a sentence stays whole, however long.
TEST(AgentWording, ValuesAreCutOnceAndPathsKeptWhole) {
  const std::string name(1000, 'x');
  EXPECT_EQ(korl_mcp::agent_sentence(Error{error::UnknownBoard{name}}),
            "unknown board '" + std::string(korl_mcp::kEchoBytes, 'x') +
                "…'. board_catalog lists them.");

  korl_test::TempDir dir;
  const std::filesystem::path folder = dir / (std::string(120, 'a') + "/" + std::string(120, 'b'));
  std::filesystem::create_directories(folder);
  const std::string path = folder.string();
  ASSERT_GT(path.size(), korl_mcp::kEchoBytes);
  EXPECT_EQ(korl_mcp::agent_sentence(Error{error::NotProject{path}}),
            path + " has no Cargo.toml. Create a project with project_new, or pass `dir` naming "
                   "the project's folder.");
  const std::string file = (folder / "korl.toml").string();
  EXPECT_EQ(korl_mcp::agent_sentence(
                Error{error::WriteFailed{file, korl_core::IoError::other("Permission denied")}}),
            "failed to write " + file + ": Permission denied");
  // A value that only looks like a path is cut as any other.
  const std::string nowhere = "/" + std::string(300, 'n') + "/korl.toml";
  EXPECT_EQ(korl_mcp::agent_sentence(
                Error{error::WriteFailed{nowhere, korl_core::IoError::other("No such file")}}),
            "failed to write " + korl_mcp::echoed(nowhere) + ": No such file");
}

}  // namespace

namespace {

// A value of the request is cut wherever a sentence repeats it, also one made only of the
// brackets and quotes that a sentence puts around a value.
TEST(AgentWording, ABrokenPatternOfAnyCharactersIsCut) {
  for (const std::string& pattern :
       {std::string(300'000, '('), std::string(300'000, '['), "`" + std::string(300'000, 'x'),
        std::string(150'000, '(') + std::string(150'000, 'a')}) {
    SCOPED_TRACE(pattern.substr(0, 4));
    const std::string sentence = korl_mcp::agent_sentence(
        Error{error::BadPattern{pattern, "missing ): " + pattern}});
    EXPECT_LT(sentence.size(), 2 * korl_mcp::kEchoBytes + 100) << sentence;
    EXPECT_TRUE(sentence.starts_with("invalid pattern `" + pattern.substr(0, 8))) << sentence;
  }
}

}  // namespace

namespace {

// A value with spaces in it is one value all the same: a sentence that repeats one the cuts by
// word do not reach (a path built of it, or a text made elsewhere) keeps its beginning and its
// end, which say what happened and how to go on, and is short.
TEST(AgentWording, ALongValueWithSpacesIsCutWhereverItStands) {
  std::string spaced;
  for (int i = 0; i < 50'000; ++i) spaced += "ab ";
  const std::string path = "/tmp/" + spaced;
  const korl_core::IoError denied = korl_core::IoError::other("Permission denied");
  struct Case {
    Error error;
    std::string begins;
    std::string ends;
  };
  const Case cases[] = {
      {Error{error::Recording{path, "No such file or directory"}},
       "could not read the recording /tmp/ab ab", ": No such file or directory"},
      {Error{error::WriteFailed{path, denied}}, "failed to write /tmp/ab ab",
       ": Permission denied"},
      {Error{error::DeleteFailed{path, denied}}, "could not delete /tmp/ab ab",
       "or delete the file yourself."},
      {Error{error::Config{path, "line 1: expected a table"}}, "/tmp/ab ab",
       "delete it to go back to the defaults."},
      {Error{error::CommandFailed{"cargo said " + spaced + "and gave up"}}, "cargo said ab ab",
       "ab and gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begins);
    const std::string sentence = korl_mcp::agent_sentence(c.error);
    EXPECT_LT(sentence.size(), 12 * korl_mcp::kEchoBytes) << sentence.substr(0, 300);
    EXPECT_TRUE(sentence.starts_with(c.begins)) << sentence.substr(0, 300);
    EXPECT_TRUE(sentence.ends_with(c.ends)) << sentence.substr(sentence.size() > 300 ? sentence.size() - 300 : 0);
    EXPECT_NE(sentence.find("…"), std::string::npos);
  }
}

}  // namespace
