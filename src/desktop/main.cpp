/*
 * Passes the command line to korl_desktop::main and returns its exit code.
 */
#include "desktop/app/startup.hpp"

int main(int argc, char** argv) {
  return korl_desktop::main(argc, argv);
}
