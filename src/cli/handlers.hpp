// The subcommand handlers the dispatch calls. Each takes its record's fields, prints through the
// output module and returns nothing or the failure that the entry turns into the error line.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace korl_cli {

// `chips`: the chip catalog as a table or one JSON document.
void run_chips(bool json);
// `boards`: the board catalog, one line per board or one JSON document.
void run_boards(bool json);
// `board`: one catalog board's page or JSON document; unknown_board for an id not in the catalog.
korl_core::Result<void> run_board(std::string_view id, bool json);

}  // namespace korl_cli
