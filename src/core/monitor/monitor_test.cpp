#include "core/monitor/monitor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "core/monitor/recording.hpp"
#include "support/temp_home.hpp"

namespace korl_core::monitor {
namespace {

using namespace std::chrono_literals;

event::Stamped at(std::uint64_t ts, event::Event e) { return {ts, std::move(e)}; }
event::Event line(std::string text) { return event::Line{std::move(text), {}, {}, {}}; }

TEST(Recorder, WritesOneLinePerEventThatReadsBack) {
  korl_test::TempDir dir;
  const auto path = dir / "sessions/board/1000.jsonl";
  auto recorder = Recorder::create(path);
  ASSERT_TRUE(recorder) << recorder.error().debug();
  const std::vector<event::Stamped> events = {
      at(5, line("hello \"board\"")), at(6, event::Bytes{"0aff"}), at(7, event::Reset{})};
  for (const auto& e : events) ASSERT_TRUE(recorder->write_stamped(e));
  // Each event is in the file as soon as it is written, before the recorder closes.
  EXPECT_EQ(korl_test::read_file(path),
            "{\"ts\":5,\"event\":\"line\",\"text\":\"hello \\\"board\\\"\"}\n"
            "{\"ts\":6,\"event\":\"bytes\",\"hex\":\"0aff\"}\n"
            "{\"ts\":7,\"event\":\"reset\"}\n");
  auto back = read_recording(path);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(back->events, events);
  EXPECT_FALSE(back->cut);
  EXPECT_EQ(recorder->kept(), (Kept{2, korl_test::read_file(path).size()}));

  const auto before = event::now_ms();
  ASSERT_TRUE(recorder->write(line("now")));
  auto stamped = read_recording(path);
  ASSERT_TRUE(stamped);
  EXPECT_GE(stamped->events.back().ts, before);
}

// A recording is a user's saved session: a new one never replaces it, also through a link to it,
// and the refusal says how to replace it on purpose.
TEST(Recorder, AnExistingRecordingIsKeptAndTheRecordingRefused) {
  korl_test::TempDir dir;
  const std::string kept = "{\"ts\":1,\"event\":\"reset\"}\n";
  const auto path = dir.write("r.jsonl", kept);
  const auto link = dir / "link.jsonl";
  std::filesystem::create_symlink(path, link);
  for (const auto& asked : {path, link}) {
    auto recorder = Recorder::create(asked);
    ASSERT_FALSE(recorder) << asked;
    auto* e = recorder.error().get<error::WriteFailed>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(recorder.error().message(),
              "failed to write " + asked.string() +
                  ": a file is there already, and korl records only to a new file. Remove it "
                  "first to record over it, or record to another name");
    EXPECT_EQ(korl_test::read_file(path), kept);
  }
}

// A recorder dropped before its recording started (a session refused while it opened, a reader
// gone before it took the recorder) takes away the file it made, so that the same recording asked
// again is not refused; only that file, and only while nothing is in it.
TEST(Recorder, ARecordingThatNeverStartedTakesAwayOnlyTheEmptyFileItMade) {
  const std::string users = "{\"ts\":1,\"event\":\"reset\"}\n";
  struct Case {
    std::string name;
    std::function<void(Recorder&, const std::filesystem::path&)> meanwhile;
    std::optional<std::string> left;  // the file's text after the drop; nothing: no file
  };
  const std::vector<Case> cases = {
      {"dropped with nothing written", [](Recorder&, const auto&) {}, std::nullopt},
      {"started with nothing written", [](Recorder& r, const auto&) { r.start(); }, ""},
      {"an event written",
       [](Recorder& r, const auto&) { ASSERT_TRUE(r.write_stamped(at(1, event::Reset{}))); },
       "{\"ts\":1,\"event\":\"reset\"}\n"},
      {"written to by someone else",
       [&](Recorder&, const std::filesystem::path& path) {
         std::FILE* f = std::fopen(path.c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs(users.c_str(), f);
         std::fclose(f);
       },
       users},
      {"replaced by someone else's file",
       [&](Recorder&, const std::filesystem::path& path) {
         const auto other = path.parent_path() / "other";
         std::FILE* f = std::fopen(other.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fclose(f);
         std::filesystem::rename(other, path);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korl_test::TempDir dir;
    const auto path = dir / "sessions/board/1.jsonl";
    {
      auto recorder = Recorder::create(path);
      ASSERT_TRUE(recorder) << recorder.error().debug();
      c.meanwhile(*recorder, path);
      // A move hands the file on: only the last owner's drop counts.
      Recorder moved(std::move(*recorder));
    }
    if (c.left) {
      ASSERT_TRUE(std::filesystem::exists(path));
      EXPECT_EQ(korl_test::read_file(path), *c.left);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_TRUE(Recorder::create(path)) << "the same recording asked again is refused";
    }
  }
}

TEST(Recorder, AFolderThatCannotBeMadeNamesTheFile) {
  korl_test::TempDir dir;
  dir.write("blocker", "a file where a folder should be");
  const auto path = dir / "blocker/board/1.jsonl";
  auto recorder = Recorder::create(path);
  ASSERT_FALSE(recorder);
  auto* e = recorder.error().get<error::WriteFailed>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, path.string());
}

std::string recording_text(const std::vector<event::Stamped>& events) {
  std::string text;
  for (const auto& e : events) text += event::to_json(e) + "\n";
  return text;
}

struct Received {
  std::vector<std::string> texts;
  std::vector<std::chrono::steady_clock::duration> when;
  Result<void> result;
};

// `start` is when the times in `when` count from: by default the moment the draining begins.
Received drain(Session session,
               std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
  Received got;
  event::Event e;
  for (;;) {
    auto status = session.recv_timeout(e, 10s);
    if (status != RecvStatus::Value) break;
    const auto* l = std::get_if<event::Line>(&e);
    got.texts.push_back(l ? l->text : std::string(event::tag(e)));
    got.when.push_back(std::chrono::steady_clock::now() - start);
  }
  got.result = session.wait();
  return got;
}

// What a recorder did in a process whose files may grow to at most `limit` bytes: the way a disk
// that fills up stops it, without a disk to fill.
struct UnderLimit {
  std::size_t written = 0;  // events written before the first failure
  Kept kept;
  std::string error;  // the failure's sentence; empty when every event went in
};

UnderLimit record_under_limit(const std::filesystem::path& path, rlim_t limit,
                              const std::vector<event::Stamped>& events) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Over the limit a write fails with EFBIG rather than the signal ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit fsize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(2);
    auto recorder = Recorder::create(path);
    if (!recorder) ::_exit(3);
    std::size_t written = 0;
    std::string error;
    for (const auto& e : events) {
      auto done = recorder->write_stamped(e);
      if (!done) {
        error = done.error().message();
        break;
      }
      ++written;
    }
    const std::string text = fmt::format("{} {} {}\n{}", written, recorder->kept().events,
                                         recorder->kept().bytes, error);
    const bool sent = ::write(report[1], text.data(), text.size()) ==
                      static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 4);
  }
  ::close(report[1]);
  std::string text;
  char piece[4096];
  for (ssize_t n; (n = ::read(report[0], piece, sizeof piece)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  UnderLimit got;
  std::istringstream in(text);
  in >> got.written >> got.kept.events >> got.kept.bytes;
  in.ignore(1);
  std::getline(in, got.error, '\0');
  return got;
}

TEST(Recorder, AWriteThatDoesNotFitCutsTheFileBackToItsLastWholeEvent) {
  std::vector<event::Stamped> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(at(1000 + i, line(fmt::format("I (1{}) sensor: reading {} é€", i, i))));
    if (i % 5 == 0) events.push_back(at(1000 + i, event::Bytes{"48656c6c6f0d0a"}));
  }
  const std::string whole = recording_text(events);
  // Where each event's line ends in the file.
  std::vector<std::size_t> ends;
  for (std::size_t at = whole.find('\n'); at != std::string::npos; at = whole.find('\n', at + 1))
    ends.push_back(at + 1);
  struct Case {
    std::string what;
    rlim_t limit;
  };
  const Case cases[] = {
      {"nothing fits", 0},
      {"a few bytes of the first line fit", 7},
      {"the limit falls mid-line", ends[9] + 20},
      {"the limit falls inside a two-byte character", whole.find("é", ends[14]) + 1},
      {"the limit falls right after a line", ends[20]},
      {"the limit falls on the last line feed", ends.back() - 1},
  };
  korl_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / (c.what + ".jsonl");
    auto got = record_under_limit(path, c.limit, events);
    ASSERT_LT(got.written, events.size());
    const std::vector<event::Stamped> written(events.begin(),
                                              events.begin() + static_cast<long>(got.written));
    // The file is exactly the events that went in whole, and reads with no cut line.
    const std::string kept = recording_text(written);
    EXPECT_EQ(korl_test::read_file(path), kept);
    EXPECT_LE(kept.size(), c.limit);
    EXPECT_GT(kept.size() + event::to_json(events[got.written]).size() + 1, c.limit);
    const auto lines = std::count_if(written.begin(), written.end(), [](const auto& s) {
      return !std::holds_alternative<event::Bytes>(s.event);
    });
    EXPECT_EQ(got.kept, (Kept{static_cast<std::uint64_t>(lines), kept.size()}));
    auto read = read_recording(path);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->events, written);
    EXPECT_FALSE(read->cut);
    EXPECT_EQ(got.error, "failed to write " + path.string() + ": File too large");

    const Stopped stopped{path, Error{error::WriteFailed{path.string(), IoError::from_errno(EFBIG)}},
                          got.kept};
    EXPECT_EQ(stopped.message(),
              fmt::format("stopped recording: failed to write {}: File too large. {} keeps the "
                          "{} {} recorded before then ({} bytes).",
                          path.string(), path.string(), lines, lines == 1 ? "event" : "events",
                          kept.size()));
  }
}

// A crash or a full disk leaves the last line without its end; everything before it is whole.
TEST(ReadRecording, ACutLastLineIsLeftOutAndReportedWhereverItIsRead) {
  const std::string a = R"({"ts":1,"event":"line","text":"first"})";
  const std::string b = R"({"ts":2,"event":"bytes","hex":"0a"})";
  const std::string c = R"({"ts":3,"event":"line","text":"naïve"})";
  struct Case {
    std::string what;
    std::string content;
    std::size_t events;              // without byte events
    std::optional<CutLine> cut;      // where the cut line is
    std::string failure;             // the start of the detail when the read fails
  };
  const std::string ab = a + "\n" + b + "\n";
  const Case cases[] = {
      {"whole", ab + c + "\n", 2, std::nullopt, ""},
      {"the last event whole without its line feed", ab + c, 2, std::nullopt, ""},
      {"cut inside the JSON", ab + c.substr(0, 20), 1, CutLine{3, ab.size(), 20}, ""},
      {"cut inside a two-byte character", ab + c.substr(0, c.find("ï") + 1), 1,
       CutLine{3, ab.size(), c.find("ï") + 1}, ""},
      {"cut after blank lines, which count", ab + "\n\n" + c.substr(0, 5), 1,
       CutLine{5, ab.size() + 2, 5}, ""},
      {"a crash's zeroes where the line was", ab + std::string(12, '\0'), 1,
       CutLine{3, ab.size(), 12}, ""},
      {"nothing but a cut line", c.substr(0, 9), 0, CutLine{1, 0, 9}, ""},
      {"a bad line with its line feed is no cut", ab + c.substr(0, 20) + "\n", 0, std::nullopt,
       "line 3: "},
      {"a bad line before the last is no cut", a + "\n{\"ts\":2}\n" + c.substr(0, 20), 0,
       std::nullopt, "line 2: "},
      {"bad UTF-8 with its line feed is no cut", ab + "{\"ts\":3,\"event\":\"line\",\"text\":\"\xff\"}\n",
       0, std::nullopt, "stream did not contain valid UTF-8"},
  };
  korl_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write(c.what + ".jsonl", c.content);
    auto read = read_recording(path);
    auto summed = recording::summary(path);
    auto played = replay(path, true);
    if (!c.failure.empty()) {
      for (const Error* e : {read ? nullptr : &read.error(), summed ? nullptr : &summed.error(),
                             played ? nullptr : &played.error()}) {
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(e->is<error::Recording>()) << e->debug();
        EXPECT_TRUE(e->get<error::Recording>()->detail.starts_with(c.failure)) << e->debug();
      }
      continue;
    }
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->cut, c.cut);
    const auto shown = std::count_if(read->events.begin(), read->events.end(), [](const auto& s) {
      return !std::holds_alternative<event::Bytes>(s.event);
    });
    EXPECT_EQ(static_cast<std::size_t>(shown), c.events);

