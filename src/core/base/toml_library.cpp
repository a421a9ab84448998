// toml++'s compiled half, built into korl instead of loaded from its shared library: every
// shared library costs the dynamic loader time at each start of korl.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
