#include "core/cargo.hpp"

#include <gtest/gtest.h>

namespace korl_core::cargo {
namespace {

struct LookupCase {
  const char* what;
  std::string text;
  std::string table;
  std::string key;
  std::optional<std::string> want;
};

TEST(TomlString, FindsKeysTheWayProjectReadersNeed) {
  const LookupCase cases[] = {
      {"basic string", "[toolchain]\nchannel = \"esp\"\n", "toolchain", "channel", "esp"},
      {"comment after value", "[toolchain]\nchannel = \"esp\" # pinned\n", "toolchain", "channel",
       "esp"},
      {"number sign inside double quotes stays", "[a]\nk = \"x#y\" # c\n", "a", "k", "x#y"},
      {"number sign inside single quotes stays", "[a]\nk = 'x#y'\n", "a", "k", "x#y"},
      {"escaped quote does not end the string", "[a]\nk = \"x\\\"#y\" # c\n", "a", "k", "x\\\"#y"},
      {"literal string loses its quotes", "[a]\nk = 'v'\n", "a", "k", "v"},
      {"empty value", "[a]\nk = \"\"\n", "a", "k", ""},
      {"number comes back as digits", "[a]\nk = 42\n", "a", "k", "42"},
      {"inline table comes back as text", "[dependencies]\ndefmt = { version = \"0.3\" }\n",
       "dependencies", "defmt", "{ version = \"0.3\" }"},
      {"value keeps later equals signs", "[a]\nk = x=y\n", "a", "k", "x=y"},
      {"blanks inside the header", "[  connection ]\nserial = \"/dev/x\"\n", "connection", "serial",
       "/dev/x"},
      {"array table header", "[[bin]]\nname = \"app\"\n[[bin]]\nname = \"other\"\n", "bin", "name",
       "app"},
      {"CRLF line ends", "[a]\r\nk = \"v\"\r\n", "a", "k", "v"},
      {"last line without line feed", "[a]\nk = v", "a", "k", "v"},
      {"spaces around the key", "[a]\n   k   =   v  \n", "a", "k", "v"},
      {"key needs an exact match", "[a]\nkey = v\n", "a", "k", std::nullopt},
      {"line without equals sign is skipped", "[a]\njunk\nk = v\n", "a", "k", "v"},
      {"top-level keys are never found", "k = v\n[a]\n", "a", "k", std::nullopt},
      {"only the first table of a name is searched", "[p]\na = 1\n[q]\n[p]\nb = 2\n", "p", "b",
       std::nullopt},
      {"the next header ends the table", "[a]\n[b]\nk = v\n", "a", "k", std::nullopt},
      {"dotted sub-table is another table", "[dependencies.defmt]\nversion = \"1\"\n",
       "dependencies", "version", std::nullopt},
      {"commented-out header", "# [a]\nk = v\n", "a", "k", std::nullopt},
      {"missing table", "[b]\nk = v\n", "a", "k", std::nullopt},
      {"empty text", "", "a", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_string(c.text, c.table, c.key), c.want) << c.what;
  }
}

}  // namespace
}  // namespace korl_core::cargo
