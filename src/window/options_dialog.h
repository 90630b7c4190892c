// SPDX-License-Identifier: MIT
// The dialog behind "选项…": one section of controls per concern (the
// layout of a pair, ...), each kept between starts in the window's settings
// and handed to every batch.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QVBoxLayout>
#include <QSettings>

#include <array>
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
  // `control` named and described for a screen reader, and its tooltip.
  void describe(QWidget* control, const texts::Description& words);
  // A label for `control` in this section: the control named and described
  // for a screen reader (and its tooltip), the label its buddy, reached
  // with Alt and `key`.
  QLabel* labelFor(QWidget* control, const texts::Description& words, char key);
};

class OptionsDialog : public QDialog {
  Q_OBJECT
 public:
  // Every section's controls show what `settings()` keep.
  explicit OptionsDialog(QWidget* parent = nullptr);

  // A batch's options with every section's choices, as last accepted.
  void apply(merge::BatchOptions& options) const;
  const std::vector<OptionsSection*>& sections() const { return sections_; }
  // The sections the window itself talks to: where the outputs go, and the
  // pairs' list (which shows what the window would merge).
  class OutputOptions& output() const { return *output_; }
  class PairingOptions& pairing() const { return *pairing_; }

  // "确定" keeps what the controls show; "取消" (or Escape) brings back what was kept.
  void accept() override;
  void reject() override;

 signals:
  void changed();  // after "确定"

 private:
  void addSection(OptionsSection* section);
  void load();

  static constexpr int kRows = 2;  // sections in a column
  static constexpr int kColumns = 2;
  std::array<QVBoxLayout*, kColumns> columns_{};
  std::vector<OptionsSection*> sections_;
  class OutputOptions* output_ = nullptr;
  class PairingOptions* pairing_ = nullptr;
};

}  // namespace orvandi::window
