// SPDX-License-Identifier: MIT
#include "window/options_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "window/form1.h"
#include "window/layout_options.h"
#include "window/metadata_options.h"
#include "window/output_options.h"
#include "window/pairing_options.h"
#include "window/texts.h"

namespace orvandi::window {

void OptionsSection::describe(QWidget* control, const texts::Description& words) {
  control->setAccessibleName(words.name);
  control->setAccessibleDescription(words.description);
  control->setToolTip(words.description);
}

QLabel* OptionsSection::labelFor(QWidget* control, const texts::Description& words, char key) {
  describe(control, words);
  auto* label = new QLabel(texts::withKey(words.name + QStringLiteral("："), key), this);
  label->setBuddy(control);
  // What a screen reader says of the control it labels (a drop-down's own
  // name is its value): the words, without the key's mark and the colon.
  label->setAccessibleName(words.name);
  return label;
}

OptionsDialog::OptionsDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("options");
  setWindowTitle(texts::optionsTitle());
  setAccessibleName(texts::optionsDialog().name);
  setAccessibleDescription(texts::optionsDialog().description);
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  setLayout(layout);
  // The sections in two columns, read (and tabbed through) down the first
  // and then down the second: in one column the dialog would be taller than
  // a laptop's screen of 768 pixels, its buttons below the screen's edge.
  auto* columns = new QHBoxLayout;
  for (QVBoxLayout*& column : columns_) {
    column = new QVBoxLayout;
    columns->addLayout(column);
  }
  layout->addLayout(columns);

  addSection(new LayoutOptions(this));
  addSection(output_ = new OutputOptions(this));
  addSection(pairing_ = new PairingOptions(this));
  addSection(new MetadataOptions(this));
  for (QVBoxLayout* column : columns_) column->addStretch(1);  // each column's sections packed at its top

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("optionsButtons");
  buttons->button(QDialogButtonBox::Ok)->setText(texts::ok());
  buttons->button(QDialogButtonBox::Cancel)->setText(texts::cancel());
  connect(buttons, &QDialogButtonBox::accepted, this, &OptionsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &OptionsDialog::reject);
  layout->addWidget(buttons);
  load();
}

void OptionsDialog::addSection(OptionsSection* section) {
  const int k = static_cast<int>(sections_.size());
  sections_.push_back(section);
  QVBoxLayout* column = columns_[static_cast<std::size_t>(std::min(k / kRows, kColumns - 1))];
  column->addWidget(section);
}

void OptionsDialog::load() {
  QSettings settings = Form1::settings();
  for (OptionsSection* section : sections_) section->load(settings);
}

void OptionsDialog::apply(merge::BatchOptions& options) const {
  // The controls show what was kept: "取消" brings it back.
  for (OptionsSection* section : sections_) section->apply(options);
}

void OptionsDialog::accept() {
  QSettings settings = Form1::settings();
  for (OptionsSection* section : sections_) section->save(settings);
  settings.sync();
  QDialog::accept();
  emit changed();
}

void OptionsDialog::reject() {
  load();
  QDialog::reject();
}

}  // namespace orvandi::window
