/*
 * Prints that the benchmark is not built yet and exits with status 1.
 */
#include <cstdio>

int main() {
  std::fprintf(stderr, "quorvane: the benchmark is not built yet\n");
  return 1;
}