    ASSERT_TRUE(summed) << summed.error().debug();
    EXPECT_EQ(summed->events, c.events);
    EXPECT_EQ(summed->cut, c.cut);

    ASSERT_TRUE(played) << played.error().debug();
    EXPECT_EQ(played->cut, c.cut);
    auto drained = drain(std::move(played->session));
    EXPECT_TRUE(drained.result) << drained.result.error().debug();
    EXPECT_EQ(drained.texts.size(), c.events);

    // Read one by one, the reader stops at the cut line and says so only once it is there.
    auto reader = RecordingReader::open(path);
    ASSERT_TRUE(reader);
    std::size_t got = 0;
    for (;;) {
      EXPECT_FALSE(reader->cut());
      auto next = reader->next();
      ASSERT_TRUE(next) << next.error().debug();
      if (!*next) break;
      ++got;
    }
    EXPECT_EQ(got, read->events.size());
    EXPECT_EQ(reader->cut(), c.cut);
  }
  EXPECT_EQ(cut_warning("/r/1.jsonl", CutLine{7, 300, 12}),
            "/r/1.jsonl ends in a line cut off while it was being written (line 7, 12 bytes), as "
            "a full disk or a crash leaves it; that line is left out, every event before it is "
            "read");
}

// A line longer than any korl records (a hand-made file, another program's) takes the same memory
// and a time that grows with its length alone: a line event's text is cut where a board's line
// is and a warning follows it; any other event is left out with the warning alone.
TEST(ReadRecording, ALineLongerThanAnyKorlRecordsIsCutAndSaysSo) {
  const std::string first = R"({"ts":1,"event":"line","text":"first"})";
  const std::string last = R"({"ts":3,"event":"line","text":"last"})";
  auto long_line = [](const std::string& text) {
    return R"({"ts":2,"event":"line","text":")" + text + R"(","level":"info"})";
  };
  auto repeated = [](const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string what;
    std::string line;
    std::optional<std::string> shown;  // the cut line event's text; none when left out
  };
  const Case cases[] = {
      {"plain text", long_line(std::string(3 << 20, 'a')), std::string(65536, 'a')},
      // 65,536 is no character boundary of a text of three-byte characters.
      {"three-byte characters", long_line(repeated("€", 1 << 20)), repeated("€", 21845)},
      // The kept beginning ends inside an escape.
      {"escaped characters", long_line(repeated("\\u20ac", 1 << 19)), repeated("€", 21845)},
      {"another kind of event",
       R"({"ts":2,"event":"bytes","hex":")" + std::string(3 << 20, '0') + R"("})", std::nullopt},
  };
  korl_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write(c.what + ".jsonl", first + "\n" + c.line + "\n" + last + "\n");
    const std::string where =
        fmt::format("line 2 of {} ({} bytes) is longer than any ", path.string(), c.line.size());
    std::vector<std::string> expected = {"first"};
    if (c.shown) {
      expected.push_back(*c.shown);
      expected.push_back(where + fmt::format("line korl records: its text is cut to its first {} "
                                             "bytes",
                                             c.shown->size()));
    } else {
      expected.push_back(where + "event korl records and is left out");
    }
    expected.push_back("last");

    auto read = read_recording(path);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_FALSE(read->cut);
    std::vector<std::string> texts;
    for (const auto& stamped : read->events) {
      if (const auto* l = std::get_if<event::Line>(&stamped.event)) texts.push_back(l->text);
      if (const auto* w = std::get_if<event::Warning>(&stamped.event)) texts.push_back(w->message);
      // Every event keeps a time of the recording's, for a replay's pacing.
      EXPECT_GE(stamped.ts, 1u);
    }
    ASSERT_EQ(texts.size(), expected.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(texts[i] == expected[i]) << i << ": " << texts[i].substr(0, 200);
    }

    auto played = replay(path, true);
    ASSERT_TRUE(played) << played.error().debug();
    auto drained = drain(std::move(played->session));
    EXPECT_TRUE(drained.result) << drained.result.error().debug();
    EXPECT_EQ(drained.texts.size(), expected.size());
  }

  // Such a line that was still being written when the recording ended is a cut line, of its
  // whole length.
  const std::string unfinished = long_line(std::string(3 << 20, 'a'));
  auto read = read_recording(dir.write("unfinished.jsonl", first + "\n" + unfinished));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->cut, (CutLine{2, first.size() + 1, unfinished.size()}));
}

