#include "support/defmt_encoder.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace korl_test {
namespace fs = std::filesystem;

namespace {

const char* kPlaceholder = "KORL_DEFMT_SYMBOL";

// Runs a program in `dir`, its output going to `log`; true when it exits with status 0. Spawned
// rather than forked: the test's other threads (a board's, say) may hold the allocator's lock
// at the fork, and a child that allocated before exec would then wait for it for ever.
bool run_in(const fs::path& dir, const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The JSON name that defmt gives a table symbol.
std::string symbol_name(const DefmtEntry& e, size_t i) {
  nlohmann::ordered_json j;
  j["package"] = "app";
  j["tag"] = e.tag;
  j["data"] = e.format;
  j["disambiguator"] = std::to_string(1000 + i);
  j["crate_name"] = "app";
  return j.dump();
}

// An assembler string body: the name with quotes and backslashes escaped.
std::string assembler_escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

DefmtFirmware DefmtFirmware::build(const fs::path& dir, const std::vector<DefmtEntry>& entries,
                                   const DefmtOptions& options) {
  DefmtFirmware fw{dir / "firmware.elf", dir};
  const fs::path log = dir / "build.log";
  const std::vector<std::string> arch = {"-march=rv32imc", "-mabi=ilp32"};

  // One translation unit per statement, as each defmt macro expands to its own static. The
  // compiler cannot spell a JSON symbol name, so it gets a placeholder that is swapped for the
  // real name in the assembly, in the symbol table and in the debug record alike.
  std::vector<std::string> compile = {"riscv64-unknown-elf-g++"};
  compile.insert(compile.end(), arch.begin(), arch.end());
  compile.insert(compile.end(), {"-O0", "-S"});
  if (options.debug_info) compile.push_back("-g");
  for (size_t i = 0; i < entries.size(); ++i) {
    const DefmtEntry& e = entries[i];
    std::string source;
    size_t depth = 0;
    size_t start = 0;
    while (!e.module.empty() && start <= e.module.size()) {
      size_t end = e.module.find("::", start);
      if (end == std::string::npos) end = e.module.size();
      source += "namespace " + e.module.substr(start, end - start) + " {\n";
      ++depth;
      start = end + 2;
    }
    source += "#line " + std::to_string(e.line) + " \"" + e.file + "\"\n";
    source += "char DEFMT_LOG_STATEMENT __asm__(\"" + std::string(kPlaceholder) +
              "\") __attribute__((section(\".defmt." + std::to_string(i + 1) + "\"))) = 0;\n";
    for (size_t k = 0; k < depth; ++k) source += "}\n";
    std::string name = "entry" + std::to_string(i + 1);
    write_text(dir / (name + ".cpp"), source);
    compile.push_back(name + ".cpp");
  }
  write_text(dir / "start.s", ".text\n.globl _start\n_start:\n  j _start\n");

  std::string script = "ENTRY(_start)\nSECTIONS {\n  .text 0x42000000 : { *(.text*) }\n";
  script += "  .defmt 0 (INFO) : {\n    . = 1;\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    script += "    *(.defmt." + std::to_string(i + 1) + ")\n";
  }
  if (options.version) script += "    \"_defmt_version_ = 4\" = 1;\n";
  if (!options.encoding.empty()) {
    script += "    \"_defmt_encoding_ = " + options.encoding + "\" = 1;\n";
  }
  script += "  }\n}\n";
  write_text(dir / "link.ld", script);

  if (!entries.empty() && !run_in(dir, compile, log)) {
    ADD_FAILURE() << "compiling the defmt table failed:\n" << read_file(log);
    return fw;
  }
  std::vector<std::string> assemble = {"riscv64-unknown-elf-gcc"};
  assemble.insert(assemble.end(), arch.begin(), arch.end());
  assemble.insert(assemble.end(), {"-c", "start.s"});
  std::vector<std::string> link = {"riscv64-unknown-elf-ld", "-m", "elf32lriscv", "-T",
                                   "link.ld", "-o", fw.elf.string(), "start.o"};
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string name = "entry" + std::to_string(i + 1);
    std::string quoted = assembler_escaped(symbol_name(entries[i], i));
    std::string assembly = read_file(dir / (name + ".s"));
    // Formatted rather than concatenated: GCC 12 at -O3 warns falsely about the latter.
    std::string quoted_name = fmt::format("\"{}\"", quoted);
    assembly = replace_all(assembly, fmt::format("\"{}\"", kPlaceholder), quoted_name);
    assembly = replace_all(assembly, kPlaceholder, quoted_name);
    write_text(dir / (name + ".s"), assembly);
    assemble.push_back(name + ".s");
    link.push_back(name + ".o");
  }
  // The application code stands for the firmware's Rust: its compile unit is marked as Rust, the
  // one thing of its debug information that its line directives and symbol names cannot say.
  for (const fs::path& source : options.sources) {
    const std::string stem = source.stem().string();
    std::vector<std::string> app = {"riscv64-unknown-elf-g++"};
    app.insert(app.end(), arch.begin(), arch.end());
    app.insert(app.end(), {"-g", "-O1", "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-S",
                           "-dA", source.string(), "-o", stem + ".s"});
    if (!run_in(dir, app, log)) {
      ADD_FAILURE() << "compiling " << source << " failed:\n" << read_file(log);
      return fw;
    }
    // -dA names each attribute in a comment: DW_LANG_C_plus_plus_14 (0x21) becomes DW_LANG_Rust.
    const std::string cpp = "\t.byte\t0x21\t# DW_AT_language\n";
    std::string assembly = read_file(dir / (stem + ".s"));
    if (assembly.find(cpp) == std::string::npos) {
      ADD_FAILURE() << "no C++ language attribute to mark as Rust in " << stem << ".s";
      return fw;
    }
    const std::string rust = "\t.byte\t0x1c\t# DW_AT_language\n";
    write_text(dir / (stem + ".s"), replace_all(assembly, cpp, rust));
    assemble.push_back(stem + ".s");
    link.push_back(stem + ".o");
  }
  if (!run_in(dir, assemble, log) || !run_in(dir, link, log)) {
    ADD_FAILURE() << "building the defmt firmware failed:\n" << read_file(log);
  }
  return fw;
}

