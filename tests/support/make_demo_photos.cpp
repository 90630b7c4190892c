// SPDX-License-Identifier: MIT
// make-demo-photos FOLDER: writes eight small photos to try Orvandi on.
#include <filesystem>
#include <iostream>

#include "fixtures.h"

// Creates the named folder with any missing parents, fills it with generated JPEGs, then prints
// its path.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-demo-photos FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const char* names[] = {"春节 1.jpg", "春节 2.jpg", "IMG_9.JPG", "IMG_10.JPG",
                         "海边.jpeg", "山顶.jpeg", "photo-a.jpg", "photo-b.jpg"};
  unsigned seed = 1;
  // Eight photos of one size can all be paired, as merging needs; seeds 1 to 8 make each picture
  // different.
  for (const char* name : names) orvandi::test::writeJpeg(folder / name, 320, 240, seed++);
  std::cout << folder.string() << '\n';
  return 0;
}