TEST(ReadRecording, SkipsBlankLinesAndNamesTheFirstBadOne) {
  korl_test::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::size_t events;
    std::string detail_prefix;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"windows line ends", "{\"ts\":1,\"event\":\"reset\"}\r\n\r\n{\"ts\":2,\"event\":\"done\"}\r\n",
       2, ""},
      {"blank lines count for numbering",
       "{\"ts\":1,\"event\":\"reset\"}\n{\"ts\":2,\"event\":\"done\"}\n  \n{}\n", 0, "line 4: "},
      {"no final line feed", "{\"ts\":1,\"event\":\"reset\"}", 1, ""},
      {"not utf-8", "{\"ts\":1,\"event\":\"line\",\"text\":\"\xff\"}\n", 0, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.name + ".jsonl", c.content);
    auto read = read_recording(path);
    if (c.name == "not utf-8") {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().is<error::Recording>());
      continue;
    }
    if (c.detail_prefix.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().debug();
      EXPECT_EQ(read->events.size(), c.events) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    auto* e = read.error().get<error::Recording>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->path, path.string());
    EXPECT_TRUE(e->detail.starts_with(c.detail_prefix)) << e->detail;
  }
  auto missing = read_recording(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::Recording>());
}

// Places taken while reading lead back to the same events, also past the pieces the file is
// read in and over blank lines.
TEST(RecordingReader, GoesBackToAnyPlaceItPassed) {
  korl_test::TempDir dir;
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += "{\"ts\":" + std::to_string(i) + ",\"event\":\"line\",\"text\":\"" +
               std::string(40, 'x') + std::to_string(i) + "\"}\n";
    if (i % 7 == 0) content += "\n";
  }
  const auto path = dir.write("long.jsonl", content);
  auto reader = RecordingReader::open(path);
  ASSERT_TRUE(reader) << reader.error().debug();
  std::vector<std::uint64_t> offsets;
  for (;;) {
    offsets.push_back(reader->offset());
    auto next = reader->next();
    ASSERT_TRUE(next);
    if (!*next) break;
    EXPECT_EQ((*next)->ts, offsets.size() - 1);
  }
  ASSERT_EQ(offsets.size(), 3001u);
  EXPECT_EQ(offsets.back(), content.size());
  for (std::uint64_t i : {2999u, 0u, 1500u, 1501u, 7u, 8u}) {
    ASSERT_TRUE(reader->seek(offsets[i]));
    auto again = reader->next();
    ASSERT_TRUE(again && *again) << i;
    EXPECT_EQ((*again)->ts, i);
    auto after = reader->next();
    ASSERT_TRUE(after);
    if (i + 1 < 3000) {
      ASSERT_TRUE(*after);
      EXPECT_EQ((*after)->ts, i + 1);
    }
  }
}