DefmtPayload& DefmtPayload::le(uint64_t v, int n) {
  for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

DefmtPayload& DefmtPayload::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
DefmtPayload& DefmtPayload::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }

DefmtPayload& DefmtPayload::str(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  return raw(s);
}

DefmtPayload& DefmtPayload::raw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

DefmtPayload& DefmtPayload::raw(std::string_view bytes) {
  for (char c : bytes) bytes_.push_back(static_cast<uint8_t>(c));
  return *this;
}

// Seven-byte groups whose zero bytes are folded into a mask byte, and longer runs without a zero
// counted in one byte; the decoder reads the result from its end.
std::vector<uint8_t> rzcobs_encode(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  unsigned run = 0;
  uint8_t zeros = 0;
  for (uint8_t b : data) {
    if (run < 7) {
      if (b == 0) {
        zeros = static_cast<uint8_t>(zeros | (1u << run));
      } else {
        out.push_back(b);
      }
      ++run;
      if (run == 7 && zeros != 0) {
        out.push_back(zeros);
        run = 0;
        zeros = 0;
      }
    } else if (b == 0) {
      out.push_back(static_cast<uint8_t>((run - 7) | 0x80));
      run = 0;
      zeros = 0;
    } else {
      out.push_back(b);
      ++run;
      if (run == 134) {
        out.push_back(0xFF);
        run = 0;
        zeros = 0;
      }
    }
  }
  if (run >= 1 && run <= 6) {
    out.push_back(static_cast<uint8_t>((zeros | (0xFFu << run)) & 0x7F));
  } else if (run >= 7) {
    out.push_back(static_cast<uint8_t>((run - 7) | 0x80));
  }
  return out;
}

std::vector<uint8_t> defmt_wire(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out = {0xFF, 0x00};
  std::vector<uint8_t> encoded = rzcobs_encode(payload);
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.push_back(0x00);
  return out;
}

}  // namespace korl_test
