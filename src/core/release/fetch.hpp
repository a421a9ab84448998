// Downloads from the release service. For now only the record of a downloadable file, which the
// update check hands on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korl_core::fetch {

// One downloadable file as the release service describes it.
struct Artifact {
  std::string file;  // the saved file's name, which its signature must also carry
  std::string url;
  std::string sha256;                 // hexadecimal, as the service wrote it
  std::optional<std::uint64_t> size;  // for display only
  std::optional<std::string> signature_url;
  bool operator==(const Artifact&) const = default;
};

}  // namespace korl_core::fetch