// A FIFO without a writer would block a plain open for good.
TEST(ReadRecording, ReadsOnlyARegularFileAndNeverWaitsToOpen) {
  korl_test::TempDir dir;
  const std::filesystem::path fifo = dir / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path folder = dir / "folder.jsonl";
  std::filesystem::create_directory(folder);
  struct Case {
    std::filesystem::path path;
    std::string detail;
  } cases[] = {{fifo, "not a regular file"}, {folder, "Is a directory"}};
  for (const auto& c : cases) {
    for (bool replaying : {false, true}) {
      SCOPED_TRACE(c.path.string() + (replaying ? " (replay)" : " (read)"));
      auto done = std::async(std::launch::async, [&]() -> std::optional<Error> {
        if (replaying) {
          auto session = replay(c.path, true);
          return session ? std::nullopt : std::optional(session.error());
        }
        auto events = read_recording(c.path);
        return events ? std::nullopt : std::optional(events.error());
      });
      if (done.wait_for(10s) != std::future_status::ready) {
        // A writer lets a blocked open go on, so that the failure is reported rather than hung.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the open waited";
      }
      auto failure = done.get();
      ASSERT_TRUE(failure) << "read as a recording";
      const auto* e = failure->get<error::Recording>();
      ASSERT_NE(e, nullptr) << failure->debug();
      EXPECT_EQ(e->path, c.path.string());
      EXPECT_TRUE(e->detail.starts_with(c.detail)) << e->detail;
    }
  }
}

