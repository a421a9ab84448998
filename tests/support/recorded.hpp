// What a recording file holds, as tests of recording look at it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korl_test {

// The texts of the recording's line events, in order; the test fails when the file does not
// read as a recording.
std::vector<std::string> recorded_lines(const std::filesystem::path& recording);

}  // namespace korl_test
