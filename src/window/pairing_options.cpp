// SPDX-License-Identifier: MIT
#include "window/pairing_options.h"

#include <QGridLayout>

#include <new>

#include "window/browsing.h"
#include "window/texts.h"

namespace orvandi::window {
namespace {

// Lets the user pick a pairing and a swap, and lists the pairs they give before a batch runs. A
// change of either control, a new photo source and the section coming into view lead to
// updatePreview(), where fillPreview() fetches the photos afresh and pairs them, and the summary
// line is then copied into the list's accessible description. The controls themselves hold the
// choice: pairBy() and swap() read it for the preview, the settings and the batch alike.
const QString kPairBy = QStringLiteral("pairing/by");      // "order", "name", "halves", "halves-reversed"
const QString kSwap = QStringLiteral("pairing/swap");      // true: the second photo of each pair first

// The drop-down lists the pairings in this order; Order must stay first, as show() falls back to
// index 0 and pairBy() to Order.
constexpr merge::PairBy kChoices[] = {merge::PairBy::Order, merge::PairBy::Name, merge::PairBy::Halves,
                                      merge::PairBy::HalvesReversed};

QString keyOf(merge::PairBy by) {
  const std::string_view name = merge::nameOf(by);
  // The view need not end in a null character, so its length goes along.
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

PairingOptions::PairingOptions(QWidget* parent) : OptionsSection(texts::pairingSection(), parent) {
  setObjectName("pairingOptions");
  setAccessibleName(texts::pairingSection());
  by_ = new QComboBox(this);
  by_->setObjectName("pairBy");
  for (merge::PairBy by : kChoices) {
    // The name kept as item data identifies the pairing: pairBy() and show() look it up by that,
    // not by the entry's position.
    by_->addItem(texts::pairByEntry(by).name, keyOf(by));
    by_->setItemData(by_->count() - 1, texts::pairByEntry(by).description, Qt::ToolTipRole);
  }
  swap_ = new QCheckBox(texts::withKey(texts::swapChoice().name, 'S'), this);
  swap_->setObjectName("swap");
  summary_ = new QLabel(this);
  summary_->setObjectName("pairsSummary");
  summary_->setWordWrap(true);
  pairs_ = new QListWidget(this);
  pairs_->setObjectName("pairsPreview");
  pairs_->setSelectionMode(QAbstractItemView::NoSelection);
  pairs_->setFixedHeight(pairs_->fontMetrics().height() * 7);
  QLabel* byLabel = labelFor(by_, texts::pairByChoice(), 'M');
  for (const auto& [control, words] : {std::pair<QWidget*, texts::Description>{swap_, texts::swapChoice()},
                                       {pairs_, texts::pairsPreview()}}) {
    describe(control, words);
  }

  auto* grid = new QGridLayout(this);
  grid->addWidget(byLabel, 0, 0);
  grid->addWidget(by_, 0, 1);
  grid->addWidget(swap_, 1, 0, 1, 2);
  grid->addWidget(summary_, 2, 0, 1, 2);
  grid->addWidget(pairs_, 3, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  setLayout(grid);

  // Connected only now: the first addItem() above already changes the current index, at a time
  // when swap_, summary_ and pairs_ are not yet created.
  connect(by_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { updatePreview(); });
  connect(swap_, &QCheckBox::toggled, this, [this] { updatePreview(); });
}

merge::PairBy PairingOptions::pairBy() const {
  return merge::pairByNamed(by_->currentData().toString().toStdString()).value_or(merge::PairBy::Order);
}

bool PairingOptions::swap() const { return swap_->isChecked(); }

void PairingOptions::show(merge::PairBy by, bool swap) {
  // findData() gives -1 for a key not in the list, which would leave the box with nothing
  // selected; 0 selects the first entry instead.
  by_->setCurrentIndex(std::max(0, by_->findData(keyOf(by))));
  swap_->setChecked(swap);
  // Drawn here too, since setting a control to the value it has sends no signal.
  updatePreview();
}

void PairingOptions::setSource(PhotoSource source) {
  source_ = std::move(source);
  updatePreview();
}

void PairingOptions::showEvent(QShowEvent* event) {
  OptionsSection::showEvent(event);
  updatePreview();  // the folder or the selection may have changed since
}

void PairingOptions::updatePreview() {
  fillPreview();
  // A screen reader on the list hears what the line above it says, a
  // refusal of the pairing among it, before what the list is.
  const QString description = texts::pairsPreview().description;
  pairs_->setAccessibleDescription(summary_->text().isEmpty() ? description
                                                              : summary_->text() + QLatin1Char('\n') + description);
}

void PairingOptions::fillPreview() {
  // Emptied first, so that an early return below leaves no pairs of an older choice.
  pairs_->clear();
  if (!source_) {
    summary_->clear();
    return;
  }
  Photos photos;
  merge::Pairs paired;
  try {
    photos = source_();
    paired = merge::pairEntries(photos.entries, pairBy(), swap());
  } catch (const std::bad_alloc&) {
    summary_->clear();  // a list of pairs is not worth the window: the batch will say what it can
    return;
  }
  if (paired.refusal) {
    summary_->setText(QString::fromStdString(merge::words(*paired.refusal)));
    return;
  }
  if (!merge::countIsValid(paired.entries.size())) {
    summary_->setText(QString::fromStdString(merge::words(merge::countWarning(paired.entries.size()))));
    return;
  }
  const int count = static_cast<int>(paired.entries.size() / 2);
  summary_->setText(texts::pairsSummary(static_cast<int>(photos.entries.size()), count, photos.selection));
  for (int k = 0; k < count; ++k) {
    // Entries 2k and 2k+1 form a pair: k = 1 takes entries 2 and 3 and shows them as pair 2.
    pairs_->addItem(texts::pairLine(k + 1, fromEngine(paired.entries[2 * static_cast<std::size_t>(k)]),
                                    fromEngine(paired.entries[2 * static_cast<std::size_t>(k) + 1])));
  }
}

void PairingOptions::load(QSettings& settings) {
  // A stored name that pairByNamed() does not know loads as Order, and an absent swap as false.
  show(merge::pairByNamed(settings.value(kPairBy).toString().toStdString()).value_or(merge::PairBy::Order),
       settings.value(kSwap, false).toBool());
}

void PairingOptions::save(QSettings& settings) const {
  settings.setValue(kPairBy, keyOf(pairBy()));
  settings.setValue(kSwap, swap());
}

void PairingOptions::apply(merge::BatchOptions& options) const {
  options.pairBy = pairBy();
  options.swap = swap();
}

}  // namespace orvandi::window
