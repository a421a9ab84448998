#include "mcp/jobs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/descriptor.hpp"
#include "mcp/pool.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using korl_mcp::jobs::Job;
using korl_mcp::jobs::JobState;
using korl_mcp::server::OnCancel;
using korl_mcp::reply::Json;
using korl_mcp::reply::Reply;
namespace jobs = korl_mcp::jobs;
namespace protocol = korl_mcp::protocol;

// A server in a private home, a peer whose output the test reads back, and job bodies that run
// until the test lets them go.
class Jobs : public testing::Test {
 protected:
  Jobs() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    from_peer_.reset(fds[0]);
    to_peer_.reset(fds[1]);
    peer_ = std::make_shared<protocol::Peer>(to_peer_.get());
    server_ =
        korl_mcp::tools::Shared::create(home_.root(), std::make_shared<korl_mcp::pool::Pool>());
  }
  ~Jobs() override {
    release();
    server_->shutdown();
    server_->pool->drain(jobs::Clock::now() + std::chrono::seconds(10));
  }

  protocol::Context context(Json meta = nullptr) {
    return protocol::Context{std::make_shared<const Json>(),
                             std::make_shared<protocol::CancelToken>(),
                             std::make_shared<const Json>(std::move(meta)), peer_};
  }
  // A body that reports `steps` progress messages, then holds until release().
  jobs::Body held(int steps, korl_core::Result<Reply> result) {
    return [this, steps, result](korl_mcp::tools::CallContext&, Job& job) {
      for (int i = 1; i <= steps; ++i) job.set_progress(fmt::format("Compiling {}", i), 10);
      // A cancel raises the job's change signal, a release the test's own.
      auto seen = job.changes();
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          if (go_.wait_for(lock, std::chrono::milliseconds(10), [&] { return released_; })) break;
        }
        if (job.cancelled()) break;
        seen = job.wait_change(seen, jobs::Clock::now() + std::chrono::milliseconds(10));
      }
      return result;
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    go_.notify_all();
  }
  std::shared_ptr<Job> start(std::string tool, jobs::Body body) {
    return jobs::start(server_, std::move(tool), "test",
                       korl_core::audit::Entry::begin("test", "build", Json::object()),
                       std::move(body));
  }
  // Every line the peer wrote so far.
  std::vector<Json> written() {
    to_peer_.reset();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(from_peer_.get(), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    std::vector<Json> lines;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      lines.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  korl_test::TempHome home_;
  korl_core::Fd from_peer_, to_peer_;
  std::shared_ptr<protocol::Peer> peer_;
  std::shared_ptr<korl_mcp::tools::Shared> server_;
  std::mutex mutex_;  // guards released_
  std::condition_variable go_;
  bool released_ = false;
};

TEST_F(Jobs, NumberedFromOneAndWaitedWithProgressBeforeTheAnswer) {
  auto first = start("build", held(3, Reply("built", Json{{"size", 1}})));
  auto second = start("flash", held(0, Reply("flashed", nullptr)));
  EXPECT_EQ(first->id(), "job-1");
  EXPECT_EQ(second->id(), "job-2");
  ASSERT_TRUE(korl_test::eventually(
      [&] { return first->latest_progress() && first->latest_progress()->step == 3; }));

  // wait_s 0 answers at once with the status.
  auto ctx = context(Json{{"progressToken", "t1"}});
  Reply running = korl_mcp::server::wait_job(first, 0, server_, ctx, OnCancel::end_wait);
  EXPECT_EQ(running.data()["state"], "running");
  EXPECT_TRUE(running.summary().starts_with("build is still running ("));
  EXPECT_TRUE(running.summary().ends_with(
      " so far). Call job_wait with job `job-1` to keep waiting, or job_cancel to stop it."));
  EXPECT_EQ(running.data()["progress"].dump(), R"({"step":3,"total":10,"message":"Compiling 3"})");

  release();
  Reply done = korl_mcp::server::wait_job(first, std::nullopt, server_, ctx, OnCancel::end_wait);
  EXPECT_EQ(done.structured().dump(),
            R"({"summary":"built","size":1,"job":"job-1","state":"done"})");
  // A waiting call forwards unchanged progress once; the second call may find the job done
  // before it forwards anything.
  auto lines = written();
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), lines.front());
  EXPECT_EQ(
      lines[0].dump(),
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t1","progress":3.0,"total":10.0,"message":"Compiling 3"}})");
}

