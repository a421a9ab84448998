/*
 * Prepares what a flash test needs on disk and in the environment: a project whose release ELF is
 * already in place, a JSON listing of boards, and the options to start korl with. The path
 * board_listing returns is the one beside_board puts into KORL_EXTRA_PORTS.
 */
#include "support/built_project.hpp"

#include <nlohmann/json.hpp>

#include "core/model/espflash.hpp"
#include "support/firmware_fixture.hpp"

namespace korl_test {

namespace fs = std::filesystem;

fs::path built_blinky(const TempDir& work, const std::string& korl_toml) {
  work.write("blinky/Cargo.toml",
             "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n[dependencies]\n"
             "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
  work.write("blinky/.cargo/config.toml", "[build]\ntarget = \"" + kBuiltTriple + "\"\n");
  if (!korl_toml.empty()) work.write("blinky/korl.toml", korl_toml);
  const fs::path project = work / "blinky";
  const fs::path release = project / "target" / kBuiltTriple / "release";
  fs::create_directories(release);
  // Without an overwrite option this throws if the file exists, so one work folder takes one call.
  fs::copy_file(fixture("size.elf"), release / "blinky");
  return project;
}

fs::path board_listing(const TempDir& work, const fs::path& port, const std::string& serial) {
  return board_listing(work, {{port, serial}});
}

fs::path board_listing(const TempDir& work,
                       const std::vector<std::pair<fs::path, std::string>>& boards) {
  // Filled from korl's own Port type rather than by hand, so the listing's keys follow that type's
  // JSON conversion.
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (const auto& [port, serial] : boards) {
    ports.push_back(korl_core::espflash::Port{
        .path = port.string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = serial},
        .description = "pseudo-terminal board"});
  }
  return work.write("ports.json", ports.dump());
}

RunOptions beside_board(const fs::path& listing, const fs::path& cwd) {
  RunOptions o;
  o.env = {{"KORL_EXTRA_PORTS", listing.string()},
           {"NO_COLOR", "1"},
           {"CLICOLOR_FORCE", std::nullopt},
           {"PS1", "$ "},
           {"TERM", "dumb"}};
  o.cwd = cwd;
  o.deadline = std::chrono::seconds(300);
  return o;
}

}  // namespace korl_test
