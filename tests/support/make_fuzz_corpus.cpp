// SPDX-License-Identifier: MIT
// make-fuzz-corpus FOLDER: small valid JPEGs of every kind the decoder takes,
// and truncations of them, as the fuzzer's seeds.
#include <filesystem>
#include <iostream>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv) {
  using namespace orvandi::test;
  if (argc != 2) {
    std::cerr << "usage: make-fuzz-corpus FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  struct Kind {
    const char* name;
    int width, height, channels;
    JpegOptions options;
  };
  const Kind kinds[] = {
      {"baseline420", 33, 17, 3, {}},
      {"baseline444", 16, 16, 3, {.hSampling = 1, .vSampling = 1}},
      {"baseline422", 17, 9, 3, {.hSampling = 2, .vSampling = 1}},
      {"baseline440", 9, 17, 3, {.hSampling = 1, .vSampling = 2}},
      {"baseline411", 35, 8, 3, {.hSampling = 4, .vSampling = 1}},
      {"progressive", 24, 18, 3, {.coding = Coding::Progressive}},
      {"arithmetic", 20, 12, 3, {.coding = Coding::Arithmetic}},
      {"restarts", 32, 32, 3, {.restartRows = 1}},
      {"grayscale", 13, 11, 1, {}},
      {"grayscaleProgressive", 13, 11, 1, {.coding = Coding::Progressive}},
      {"cmyk", 12, 10, 4, {}},
      {"cmykProgressive", 12, 10, 4, {.coding = Coding::Progressive}},
      // What the joins treat apart: YCCK, CMYK without Adobe's marker,
      // restarts in a progressive picture, tables of the largest and the
      // smallest steps, a picture of one pixel, one narrower than an MCU.
      {"ycck", 16, 16, 4, {.ycck = true}},
      {"cmykWithoutAdobe", 8, 8, 4, {.adobeMarker = false}},
      {"progressiveRestarts", 40, 24, 3, {.coding = Coding::Progressive, .restartRows = 1}},
      {"arithmeticRestarts", 24, 24, 3, {.coding = Coding::Arithmetic, .restartRows = 1}},
      {"coarseTables", 32, 16, 3, {.quality = 3}},
      {"fineTables", 16, 32, 3, {.quality = 100, .hSampling = 1, .vSampling = 1}},
      {"onePixel", 1, 1, 3, {}},
      {"narrow", 5, 40, 3, {.hSampling = 2, .vSampling = 1}},
  };
  for (const Kind& k : kinds) {
    const auto bytes = encodeJpeg(makePicture(k.width, k.height, k.channels, 11), k.options);
    writeFile(folder / (std::string(k.name) + ".jpg"), bytes);
    for (int percent : {30, 70, 95}) {
      std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * percent / 100));
      writeFile(folder / (std::string(k.name) + "-cut" + std::to_string(percent) + ".jpg"), cut);
    }
  }
  return 0;
}
