// The sentences of errors as the agent server words them.
#include "mcp/wording.hpp"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(korl_mcp::agent_sentence(c.error), c.sentence);
    EXPECT_EQ(korl_mcp::agent_sentence(Error::from_report(c.error.report())), c.sentence);
  }
}

}  // namespace
