// The skelvorn executable. The server itself is not built yet: for now the
// program prints its version and usage and exits successfully.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("skelvorn %s\n", SKELVORN_VERSION);
      return 0;
    }
  }
  std::printf(
      "skelvorn %s: a property-graph database server\n"
      "\n"
      "usage: skelvorn [--data-dir DIR] [--version]\n"
      "\n"
      "The query server is not part of this build yet; this binary only reports\n"
      "its version.\n",
      SKELVORN_VERSION);
  return 0;
}
