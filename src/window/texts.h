// SPDX-License-Identifier: MIT
// The window's own texts, in Chinese (the system's own captions), through
// Qt's translation (tr) so that each is looked up in one place.
#pragma once

#include <QString>

namespace orvandi::window::texts {

QString horizontalCaption();  // Command1
QString verticalCaption();    // Command2
QString ok();                 // the warning box's one button
QString driveFace();          // the drive list's typeface, by its Chinese name

// What a screen reader says of each control.
struct Description {
  QString name;
  QString description;
};
Description drives();
Description folders();
Description photos();
Description preview();
Description horizontal();
Description vertical();
Description progress();

}  // namespace orvandi::window::texts
