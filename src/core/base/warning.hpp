// Warnings that core code gives people itself, where no caller is there to hand them to (a
// setting read deep inside a port listing or a session's start). The program says where they go:
// korl through its terminal writer, like every other line it writes.
#pragma once

#include <string_view>

namespace korl_core::warning {

// Writes one warning: a sentence without its tag or line end.
using Writer = void (*)(std::string_view sentence);

// From now on, warnings go to `writer`. Until a program sets one, they go to standard error
// tagged "warn:", with nothing in them that acts on a terminal.
void set_writer(Writer writer);

// Gives `sentence` to the writer.
void say(std::string_view sentence);

}  // namespace korl_core::warning
