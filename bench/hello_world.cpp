// The yardstick for korl's start-up: the smallest C++ program that prints a line, built with the
// same compiler, flags and standard library as korl.
#include <iostream>

int main() {
  std::cout << "hello, world\n";
}
