// SPDX-License-Identifier: MIT
#include "window/options_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/form1.h"
#include "window/layout_options.h"
#include "window/metadata_options.h"
#include "window/output_options.h"
#include "window/pairing_options.h"
#include "window/texts.h"

namespace orvandi::window {

QLabel* OptionsSection::labelFor(QWidget* control, const texts::Description& words) {
  control->setAccessibleName(words.name);
  control->setAccessibleDescription(words.description);
  control->setToolTip(words.description);
  auto* label = new QLabel(words.name + QStringLiteral("："), this);
  label->setBuddy(control);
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

  // One line per section, in the order they show.
  addSection(new LayoutOptions(this));
  addSection(new OutputOptions(this));
  addSection(new PairingOptions(this));
  addSection(new MetadataOptions(this));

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
  sections_.push_back(section);
  static_cast<QVBoxLayout*>(this->layout())->addWidget(section);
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
