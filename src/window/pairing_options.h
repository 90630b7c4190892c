// SPDX-License-Identifier: MIT
// The options dialog's section on how photos pair: the pairing (list order,
// by name, by halves, by halves reversed) and the swap, kept between starts,
// with the pairs they would make of the photos the next batch takes (the
// selection, or the whole folder).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>

#include <functional>
#include <string>
#include <vector>

#include "window/options_dialog.h"

namespace orvandi::window {

class PairingOptions : public OptionsSection {
 public:
  // The photos the next batch would take, in list order, and whether they
  // are the file list's selection (else its whole folder).
  struct Photos {
    std::vector<std::string> entries;
    bool selection = false;
  };
  using PhotoSource = std::function<Photos()>;

  explicit PairingOptions(QWidget* parent = nullptr);

  void load(QSettings& settings) override;
  void save(QSettings& settings) const override;
  void apply(merge::BatchOptions& options) const override;

  merge::PairBy pairBy() const;
  bool swap() const;
  void show(merge::PairBy by, bool swap);
  // Where the list of pairs takes its photos from; it is drawn again now.
  void setSource(PhotoSource source);
  // The list of pairs drawn again (the choices or the photos changed).
  void updatePreview();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QComboBox* by_;
  QCheckBox* swap_;
  QLabel* summary_;     // what the list shows: how many pairs of which photos, or why none
  QListWidget* pairs_;  // one line a pair: "1. 张三正面.jpg ＋ 张三反面.jpg"
  PhotoSource source_;
};

}  // namespace orvandi::window