TEST_F(Jobs, CancelledJobsAndFinishedJobsUnderCancel) {
  korl_mcp::server::Korl korl(server_);
  auto interrupted =
      start("flash", held(0, korl_core::fail(korl_core::Error{korl_core::error::Interrupted{}})));
  auto ctx = context();
  Reply cancelled = korl.run_tool("job_cancel", Json{{"job", "job-1"}}, "test", ctx);
  EXPECT_EQ(cancelled.data()["state"], "cancelled");
  EXPECT_EQ(cancelled.summary(), "flash was cancelled");
  Reply result = interrupted->reply();
  EXPECT_TRUE(result.is_error());
  EXPECT_EQ(result.structured().dump(),
            R"({"summary":"flash was cancelled","job":"job-1","state":"cancelled"})");

  // A flash that completed stays completed when cancelled afterwards.
  release();
  auto flashed = start("flash", held(0, Reply("flashed blinky", nullptr)));
  ASSERT_TRUE(korl_test::eventually([&] { return flashed->finished(); }));
  Reply after = korl.run_tool("job_cancel", Json{{"job", flashed->id()}}, "test", ctx);
  EXPECT_EQ(after.data()["state"], "done");
  EXPECT_EQ(after.summary(), "flash finished: flashed blinky");
  EXPECT_EQ(flashed->state(), JobState::done);

  Reply missing = korl.run_tool("job_status", Json{{"job", "job-9"}}, "test", ctx);
  EXPECT_TRUE(missing.is_error());
  EXPECT_EQ(missing.summary(),
            "there is no job `job-9`; jobs are kept until 64 newer ones finish, and are lost when "
            "korl mcp restarts");
}

TEST_F(Jobs, FailedJobCarriesItsTailAndAHugeWaitAnswersAtOnce) {
  release();
  auto failing =
      start("build", [](korl_mcp::tools::CallContext&, Job& job) -> korl_core::Result<Reply> {
        for (int i = 1; i <= 1000; ++i) job.push_line(fmt::format("line {}", i));
        return korl_core::fail(korl_core::Error{korl_core::error::CommandFailed{"cargo broke"}});
      });
  auto ctx = context();
  // A wait beyond the clock's reach must neither overflow nor wait.
  Reply r = korl_mcp::server::wait_job(failing, std::numeric_limits<std::uint64_t>::max(), server_,
                                       ctx, OnCancel::end_wait);
  EXPECT_EQ(r.data()["state"], "failed");
  ASSERT_EQ(r.data()["tail"].size(), jobs::kTail);
  EXPECT_EQ(r.data()["tail"][0], "line 981");
  EXPECT_EQ(failing->lines().size(), jobs::kLines);
  EXPECT_EQ(failing->lines().front(), "line 601");
  EXPECT_EQ(jobs::deadline_after(std::numeric_limits<std::uint64_t>::max()),
            jobs::Clock::time_point::max());
  EXPECT_EQ(jobs::elapsed_text(12345), "12.3 s");
  EXPECT_EQ(jobs::elapsed_text(999), "0.9 s");
}

