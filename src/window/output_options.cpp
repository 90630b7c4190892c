// SPDX-License-Identifier: MIT
#include "window/output_options.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>

#include "window/browsing.h"
#include "window/texts.h"

namespace orvandi::window {
namespace {

// Holds one choice, the folder that outputs go to, as two parts: which of two radio buttons is on,
// and the path in a read-only field. The path can stay in the field while the photos' folder is
// chosen, so folder() looks at the button first and gives an empty string for that case. The
// folder dialog and the stored settings both reach the controls through show(); save() and apply()
// read the choice back through folder(). The field holds native separators, which folder(),
// choose() and save() turn back to '/' on reading.
const QString kWhere = QStringLiteral("output/where");    // "photos" or "other"
const QString kFolder = QStringLiteral("output/folder");  // the other folder

}  // namespace

OutputOptions::FolderChooser OutputOptions::systemChooser() {
  return [](QWidget* parent, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, texts::outputFolderTitle(), start);
  };
}

OutputOptions::OutputOptions(QWidget* parent) : OptionsSection(texts::outputSection(), parent) {
  setObjectName("outputOptions");
  setAccessibleName(texts::outputSection());
  photos_ = new QRadioButton(texts::withKey(texts::photosFolderChoice().name, 'P'), this);
  photos_->setObjectName("outputInPhotos");
  other_ = new QRadioButton(texts::withKey(texts::otherFolderChoice().name + QStringLiteral("："), 'O'), this);
  other_->setObjectName("outputElsewhere");
  path_ = new QLineEdit(this);
  path_->setObjectName("outputFolder");
  path_->setReadOnly(true);
  // Room for a usual path; a longer one shows its end, the folder's name,
  // and whole in the tooltip.
  path_->setMinimumWidth(path_->fontMetrics().horizontalAdvance(QStringLiteral("/home/user/Pictures/合并结果")));
  browse_ = new QPushButton(texts::withKey(texts::browseCaption(), 'R'), this);
  browse_->setObjectName("outputBrowse");
  for (const auto& [control, words] : {std::pair<QWidget*, texts::Description>{photos_, texts::photosFolderChoice()},
                                       {other_, texts::otherFolderChoice()},
                                       {path_, texts::outputFolderShown()},
                                       {browse_, texts::browseButton()}}) {
    describe(control, words);
  }
  photos_->setChecked(true);

  auto* grid = new QGridLayout(this);
  grid->addWidget(photos_, 0, 0, 1, 3);
  grid->addWidget(other_, 1, 0);
  grid->addWidget(path_, 1, 1);
  grid->addWidget(browse_, 1, 2);
  grid->setColumnStretch(1, 1);
  setLayout(grid);

  // Choosing the other folder with no path yet opens the chooser at once; where none is picked,
  // the first choice is checked again, which runs this handler a second time with `on` false.
  // show() fills in the path before it checks the button, so loading a kept folder opens no
  // dialog.
  connect(other_, &QRadioButton::toggled, this, [this](bool on) {
    if (on && path_->text().isEmpty() && !choose()) photos_->setChecked(true);
    updateControls();
  });
  // The result can go unused: a cancelled choice leaves the controls as they were, and a made one
  // also checks other_, through show().
  connect(browse_, &QPushButton::clicked, this, [this] { choose(); });
  updateControls();
}

void OutputOptions::updateControls() {
  // Tab comes into the two choices on the one made. Qt leaves it on the
  // choice that last had the focus, which a choice kept or made in code
  // never has: the other one would be reached, and read out unchecked.
  for (QRadioButton* choice : {photos_, other_}) {
    choice->setFocusPolicy(choice->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
  }
  path_->setEnabled(other_->isChecked());
  path_->setToolTip(path_->text().isEmpty() ? texts::outputFolderShown().description : path_->text());
}

QString OutputOptions::folder() const {
  return other_->isChecked() ? QDir::fromNativeSeparators(path_->text()) : QString();
}

void OutputOptions::show(const QString& folder) {
  path_->setText(QDir::toNativeSeparators(folder));
  path_->setCursorPosition(static_cast<int>(path_->text().size()));
  (folder.isEmpty() ? photos_ : other_)->setChecked(true);
  // Needed even after setChecked(): a button already checked sends no toggled signal, and the
  // tooltip would keep the old path.
  updateControls();
}

bool OutputOptions::choose() {
  const QString start = path_->text().isEmpty() ? QDir::homePath() : QDir::fromNativeSeparators(path_->text());
  const QString chosen = chooser_ ? chooser_(this, start) : QString();
  if (chosen.isEmpty()) return false;
  show(QDir::cleanPath(QFileInfo(chosen).absoluteFilePath()));
  return true;
}

void OutputOptions::load(QSettings& settings) {
  const QString kept = settings.value(kFolder).toString();
  show(settings.value(kWhere).toString() == QStringLiteral("other") ? kept : QString());
  // show() has just emptied the field, so the kept path is put back; photos_ stays checked and
  // folder() stays empty.
  if (folder().isEmpty()) path_->setText(QDir::toNativeSeparators(kept));  // offered again when chosen
  updateControls();
}

void OutputOptions::save(QSettings& settings) const {
  // The other folder checked without a path is kept as the photos' folder.
  settings.setValue(kWhere, folder().isEmpty() ? QStringLiteral("photos") : QStringLiteral("other"));
  if (!path_->text().isEmpty()) settings.setValue(kFolder, QDir::fromNativeSeparators(path_->text()));
}

void OutputOptions::apply(merge::BatchOptions& options) const {
  options.outputFolder = folder().isEmpty() ? std::string() : enginePath(folder());
}

}  // namespace orvandi::window
