/*
 * Locates built fixtures and parses their symbol listings.
 */
#include "support/firmware_fixture.hpp"

#include <sstream>

#include "support/temp_home.hpp"

namespace korl_test {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KORL_TEST_FIXTURE_DIR) / name;
}

std::map<std::string, uint64_t> symbol_listing(const std::string& name) {
  // The line "42000020 T main" becomes out["main"] = 0x42000020; when a name repeats, the last
  // address wins.
  std::map<std::string, uint64_t> out;
  std::istringstream in(read_file(fixture(name)));
  std::string address, type, symbol;
  while (in >> address >> type >> symbol) out[symbol] = std::stoull(address, nullptr, 16);
  return out;
}

}  // namespace korl_test
