// SPDX-License-Identifier: MIT
// The dialog behind "选项…": one section of controls per concern (the
// layout of a pair, ...), each kept between starts in the window's settings
// and handed to every batch.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QSettings>

#include <vector>

#include "merge/batch.h"
#include "window/texts.h"

class QLabel;

namespace orvandi::window {

// One concern's choices in the options dialog.
class OptionsSection : public QGroupBox {
 public:
  using QGroupBox::QGroupBox;
  // The controls show what `settings` keep (the defaults where nothing is kept).
  virtual void load(QSettings& settings) = 0;
  // What the controls show goes into `settings`.
  virtual void save(QSettings& settings) const = 0;
  // What the controls show goes into a batch's options.
  virtual void apply(merge::BatchOptions& options) const = 0;

 protected:
  // A label for `control` in this section: the control named and described
  // for a screen reader (and its tooltip), the label its buddy.
  QLabel* labelFor(QWidget* control, const texts::Description& words);
};

class OptionsDialog : public QDialog {
  Q_OBJECT
 public:
  // Every section's controls show what `settings()` keep.
  explicit OptionsDialog(QWidget* parent = nullptr);

  // A batch's options with every section's choices, as last accepted.
  void apply(merge::BatchOptions& options) const;
  const std::vector<OptionsSection*>& sections() const { return sections_; }

  // "确定" keeps what the controls show; "取消" (or Escape) brings back what was kept.
  void accept() override;
  void reject() override;

 signals:
  void changed();  // after "确定"

 private:
  void addSection(OptionsSection* section);
  void load();

  std::vector<OptionsSection*> sections_;
};

}  // namespace orvandi::window
