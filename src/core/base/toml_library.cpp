// toml++'s compiled half, built into korl instead of loaded from its shared library: every
// shared library costs the dynamic loader time at each start of korl.
//
// Its parser asserts (and, optimised by clang, assumes) that a table header's first character
// is one a key may start with, just before the check that reports any other character as a
// parse error. A hand-edited file such as "[=]" must get that error, never an abort or undefined
// behaviour: here, where the parser is compiled, the assumption checks nothing.
#define TOML_IMPLEMENTATION 1
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>