struct Played {
  std::vector<std::uint64_t> ts;
  std::vector<std::chrono::steady_clock::duration> when;
};

Played play(const std::vector<event::Stamped>& events, bool instant, std::uint32_t speed) {
  Played played;
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  play_at(events, instant, speed, stop, [&](const event::Stamped& s) {
    played.ts.push_back(s.ts);
    played.when.push_back(std::chrono::steady_clock::now() - start);
    return true;
  });
  return played;
}

TEST(PlayAt, KeepsTheRecordedSpacingDividedBySpeedAndSkipsBytes) {
  const std::vector<event::Stamped> events = {at(1000, line("a")), at(1000, line("b")),
                                              at(5000, event::Bytes{"00"}), at(1500, line("c"))};
  auto paced = play(events, false, 2);
  EXPECT_EQ(paced.ts, (std::vector<std::uint64_t>{1000, 1000, 1500}));
  EXPECT_GE(paced.when[2], 250ms);

  auto instant = play(events, true, 2);
  EXPECT_EQ(instant.ts, (std::vector<std::uint64_t>{1000, 1000, 1500}));
  // Flat out, ten minutes between two events cost nothing, however busy the machine.
  auto apart = play({at(0, line("a")), at(600'000, line("b"))}, true, 1);
  ASSERT_EQ(apart.when.size(), 2u);
  EXPECT_LT(apart.when[1], 60s);

  // An event stamped before its predecessor comes without waiting.
  auto backwards = play({at(9000, line("a")), at(1000, line("b"))}, false, 1);
  EXPECT_EQ(backwards.ts, (std::vector<std::uint64_t>{9000, 1000}));
}

TEST(PlayAt, StopEndsAWaitWithoutDeliveringAndEmitCanEndPlaying) {
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> got;
  const auto start = std::chrono::steady_clock::now();
  play_at(std::vector{at(0, line("now")), at(10'000, line("later"))}, false, 1, stop,
          [&](const event::Stamped& s) {
            got.push_back(s.ts);
            stop = true;
            return true;
          });
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::atomic<bool> never{false};
  got.clear();
  play_at(std::vector{at(0, line("a")), at(0, line("b"))}, true, 1, never,
          [&](const event::Stamped& s) {
            got.push_back(s.ts);
            return false;
          });
  EXPECT_EQ(got.size(), 1u);
}

TEST(ReadRecording, ReadsEveryLineAsTheEventReaderDoes) {
  // Lines of the common kinds take a quicker road; it must agree with the event reader on all of
  // them, accepting and refusing alike.
  const std::string lines[] = {
      R"({"ts":1,"event":"line","text":"plain"})",
      R"( { "ts" : 2 , "event" : "line" , "text" : "spaced" } )",
      R"({"event":"line","text":"a \"q\" \\ \/ \b\f\n\r\t","ts":3})",
      R"({"ts":4,"event":"line","text":"\u00e9\u20ac\ud83d\ude00 café"})",
      R"({"ts":5,"event":"line","text":"x","level":"warn","module":"app::net","location":"a.rs:1"})",
      R"({"ts":6,"event":"line","text":"x","level":null})",
      R"({"ts":7,"event":"line","text":"x","level":"loud"})",
      R"({"ts":8,"event":"line","text":"x","text":"y"})",
      R"({"ts":9,"event":"line","text":"x","extra":{"a":[1,2]}})",
      R"({"ts":10,"event":"bytes","hex":"0aff"})",
      R"({"ts":11,"event":"bytes"})",
      R"({"ts":12,"event":"line"})",
      R"({"ts":012,"event":"line","text":"x"})",
      R"({"ts":1e3,"event":"line","text":"x"})",
      R"({"ts":-1,"event":"line","text":"x"})",
      R"({"ts":18446744073709551616,"event":"line","text":"x"})",
      R"({"ts":18446744073709551615,"event":"line","text":"max"})",
      R"({"ts":13,"event":"reset"})",
      R"({"ts":14,"event":"line","text":"x","hex":"00"})",
      R"({"ts":15,"event":"line","text":"\ud83d"})",
      R"({"ts":16,"event":"line","text":"x"} trailing)",
      R"({"ts":17,"event":"line","text":"x",})",
      R"({"ts":18,"event":"line","text":"x","module":null,"location":7})",
      R"({"t\u0073":19,"event":"line","text":"x"})",
      R"({"ts":20,"event":"line","text":"tab	inside"})",
      R"([1,2])",
  };
  korl_test::TempDir dir;
  for (const auto& line : lines) {
    auto expected = event::read_stamped(line);
    auto read = read_recording(dir.write("one.jsonl", line + "\n"));
    ASSERT_EQ(read.has_value(), expected.has_value()) << line;
    if (!expected) continue;
    ASSERT_EQ(read->events.size(), 1u) << line;
    EXPECT_EQ(event::to_json(read->events[0]), event::to_json(*expected)) << line;
  }
}

TEST(Replay, PlaysEverythingButBytesInTimeOrFlatOut) {
  korl_test::TempDir dir;
  // Ten minutes into the recording: a replay that waited from time zero would never play it
  // within the drain's wait.
  const auto path = dir.write(
      "r.jsonl", recording_text({at(600'000, line("boot")), at(600'100, event::Bytes{"0a"}),
                                 at(600'200, event::Reset{}), at(600'400, line("ready"))}));
  // Counted from before the replay starts, which is what its pacing counts from at the earliest.
  const auto began = std::chrono::steady_clock::now();
  auto timed = replay(path, false);
  ASSERT_TRUE(timed) << timed.error().debug();
  EXPECT_FALSE(timed->cut);
  auto in_time = drain(std::move(timed->session), began);
  ASSERT_TRUE(in_time.result);
  ASSERT_EQ(in_time.texts, (std::vector<std::string>{"boot", "reset", "ready"}));
  EXPECT_GE(in_time.when[2], 400ms) << "the last line waits for its time";

  // Flat out, ten minutes between two lines cost nothing: paced, the drain would give up first.
  auto fast = replay(dir.write("f.jsonl", recording_text({at(0, line("boot")),
                                                          at(600'000, line("ready"))})),
                     true);
  ASSERT_TRUE(fast);
  auto flat_out = drain(std::move(fast->session));
  EXPECT_EQ(flat_out.texts, (std::vector<std::string>{"boot", "ready"}));

  // Raw bytes alone: the stream ends at once with nothing played.
  auto bytes = replay(dir.write("b.jsonl", recording_text({at(1, event::Bytes{"00"})})), false);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(drain(std::move(bytes->session)).texts.empty());
}

TEST(Replay, StoppingEndsAWaitPromptly) {
  korl_test::TempDir dir;
  auto session = replay(
      dir.write("r.jsonl", recording_text({at(0, line("now")), at(600'000, line("later"))})),
      false);
  ASSERT_TRUE(session);
  event::Event e;
  ASSERT_EQ(session->session.recv_timeout(e, 5s), RecvStatus::Value);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->session.finish());
  // Far sooner than the ten minutes the next line waits for, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(Replay, ABadRecordingFailsBeforeAnythingPlays) {
  korl_test::TempDir dir;
  auto bad =
      replay(dir.write("r.jsonl", recording_text({at(1, line("fine"))}) + "{\"ts\":2}\n"), true);
  ASSERT_FALSE(bad);
  const auto* e = bad.error().get<error::Recording>();
  ASSERT_NE(e, nullptr) << bad.error().debug();
  EXPECT_TRUE(e->detail.starts_with("line 2: ")) << e->detail;
  EXPECT_FALSE(replay(dir / "missing.jsonl", true));
}

TEST(Replay, ALongRecordingPlaysWholeThroughASlowReader) {
  // More events than the player may send ahead: it waits for the reader rather than piling up.
  korl_test::TempDir dir;
  std::vector<event::Stamped> events;
  for (int i = 0; i < 20'000; ++i) events.push_back(at(i, line(std::to_string(i))));
  auto session = replay(dir.write("r.jsonl", recording_text(events)), true);
  ASSERT_TRUE(session);
  auto got = drain(std::move(session->session));
  ASSERT_EQ(got.texts.size(), events.size());
  EXPECT_EQ(got.texts.back(), "19999");
}

}  // namespace
}  // namespace korl_core::monitor
