// write_tiny_bundle DIR [overlaps]: writes the harnesses' tiny model (config.json, weight.bin,
// tokenizer.json) into DIR, the source of the bundle seeds in corpus/; with "overlaps", the
// tiny model with many tensors over one range of bytes beside it.

#include <cstdio>
#include <fstream>
#include <string>

#include "tiny_bundles.hpp"

int main(int argc, char** argv) {
  const bool overlaps = argc == 3 && std::string(argv[2]) == "overlaps";
  if (argc != 2 && !overlaps) {
    std::fprintf(stderr, "usage: %s DIR [overlaps]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const vemo::tools::BundleWriter writer = overlaps ? vemo::fuzz::tiny_model_with_overlaps() : vemo::fuzz::tiny_model();
  if (auto written = writer.write(dir); !written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  std::ofstream(dir + "/tokenizer.json") << vemo::fuzz::tiny_tokenizer_json();
  return 0;
}
