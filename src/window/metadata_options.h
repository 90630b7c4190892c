// SPDX-License-Identifier: MIT
// The options dialog's section on what leaves the machine with an output:
// the photos' place left out, and for JPEG outputs a quality to encode them
// at anew and a largest file size.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

#include "window/options_dialog.h"

namespace orvandi::window {

class MetadataOptions : public OptionsSection {
 public:
  explicit MetadataOptions(QWidget* parent = nullptr);

  void load(QSettings& settings) override;
  void save(QSettings& settings) const override;
  void apply(merge::BatchOptions& options) const override;

  // What the controls show: the place left out, the quality (0: the photos'
  // own, joined where they can be), the largest size in bytes (0: none).
  struct Choice {
    bool noLocation = false;
    int quality = 0;
    std::int64_t maxBytes = 0;
    bool operator==(const Choice&) const = default;
  };
  Choice choice() const;
  void show(const Choice& choice);

 private:
  QCheckBox* noLocation_;
  QSpinBox* quality_;
  QLineEdit* maxSize_;  // "500K", "2M"; empty for no limit
};

}  // namespace orvandi::window
