// SPDX-License-Identifier: MIT
// The one listing of a folder's JPEG photos, shared by the command line and
// the window's file list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace orvandi::platform {

class ChineseCollation;

// True for names ending in ".jpg" or ".jpeg", in any letter case.
bool isJpegName(std::string_view name);

// Names in the order Explorer shows them on Chinese Windows, whatever the
// process's locale: digit runs compare as numbers ("IMG_2" before "IMG_10",
// also after Han characters), letters without regard to case, Han
// characters by their pinyin (chun jie before hai bian before shan ding);
// punctuation and symbols
// come first (among themselves by code point), then numbers, then letters
// of every script, then Han characters; names equal so far go by their
// exact bytes. One NameOrder
// serves a whole sort; it is not to be shared between threads.
class NameOrder {
 public:
  NameOrder();
  bool operator()(std::string_view a, std::string_view b) const;

 private:
  std::shared_ptr<const ChineseCollation> collation_;
};

// One comparison in that order.
bool naturalLess(std::string_view a, std::string_view b);

// Sorts UTF-8 names in that order.
void sortNames(std::vector<std::string>& names);

// Names that the file system takes for the same file have the same key.
std::string fileNameKey(std::string_view name);

// The regular, non-hidden JPEG files of `folder` (names only, as stored on
// disk), in natural order. Symbolic links to such files count.
Result<std::vector<std::string>> listJpegFiles(const std::string& folder);

}  // namespace orvandi::platform
