// SPDX-License-Identifier: MIT
#include "platform/collation.h"

#include <unicode/ucol.h>

namespace orvandi::platform {

struct ChineseCollation::Collator {
  struct Close {
    void operator()(UCollator* c) const { ucol_close(c); }
  };
  std::unique_ptr<UCollator, Close> icu;
};

ChineseCollation::ChineseCollation() : collator_(std::make_unique<Collator>()) {
  UErrorCode status = U_ZERO_ERROR;
  collator_->icu.reset(ucol_open("zh", &status));
  // A null icu is what tells compare() to fall back to compareUnits(), so a failed open still
  // leaves a usable object.
  if (U_FAILURE(status)) {
    collator_->icu.reset();
    return;
  }
  ucol_setAttribute(collator_->icu.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  // ICU calls do nothing when handed a status that already holds a failure, so it is cleared each
  // time: one refused attribute does not keep the next from being set.
  status = U_ZERO_ERROR;
  ucol_setAttribute(collator_->icu.get(), UCOL_STRENGTH, UCOL_SECONDARY, &status);  // letter case ignored
  status = U_ZERO_ERROR;
  ucol_setAttribute(collator_->icu.get(), UCOL_NUMERIC_COLLATION, UCOL_OFF, &status);
  status = U_ZERO_ERROR;
  ucol_setAttribute(collator_->icu.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  compare(U'a', U'b');  // sets ICU's tables up now, so that comparing changes nothing
}

ChineseCollation::~ChineseCollation() = default;

int ChineseCollation::compare(char32_t a, char32_t b) const {
  if (!collator_->icu) return compareUnits(a, b);
  // A code point beyond U+FFFF takes two UTF-16 units; the lengths are passed on because nothing
  // ends these arrays with a zero.
  char16_t ua[2], ub[2];
  const int na = toUtf16(a, ua), nb = toUtf16(b, ub);
  switch (ucol_strcoll(collator_->icu.get(), ua, na, ub, nb)) {
    case UCOL_LESS: return -1;
    case UCOL_GREATER: return 1;
    default: return 0;
  }
}

}  // namespace orvandi::platform
