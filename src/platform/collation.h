// SPDX-License-Identifier: MIT
// Letters and Han characters compared as Simplified Chinese sorts them: Han
// characters by pinyin, letters without regard to case, whatever the
// process's locale. Each system has its own: ICU through QCollator on Linux;
// CompareStringEx for "zh-CN" on Windows, where Qt (built without ICU) would
// take the user's locale for a QLocale that it cannot map to a Windows one,
// as it does zh_CN.
#pragma once

#include <QStringView>
#include <memory>

class QCollator;

namespace orvandi::platform {

class ChineseCollation {
 public:
  ChineseCollation();
  ~ChineseCollation();
  ChineseCollation(const ChineseCollation&) = delete;
  ChineseCollation& operator=(const ChineseCollation&) = delete;

  // <0, 0, >0 as a sorts before, with or after b.
  int compare(QStringView a, QStringView b) const;

 private:
  std::unique_ptr<QCollator> collator_;  // Linux only
};

}  // namespace orvandi::platform
