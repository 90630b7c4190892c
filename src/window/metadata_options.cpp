// SPDX-License-Identifier: MIT
#include "window/metadata_options.h"

#include <algorithm>

#include <QFormLayout>
#include <QLabel>
#include <QValidator>

#include "merge/byte_size.h"
#include "window/texts.h"

namespace orvandi::window {
namespace {

// Fills, reads and keeps the controls for the photos' location, the JPEG quality and the largest
// file size. choice() and show() convert between the controls and a Choice; load() goes through
// show(), save() and apply() through choice(). A zero quality or size means that none is set. The
// size is text in the control and in the settings, and a number of bytes in between.
const QString kNoLocation = QStringLiteral("metadata/noLocation");
const QString kQuality = QStringLiteral("metadata/quality");
const QString kMaxSize = QStringLiteral("metadata/maxSize");

// Takes what parseByteSize reads, or what may still become so as it is typed.
class SizeValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Empty text is acceptable because it stands for no limit. Text made of permitted characters
  // that does not parse yet is Intermediate, so the line edit lets typing go on; any other
  // character is Invalid and the keystroke is refused.
  State validate(QString& input, int&) const override {
    if (input.isEmpty() || merge::parseByteSize(input.toStdString())) return Acceptable;
    for (const QChar c : input) {
      if (!c.isDigit() && !QStringLiteral(".kKmMiIbB").contains(c)) return Invalid;
    }
    return Intermediate;
  }
};

}  // namespace

MetadataOptions::MetadataOptions(QWidget* parent) : OptionsSection(texts::metadataSection(), parent) {
  setObjectName("metadataOptions");
  setAccessibleName(texts::metadataSection());
  const texts::Description location = texts::noLocationChoice();
  noLocation_ = new QCheckBox(texts::withKey(location.name, 'L'), this);
  noLocation_->setObjectName("noLocation");
  describe(noLocation_, location);
  quality_ = new QSpinBox(this);
  quality_->setObjectName("quality");
  quality_->setRange(0, 100);
  // A spin box shows this text in place of its minimum, so it depends on the range starting at 0.
  quality_->setSpecialValueText(texts::ownQualityEntry());  // 0
  maxSize_ = new QLineEdit(this);
  maxSize_->setObjectName("maxSize");
  maxSize_->setPlaceholderText(texts::noSizeLimitEntry());
  maxSize_->setValidator(new SizeValidator(maxSize_));

  auto* form = new QFormLayout(this);
  form->addRow(noLocation_);
  form->addRow(labelFor(quality_, texts::qualityChoice(), 'Q'), quality_);
  form->addRow(labelFor(maxSize_, texts::maxSizeChoice(), 'Z'), maxSize_);
  setLayout(form);
}

MetadataOptions::Choice MetadataOptions::choice() const {
  Choice c;
  c.noLocation = noLocation_->isChecked();
  c.quality = quality_->value();
  // Text left unfinished does not parse and counts as 0, no limit.
  c.maxBytes = merge::parseByteSize(maxSize_->text().toStdString()).value_or(0);
  return c;
}

void MetadataOptions::show(const Choice& c) {
  noLocation_->setChecked(c.noLocation);
  quality_->setValue(c.quality);
  maxSize_->setText(c.maxBytes > 0 ? QString::fromStdString(merge::byteSizeText(c.maxBytes)) : QString());
}

void MetadataOptions::load(QSettings& settings) {
  Choice c;
  c.noLocation = settings.value(kNoLocation, false).toBool();
  bool ok = false;
  // A missing or non-numeric value clears ok, and one outside 0 to 100 is passed over; either way
  // the quality stays 0.
  const int quality = settings.value(kQuality).toInt(&ok);
  if (ok && quality >= 0 && quality <= 100) c.quality = quality;
  c.maxBytes = merge::parseByteSize(settings.value(kMaxSize).toString().toStdString()).value_or(0);
  show(c);
}

void MetadataOptions::save(QSettings& settings) const {
  const Choice c = choice();
  settings.setValue(kNoLocation, c.noLocation);
  settings.setValue(kQuality, c.quality);
  // Written as text, which load() reads back with the same parser as the control's; no limit is
  // kept as an empty string.
  settings.setValue(kMaxSize, c.maxBytes > 0 ? QString::fromStdString(merge::byteSizeText(c.maxBytes)) : QString());
}

// The place goes from every output that carries one; the quality and the
// size concern JPEG outputs alone, which the other formats pass over.
void MetadataOptions::apply(merge::BatchOptions& options) const {
  // With a size limit, quality 5 becomes 10 and 80 stays 80, while 0 stays 0 because it sets no
  // ceiling. Without a limit, 5 is passed on as 5.
  const Choice c = choice();
  options.output.noLocation = c.noLocation;
  // A size is searched for from quality 10 up: a lower ceiling is 10.
  options.output.quality = c.maxBytes > 0 && c.quality > 0 ? std::max(c.quality, 10) : c.quality;
  options.output.maxBytes = c.maxBytes;
}

}  // namespace orvandi::window
