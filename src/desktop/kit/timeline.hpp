// A recording's time span drawn: a track with the playhead's fill and knob, marks at moments of
// interest, a hover line with a time bubble, and the current and total time under it. With a
// scrub handler the person presses on the track, drags and releases; the timeline previews the
// position meanwhile and hands the final fraction over once, on release. Only the scrub's state
// outlives a frame: the window keeps it under the timeline's element id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/containers.hpp"
#include "desktop/sessions/timeline_math.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::ui::layout {

struct Mark {
  std::string label;   // the tooltip
  float position = 0;  // a fraction of the track's width
  std::optional<Tone> tone;
};

// The pointer state of one timeline between frames.
class Scrub {
 public:
  std::optional<float> hover;  // the fraction under the pointer, while it is over the track
  std::optional<float> drag;   // the fraction being scrubbed, while the button is held
  // The track area's bounds in window pixels as last laid out, kept by the area itself.
  std::shared_ptr<korl_ui::Rect> bounds = std::make_shared<korl_ui::Rect>();

  // The fraction of the track at a window x: 0 to 1, 0 when the track has no width.
  float fraction(float x) const;
};

// A scrub drag's payload; it draws nothing under the pointer.
struct Scrubbing {};

using MarkHandler = std::function<void(size_t index, korl_ui::Window&, korl_ui::App&)>;
using ScrubHandler = std::function<void(float fraction, korl_ui::Window&, korl_ui::App&)>;

// Ends a scrub: notifies the scrub's observers, empties `drag` and returns what it held.
std::optional<float> release(const korl_ui::Entity<Scrub>& scrub, korl_ui::App& app);

class Timeline {
 public:
  explicit Timeline(std::string id) : id(std::move(id)) {}

  std::string id;           // the track area's element id, under which its scrub is kept
  std::uint64_t total = 0;  // ms
  std::vector<Mark> marks;
  MarkHandler on_mark;
  ScrubHandler on_scrub;  // none: the track takes no pointer input

  // The playback position, held to 0..1.
  Timeline& playhead(std::optional<float> fraction);
  std::optional<float> playhead() const { return playhead_; }
  // The clock text of the moment at the fraction of the total.
  static std::string time(std::uint64_t total, float fraction) {
    return clock_of(part_of(total, fraction));
  }

  void render(korl_ui::Frame& frame) const;

 private:
  std::optional<float> playhead_;
};

}  // namespace korl_desktop::ui::layout
