// The release key of the test programs: the public half of tests/data/release-key, whose secret
// half signs the releases the tests serve. Linked in place of the key the build sets, so that no
// shipped program can be told through its environment to trust another key.
#include "core/toolchain/signature.hpp"

namespace korl_core::signature {

std::string_view release_public_key() {
  return "RWQ6qtU17guYURtIe3K9HXuaQWA0gU+I72W+hK/F0jrnBc4zFf+ok1Ni";
}

}  // namespace korl_core::signature
