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

// The merge buttons' tooltips, naming the format chosen (`label`: "BMP").
QString horizontalTip(const QString& label);
QString verticalTip(const QString& label);
// The buttons' menu of formats: each format's entry, by its name ("bmp").
QString formatEntry(const QString& name);
// After a batch of JPEG outputs: how many were joined without loss.
QString joinSummary(int lossless, int requantized, int reencoded);

// The program's command line, in Chinese or English.
QString programDescription(bool chinese);
QString folderArgument(bool chinese);
QString folderArgumentHelp(bool chinese);
QString oneFolderOnly(bool chinese);
QString folderMissing(bool chinese, const QString& folder);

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
