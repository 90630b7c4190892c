// SPDX-License-Identifier: MIT
#include "platform/collation.h"

#include <QCollator>
#include <QLocale>

namespace orvandi::platform {

ChineseCollation::ChineseCollation()
    : collator_(std::make_unique<QCollator>(QLocale(QLocale::Chinese, QLocale::China))) {
  collator_->setCaseSensitivity(Qt::CaseInsensitive);
  collator_->compare(u"a", u"b");  // sets ICU's collator up now, so that comparing changes nothing
}

ChineseCollation::~ChineseCollation() = default;

int ChineseCollation::compare(QStringView a, QStringView b) const { return collator_->compare(a, b); }

}  // namespace orvandi::platform
