// write_tiny_bundle DIR: writes the harnesses' tiny model (config.json, weight.bin,
// tokenizer.json) into DIR, the source of the bundle seeds in corpus/.

#include <cstdio>
#include <fstream>
#include <string>

#include "tiny_bundles.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (auto written = vemo::fuzz::tiny_model().write(dir); !written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  std::ofstream(dir + "/tokenizer.json") << vemo::fuzz::tiny_tokenizer_json();
  return 0;
}
