// SPDX-License-Identifier: MIT
#include "window/layout_options.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpressionValidator>

#include "window/texts.h"

namespace orvandi::window {
namespace {

// Fills, reads and keeps the controls for a pair's layout. The controls themselves hold the state:
// choice() turns them into a merge::LayoutOptions and show() does the reverse. load() builds such
// a value from the settings and passes it to show(), while save() and apply() take theirs from
// choice(). Fit, alignment and background travel as text names, in the drop-downs' item data and
// in the settings alike.
const QString kFit = QStringLiteral("layout/fit");
const QString kAlign = QStringLiteral("layout/align");
const QString kGap = QStringLiteral("layout/gap");
const QString kBorder = QStringLiteral("layout/border");
const QString kBackground = QStringLiteral("layout/background");

// The length is passed along because a string_view need not end in a zero byte.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

LayoutOptions::LayoutOptions(QWidget* parent) : OptionsSection(texts::layoutSection(), parent) {
  setObjectName("layoutOptions");
  setAccessibleName(texts::layoutSection());
  fit_ = new QComboBox(this);
  fit_->setObjectName("fit");
  // The item data is the merge name, which choice() parses back and show() searches for, so the
  // order and the wording of the entries can change without upsetting kept settings.
  for (merge::Fit fit : {merge::Fit::Refuse, merge::Fit::Scale, merge::Fit::Pad}) {
    fit_->addItem(texts::fitEntry(fit), text(merge::nameOf(fit)));
  }
  align_ = new QComboBox(this);
  align_->setObjectName("align");
  for (merge::Align align : {merge::Align::Start, merge::Align::Center, merge::Align::End}) {
    align_->addItem(texts::alignEntry(align), text(merge::nameOf(align)));
  }
  gap_ = new QSpinBox(this);
  border_ = new QSpinBox(this);
  gap_->setObjectName("gap");
  border_->setObjectName("border");
  for (QSpinBox* box : {gap_, border_}) {
    box->setRange(0, merge::kMostSpacing);
    box->setSuffix(texts::pixelsSuffix());
  }
  background_ = new QComboBox(this);
  background_->setObjectName("background");
  background_->addItem(texts::whiteEntry(), QStringLiteral("white"));
  background_->addItem(texts::blackEntry(), QStringLiteral("black"));
  // Empty data marks the entry for a typed colour: updateControls() and choice() test for it, and
  // show() relies on this entry being the last.
  background_->addItem(texts::otherColourEntry(), QString());
  colour_ = new QLineEdit(this);
  colour_->setObjectName("colour");
  colour_->setPlaceholderText(QStringLiteral("#rrggbb"));
  // Seven characters are the # and six digits; the validator accepts fewer digits too, so that a
  // colour can be typed one character at a time.
  colour_->setMaxLength(7);
  colour_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("#[0-9A-Fa-f]{0,6}")), colour_));
  describe(colour_, texts::colourChoice());

  auto* form = new QFormLayout(this);
  form->addRow(labelFor(fit_, texts::fitChoice(), 'F'), fit_);
  form->addRow(labelFor(align_, texts::alignChoice(), 'A'), align_);
  form->addRow(labelFor(gap_, texts::gapChoice(), 'G'), gap_);
  form->addRow(labelFor(border_, texts::borderChoice(), 'B'), border_);
  auto* colourRow = new QHBoxLayout;
  colourRow->addWidget(background_);
  colourRow->addWidget(colour_);
  form->addRow(labelFor(background_, texts::backgroundChoice(), 'C'), colourRow);
  setLayout(form);

  // Connected only once every control exists, since updateControls() reads several of them. The
  // entries that became current while the lists were filled were not reported, hence the direct
  // call at the end.
  connect(fit_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { updateControls(); });
  connect(background_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { updateControls(); });
  updateControls();
}

void LayoutOptions::updateControls() {
  // The alignment places a padded photo only; a colour is typed only for "其他颜色".
  align_->setEnabled(fit_->currentData().toString() == text(merge::nameOf(merge::Fit::Pad)));
  const bool other = background_->currentData().toString().isEmpty();
  colour_->setEnabled(other);
  // Runs on a change of entry, not on typing, so a half-typed colour is not replaced under the
  // user's hands. A valid colour typed earlier survives a switch to white and back.
  if (other && !merge::colourNamed(colour_->text().toStdString())) colour_->setText(QStringLiteral("#808080"));
}

merge::LayoutOptions LayoutOptions::choice() const {
  merge::LayoutOptions layout;
  layout.fit = merge::fitNamed(fit_->currentData().toString().toStdString()).value_or(merge::Fit::Refuse);
  layout.align = merge::alignNamed(align_->currentData().toString().toStdString()).value_or(merge::Align::Center);
  layout.gap = gap_->value();
  layout.border = border_->value();
  const QString named = background_->currentData().toString();
  // Text that colourNamed cannot read gives the default colour instead of failing.
  layout.background = merge::colourNamed((named.isEmpty() ? colour_->text() : named).toStdString())
                          .value_or(merge::Colour{});
  return layout;
}

void LayoutOptions::show(const merge::LayoutOptions& layout) {
  fit_->setCurrentIndex(fit_->findData(text(merge::nameOf(layout.fit))));
  align_->setCurrentIndex(align_->findData(text(merge::nameOf(layout.align))));
  gap_->setValue(layout.gap);
  border_->setValue(layout.border);
  const QString colour = QString::fromStdString(merge::nameOf(layout.background));
  const int named = background_->findData(colour);
  if (named < 0) colour_->setText(colour);
  // A colour without an entry of its own, such as #123456, gives -1 from findData and selects the
  // last entry, its text already in place for updateControls() to check.
  background_->setCurrentIndex(named >= 0 ? named : background_->count() - 1);
  // Needed because setCurrentIndex emits no signal when the index stays the same.
  updateControls();
}

void LayoutOptions::load(QSettings& settings) {
  merge::LayoutOptions layout;
  // A missing or unknown name leaves the default that merge::LayoutOptions starts with.
  layout.fit = merge::fitNamed(settings.value(kFit).toString().toStdString()).value_or(layout.fit);
  layout.align = merge::alignNamed(settings.value(kAlign).toString().toStdString()).value_or(layout.align);
  // The bounds are those of the spin boxes. A kept number outside them is ignored, not clamped: -1
  // leaves the default gap, not 0.
  for (auto [key, value] : {std::pair{kGap, &layout.gap}, std::pair{kBorder, &layout.border}}) {
    bool ok = false;
    const int kept = settings.value(key).toInt(&ok);
    if (ok && kept >= 0 && kept <= merge::kMostSpacing) *value = kept;
  }
  layout.background =
      merge::colourNamed(settings.value(kBackground).toString().toStdString()).value_or(layout.background);
  show(layout);
}

void LayoutOptions::save(QSettings& settings) const {
  const merge::LayoutOptions layout = choice();
  settings.setValue(kFit, text(merge::nameOf(layout.fit)));
  settings.setValue(kAlign, text(merge::nameOf(layout.align)));
  settings.setValue(kGap, layout.gap);
  settings.setValue(kBorder, layout.border);
  settings.setValue(kBackground, QString::fromStdString(merge::nameOf(layout.background)));
}

void LayoutOptions::apply(merge::BatchOptions& options) const { options.layout = choice(); }

}  // namespace orvandi::window
