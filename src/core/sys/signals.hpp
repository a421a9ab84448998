// How korl's programs catch the signals that ask them to end.
#pragma once

#include <initializer_list>

namespace korl_core::signals {

// Has `handler` catch each of `signals` from now on, with interrupted system calls resumed,
// except those the process was started with ignored: whoever started it so (nohup, a script's
// background job) asked that it not be ended by them, and the programs it starts inherit that.
void catch_unless_ignored(void (*handler)(int), std::initializer_list<int> signals);

}  // namespace korl_core::signals
