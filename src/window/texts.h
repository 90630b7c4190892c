// SPDX-License-Identifier: MIT
// The window's own texts, in Chinese (the system's own captions), through
// Qt's translation (tr) so that each is looked up in one place.
#pragma once

#include <QString>

#include "formats/image_writer.h"
#include "merge/layout.h"

namespace orvandi::window::texts {

QString horizontalCaption();  // Command1
QString verticalCaption();    // Command2
QString ok();                 // the warning box's one button
QString driveFace();          // the drive list's typeface, by its Chinese name

// The merge buttons' tooltips, naming the format chosen (`label`: "BMP").
QString horizontalTip(const QString& label);
QString verticalTip(const QString& label);
// A format's entry in the buttons' menu of formats, and its tooltip in the
// list of formats: its own words, the default's marked so.
QString formatEntry(const formats::OutputFormat& format);
// After a batch's words (the engine's): JPEG's counts by how each output
// was joined (those that are not zero).
QString joinCounts(int lossless, int requantized, int reencoded);
// During a batch: the pair under way.
QString pairUnderWay(int pair, int pairs);
QString openFolderCaption();  // Command3
// The system could not show `folder` (as the system writes it).
QString folderNotOpened(const QString& folder);

// The program's command line, in Chinese or English.
QString programDescription(bool chinese);
QString folderArgument(bool chinese);
QString folderArgumentHelp(bool chinese);
QString oneFolderOnly(bool chinese);
QString folderMissing(bool chinese, const QString& folder);
// No window system to show the window on: none named (`display` empty), or
// the display `display` cannot be reached.
QString noDisplay(bool chinese, const QString& display);

// What a screen reader says of each control.
struct Description {
  QString name;
  QString description;
};
Description drives();
Description folders();
Description photos();
Description preview();
// The merge buttons, for the format chosen (`label`: "BMP"); `subfolder`
// names where its outputs go, empty for the current folder, unless they go
// to the folder `elsewhere` chosen in the options.
Description horizontal(const QString& label, const QString& subfolder, const QString& elsewhere = {});
Description vertical(const QString& label, const QString& subfolder, const QString& elsewhere = {});
Description progress();
Description formatChoice();
// The box "转正" below the format: photos merged as shown, or as stored.
QString orientationCaption();
QString orientationTip();
Description orientationChoice();
Description batchWords();
Description openFolder();

// The button "选项…" beside the format, and the dialog it opens.
QString optionsCaption();
Description optionsButton();
QString optionsTitle();
Description optionsDialog();
QString cancel();
// After the size check's refusal: where the choice of what photos of
// different sizes come to is made.
QString sizeChoiceHint();

// The options dialog's section on a pair's layout.
QString layoutSection();
Description fitChoice();
QString fitEntry(merge::Fit fit);
Description alignChoice();
QString alignEntry(merge::Align align);
Description gapChoice();
Description borderChoice();
QString pixelsSuffix();
Description backgroundChoice();
QString whiteEntry();
QString blackEntry();
QString otherColourEntry();
Description colourChoice();

// The options dialog's section on where the outputs go.
QString outputSection();
Description photosFolderChoice();
Description otherFolderChoice();
Description outputFolderShown();
QString browseCaption();
Description browseButton();
QString outputFolderTitle();  // the folder dialog's
// A refusal of the folder that was to take the outputs: the button that
// offers another, and the strip's words once one is chosen.
QString chooseOtherFolder();
QString outputFolderNow(const QString& folder);

// The options dialog's section on how photos pair.
QString pairingSection();
Description pairByChoice();
Description pairByEntry(merge::PairBy by);  // its entry in the drop-down, and what it does
Description swapChoice();
Description pairsPreview();
// Above the list of pairs: `photos` photos (the selection's, or the
// folder's) make `pairs` pairs.
QString pairsSummary(int photos, int pairs, bool selection);
QString pairLine(int pair, const QString& first, const QString& second);  // "1. a.jpg ＋ b.jpg"
// The merge buttons' tooltips add which photos they merge: the `selected`
// photos of the file list (two or more), or the whole folder.
QString scopeTip(int selected);

// The options dialog's section on what an output carries and how a JPEG
// output is encoded.
QString metadataSection();
Description noLocationChoice();
Description qualityChoice();
QString ownQualityEntry();
Description maxSizeChoice();
QString noSizeLimitEntry();

}  // namespace orvandi::window::texts