// A client that gives up on a waiting call: on job_wait (its own request timeout sends the
// cancellation) that ends the wait, and the job ends only by job_cancel; on the call that started
// the job, whose id the agent never got, it cancels the job.
TEST_F(Jobs, CancellingTheWaitingCall) {
  korl_mcp::server::Korl korl(server_);
  struct Case {
    OnCancel on_cancel;
    JobState state;  // once the body has stopped on the flag, or still running
  };
  for (const Case& c : {Case{OnCancel::end_wait, JobState::running},
                        Case{OnCancel::cancel_job, JobState::cancelled}}) {
    SCOPED_TRACE(static_cast<int>(c.on_cancel));
    auto job =
        start("build", held(0, korl_core::fail(korl_core::Error{korl_core::error::Interrupted{}})));
    auto ctx = context();
    std::thread canceller([&] { ctx.cancel->cancel(); });
    Reply r = korl_mcp::server::wait_job(job, 600, server_, ctx, c.on_cancel);
    canceller.join();
    EXPECT_EQ(r.data()["job"], job->id());
    if (c.state == JobState::running) {
      EXPECT_FALSE(job->cancelled());
      EXPECT_EQ(job->state(), JobState::running);
      auto own = context();
      Reply cancelled = korl.run_tool("job_cancel", Json{{"job", job->id()}}, "test", own);
      EXPECT_EQ(cancelled.data()["state"], "cancelled");
    } else {
      EXPECT_TRUE(job->cancelled());
      ASSERT_TRUE(korl_test::eventually([&] { return job->finished(); }));
      EXPECT_EQ(job->state(), c.state);
      EXPECT_EQ(job->reply().summary(), "build was cancelled");
    }
  }
}

// However long a call asks to wait, it answers before a client's request timeout (60 s in the
// official client) would cancel it.
TEST(JobWaits, AreCutToTheLongestWait) {
  auto now = jobs::Clock::now();
  const std::pair<std::optional<std::uint64_t>, int> cases[] = {
      {std::nullopt, 25}, {0, 0}, {10, 10}, {50, 50}, {75, 50}, {UINT64_MAX, 50}};
  for (const auto& [asked, seconds] : cases) {
    EXPECT_EQ(jobs::wait_deadline(asked, now), now + std::chrono::seconds(seconds))
        << asked.value_or(0);
  }
}

// A cancel stops a job only where its body stops on it. A body that runs on (a flash writing the
// board, which is never cut part-way; setup) keeps the state of its own result, and the result
// says that the cancel came too late.
TEST_F(Jobs, ACancelThatComesTooLateLeavesTheJobsOwnState) {
  struct Case {
    const char* why;
    bool writing;  // the body is in a step the cancel does not cut
    korl_core::Result<Reply> result;
    JobState state;
    const char* summary;
  };
  Reply failed("Flashing failed: espflash broke", nullptr);
  failed.set_error(true);
  const Case cases[] = {
      {"a flash that was writing", true, Reply("Flashed blinky to /dev/ttyACM0 in 9.1 s.", nullptr),
       JobState::done,
       "Flashed blinky to /dev/ttyACM0 in 9.1 s. The cancel came too late: flash was writing the "
       "board and ran to its end."},
      {"a flash that was writing and failed", true, failed, JobState::failed,
       "Flashing failed: espflash broke. The cancel came too late: flash was writing the board and "
       "ran to its end."},
      {"a body that does not watch the cancel", false, Reply("Set up esp32c6.", nullptr),
       JobState::done, "Set up esp32c6. The cancel came too late: flash ran to its end."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard lock(mutex_);
      released_ = false;
    }
    auto job = start("flash", [&](korl_mcp::tools::CallContext&, Job& job) {
      if (c.writing && !job.begin_unstoppable("writing the board")) {
        return korl_core::Result<Reply>(
            korl_core::fail(korl_core::Error{korl_core::error::Interrupted{}}));
      }
      job.set_progress("Writing 0x10000: 1/9 blocks (11%)", std::nullopt);
      std::unique_lock lock(mutex_);
      go_.wait(lock, [&] { return released_; });
      lock.unlock();
      if (c.writing) job.end_unstoppable();
      return c.result;
    });
    ASSERT_TRUE(korl_test::eventually([&] { return job->latest_progress().has_value(); }));
    ASSERT_TRUE(job->request_cancel());
    // What job_cancel answers while the job still runs.
    std::string running = job->status().summary();
    if (c.writing) {
      EXPECT_TRUE(running.starts_with(
          "flash is writing the board, which a cancel never cuts part-way: it runs to its end ("))
          << running;
    } else {
      EXPECT_TRUE(running.starts_with("flash is stopping (")) << running;
    }
    EXPECT_EQ(job->state(), JobState::running);
    release();
    ASSERT_TRUE(korl_test::eventually([&] { return job->finished(); }));
    EXPECT_EQ(job->state(), c.state);
    Reply result = job->reply();
    EXPECT_EQ(result.summary(), c.summary);
    EXPECT_EQ(result.data()["state"], jobs::state_name(c.state));
    EXPECT_TRUE(result.data()["note"].get<std::string>().starts_with("The cancel came too late"));
  }

  // A cancel before the step began keeps it from beginning.
  auto late = std::make_shared<Job>("job-99", "flash");
  late->request_cancel();
  EXPECT_FALSE(late->begin_unstoppable("writing the board"));
}

