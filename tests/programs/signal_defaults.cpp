// Linked into every test and benchmark program: the program starts with every signal's default
// action and none blocked, whatever it inherited (support/signal_defaults.hpp says why). A test
// that wants a signal ignored sets that up itself.
#include "support/signal_defaults.hpp"

namespace {

struct SignalDefaults {
  SignalDefaults() { korl_test::reset_signals(); }
};

const SignalDefaults signal_defaults;

}  // namespace
