/*
 * Hands the process's arguments to korl_cli::main and returns its exit code.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) {
  return korl_cli::main(argc, argv);
}