// A step that a cancel cuts until it marks itself unstoppable (a flash while cargo espflash still
// builds): the cancel raises its stop flag before the mark, also when it came before the flag was
// given, and never after the mark.
TEST(JobCut, ACancelCutsAStepOnlyBeforeItIsMarkedUnstoppable) {
  enum class Order { cancel_then_flag, flag_then_cancel, marked_then_cancel, cancel_then_mark };
  struct Case {
    const char* why;
    Order order;
    bool cut;
    bool marked;  // begin_unstoppable took the mark
  };
  const Case cases[] = {
      {"a cancel before the flag", Order::cancel_then_flag, true, false},
      {"a cancel while the step builds", Order::flag_then_cancel, true, false},
      {"a cancel while the step writes", Order::marked_then_cancel, false, true},
      {"a cancel before the step would write", Order::cancel_then_mark, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Job job("job-1", "flash");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    bool marked = false;
    switch (c.order) {
      case Order::cancel_then_flag:
        job.request_cancel();
        job.cut_on_cancel(stop);
        break;
      case Order::flag_then_cancel:
        job.cut_on_cancel(stop);
        job.request_cancel();
        break;
      case Order::marked_then_cancel:
        job.cut_on_cancel(stop);
        marked = job.begin_unstoppable("writing the board");
        job.request_cancel();
        break;
      case Order::cancel_then_mark:
        job.cut_on_cancel(stop);
        job.request_cancel();
        marked = job.begin_unstoppable("writing the board");
        break;
    }
    EXPECT_EQ(stop->load(), c.cut);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(job.cancelled_during(),
              c.marked ? std::optional<std::string>("writing the board") : std::nullopt);
  }
}

// A request the server read just before its stop signal makes its job after the server ended
// the others (seed 100070 of the random schedules: an agent's erase, asked for as its korl mcp
// was told to stop, began a quarter of a second later and ran to its end).
TEST(JobTable, AJobAddedOnceTheServerEndsNeverBegins) {
  jobs::Jobs table;
  auto first = std::make_shared<Job>("job-1", "erase");
  table.add(first);
  table.end_all();
  EXPECT_TRUE(first->cancelled());
  auto late = std::make_shared<Job>("job-2", "erase");
  table.add(late);
  EXPECT_TRUE(late->cancelled());
  EXPECT_FALSE(late->begin_unstoppable("writing the board"));
}

TEST(JobTable, KeepsTheNewest64FinishedAndEveryRunningJob) {
  jobs::Jobs table;
  std::vector<std::shared_ptr<Job>> made;
  for (int i = 1; i <= 65; ++i) {
    made.push_back(std::make_shared<Job>(fmt::format("job-{}", i), "build"));
    if (i <= 64) made.back()->finish(Reply("ok", nullptr));
    table.add(made.back());
  }
  EXPECT_FALSE(table.find("job-1"));
  EXPECT_TRUE(table.find("job-2"));
  EXPECT_EQ(table.list().size(), 64u);

  jobs::Jobs running;
  for (int i = 1; i <= 70; ++i) running.add(std::make_shared<Job>(fmt::format("job-{}", i), "run"));
  EXPECT_EQ(running.list().size(), 70u);
}

}  // namespace
