// SPDX-License-Identifier: MIT
// The options dialog's section on where the outputs go: into the photos'
// own folder (JPEG outputs into its subfolder "合并"), or into another
// folder chosen here, kept between starts.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <functional>

#include "window/options_dialog.h"

namespace orvandi::window {

class OutputOptions : public OptionsSection {
 public:
  // How a folder is chosen: from `start`, as the user picks it; empty when
  // the user picks none.
  using FolderChooser = std::function<QString(QWidget* parent, const QString& start)>;
  static FolderChooser systemChooser();  // the system's folder dialog

  explicit OutputOptions(QWidget* parent = nullptr);

  void load(QSettings& settings) override;
  void save(QSettings& settings) const override;
  void apply(merge::BatchOptions& options) const override;

  // The other folder the controls show; empty for the photos' folder.
  QString folder() const;
  void show(const QString& folder);
  // Lets the user choose another folder (see setChooser); false where none was.
  bool choose();
  void setChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

 private:
  void updateControls();

  QRadioButton* photos_;
  QRadioButton* other_;
  QLineEdit* path_;  // shown, chosen through the button beside it
  QPushButton* browse_;
  FolderChooser chooser_ = systemChooser();
};

}  // namespace orvandi::window
