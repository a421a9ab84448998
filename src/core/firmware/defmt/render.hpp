// Turning a format string and its decoded arguments into the text of a log line, with each
// parameter's display hint applied as the firmware's own formatter would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/firmware/defmt/args.hpp"
#include "core/firmware/defmt/format.hpp"

namespace korl_core::defmt {

class Renderer {
 public:
  explicit Renderer(const std::vector<Arg>& args) : args(args) {}

  // Appends `f` with its arguments from slot `base` on; false when the frame is not one that can
  // be shown (the text outgrows its limit, or nesting goes too deep). `parent` is the hint of an
  // enclosing parameter, which nested values inherit.
  bool format_into(std::string& out, const Format& f, uint32_t base, const Hint* parent,
                   int depth) const;

 private:
  bool format_list(std::string& out, const Arg& a, const Hint* hint, int depth) const;

  const std::vector<Arg>& args;
};

}  // namespace korl_core::defmt
