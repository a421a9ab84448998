/*
 * Tests how Delimiter cuts a stream into text and frames. The feed helper collects the sink's
 * calls as (is frame, bytes) pairs, copying the bytes because the spans do not outlive the call.
 * The cases cover markers and frames split between feeds, the frame size limit and the bytes held
 * back for take_pending.
 */
#include "core/firmware/defmt.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korl_core::defmt {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text_of(std::span<const uint8_t> b) {
  return {b.begin(), b.end()};
}

using Chunks = std::vector<std::pair<bool, std::string>>;

Chunks feed(Delimiter& d, std::string_view bytes) {
  Chunks out;
  d.feed(bytes_of(bytes),
         [&](bool frame, std::span<const uint8_t> b) { out.emplace_back(frame, text_of(b)); });
  return out;
}

// Consecutive text chunks joined, so that splitting can be compared with one whole feed.
Chunks joined(const Chunks& chunks) {
  Chunks out;
  for (const auto& c : chunks) {
    // Only text is merged; two frames in a row stay separate, since their boundary is part of the
    // result.
    if (!out.empty() && !c.first && !out.back().first) {
      out.back().second += c.second;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The explicit lengths keep the 0x00, which would otherwise end the C string.
const std::string kStart("\xFF\x00", 2);
const std::string kEnd("\x00", 1);

TEST(Delimiter, SplitsTextAndFramesInStreamOrder) {
  const std::string stream = "hello\n" + kStart + "abc" + kEnd + "bye\n";
  const Chunks want = {{false, "hello\n"}, {true, "abc"}, {false, "bye\n"}};

  Delimiter whole;
  EXPECT_EQ(feed(whole, stream), want);

  Delimiter bytewise;
  Chunks pieces;
  // One byte per feed puts a chunk border at each possible place, also between the two marker
  // bytes.
  for (char c : stream) {
    for (auto& chunk : feed(bytewise, std::string_view(&c, 1))) {
      if (!chunk.first) {
        EXPECT_EQ(chunk.second.size(), 1u) << "text is handed out as it comes";
      }
      pieces.push_back(chunk);
    }
  }
  EXPECT_EQ(joined(pieces), want);
}

TEST(Delimiter, EdgeCasesOfMarkersAndLimits) {
  struct Case {
    std::string name;
    std::vector<std::string> feeds;
    std::vector<Chunks> want;  // per feed
  };
  // The two sizes sit on either side of the 4096-byte limit: 4096 content bytes are still held,
  // one more turns them into text without their start marker.
  const std::string big4096(4096, 'x');
  const std::string big4097(4097, 'x');
  const std::vector<Case> cases = {
      {"trailing 0xFF waits for the next chunk",
       {"ab\xFF", std::string("\x00xyz\x00", 5)},
       {{{false, "ab"}}, {{true, "xyz"}}}},
      {"a lone 0xFF that is not a marker is text",
       {"ab\xFF", "cd"},
       {{{false, "ab"}},
        {{false,
          "\xFF"
          "cd"}}}},
      {"zero bytes after the start marker are skipped",
       {kStart + std::string("\x00\x00", 2) + "frame" + kEnd},
       {{{true, "frame"}}}},
      {"0xFF 0xFF 0x00 starts a frame at the second 0xFF",
       {"\xFF" + kStart + "abc" + kEnd},
       {{{false, "\xFF"}, {true, "abc"}}}},
      {"back-to-back frames",
       {kStart + "a" + kEnd + kStart + "b" + kEnd},
       {{{true, "a"}, {true, "b"}}}},
      {"4096 bytes of an unfinished frame keep waiting",
       {kStart + big4096, kEnd},
       {{}, {{true, big4096}}}},
      {"4097 bytes give the frame up as text",
       {kStart + big4097, "after"},
       {{{false, big4097}}, {{false, "after"}}}},
      {"an unfinished frame split across feeds",
       {kStart + "ab", "cd", kEnd + "t"},
       {{}, {}, {{true, "abcd"}, {false, "t"}}}},
  };
  for (const Case& c : cases) {
    // One Delimiter serves all feeds of a case, so state carries over from feed to feed.
    Delimiter d;
    ASSERT_EQ(c.feeds.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.feeds.size(); ++i) {
      EXPECT_EQ(feed(d, c.feeds[i]), c.want[i]) << c.name << ", feed " << i;
    }
  }
}

TEST(Delimiter, TakePendingHandsBackHeldBytes) {
  Delimiter d;
  EXPECT_TRUE(feed(d, "t" + kStart + "abc").size() == 1);
  EXPECT_TRUE(d.in_frame());
  EXPECT_EQ(text_of(d.take_pending()), "abc");
  EXPECT_FALSE(d.in_frame());
  // The text passes as one plain chunk, which shows that no frame state survived take_pending.
  EXPECT_EQ(feed(d, "plain"), (Chunks{{false, "plain"}}));

  Delimiter half;
  // The 0xFF may be half a marker, so feed keeps it back and hands out just the "x".
  feed(half, "x\xFF");
  EXPECT_EQ(text_of(half.take_pending()), "\xFF");
}

}  // namespace
}  // namespace korl_core::defmt
