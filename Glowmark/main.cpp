#include <cstdio>
#include <cstring>

// Placeholder entry until the probe and the application land: only "--version" does anything.
int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--version") == 0) {
      std::puts("glowmark 0.1.0");
      return 0;
    }
  }
  return 0;
}
