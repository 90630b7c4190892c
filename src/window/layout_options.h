// SPDX-License-Identifier: MIT
// The options dialog's section on a pair's layout: what photos of different
// sizes come to, where a padded photo sits, the gap, the border and the
// background's colour.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "merge/layout.h"
#include "window/options_dialog.h"

namespace orvandi::window {

class LayoutOptions : public OptionsSection {
 public:
  explicit LayoutOptions(QWidget* parent = nullptr);

  void load(QSettings& settings) override;
  void save(QSettings& settings) const override;
  void apply(merge::BatchOptions& options) const override;

  // What the controls show.
  merge::LayoutOptions choice() const;
  void show(const merge::LayoutOptions& layout);

 private:
  void updateControls();

  QComboBox* fit_;
  QComboBox* align_;
  QSpinBox* gap_;
  QSpinBox* border_;
  QComboBox* background_;  // white, black, or the colour typed beside it
  QLineEdit* colour_;      // "#rrggbb"
};

}  // namespace orvandi::window
