// SPDX-License-Identifier: MIT
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "window/browsing.h"
#include "window/form1.h"
#include "window/output_options.h"

using orvandi::window::DriveList;
using orvandi::window::DriveSource;
using orvandi::window::FolderList;
using orvandi::window::Form1;
using orvandi::window::OptionsSection;
using orvandi::window::OutputOptions;
using orvandi::window::Volume;
namespace fs = std::filesystem;
namespace test = orvandi::test;

namespace {

struct Box {
  QString text;
  QStringList buttons;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers every warning box as it appears, with a check that repeats until
// the box exists, and keeps what it showed.
class BoxCloser {
 public:
  // `look` runs once each box is up, before it is answered.
  explicit BoxCloser(std::function<void(QMessageBox*)> look = {}) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this, look] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || QApplication::focusWidget() == nullptr || QApplication::focusWidget()->window() != box) return;
      if (look) look(box);
      Box seen{box->text(), {}, box->icon()};
      for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
      boxes.push_back(seen);
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start();
  }
  std::vector<Box> boxes;

 private:
  QTimer timer_;
};

template <class T>
T* child(QWidget& form, const char* name) {
  T* widget = form.findChild<T*>(name);
  if (!widget) qFatal("no %s", name);
  return widget;
}

QStringList items(QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

QStringList controlsEnabled(QWidget& form) {
  QStringList enabled;
  for (const char* name : {"Drive1", "Dir1", "File1", "Command1", "Command2"}) {
    if (child<QWidget>(form, name)->isEnabled()) enabled << name;
  }
  return enabled;
}

const QStringList kAllControls = {"Drive1", "Dir1", "File1", "Command1", "Command2"};

// Clicks a merge button and waits for the batch behind it to end.
void clickAndWait(Form1& form, const char* button, int timeoutMs = 10000) {
  QSignalSpy finished(&form, &Form1::batchFinished);
  QTest::mouseClick(child<QPushButton>(form, button), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, timeoutMs);
}

// Drags `data` over the form and drops it; true when the form took the drop.
bool drop(Form1& form, const QMimeData& data) {
  const QPointF at(form.width() - 20, form.height() - 10);  // below the file list
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &enter);
  QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &dropped);
  if (enter.isAccepted() != dropped.isAccepted()) qFatal("drag enter and drop disagree");
  return dropped.isAccepted();
}

QMimeData* urls(const QList<QUrl>& list) {
  auto* data = new QMimeData;
  data->setUrls(list);
  return data;
}

// A path as Qt writes it ("/" separators on every system).
QString qtPath(const fs::path& path) { return QDir::fromNativeSeparators(QString::fromStdString(test::utf8(path))); }

QUrl local(const fs::path& path) { return QUrl::fromLocalFile(qtPath(path)); }

// Drives as a system would list them.
DriveSource drivesOf(const QStringList& roots, const QList<Volume>& volumes = {}) {
  return DriveSource{[roots] { return roots; }, [volumes] { return volumes; }};
}

// Chooses `label` in the drive list as a user does.
void chooseDrive(QComboBox* drives, const QString& label) {
  const int index = drives->findText(label);
  if (index < 0) qFatal("no drive %s", qPrintable(label));
  drives->setCurrentIndex(index);
  emit drives->activated(index);
}

}  // namespace

class Form1Test : public QObject {
  Q_OBJECT

 private:
  test::TempDir settings_;

 private slots:
  // Settings go into a folder of the test's own, never the user's.
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, qtPath(settings_.path()));
    Form1::settings().clear();
  }

  // The drop-down and the buttons' menu hold every format of the list, in
  // its order, each by its label with its own words as its tooltip and menu
  // entry (the default's marked so); the drop-down's description names them
  // all.
  void everyFormatIsOfferedInItsOwnWords() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const auto formats = orvandi::formats::outputFormats();
    QStringList entries, labels;
    for (const orvandi::formats::OutputFormat* format : formats) {
      const std::string_view entry = format->words().entry, label = format->label();
      entries << QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size())) +
                     (entries.isEmpty() ? QStringLiteral("（默认）") : QString());
      labels << QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
    }
    auto* combo = child<QComboBox>(form, "Combo1");
    QCOMPARE(combo->count(), static_cast<int>(formats.size()));
    for (int i = 0; i < combo->count(); ++i) {
      QCOMPARE(combo->itemText(i), labels[i]);
      QCOMPARE(combo->itemData(i, Qt::ToolTipRole).toString(), entries[i]);
    }
    QCOMPARE(combo->toolTip(), entries.front());
    QVERIFY2(combo->accessibleDescription().contains(labels.mid(0, labels.size() - 1).join(QStringLiteral("、")) +
                                                     QStringLiteral(" 或 ") + labels.back()),
             qPrintable(combo->accessibleDescription()));
    QStringList offered;
    QTimer::singleShot(200, [&offered] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      QVERIFY(menu);
      for (const QAction* action : menu->actions()) offered << action->text();
      menu->close();
    });
    emit child<QPushButton>(form, "Command1")->customContextMenuRequested(QPoint(5, 5));
    QCOMPARE(offered, entries);
  }

  // The format is chosen in the drop-down beside the buttons (or either
  // button's context menu), named in the buttons' tooltips and what a screen
  // reader says of them, and kept for the next start; JPEG outputs go into
  // the subfolder the file list never shows, which the folder list shows at
  // once, and the strip below the lists tells how they were joined, without
  // a box.
  void theFormatIsChosenBesideTheButtonsAndKept() {
    test::TempDir dir;
    for (int i = 0; i < 4; ++i) test::writeJpeg(dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 32, 16, i + 1);
    {
      Form1 form(qtPath(dir.path()));
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QCOMPARE(QString::fromUtf8(form.outputFormat().name().data()), QStringLiteral("bmp"));
      auto* formats = child<QComboBox>(form, "Combo1");
      QCOMPARE(formats->currentText(), QStringLiteral("BMP"));
      QVERIFY(child<QPushButton>(form, "Command1")->toolTip().contains(QStringLiteral("BMP")));
      // PNG from the drop-down, by the keyboard as a user would.
      formats->setFocus();
      QTest::keyClick(formats, Qt::Key_Down);
      QTest::keyClick(formats, Qt::Key_Down);
      QCOMPARE(formats->currentText(), QStringLiteral("PNG"));
      QCOMPARE(QString::fromUtf8(form.outputFormat().name().data()), QStringLiteral("png"));
      for (const char* name : {"Command1", "Command2"}) {
        auto* button = child<QPushButton>(form, name);
        QVERIFY2(button->toolTip().contains(QStringLiteral("PNG")), name);
        QVERIFY2(button->accessibleDescription().contains(QStringLiteral("PNG 图片，保存在当前文件夹中")),
                 qPrintable(button->accessibleDescription()));
      }
      // Then JPEG from Command2's context menu; the drop-down follows.
      QTimer::singleShot(200, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        menu->actions().at(1)->trigger();
        menu->close();
      });
      auto* button = child<QPushButton>(form, "Command2");
      emit button->customContextMenuRequested(QPoint(5, 5));
      QCOMPARE(QString::fromUtf8(form.outputFormat().name().data()), QStringLiteral("jpg"));
      QCOMPARE(formats->currentText(), QStringLiteral("JPEG"));
      QVERIFY(button->toolTip().contains(QStringLiteral("JPEG")));
      QVERIFY2(button->accessibleDescription().contains(QStringLiteral("子文件夹“合并”")),
               qPrintable(button->accessibleDescription()));
    }
    Form1 again(qtPath(dir.path()));
    again.show();
    QCOMPARE(QString::fromUtf8(again.outputFormat().name().data()), QStringLiteral("jpg"));
    QCOMPARE(child<QComboBox>(again, "Combo1")->currentText(), QStringLiteral("JPEG"));
    BoxCloser closer;
    clickAndWait(again, "Command1");
    // At once, not once the folder's watcher has told.
    QVERIFY(items(child<QListWidget>(again, "Dir1")).contains(QStringLiteral("合并")));
    QCOMPARE(closer.boxes.size(), std::size_t{0});
    QCOMPARE(child<QLabel>(again, "Label1")->text(),
             QStringLiteral("已写入 2 张 JPEG 图片，保存在“合并”中：2 张无损拼接。"));
    for (const char* out : {"p0.jpg-p1.jpg.jpg", "p2.jpg-p3.jpg.jpg"}) {
      QVERIFY2(fs::is_regular_file(dir.path() / test::u8("合并") / out), out);
    }
    QCOMPARE(items(child<QListWidget>(again, "File1")), (QStringList{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}));
    Form1::settings().clear();
  }

  // "选项…" below the format opens the options dialog: its layout section
  // shows the defaults at first, "确定" keeps what was chosen between starts
  // and "取消" brings back what was kept; every control has a name a screen
  // reader says; the button is locked during a batch.
  void theOptionsDialogKeepsTheLayoutBetweenStarts() {
    test::TempDir dir;
    Form1::settings().clear();
    auto answer = [](bool ok, const std::function<void(QDialog*)>& choose) {
      QTimer::singleShot(100, [ok, choose] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        QCOMPARE(dialog->objectName(), QStringLiteral("options"));
        choose(dialog);
        if (ok) {
          dialog->accept();
        } else {
          QTest::keyClick(dialog, Qt::Key_Escape);
        }
      });
    };
    {
      Form1 form(qtPath(dir.path()));
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      auto* button = child<QPushButton>(form, "Command4");
      QCOMPARE(button->text(), QStringLiteral("选项…"));
      QVERIFY(!button->accessibleName().isEmpty());
      QDialog& dialog = form.optionsDialog();
      for (const char* name : {"fit", "align", "gap", "border", "background", "colour"}) {
        QVERIFY2(!child<QWidget>(dialog, name)->accessibleName().isEmpty(), name);
      }
      auto* fit = child<QComboBox>(dialog, "fit");
      QCOMPARE(fit->currentText(), QStringLiteral("拒绝"));
      QCOMPARE(child<QComboBox>(dialog, "align")->currentText(), QStringLiteral("居中"));
      QVERIFY(!child<QWidget>(dialog, "align")->isEnabled());  // only a padded photo is aligned
      QCOMPARE(child<QComboBox>(dialog, "background")->currentText(), QStringLiteral("白色"));
      answer(true, [](QDialog* d) {
        auto* fit = child<QComboBox>(*d, "fit");
        fit->setCurrentIndex(fit->findText(QStringLiteral("填充")));
        QVERIFY(child<QWidget>(*d, "align")->isEnabled());
        auto* align = child<QComboBox>(*d, "align");
        align->setCurrentIndex(0);
        auto* gap = child<QSpinBox>(*d, "gap");
        gap->selectAll();
        QTest::keyClicks(gap, QStringLiteral("16"));
        child<QSpinBox>(*d, "border")->setValue(3);
        auto* background = child<QComboBox>(*d, "background");
        background->setCurrentIndex(background->findText(QStringLiteral("其他颜色")));
        auto* colour = child<QLineEdit>(*d, "colour");
        QVERIFY(colour->isEnabled());
        colour->selectAll();
        QTest::keyClicks(colour, QStringLiteral("#336699"));
      });
      QTest::mouseClick(button, Qt::LeftButton);
      orvandi::merge::BatchOptions options;
      form.optionsDialog().apply(options);
      const orvandi::merge::LayoutOptions chosen{orvandi::merge::Fit::Pad, orvandi::merge::Align::Start, 16, 3,
                                                 {0x33, 0x66, 0x99}};
      QVERIFY(options.layout == chosen);
      // Cancelled: what was kept stays.
      answer(false, [](QDialog* d) {
        child<QComboBox>(*d, "fit")->setCurrentIndex(1);
        child<QSpinBox>(*d, "gap")->setValue(99);
      });
      QTest::mouseClick(button, Qt::LeftButton);
      QCOMPARE(fit->currentText(), QStringLiteral("填充"));
      options = {};
      form.optionsDialog().apply(options);
      QVERIFY(options.layout == chosen);
    }
    QCOMPARE(Form1::settings().value(QStringLiteral("layout/background")).toString(), QStringLiteral("#336699"));
    // A batch takes the choices kept: photos of two sizes padded, with the
    // gap and the border in the colour chosen, which the preview shows.
    test::writeJpeg(dir.path() / "a.jpg", 30, 20);
    test::writeJpeg(dir.path() / "b.jpg", 20, 30, 2);
    Form1 again(qtPath(dir.path()));
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    {
      BoxCloser closer;
      clickAndWait(again, "Command1");
      QCOMPARE(closer.boxes.size(), std::size_t{0});
      const test::Bmp bmp = test::readBmp(dir.path() / "a.jpg-b.jpg.bmp");
      QCOMPARE(bmp.width, 3 + 30 + 16 + 20 + 3);
      QCOMPARE(bmp.height, 3 + 30 + 3);
      QCOMPARE(int(bmp.bgr[0]), 0x99);  // B, G, R of the border's corner
      QCOMPARE(int(bmp.bgr[1]), 0x66);
      QCOMPARE(int(bmp.bgr[2]), 0x33);
    }
    orvandi::merge::BatchOptions options;
    again.optionsDialog().apply(options);
    QCOMPARE(options.layout.gap, 16);
    QVERIFY(options.layout.fit == orvandi::merge::Fit::Pad);
    QCOMPARE(child<QLineEdit>(again.optionsDialog(), "colour")->text(), QStringLiteral("#336699"));
    Form1::settings().clear();
  }

  // The options dialog's section on what an output carries: nothing left
  // out, the photos' own quality and no size limit at first; what is typed
  // (a size as users write it) goes into every batch and is kept between
  // starts; a size that is none is not taken; every control is named.
  void theOptionsDialogKeepsWhatLeavesTheMachineBetweenStarts() {
    test::TempDir dir;
    Form1::settings().clear();
    {
      Form1 form(qtPath(dir.path()));
      QDialog& dialog = form.optionsDialog();
      for (const char* name : {"noLocation", "quality", "maxSize"}) {
        QVERIFY2(!child<QWidget>(dialog, name)->accessibleName().isEmpty(), name);
      }
      auto* noLocation = child<QCheckBox>(dialog, "noLocation");
      auto* quality = child<QSpinBox>(dialog, "quality");
      auto* maxSize = child<QLineEdit>(dialog, "maxSize");
      QCOMPARE(noLocation->text(), QStringLiteral("去除位置信息(&L)"));
      QVERIFY(!noLocation->isChecked());
      QCOMPARE(quality->text(), QStringLiteral("原样"));
      QCOMPARE(maxSize->text(), QString());
      orvandi::merge::BatchOptions options;
      form.optionsDialog().apply(options);
      QVERIFY(!options.output.noLocation);
      QCOMPARE(options.output.quality, 0);
      QCOMPARE(options.output.maxBytes, std::int64_t{0});
      // Not a size: the validator keeps the letters out.
      maxSize->setFocus();
      QTest::keyClicks(maxSize, QStringLiteral("5x"));
      QCOMPARE(maxSize->text(), QStringLiteral("5"));
      maxSize->clear();
      QTest::keyClicks(maxSize, QStringLiteral("500k"));
      noLocation->setChecked(true);
      quality->setValue(85);
      form.optionsDialog().accept();
      options = {};
      form.optionsDialog().apply(options);
      QVERIFY(options.output.noLocation);
      QCOMPARE(options.output.quality, 85);
      QCOMPARE(options.output.maxBytes, std::int64_t{500} << 10);
    }
    QCOMPARE(Form1::settings().value(QStringLiteral("metadata/maxSize")).toString(), QStringLiteral("500K"));
    Form1 again(qtPath(dir.path()));
    orvandi::merge::BatchOptions options;
    again.optionsDialog().apply(options);
    QVERIFY(options.output.noLocation);
    QCOMPARE(options.output.quality, 85);
    QCOMPARE(options.output.maxBytes, std::int64_t{500} << 10);
    QCOMPARE(child<QLineEdit>(again.optionsDialog(), "maxSize")->text(), QStringLiteral("500K"));
    Form1::settings().clear();
  }

  // The options' section on where the outputs go: the photos' folder at
  // first, or another folder chosen there, kept between starts. A refusal
  // of the folder (a read-only card, a folder that cannot be made) offers
  // another; the one chosen is kept, and the batch runs again into it.
  void theOutputFolderIsChosenInTheWindowAndARefusalOffersAnother() {
    test::TempDir dir;
    Form1::settings().clear();
    const fs::path photos = dir.path() / test::u8("卡");
    const fs::path elsewhere = dir.path() / test::u8("其他");
    fs::create_directories(photos);
    fs::create_directories(elsewhere);
    for (const char* name : {"a.jpg", "b.jpg"}) test::writeJpeg(photos / name, 24, 16);
    const std::string card = test::utf8(photos);
    // The photos' folder is read-only (as root, only refusing calls show it).
    orvandi::platform::FileOps ops = orvandi::platform::FileOps::system();
#ifdef Q_OS_WIN
    const orvandi::platform::SystemCode refused = ERROR_WRITE_PROTECT;
#else
    const orvandi::platform::SystemCode refused = EROFS;
#endif
    const auto readOnly = [card, refused](auto real) {
      return [card, real, refused](const std::string& path, orvandi::platform::FileHandle* file) -> orvandi::platform::SystemCode {
        if (path.starts_with(card)) return refused;
        return real(path, file);
      };
    };
    ops.createUnnamed = readOnly(ops.createUnnamed);
    ops.create = readOnly(ops.create);
    {
      Form1 form(qtPath(photos));
      form.batchOptions().fileOps = ops;
      QStringList starts;
      form.setFolderChooser([&](QWidget*, const QString& start) {
        starts << start;
        return qtPath(elsewhere);
      });
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      auto* inPhotos = child<QRadioButton>(form.optionsDialog(), "outputInPhotos");
      QVERIFY(inPhotos->isChecked());
      for (const char* name : {"outputInPhotos", "outputElsewhere", "outputFolder", "outputBrowse"}) {
        QVERIFY2(!child<QWidget>(form.optionsDialog(), name)->accessibleName().isEmpty(), name);
      }
      // The refusal's box offers another folder; pressing it runs the batch again there.
      QStringList seen;
      QTimer chooser;
      chooser.setInterval(20);
      connect(&chooser, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen << box->text();
        child<QPushButton>(*box, "chooseOtherFolder")->click();
      });
      chooser.start();
      QSignalSpy finished(&form, &Form1::batchFinished);
      QTest::mouseClick(child<QPushButton>(form, "Command1"), Qt::LeftButton);
      QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
      chooser.stop();
      QCOMPARE(seen.size(), 1);
      QVERIFY2(seen[0].contains(QStringLiteral("只读")) || seen[0].contains(QStringLiteral("无法写入")), qPrintable(seen[0]));
      QCOMPARE(test::readBmp(elsewhere / "a.jpg-b.jpg.bmp").width, 48);
      QVERIFY(!fs::exists(photos / "a.jpg-b.jpg.bmp"));
      QCOMPARE(child<QLabel>(form, "Label1")->accessibleName(), QStringLiteral("已写入 1 张 BMP 图片，保存在“其他”中。"));
      QVERIFY(!inPhotos->isChecked());
      const QString description = child<QPushButton>(form, "Command1")->accessibleDescription();
      QVERIFY2(description.endsWith(QStringLiteral("保存在“%1”中").arg(QDir::toNativeSeparators(qtPath(elsewhere)))),
               qPrintable(description));
      QCOMPARE(child<QLineEdit>(form.optionsDialog(), "outputFolder")->text(), QDir::toNativeSeparators(qtPath(elsewhere)));
    }
    QCOMPARE(Form1::settings().value(QStringLiteral("output/where")).toString(), QStringLiteral("other"));
    {
      // Kept for the next start; a folder that cannot be made is refused
      // with the same offer, answered "确定" here: nothing is written.
      Form1 again(qtPath(photos));
      orvandi::merge::BatchOptions options;
      again.optionsDialog().apply(options);
      QCOMPARE(QString::fromStdString(options.outputFolder), QDir::toNativeSeparators(qtPath(elsewhere)));
      test::writeFile(dir.path() / "file", {1});
      dynamic_cast<OutputOptions*>(child<QWidget>(again.optionsDialog(), "outputOptions"))->show(qtPath(dir.path() / "file" / "out"));
      again.show();
      BoxCloser closer;
      clickAndWait(again, "Command1");
      QCOMPARE(closer.boxes.size(), std::size_t{1});
      QVERIFY(closer.boxes[0].buttons.contains(QStringLiteral("选择其他文件夹…")));
      // And back to the photos' folder, in the dialog, kept.
      child<QRadioButton>(again.optionsDialog(), "outputInPhotos")->setChecked(true);
      again.optionsDialog().accept();
      options = {};
      again.optionsDialog().apply(options);
      QCOMPARE(options.outputFolder, std::string());
    }
    QCOMPARE(Form1::settings().value(QStringLiteral("output/where")).toString(), QStringLiteral("photos"));
    Form1::settings().clear();
  }

  // "转正" below the format: checked at first, photos merge as shown (a
  // portrait photo stored landscape with orientation 6 beside a true
  // portrait one); unchecked they merge as stored and the sizes differ. The
  // choice is kept between starts, and locked during a batch.
  void theOrientationBoxChoosesHowPhotosMergeAndIsKept() {
    test::TempDir dir;
    test::writeFile(dir.path() / "a.jpg",
                    test::withExifOrientation(test::encodeJpeg(test::makePicture(32, 16, 3, 1)), 6));
    test::writeJpeg(dir.path() / "b.jpg", 16, 32, 2);
    {
      Form1 form(qtPath(dir.path()));
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      auto* box = child<QCheckBox>(form, "Check1");
      QCOMPARE(box->text(), QStringLiteral("转正"));
      QVERIFY(box->isChecked());
      QCOMPARE(box->toolTip(), QStringLiteral("按照片的拍摄方向（EXIF）转正后再合并，与看图软件显示的一致"));
      QCOMPARE(box->accessibleName(), QStringLiteral("转正（按显示方向合并）"));
      QVERIFY(form.orientation() == orvandi::formats::Orientation::Shown);
      BoxCloser closer;
      bool lockedDuring = false;
      connect(&form, &Form1::pairMerged, [&] { lockedDuring = !box->isEnabled(); });
      clickAndWait(form, "Command1");
      QCOMPARE(closer.boxes.size(), std::size_t{0});
      QVERIFY(lockedDuring);
      QVERIFY(box->isEnabled());
      QVERIFY(fs::is_regular_file(dir.path() / "a.jpg-b.jpg.bmp"));
      fs::remove(dir.path() / "a.jpg-b.jpg.bmp");
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
      QVERIFY(!box->isChecked());
      QVERIFY(form.orientation() == orvandi::formats::Orientation::Stored);
      clickAndWait(form, "Command1");
      QCOMPARE(closer.boxes.size(), std::size_t{1});  // the size warning
      QVERIFY(!fs::exists(dir.path() / "a.jpg-b.jpg.bmp"));
    }
    QCOMPARE(Form1::settings().value(QStringLiteral("output/orientation")).toString(), QStringLiteral("stored"));
    Form1 again(qtPath(dir.path()));
    QVERIFY(!child<QCheckBox>(again, "Check1")->isChecked());
    QVERIFY(again.orientation() == orvandi::formats::Orientation::Stored);
    Form1::settings().clear();
  }

  // After a batch the strip below the lists says what was written, in what
  // format and where, with a button that opens that folder; during it, the
  // pair under way. The focus goes back to the button pressed, and a
  // refusal or a change of folder leaves no word of an earlier batch.
  void theWindowTellsWhatABatchWroteAndWhere() {
    test::TempDir parent;
    const fs::path photos = parent.path() / test::u8("家庭 相册");
    fs::create_directory(photos);
    for (int i = 0; i < 6; ++i) test::writeJpeg(photos / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 24, 16, i + 1);
    Form1 form(qtPath(photos));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QStringList opened;
    form.setFolderOpener([&](const QString& folder) {
      opened << folder;
      return true;
    });
    auto* words = child<QLabel>(form, "Label1");
    auto* open = child<QPushButton>(form, "Command3");
    QVERIFY(!open->isVisible());
    QStringList during;
    connect(&form, &Form1::pairMerged, [&] { during << words->text(); });
    BoxCloser closer;
    clickAndWait(form, "Command2");
    QCOMPARE(during, (QStringList{"第 2/3 对", "第 3/3 对", "第 3/3 对"}));
    QCOMPARE(closer.boxes.size(), std::size_t{0});
    QCOMPARE(words->text(), QStringLiteral("已写入 3 张 BMP 图片，保存在“家庭 相册”中。"));
    QCOMPARE(words->accessibleName(), words->text());
    QVERIFY(open->isVisible());
    QCOMPARE(open->text(), QStringLiteral("打开文件夹"));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(child<QPushButton>(form, "Command2")), 5000);
    QTest::mouseClick(open, Qt::LeftButton);
    QCOMPARE(opened, QStringList{qtPath(photos)});

    // One photo more: the count warning, and no word of the batch before.
    test::writeJpeg(photos / "p6.jpg", 24, 16, 7);
    clickAndWait(form, "Command1");
    QCOMPARE(closer.boxes.size(), std::size_t{1});
    QCOMPARE(words->text(), QString());
    QVERIFY(!open->isVisible());
    // The window's focus (the box's end may leave the window itself inactive here).
    QTRY_COMPARE_WITH_TIMEOUT(form.focusWidget(), static_cast<QWidget*>(child<QPushButton>(form, "Command1")), 5000);
  }

  // The button shows only while its folder is the one shown: a change of
  // folder takes it away with the words. Where the system cannot open the
  // folder, a box names it.
  void theOpenFolderButtonGoesWithItsFolderAndSaysWhenItCannot() {
    test::TempDir dir;
    const fs::path photos = dir.path() / test::u8("照片");
    fs::create_directories(photos / "next");
    for (const char* name : {"a.jpg", "b.jpg"}) test::writeJpeg(photos / name, 24, 16);
    Form1 form(qtPath(photos));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setFolderOpener([](const QString&) { return false; });
    auto* open = child<QPushButton>(form, "Command3");
    BoxCloser closer;
    clickAndWait(form, "Command1");
    QVERIFY(open->isVisible());
    QTest::mouseClick(open, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), std::size_t{1}, 5000);
    QCOMPARE(closer.boxes[0].icon, QMessageBox::Warning);
    QVERIFY2(closer.boxes[0].text.startsWith(QStringLiteral("无法打开文件夹“%1”").arg(QDir::toNativeSeparators(qtPath(photos)))),
             qPrintable(closer.boxes[0].text));

    auto* folders = child<FolderList>(form, "Dir1");
    folders->setCurrentItem(folders->findItems("next", Qt::MatchExactly).front());
    QTest::keyClick(folders, Qt::Key_Return);
    QCOMPARE(folders->path(), qtPath(photos / "next"));
    QVERIFY(!open->isVisible());
    QCOMPARE(child<QLabel>(form, "Label1")->text(), QString());
    // Back in the folder of the batch: its words are gone, and so is the button.
    QVERIFY(folders->setPath(qtPath(photos)));
    emit folders->Change(folders->path());
    QVERIFY(!open->isVisible());
  }

  // The strip's words are read whole, at 96 dpi and where the fonts are
  // larger (the test runs again with QT_FONT_DPI=144): on one line or two,
  // each within the strip, the counts whole on the second line, only the
  // folder's name shortened; the full words are the strip's tooltip and
  // what a screen reader has of it, and it is told of them without the
  // focus moving.
  void theWordsAfterABatchAreReadWhole() {
    test::TempDir parent;
    const QString longName = QStringLiteral("2024年春节全家福在外婆家门口合影");
    const fs::path photos = parent.path() / test::u8(longName.toStdString());
    fs::create_directory(photos);
    // Six pairs: three joined losslessly, three encoded anew (the second
    // photo of another sampling).
    test::JpegOptions other;
    other.hSampling = 1;
    other.vSampling = 1;
    const test::JpegOptions second[] = {{}, {}, {}, other, other, other};
    for (int k = 0; k < 6; ++k) {
      test::writeJpeg(photos / test::numbered("p", static_cast<std::size_t>(2 * k), ".jpg"), 64, 32, 2 * k + 1);
      test::writeJpeg(photos / test::numbered("p", static_cast<std::size_t>(2 * k + 1), ".jpg"), 64, 32, 2 * k + 2, 3,
                      second[k]);
    }
    Form1 form(qtPath(photos));
    form.setOutputFormat(*orvandi::formats::findOutputFormat("jpg"));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* words = child<QLabel>(form, "Label1");
    auto* open = child<QPushButton>(form, "Command3");
    const QFontMetrics metrics = words->fontMetrics();
    const int width = open->x() - words->x() - 4;

    // Cases of the layout itself, at this dpi's font.
    const struct {
      const char* name;
      orvandi::window::BatchWords words;
      QString full;
    } cases[] = {
        {"short", {3, 3, "BMP", QStringLiteral("相册"), {}}, QStringLiteral("已写入 3 张 BMP 图片，保存在“相册”中。")},
        {"long folder",
         {20, 20, "PNG", longName + longName, {}},
         QStringLiteral("已写入 20 张 PNG 图片，保存在“%1”中。").arg(longName + longName)},
        {"every join",
         {20, 21, "JPEG", longName, {12, 4, 4}},
         QStringLiteral("已写入 20 张 JPEG 图片（共 21 对），保存在“%1”中：12 张无损拼接，4 张重新量化，4 张重新编码。").arg(longName)},
        {"one join", {1, 1, "JPEG", QStringLiteral("合并"), {0, 0, 1}},
         QStringLiteral("已写入 1 张 JPEG 图片，保存在“合并”中：1 张重新编码。")},
    };
    for (const auto& c : cases) {
      const auto fitted = orvandi::window::fitBatchWords(c.words, metrics, width);
      QCOMPARE(fitted.full, c.full);
      QVERIFY2(fitted.lines.size() == 1 || fitted.lines.size() == 2, c.name);
      for (const QString& line : fitted.lines) {
        QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(QStringLiteral("%1: %2").arg(c.name, line)));
      }
      // Whole but for the folder's name, which keeps its ends.
      const QString joined = fitted.lines.join(QString());
      const qsizetype at = c.full.indexOf(QStringLiteral("“")) + 1, end = c.full.indexOf(QStringLiteral("”"));
      QVERIFY2(joined.startsWith(c.full.left(at)) && joined.endsWith(c.full.mid(end)), qPrintable(joined));
      QVERIFY2(joined.contains(c.words.folder) || joined.contains(QChar(0x2026)), qPrintable(joined));
      if (fitted.lines.size() == 2 && c.full.contains(QStringLiteral("张无损")) ) {
        QCOMPARE(fitted.lines[1], QStringLiteral("12 张无损拼接，4 张重新量化，4 张重新编码。"));
      }
    }

    // A batch, and what the strip and a screen reader have of it.
    QList<QPair<QAccessible::Event, QString>> heard;
    form.setAnnouncer([&heard](QAccessibleEvent& event) {
      if (QAccessibleInterface* said = event.accessibleInterface()) heard.append({event.type(), said->text(QAccessible::Name)});
    });
    BoxCloser closer;
    clickAndWait(form, "Command1");
    QCOMPARE(closer.boxes.size(), std::size_t{0});
    const QString full =
        QStringLiteral("已写入 6 张 JPEG 图片，保存在“合并”中：3 张无损拼接，3 张重新编码。");
    QCOMPARE(words->accessibleName(), full);
    QCOMPARE(words->toolTip(), full);
    const QStringList lines = words->text().split('\n');
    QVERIFY2(lines.size() <= 2, qPrintable(words->text()));
    QCOMPARE(lines.join(QString()).remove(QChar(0x2026)).size() <= full.size(), true);
    for (const QString& line : lines) {
      QVERIFY2(metrics.horizontalAdvance(line) <= words->contentsRect().width(), qPrintable(line));
    }
    QVERIFY(words->height() >= static_cast<int>(lines.size()) * metrics.height());
    QVERIFY(form.rect().contains(words->geometry()));
    QVERIFY(!words->geometry().intersects(open->geometry()));
    QVERIFY(words->isVisible() && open->isVisible());
    QAccessibleInterface* said = QAccessible::queryAccessibleInterface(words);
    QCOMPARE(said->role(), QAccessible::StatusBar);
    QCOMPARE(said->text(QAccessible::Name), full);
    QVERIFY(heard.contains({QAccessible::NameChanged, full}));
    QVERIFY(heard.contains({QAccessible::Alert, full}));
    QCOMPARE(heard.count({QAccessible::Alert, full}), 1);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(child<QPushButton>(form, "Command1")), 5000);
  }

  // A name longer than its list shows whole in its tooltip (and a short one
  // has none), and a screen reader has it whole.
  void cutNamesShowWholeInTheirTooltips() {
    test::TempDir temp;
    // In a folder of a short name, shown whole (the test folder's own name,
    // deep in the system's temporary folder, may be cut where that lies deep
    // enough).
    const fs::path base = temp.path() / "b";
    fs::create_directory(base);
    const QString first = QStringLiteral("2024年春节全家福在外婆家门口合影第一张（原图）.jpg");
    const QString second = QStringLiteral("2024年春节全家福在外婆家门口合影第二张（原图）.jpg");
    const QString subfolder = QStringLiteral("2024年春节全家福在外婆家门口合影（全部原图）");
    for (const QString& name : {first, second, QStringLiteral("a.jpg")}) {
      test::writeJpeg(base / test::u8(name.toStdString()), 8, 8);
    }
    fs::create_directory(base / test::u8(subfolder.toStdString()));
    Form1 form(qtPath(base));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const auto tipOf = [](QListWidget* list, const QString& name) {
      const auto found = list->findItems(name, Qt::MatchExactly);
      if (found.isEmpty()) qFatal("no %s", qPrintable(name));
      const QPoint at = list->visualItemRect(found.front()).topLeft() + QPoint(4, 4);
      QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
      QApplication::sendEvent(list->viewport(), &help);
      return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    const auto spoken = [](QListWidget* list) {
      QStringList names;
      QAccessibleInterface* said = QAccessible::queryAccessibleInterface(list);
      for (int i = 0; said && i < said->childCount(); ++i) names << said->child(i)->text(QAccessible::Name);
      return names;
    };
    auto* files = child<QListWidget>(form, "File1");
    auto* folders = child<QListWidget>(form, "Dir1");
    const struct {
      QListWidget* list;
      QString name;
      QString tip;
    } cases[] = {{files, first, first},         {files, second, second},
                 {files, "a.jpg", {}},          {folders, subfolder, subfolder},
                 {folders, "b", {}}};
    for (const auto& c : cases) {
      QToolTip::hideText();
      QTRY_VERIFY(!QToolTip::isVisible());
      QCOMPARE(tipOf(c.list, c.name), c.tip);
      QVERIFY2(spoken(c.list).contains(c.name), qPrintable(spoken(c.list).join(',')));
    }
    // Inside the long folder (the current one, scrolled to): it is cut, the
    // root is not.
    auto* dirs = child<FolderList>(form, "Dir1");
    QVERIFY(dirs->setPath(qtPath(base / test::u8(subfolder.toStdString()))));
    emit dirs->Change(dirs->path());
    for (const auto& [name, tip] : {std::pair{subfolder, subfolder}, std::pair{QStringLiteral("b"), QString()}}) {
      QToolTip::hideText();
      QTRY_VERIFY(!QToolTip::isVisible());
      QCOMPARE(tipOf(folders, name), tip);
    }
  }

  // Photos cut short after their headers cost only their pairs: the others
  // are written, the strip says how many of how many, and once it does one
  // box names every pair skipped and why.
  void damagedPhotosCostOnlyTheirPairs() {
    test::TempDir parent;
    const fs::path photos = parent.path() / test::u8("相册");  // a name the strip shows whole
    fs::create_directory(photos);
    for (int i = 0; i < 10; ++i) test::writeJpeg(photos / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 120, 90, i + 1);
    for (const char* photo : {"p3.jpg", "p6.jpg"}) {
      auto bytes = test::readFile(photos / photo);
      bytes.resize(bytes.size() * 3 / 5);  // the header stays whole: the check passes
      test::writeFile(photos / photo, bytes);
    }
    Form1 form(qtPath(photos));
    form.show();
    auto* words = child<QLabel>(form, "Label1");
    QStringList stripWhileBoxUp;
    BoxCloser closer([&](QMessageBox*) { stripWhileBoxUp << words->text(); });
    clickAndWait(form, "Command1");
    QCOMPARE(closer.boxes.size(), std::size_t{1});
    QCOMPARE(closer.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(closer.boxes[0].text,
             QStringLiteral("已跳过第 2 对（p2.jpg 与 p3.jpg）：p3.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！\n"
                            "已跳过第 4 对（p6.jpg 与 p7.jpg）：p6.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！"));
    const QString written = QStringLiteral("已写入 3 张 BMP 图片（共 5 对），保存在“相册”中。");
    QCOMPARE(stripWhileBoxUp, QStringList{written});
    QCOMPARE(words->text(), written);
    QCOMPARE(controlsEnabled(form), kAllControls);
    for (const char* out : {"p0.jpg-p1.jpg.bmp", "p4.jpg-p5.jpg.bmp", "p8.jpg-p9.jpg.bmp"}) {
      QCOMPARE(QString::fromStdString(test::readBmp(photos / out).fault), QString());
    }
    for (const char* out : {"p2.jpg-p3.jpg.bmp", "p6.jpg-p7.jpg.bmp"}) QVERIFY2(!fs::exists(photos / out), out);
    QCOMPARE(test::listNames(photos).size(), std::size_t{13});  // no temporary file left
  }

  void layoutAsPlacedInTwips() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QStringLiteral("Orvandi1.0 https://orvandi.org"));
    // The places at 96 dpi, in pixels; twips (15 of them to a pixel there)
    // follow a screen's dpi where Qt does not scale it (QT_FONT_DPI alone).
    const int dpi = form.logicalDpiY();
    const auto at = [dpi](int pixels) { return pixels * 15 * dpi / 1440; };
    const auto scaled = [&at](QRect r) { return QRect(at(r.x()), at(r.y()), at(r.width()), at(r.height())); };
    QCOMPARE(form.size(), QSize(at(461), at(254)));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    const struct {
      const char* name;
      QRect rect;
    } places[] = {{"Drive1", {16, 16, 193, 27}},  {"Dir1", {16, 48, 193, 188}},    {"File1", {216, 48, 185, 186}},
                  {"Command1", {216, 16, 89, 25}}, {"Command2", {312, 16, 89, 25}}, {"Picture1", {440, 200, 97, 81}},
                  {"Image1", {440, 104, 121, 49}}, {"Combo1", {404, 16, 55, 25}},  {"Command3", {336, 236, 65, 18}},
                  {"Check1", {405, 48, 53, 20}},   {"Command4", {404, 73, 55, 25}}};
    for (const auto& p : places) QCOMPARE(child<QWidget>(form, p.name)->geometry(), scaled(p.rect));
    QVERIFY(!child<QWidget>(form, "Image1")->isVisible());
    QCOMPARE(child<QPushButton>(form, "Command1")->text(), QStringLiteral("图片横向合并"));
    QCOMPARE(child<QPushButton>(form, "Command2")->text(), QStringLiteral("图片纵向合并"));
    // The focus starts in the folder list; the preview, almost wholly outside
    // the window, is no Tab stop.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), child<QWidget>(form, "Dir1"), 5000);
    QCOMPARE(child<QWidget>(form, "Picture1")->focusPolicy(), Qt::NoFocus);
    // The controls in the focus chain (which also holds their inner widgets).
    const QStringList controls = {"Picture1", "File1", "Dir1",   "Drive1",   "Command1",
                                  "Command2", "Combo1", "Check1", "Command4", "Command3"};
    QStringList order;
    QWidget* w = child<QWidget>(form, "File1");
    do {
      if (controls.contains(w->objectName()) && (w->focusPolicy() & Qt::TabFocus)) order << w->objectName();
      w = w->nextInFocusChain();
    } while (w != child<QWidget>(form, "File1"));
    QCOMPARE(order, (QStringList{"File1", "Dir1", "Drive1", "Command1", "Command2", "Combo1", "Check1", "Command4", "Command3"}));
    // Tab from the start goes down that order, never to the preview.
    QStringList tabbed;
    for (int i = 0; i < 7; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      while (now && !controls.contains(now->objectName())) now = now->parentWidget();
      tabbed << (now ? now->objectName() : QString());
    }
    QCOMPARE(tabbed, (QStringList{"Drive1", "Command1", "Command2", "Combo1", "Check1", "Command4", "File1"}));
    const QColor grey(0xE0, 0xE0, 0xE0);
    QCOMPARE(form.palette().color(QPalette::Window), grey);
    for (const char* list : {"Dir1", "File1"}) QCOMPARE(child<QWidget>(form, list)->palette().color(QPalette::Base), grey);
    // The drop-down's field is drawn flat in it too, not shaded like a button.
    QWidget* drive = child<QWidget>(form, "Drive1");
    QCOMPARE(drive->grab().toImage().pixelColor(drive->width() * 2 / 3, drive->height() / 2), grey);
  }

  void emptyFolderGivesTheCountWarning() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    form.show();
    BoxCloser closer;
    clickAndWait(form, "Command1");
    QCOMPARE(closer.boxes.size(), std::size_t{1});
    QCOMPARE(closer.boxes[0].text, QStringLiteral("当前文件夹中图片数列必须为偶数！（文件夹中没有 JPEG 照片）"));
    QCOMPARE(closer.boxes[0].buttons, QStringList{QStringLiteral("确定")});
    QCOMPARE(closer.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(controlsEnabled(form), kAllControls);
  }

  void enterAndReturnPressAFocusedButton() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    BoxCloser closer;
    QSignalSpy finished(&form, &Form1::batchFinished);
    for (const char* button : {"Command1", "Command2"}) {
      for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        child<QWidget>(form, button)->setFocus();
        const int before = finished.count();
        QTest::keyClick(child<QWidget>(form, button), key);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), before + 1, 5000);
      }
    }
    QCOMPARE(closer.boxes.size(), std::size_t{4});
  }

  // The focus stays off the locked window during a batch, where a screen
  // reader would hear each control it passed through as they lock (the
  // other merge button, for one), and comes back to the button pressed.
  void theFocusRestsWhileABatchRuns() {
    test::TempDir dir;
    for (int i = 0; i < 4; ++i) test::writeJpeg(dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 32, 24);
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    for (const char* button : {"Command1", "Command2"}) {
      auto* pressed = child<QWidget>(form, button);
      pressed->setFocus(Qt::TabFocusReason);
      QStringList focused;
      const QMetaObject::Connection watching = connect(qApp, &QApplication::focusChanged, &form, [&](QWidget*, QWidget* now) {
        focused << (now ? now->objectName() : QStringLiteral("none"));
      });
      QStringList duringPairs;
      const QMetaObject::Connection pairs = connect(&form, &Form1::pairMerged, &form, [&] {
        duringPairs << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("none"));
      });
      QSignalSpy finished(&form, &Form1::batchFinished);
      QTest::keyClick(pressed, Qt::Key_Space);
      QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
      disconnect(watching);
      disconnect(pairs);
      QCOMPARE(duringPairs.join(' '), QStringLiteral("none none"));
      QCOMPARE(focused.join(' '), QStringLiteral("none ") + QString::fromLatin1(button));
    }
  }

  void fourPicturesGiveTwoOutputs() {
    test::TempDir dir;
    for (const char* name : {"b.jpg", "a.jpg", "c.JPG", "d.jpeg"}) test::writeJpeg(dir.path() / name, 120, 90);
    Form1 form(qtPath(dir.path()));
    form.show();
    auto* files = child<QListWidget>(form, "File1");
    QCOMPARE(items(files), (QStringList{"a.jpg", "b.jpg", "c.JPG", "d.jpeg"}));
    std::vector<QStringList> enabledDuringPairs;
    std::vector<int> selected;
    std::vector<bool> progressShown;
    connect(&form, &Form1::pairMerged, [&] {
      enabledDuringPairs.push_back(controlsEnabled(form));
      selected.push_back(files->currentRow());
      progressShown.push_back(child<QProgressBar>(form, "progress")->isVisible());
    });
    clickAndWait(form, "Command2");
    QCOMPARE(enabledDuringPairs, (std::vector<QStringList>{{}, {}}));
    QCOMPARE(selected, (std::vector<int>{1, 3}));
    QCOMPARE(progressShown, (std::vector<bool>{true, true}));
    QCOMPARE(controlsEnabled(form), kAllControls);
    QVERIFY(!child<QProgressBar>(form, "progress")->isVisible());
    for (const char* out : {"a.jpg-b.jpg.bmp", "c.JPG-d.jpeg.bmp"}) {
      const test::Bmp bmp = test::readBmp(dir.path() / out);
      QCOMPARE(QString::fromStdString(bmp.fault), QString());
      QCOMPARE(bmp.width, 120);
      QCOMPARE(bmp.height, 180);
    }
    // The outputs never join the file list.
    QCOMPARE(items(files), (QStringList{"a.jpg", "b.jpg", "c.JPG", "d.jpeg"}));
  }

  void mismatchedThirdGivesTheSizeWarning() {
    test::TempDir dir;
    test::writeJpeg(dir.path() / "1.jpg", 30, 20);
    test::writeJpeg(dir.path() / "2.jpg", 30, 20);
    test::writeJpeg(dir.path() / "3.jpg", 20, 30);
    test::writeJpeg(dir.path() / "4.jpg", 30, 20);
    Form1 form(qtPath(dir.path()));
    form.show();
    BoxCloser closer;
    clickAndWait(form, "Command1");
    QCOMPARE(closer.boxes.size(), std::size_t{1});
    // With where the choice that merges them is made.
    QCOMPARE(closer.boxes[0].text, QStringLiteral("3.jpg的尺寸不一致！20×30，第一张 1.jpg 为 30×20\n"
                                                  "如要合并尺寸不同的照片，请在“选项…”中把“尺寸不同时”选为“缩放”或“填充”。"));
    QCOMPARE(test::listNames(dir.path()).size(), std::size_t{4});
  }

  void browsingFollowsTheFoldersAndIgnoresUnreadableRoots() {
    test::TempDir dir;
    fs::create_directory(dir.path() / test::u8("照片"));
    test::writeJpeg(dir.path() / test::u8("照片") / "x.jpg", 8, 8);
    Form1 form(qtPath(dir.path()));
    form.show();
    auto* folders = child<QListWidget>(form, "Dir1");
    auto* files = child<QListWidget>(form, "File1");
    QCOMPARE(files->count(), 0);
    const auto found = folders->findItems(QStringLiteral("照片"), Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    folders->setCurrentItem(found.front());
    QTest::keyClick(folders, Qt::Key_Return);
    QCOMPARE(items(files), QStringList{"x.jpg"});
    QCOMPARE(folders->currentItem()->text(), QStringLiteral("照片"));

    // Choosing the drive already shown changes nothing.
    auto* drives = child<QComboBox>(form, "Drive1");
    emit drives->activated(drives->currentIndex());
    QCOMPARE(folders->currentItem()->text(), QStringLiteral("照片"));
    QCOMPARE(items(files), QStringList{"x.jpg"});

    // A root that cannot be read leaves both lists as they were.
    const QStringList foldersBefore = items(folders);
    drives->addItem("/nonexistent-drive", "/nonexistent-drive");
    drives->setCurrentIndex(drives->count() - 1);
    emit drives->activated(drives->count() - 1);
    QCOMPARE(items(folders), foldersBefore);
    QCOMPARE(items(files), QStringList{"x.jpg"});

    // A new photo shows without any click.
    test::writeJpeg(dir.path() / test::u8("照片") / "y.jpg", 8, 8);
    QTRY_COMPARE_WITH_TIMEOUT(items(files), (QStringList{"x.jpg", "y.jpg"}), 5000);
  }

  // Drives as the system names them, and paths handed to the engine in
  // UTF-8 with the system's separators.
  void drivesAndPathsAsTheSystemWritesThem() {
    test::TempDir dir;
    fs::create_directory(dir.path() / test::u8("照片"));
    Form1 form(qtPath(dir.path() / test::u8("照片")));
    auto* drives = child<QComboBox>(form, "Drive1");
    auto* folders = child<QListWidget>(form, "Dir1");
#ifdef Q_OS_WIN
    // "C:" (the temporary folder's drive), never "C:/"; the folder list's root is "C:\".
    QCOMPARE(drives->currentText(), QStringLiteral("C:"));
    QCOMPARE(drives->currentData().toString(), QStringLiteral("C:/"));
    QCOMPARE(folders->item(0)->text(), QStringLiteral("C:\\"));
    QCOMPARE(orvandi::window::enginePath(QStringLiteral("D:/照片/相册")), std::string("D:\\照片\\相册"));
    QCOMPARE(orvandi::window::driveLabel(QStringLiteral("D:/")), QStringLiteral("D:"));
#else
    QCOMPARE(drives->itemText(0), QStringLiteral("/"));
    QCOMPARE(folders->item(0)->text(), QStringLiteral("/"));
    QCOMPARE(orvandi::window::enginePath(QStringLiteral("/home/li/照片")), std::string("/home/li/照片"));
#endif
    QCOMPARE(folders->currentItem()->text(), QStringLiteral("照片"));
    QCOMPARE(orvandi::window::fromEngine(orvandi::window::enginePath(QStringLiteral("照片 1.jpg"))),
             QStringLiteral("照片 1.jpg"));
  }

  void closingDuringABatchLeavesOnlyWholeOutputs() {
    test::TempDir dir;
    for (int i = 0; i < 40; ++i) test::writeJpeg(dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 320, 240);
    Form1 form(qtPath(dir.path()));
    form.show();
    connect(&form, &Form1::pairMerged, &form, [&](int pair) {
      if (pair == 0) form.close();
    });
    clickAndWait(form, "Command1", 20000);
    // The close comes while the first pair is being reported, before the
    // second one can be given its name: the first output alone stays.
    std::vector<std::string> outputs;
    for (const std::string& name : test::listNames(dir.path())) {
      QVERIFY2(name[0] != '.', name.c_str());
      if (name.ends_with(".bmp")) outputs.push_back(name);
    }
    QCOMPARE(outputs, std::vector<std::string>{"p0.jpg-p1.jpg.bmp"});
    QCOMPARE(QString::fromStdString(test::readBmp(dir.path() / outputs[0]).fault), QString());
  }

  void droppingAFolderOrAFileOpensItsFolderAndNothingElse() {
    test::TempDir dir;
    fs::create_directories(dir.path() / "start");
    fs::create_directories(dir.path() / test::u8("相册") / "sub");
    test::writeJpeg(dir.path() / test::u8("相册") / "a.jpg", 8, 8);
    test::writeJpeg(dir.path() / test::u8("相册") / "b.jpg", 8, 8);
    std::ofstream(dir.path() / test::u8("相册") / "notes.txt") << "x";
    const QString start = qtPath(dir.path() / "start");
    const QString album = qtPath(dir.path() / test::u8("相册"));
    Form1 form(start);
    form.show();
    auto* folders = child<FolderList>(form, "Dir1");
    auto* files = child<QListWidget>(form, "File1");

    const struct {
      const char* what;
      QMimeData* data;
    } ignored[] = {
        {"text", [] { auto* d = new QMimeData; d->setText(QStringLiteral("/tmp")); return d; }()},
        {"a web address", urls({QUrl("https://orvandi.org/photos/")})},
        {"a missing path", urls({local(dir.path() / "gone")})},
        {"no address at all", urls({})},
    };
    for (const auto& d : ignored) {
      const std::unique_ptr<QMimeData> owned(d.data);
      QVERIFY2(!drop(form, *d.data), d.what);
      QCOMPARE(folders->path(), start);
    }

    const struct {
      const char* what;
      fs::path dropped;
    } opening[] = {
        {"the folder", dir.path() / test::u8("相册")},
        {"a photo in it", dir.path() / test::u8("相册") / "b.jpg"},
        {"another file in it", dir.path() / test::u8("相册") / "notes.txt"},
        {"the folder as a/sub/..", dir.path() / test::u8("相册") / "sub" / ".."},
    };
    for (const auto& d : opening) {
      QVERIFY(folders->setPath(start));
      emit folders->Change(start);
      QCOMPARE(files->count(), 0);
      const std::unique_ptr<QMimeData> data(urls({local(d.dropped)}));
      QVERIFY2(drop(form, *data), d.what);
      QCOMPARE(folders->path(), album);
      QCOMPARE(items(files), (QStringList{"a.jpg", "b.jpg"}));
    }
  }

  // Two or more photos selected (Ctrl+click, Shift+click, Ctrl+A) are merged
  // alone, in list order, the count rule on them, and stay selected; one or
  // none selected, the whole folder; the buttons' tooltips say which.
  void selectedPhotosAreMergedAlone() {
    Form1::settings().clear();
    test::TempDir dir;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) {
      test::writeJpeg(dir.path() / name, 16, 8);
    }
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* files = child<QListWidget>(form, "File1");
    auto* button = child<QPushButton>(form, "Command1");
    const auto click = [&](const char* name, Qt::KeyboardModifiers modifiers) {
      QListWidgetItem* item = files->findItems(QString::fromLatin1(name), Qt::MatchExactly).front();
      QTest::mouseClick(files->viewport(), Qt::LeftButton, modifiers, files->visualItemRect(item).center());
    };
    const auto outputs = [&] {
      QStringList made;
      for (const std::string& name : test::listNames(dir.path())) {
        if (name.ends_with(".bmp")) made << QString::fromStdString(name);
      }
      for (const std::string& name : test::listNames(dir.path())) {
        if (name.ends_with(".bmp")) fs::remove(dir.path() / name);
      }
      return made;
    };
    const struct {
      const char* what;
      std::function<void()> select;
      QStringList selected;  // as the batch leaves it
      QStringList written;
    } cases[] = {
        {"two by Ctrl+click", [&] { click("b.jpg", Qt::NoModifier); click("d.jpg", Qt::ControlModifier); },
         {"b.jpg", "d.jpg"}, {"b.jpg-d.jpg.bmp"}},
        {"four by Shift+click", [&] { click("c.jpg", Qt::NoModifier); click("f.jpg", Qt::ShiftModifier); },
         {"c.jpg", "d.jpg", "e.jpg", "f.jpg"}, {"c.jpg-d.jpg.bmp", "e.jpg-f.jpg.bmp"}},
        {"all by Ctrl+A", [&] { files->setFocus(); QTest::keyClick(files, Qt::Key_A, Qt::ControlModifier); },
         {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"},
         {"a.jpg-b.jpg.bmp", "c.jpg-d.jpg.bmp", "e.jpg-f.jpg.bmp"}},
        {"one: the whole folder", [&] { click("e.jpg", Qt::NoModifier); }, {"f.jpg"},
         {"a.jpg-b.jpg.bmp", "c.jpg-d.jpg.bmp", "e.jpg-f.jpg.bmp"}},
    };
    for (const auto& c : cases) {
      c.select();
      const int chosen = static_cast<int>(c.written.size()) * 2;
      const bool alone = c.selected.size() >= 2;
      QVERIFY2(button->toolTip().contains(alone ? QStringLiteral("只合并文件列表中所选的 %1 张照片").arg(chosen)
                                                : QStringLiteral("合并当前文件夹中的全部照片")),
               c.what);
      clickAndWait(form, "Command1");
      QCOMPARE(outputs(), c.written);
      QCOMPARE(form.findChild<orvandi::window::FileList*>("File1")->selectedNames(), c.selected);
    }
    // Three selected: the count rule on the selection, nothing written.
    click("a.jpg", Qt::NoModifier);
    click("c.jpg", Qt::ShiftModifier);
    BoxCloser closer;
    clickAndWait(form, "Command1");
    QCOMPARE(closer.boxes.size(), std::size_t{1});
    QVERIFY2(closer.boxes[0].text.contains(QStringLiteral("（共 3 张）")), qPrintable(closer.boxes[0].text));
    QCOMPARE(outputs(), QStringList());
  }

  // The pairing and the swap are chosen in the options, which list the
  // pairs they make of the folder or the selection, and are kept between
  // starts; the file list's highlight moves through the pairs so made.
  void thePairingIsChosenInTheOptionsAndKept() {
    Form1::settings().clear();
    test::TempDir dir;
    for (const char* name : {"张三反面.jpg", "张三正面.jpg", "李四背面.jpg", "李四正面.jpg"}) {
      test::writeJpeg(dir.path() / test::u8(name), 16, 8, static_cast<unsigned>(test::listNames(dir.path()).size() + 1));
    }
    {
      Form1 form(qtPath(dir.path()));
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QDialog& dialog = form.optionsDialog();
      auto* by = child<QComboBox>(dialog, "pairBy");
      auto* swap = child<QCheckBox>(dialog, "swap");
      auto* preview = child<QListWidget>(dialog, "pairsPreview");
      auto* summary = child<QLabel>(dialog, "pairsSummary");
      for (QWidget* control : std::initializer_list<QWidget*>{by, swap, preview}) {
        QVERIFY(!control->accessibleName().isEmpty());
      }
      QCOMPARE(by->currentText(), QStringLiteral("按列表顺序（默认）"));
      dialog.show();
      QCOMPARE(items(preview), (QStringList{"1. 李四背面.jpg ＋ 李四正面.jpg", "2. 张三反面.jpg ＋ 张三正面.jpg"}));
      QCOMPARE(summary->text(), QStringLiteral("当前文件夹中的 4 张照片将配成 2 对："));
      QVERIFY(preview->accessibleDescription().startsWith(summary->text()));
      by->setCurrentIndex(by->findData(QStringLiteral("name")));
      QCOMPARE(items(preview), (QStringList{"1. 李四正面.jpg ＋ 李四背面.jpg", "2. 张三正面.jpg ＋ 张三反面.jpg"}));
      swap->setChecked(true);
      QCOMPARE(items(preview), (QStringList{"1. 李四背面.jpg ＋ 李四正面.jpg", "2. 张三反面.jpg ＋ 张三正面.jpg"}));
      by->setCurrentIndex(by->findData(QStringLiteral("halves-reversed")));
      QCOMPARE(items(preview), (QStringList{"1. 张三正面.jpg ＋ 李四背面.jpg", "2. 张三反面.jpg ＋ 李四正面.jpg"}));
      by->setCurrentIndex(by->findData(QStringLiteral("name")));
      dialog.accept();

      auto* files = form.findChild<orvandi::window::FileList*>("File1");
      std::vector<QStringList> highlighted;
      connect(&form, &Form1::pairMerged, [&] { highlighted.push_back(files->selectedNames()); });
      clickAndWait(form, "Command1");
      QCOMPARE(highlighted, (std::vector<QStringList>{{"李四背面.jpg", "李四正面.jpg"}, {"张三反面.jpg", "张三正面.jpg"}}));
      for (const char* out : {"李四背面.jpg-李四正面.jpg.bmp", "张三反面.jpg-张三正面.jpg.bmp"}) {
        QVERIFY2(fs::exists(dir.path() / test::u8(out)), out);
      }
      // The selection's photos: one ID card without its partner.
      files->selectNames({QStringLiteral("张三正面.jpg"), QStringLiteral("李四正面.jpg")});
      dialog.show();
      QVERIFY2(summary->text().contains(QStringLiteral("找不到与它配对的照片")), qPrintable(summary->text()));
      QCOMPARE(preview->count(), 0);
      // A screen reader on the empty list hears the refusal too.
      QVERIFY2(QAccessible::queryAccessibleInterface(preview)->text(QAccessible::Description).startsWith(summary->text()),
               qPrintable(preview->accessibleDescription()));
      files->selectNames({QStringLiteral("张三正面.jpg"), QStringLiteral("张三反面.jpg")});
      dialog.hide();
      dialog.show();
      QCOMPARE(summary->text(), QStringLiteral("所选的 2 张照片将配成 1 对："));
      QCOMPARE(items(preview), (QStringList{"1. 张三反面.jpg ＋ 张三正面.jpg"}));
      dialog.reject();
    }
    Form1 again(qtPath(dir.path()));
    QCOMPARE(child<QComboBox>(again.optionsDialog(), "pairBy")->currentData().toString(), QStringLiteral("name"));
    QVERIFY(child<QCheckBox>(again.optionsDialog(), "swap")->isChecked());
    Form1::settings().clear();
  }

  // Several photos dropped open their folder with them selected; photos of
  // two folders open the first one's, with none selected.
  void droppingSeveralPhotosSelectsThem() {
    test::TempDir dir;
    fs::create_directories(dir.path() / "start");
    fs::create_directories(dir.path() / "other");
    fs::create_directories(dir.path() / "album");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) test::writeJpeg(dir.path() / "album" / name, 8, 8);
    test::writeJpeg(dir.path() / "other" / "x.jpg", 8, 8);
    Form1 form(qtPath(dir.path() / "start"));
    form.show();
    auto* files = form.findChild<orvandi::window::FileList*>("File1");
    const std::unique_ptr<QMimeData> two(urls({local(dir.path() / "album" / "d.jpg"), local(dir.path() / "album" / "b.jpg")}));
    QVERIFY(drop(form, *two));
    QCOMPARE(child<FolderList>(form, "Dir1")->path(), qtPath(dir.path() / "album"));
    QCOMPARE(files->selectedNames(), (QStringList{"b.jpg", "d.jpg"}));
    QVERIFY(child<QPushButton>(form, "Command1")->toolTip().contains(QStringLiteral("所选的 2 张")));
#ifndef Q_OS_WIN
    // Names of another letter case are other photos here.
    test::writeJpeg(dir.path() / "album" / "C.jpg", 8, 8);
    const std::unique_ptr<QMimeData> cased(urls({local(dir.path() / "album" / "c.jpg"), local(dir.path() / "album" / "d.jpg")}));
    QVERIFY(drop(form, *cased));
    QCOMPARE(files->selectedNames(), (QStringList{"c.jpg", "d.jpg"}));
#endif
    const std::unique_ptr<QMimeData> apart(urls({local(dir.path() / "other" / "x.jpg"), local(dir.path() / "album" / "a.jpg")}));
    QVERIFY(drop(form, *apart));
    QCOMPARE(child<FolderList>(form, "Dir1")->path(), qtPath(dir.path() / "other"));
    QVERIFY(files->selectedNames().size() < 2);
  }

  // Thousands of names are selected in one change of the selection: what is
  // selected, what is current and what the list scrolls to are as if each
  // had been picked in turn.
  void manyNamesAreSelectedAtOnce() {
    test::TempDir dir;
    const std::vector<std::uint8_t> photo = test::writeJpeg(dir.path() / "照片0.jpg", 8, 8);
    constexpr std::size_t kPhotos = 3000;
    for (std::size_t i = 1; i < kPhotos; ++i) test::writeFile(dir.path() / test::u8(test::numbered("照片", i, ".jpg")), photo);
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* files = form.findChild<orvandi::window::FileList*>("File1");
    const QStringList listed = items(files);
    QCOMPARE(listed.size(), static_cast<qsizetype>(kPhotos));
    QSignalSpy changed(files, &QListWidget::itemSelectionChanged);
    QSignalSpy currentMoved(files, &QListWidget::currentRowChanged);

    // Every seventh photo, a run of five hundred, both given backwards, a name
    // twice and one that is not listed; the one given last is current.
    QStringList names;
    QStringList expected;
    for (int row = 0; row < listed.size(); ++row) {
      if (row % 7 == 0 || (row >= 1000 && row < 1500)) expected << listed[row];
    }
    for (int row = listed.size() - 1; row >= 0; --row) {
      if (expected.contains(listed[row]) && row != 2401) names << listed[row];
    }
    names << listed[14] << QStringLiteral("不在这里.jpg") << listed[2401];
    files->selectNames(names);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(files->selectedNames(), expected);
    QCOMPARE(files->currentRow(), 2401);
    QCOMPARE(currentMoved.count(), 1);
    QVERIFY(files->viewport()->rect().contains(files->visualItemRect(files->currentItem())));
    QVERIFY2(child<QPushButton>(form, "Command1")->toolTip().contains(QStringLiteral("所选的 %1 张").arg(expected.size())),
             qPrintable(child<QPushButton>(form, "Command1")->toolTip()));

    // A pair, as a batch highlights it: the rest let go in the same change.
    changed.clear();
    files->selectNames({listed[5], listed[4]});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(files->selectedNames(), (QStringList{listed[4], listed[5]}));
    QCOMPARE(files->currentRow(), 4);
    QVERIFY(files->viewport()->rect().contains(files->visualItemRect(files->currentItem())));
    // The same again changes nothing; names no longer listed clear the
    // selection and leave the current photo where it was.
    changed.clear();
    files->selectNames({listed[5], listed[4]});
    QCOMPARE(changed.count(), 0);
    files->selectNames({QStringLiteral("不在这里.jpg")});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(files->selectedNames(), QStringList());
    QCOMPARE(files->currentRow(), 4);
  }

  void dropsDuringABatchAreIgnored() {
    test::TempDir dir;
    fs::create_directories(dir.path() / "other");
    for (int i = 0; i < 4; ++i) test::writeJpeg(dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 64, 48);
    const QString folder = qtPath(dir.path());
    Form1 form(folder);
    form.show();
    const std::unique_ptr<QMimeData> data(urls({local(dir.path() / "other")}));
    std::vector<bool> taken;
    connect(&form, &Form1::pairMerged, &form, [&] { taken.push_back(drop(form, *data)); });
    clickAndWait(form, "Command1");
    QCOMPARE(taken, (std::vector<bool>{false, false}));
    QCOMPARE(child<FolderList>(form, "Dir1")->path(), folder);
    QVERIFY(drop(form, *data));  // and taken again afterwards
  }

  void theDriveOfAFolderIsTheLongestRootHoldingIt() {
    const QStringList letters = {"C:/", "D:/", "Z:/"};
    const QStringList mounts = {"/", "/media/a", "/media/ab"};
    const struct {
      const QStringList& drives;
      const char* folder;
      int index;
    } cases[] = {
        {letters, "C:/Users/li", 0}, {letters, "D:/", 1},        {letters, "Z:/photos", 2},
        {letters, "//server/x", -1}, {mounts, "/home/li", 0},
        {mounts, "/media/a", 1},     {mounts, "/media/ab/DCIM", 2}, {mounts, "/media/abc", 0},
    };
    for (const auto& c : cases) QCOMPARE(orvandi::window::driveIndexFor(c.drives, c.folder), c.index);
#ifdef Q_OS_WIN
    QCOMPARE(orvandi::window::driveIndexFor(letters, "z:/photos"), 2);  // one file system, any case
#endif
  }

  // Without a folder named, the window opens in the working folder, unless
  // that is the program's own (opened from Explorer in the portable zip's
  // folder): then in the Pictures folder, or the home folder without one.
  void theWindowStartsInTheWorkingFolderUnlessItIsTheProgramsOrHome() {
    test::TempDir dir;
    for (const char* folder : {"program", "photos", "pictures", "home"}) fs::create_directories(dir.path() / folder);
    const QString program = qtPath(dir.path() / "program");
    const QString photos = qtPath(dir.path() / "photos");
    const QString pictures = qtPath(dir.path() / "pictures");
    const QString home = qtPath(dir.path() / "home");
    const QString gone = qtPath(dir.path() / "gone");
    const struct {
      const char* what;
      QString working;
      QString pictures;
      QString start;
    } cases[] = {
        {"elsewhere", photos, pictures, photos},
        {"in the program's folder", program, pictures, pictures},
        {"the program's folder spelled otherwise", photos + "/../program/", pictures, pictures},
#ifdef Q_OS_WIN
        {"the program's folder in other letter case", program.toUpper(), pictures, pictures},
#endif
        {"in the home folder, as from a desktop's menu", home, pictures, pictures},
        {"the home folder spelled otherwise", home + "/.", pictures, pictures},
        {"in the home folder without a Pictures folder", home, gone, home},
        {"no Pictures folder on disk", program, gone, home},
        {"no Pictures folder known", program, QString(), home},
        {"a working folder that went away", gone, pictures, gone},
    };
    for (const auto& c : cases) {
      QVERIFY2(orvandi::window::startFolder(c.working, program, c.pictures, home) == c.start, c.what);
    }

#ifdef Q_OS_LINUX
    // Started from a desktop's menu (in the home folder), the window opens in
    // the folder that `xdg-user-dir PICTURES` names.
    if (const QString xdg = QStandardPaths::findExecutable("xdg-user-dir"); !xdg.isEmpty()) {
      test::TempDir root;
      const fs::path user = root.path() / "home";
      fs::create_directories(user / ".config");
      fs::create_directories(user / test::u8("图片"));
      const std::string dirs = "XDG_PICTURES_DIR=\"$HOME/图片\"\n";
      test::writeFile(user / ".config" / "user-dirs.dirs", std::vector<std::uint8_t>(dirs.begin(), dirs.end()));
      const QByteArray home = qgetenv("HOME"), config = qgetenv("XDG_CONFIG_HOME");
      qputenv("HOME", qtPath(user).toUtf8());
      qputenv("XDG_CONFIG_HOME", qtPath(user / ".config").toUtf8());
      QProcess asked;
      asked.start(xdg, {"PICTURES"});
      QVERIFY(asked.waitForFinished(10000));
      const QString named = QString::fromUtf8(asked.readAllStandardOutput()).trimmed();
      const QString before = QDir::currentPath();
      QVERIFY(QDir::setCurrent(qtPath(user)));
      QStandardPaths::setTestModeEnabled(false);  // which reads no user's folders
      const QString start = orvandi::window::startFolder();
      QStandardPaths::setTestModeEnabled(true);
      QDir::setCurrent(before);
      qputenv("HOME", home);
      if (config.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
      } else {
        qputenv("XDG_CONFIG_HOME", config);
      }
      QCOMPARE(named, qtPath(user / test::u8("图片")));
      QCOMPARE(start, named);
    }
#endif

    // This process, started in its own folder.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QCoreApplication::applicationDirPath()));
    const QString start = orvandi::window::startFolder();
    QDir::setCurrent(before);
    const QString known = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QCOMPARE(start, QFileInfo(known).isDir() ? known : QDir::homePath());
#ifdef Q_OS_WIN
    QVERIFY2(QFileInfo(known).isDir(), qPrintable(known));  // Windows (and Wine) always have one
#endif
  }

  // Roots first, then the mounts where a user keeps files, in natural order;
  // the kernel's, the system's and sandboxes' mounts stay out.
  void drivesAreTheRootsAndTheUsersMounts() {
    const QList<Volume> volumes = {
        {"/", "ext4"},
        {"/media/li/USB10", "vfat"},
        {"/media/li/USB9", "exfat"},
        {"/run/media/li/相机", "vfat"},
        {"/home", "ext4"},
        {"/mnt/backup", "btrfs"},
        {"/media/li/CDROM", "iso9660", false},  // no medium
        {"/proc", "proc"},
        {"/sys/fs/cgroup", "cgroup2"},
        {"/dev/shm", "tmpfs"},
        {"/run/user/1000", "tmpfs"},
        {"/run/user/1000/doc", "fuse.portal"},
        {"/snap/core22/1380", "squashfs"},
        {"/boot/efi", "vfat"},
        {"/var/lib/docker/overlay2/x/merged", "overlay"},
        {"/etc/hosts", "ext4", false},  // a container's file bound over the image's
        {"/home/li/.mount_AppX", "fuse.AppX"},
        {"/proc/cpuinfo", "fuse.lxcfs"},
        {"/mnt/sandbox/env/python", "tmpfs"},
        {"/srv/chroot/dev/shm", "tmpfs"},
        {"/srv/chroot/proc", "proc"},
    };
    const QStringList listed = orvandi::window::userDrives(drivesOf({"/"}, volumes));
    QCOMPARE(listed.join(' '), (QStringList{"/", "/home", "/media/li/USB9", "/media/li/USB10", "/mnt/backup", "/run/media/li/相机"}.join(' ')));
    QCOMPARE(orvandi::window::userDrives(drivesOf({"C:/", "D:/", "Z:/"}, {{"C:/", "NTFS"}, {"D:/", "FAT32"}})),
             (QStringList{"C:/", "D:/", "Z:/"}));
  }

  // Media plugged in after the start show when the list is opened; a long
  // mount point keeps the medium's name in view.
  void theDriveListIsListedAgainWhenOpenedAndLongNamesKeepTheirEnd() {
    auto volumes = std::make_shared<QList<Volume>>();
    DriveSource source{DriveSource::system().roots, [volumes] { return *volumes; }};
    Form1 form(QDir::currentPath(), source);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* drives = child<DriveList>(form, "Drive1");
    const int roots = drives->count();
    volumes->push_back({"/media/user/KINGSTON_64G", "vfat"});
    drives->showPopup();
    QCOMPARE(drives->count(), roots + 1);
    QCOMPARE(drives->itemText(roots), QDir::toNativeSeparators("/media/user/KINGSTON_64G"));
    drives->hidePopup();

    drives->showDriveOf("/media/user/KINGSTON_64G/DCIM");
    const QString shown = drives->shownText();
    QVERIFY2(shown.endsWith("KINGSTON_64G") && shown.contains(QChar(0x2026)), qPrintable(shown));
    QCOMPARE(drives->currentText(), QDir::toNativeSeparators("/media/user/KINGSTON_64G"));
    const QFontMetrics metrics(drives->font());
    const int width = metrics.horizontalAdvance("/media/…/KINGSTON_64G");
    const QString fitted = orvandi::window::fittedDriveLabel("/media/user/KINGSTON_64G", metrics, width);
    QVERIFY2(fitted.startsWith("/me") && fitted.endsWith("…/KINGSTON_64G") && metrics.horizontalAdvance(fitted) <= width,
             qPrintable(fitted));
    QCOMPARE(orvandi::window::fittedDriveLabel("/media/usb", metrics, width), QStringLiteral("/media/usb"));
  }

  // With several drives the box always shows the current folder's drive, and
  // choosing a drive, the first one included, leads to its current folder.
  void everyDriveCanBeChosenAndLeadsToItsCurrentFolder() {
    test::TempDir dir;
#ifdef Q_OS_WIN
    // Drive letters: the temporary folder's, another one the system has (Z:
    // under Wine), and one it lacks, as a drive without a medium.
    const QString home = qtPath(dir.path()).left(3).toUpper();
    QString second;
    QString missing;
    QStringList existing;
    for (const QFileInfo& drive : QDir::drives()) existing << drive.absoluteFilePath().toUpper();
    for (const QString& drive : existing) {
      if (drive != home && QDir(drive).isReadable() && second.isEmpty()) second = drive;
    }
    for (char letter = 'Y'; letter > 'D' && missing.isEmpty(); --letter) {
      if (!existing.contains(QString("%1:/").arg(letter))) missing = QString("%1:/").arg(letter);
    }
    if (second.isEmpty()) QSKIP("this system has a single drive");
    QStringList roots = {home, second, missing};
    std::sort(roots.begin(), roots.end());
    const DriveSource source = drivesOf(roots);
    const fs::path start = dir.path() / test::u8("照片");
#else
    // Mount points: two media and one that went away.
    for (const char* folder : {"usb1", "usb2"}) fs::create_directories(dir.path() / folder);
    const QString home = qtPath(dir.path() / "usb2");
    const QString second = qtPath(dir.path() / "usb1");
    const QString missing = qtPath(dir.path() / "gone");
    const DriveSource source = drivesOf({"/"}, {{home, "vfat"}, {second, "exfat"}, {missing, "vfat"}});
    const fs::path start = dir.path() / "usb2" / test::u8("照片");
#endif
    fs::create_directories(start);
    test::writeJpeg(start / "x.jpg", 8, 8);
    const auto label = [](const QString& drive) { return orvandi::window::driveLabel(drive); };
    // A drive's current folder before any visit: the working folder where it
    // lies on that drive, else its root.
    const auto firstFolderOf = [&](const QString& drive) {
      const QString working = QDir::currentPath();
      QStringList all = orvandi::window::userDrives(source);
      const int index = orvandi::window::driveIndexFor(all, working);
      return index >= 0 && all[index] == drive ? working : QDir::cleanPath(drive);
    };

    Form1 form(qtPath(start), source);
    form.show();
    auto* drives = child<QComboBox>(form, "Drive1");
    auto* folders = child<FolderList>(form, "Dir1");
    auto* files = child<QListWidget>(form, "File1");
    QCOMPARE(drives->currentText(), label(home));
    QCOMPARE(folders->path(), qtPath(start));

    chooseDrive(drives, label(second));
    QCOMPARE(drives->currentText(), label(second));
    QCOMPARE(folders->path(), firstFolderOf(second));
    QCOMPARE(files->count(), QDir(firstFolderOf(second)).entryList({"*.jpg", "*.jpeg"}, QDir::Files).size());

    chooseDrive(drives, label(home));
    QCOMPARE(drives->currentText(), label(home));
    QCOMPARE(folders->path(), qtPath(start));  // where the user was on it
    QCOMPARE(items(files), QStringList{"x.jpg"});

    // A drive that cannot be read: no change, and the box shows the drive again.
    chooseDrive(drives, label(missing));
    QCOMPARE(drives->currentText(), label(home));
    QCOMPARE(folders->path(), qtPath(start));

    // Started in a folder on another drive, the box shows that drive.
    Form1 elsewhere(firstFolderOf(second), source);
    QCOMPARE(child<QComboBox>(elsewhere, "Drive1")->currentText(), label(second));
  }

  // The mark frames the window's own controls only: never a warning box
  // (a window of its own), and not while one is up.
  void theFocusMarkHidesWhileABoxIsUp() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    form.move(0, 0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* mark = child<QWidget>(form, "focusMark");
    auto* button = child<QPushButton>(form, "Command1");
    button->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(mark->isVisible());
    std::vector<bool> markedDuringBox;
    BoxCloser closer([&](QMessageBox*) { markedDuringBox.push_back(mark->isVisible()); });
    clickAndWait(form, "Command1");
    QCOMPARE(markedDuringBox, std::vector<bool>{false});
    form.activateWindow();  // as the window system does once the box is gone
    QTRY_VERIFY(mark->isVisible());
    QVERIFY(mark->geometry().contains(button->geometry()));
  }

  // The preview of the last pair goes with its folder.
  // The size check runs beside the window: it stays live, its controls take
  // no input meanwhile (they look as they were), and a close during the
  // check of a slow folder ends the batch at the next photo, with nothing
  // written.
  void closingDuringASlowCheckEndsTheBatchAtOnce() {
    test::TempDir dir;
    constexpr int kPhotos = 200;  // 5 s of reading at 25 ms a photo
    for (int i = 0; i < kPhotos; ++i) test::writeJpeg(dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 8, 8);
    const QString folder = qtPath(dir.path());
    Form1 form(folder);
    std::atomic<int> read{0};
    form.batchOptions().readHeader = [&read](const std::string& path) {
      ++read;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return orvandi::formats::readJpegHeader(path);
    };
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    BoxCloser closer;
    QSignalSpy finished(&form, &Form1::batchFinished);
    QTest::mouseClick(child<QPushButton>(form, "Command1"), Qt::LeftButton);
    QTRY_VERIFY(read >= 3);
    QCOMPARE(controlsEnabled(form), kAllControls);
    QTest::mouseClick(child<QPushButton>(form, "Command2"), Qt::LeftButton);  // no second batch
    QTest::keyClick(child<QWidget>(form, "Dir1"), Qt::Key_Up);               // no other folder
    QCOMPARE(child<FolderList>(form, "Dir1")->path(), folder);
    form.close();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3000);
    QVERIFY2(read < kPhotos, "the check went on to its end");
    QCOMPARE(closer.boxes.size(), std::size_t{0});
    QCOMPARE(test::listNames(dir.path()).size(), std::size_t{kPhotos});  // no output, no temporary file
  }

  void thePreviewIsClearedWithTheFolder() {
    test::TempDir dir;
    fs::create_directory(dir.path() / "next");
    for (const char* name : {"a.jpg", "b.jpg"}) test::writeJpeg(dir.path() / name, 120, 90);
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* canvas = child<QWidget>(form, "Picture1");
    const QColor grey(0xE0, 0xE0, 0xE0);
    const auto corner = [&] { return canvas->grab().toImage().pixelColor(2, 2); };
    QCOMPARE(corner(), grey);
    clickAndWait(form, "Command1");
    QVERIFY(corner() != grey);
    auto* folders = child<FolderList>(form, "Dir1");
    folders->setCurrentItem(folders->findItems("next", Qt::MatchExactly).front());
    QTest::keyClick(folders, Qt::Key_Return);
    QCOMPARE(folders->path(), qtPath(dir.path() / "next"));
    QCOMPARE(corner(), grey);
  }

  // The current folder and the row being merged are as strong without the
  // focus, and in the locked lists of a batch, as with it.
  void selectionsStayStrongWithoutFocus() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    for (const char* name : {"Dir1", "File1"}) {
      const QPalette palette = child<QWidget>(form, name)->palette();
      for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText}) {
        for (const QPalette::ColorGroup group : {QPalette::Inactive, QPalette::Disabled}) {
          QCOMPARE(palette.color(group, role), palette.color(QPalette::Active, role));
        }
      }
    }
  }

  // Docks match the window to its menu entry: the desktop file's name (the
  // app id on Wayland) and the window class that its StartupWMClass names.
  void theWindowNamesItsMenuEntry() {
    Form1::declareApplication();
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.orvandi.Orvandi"));
    QFile entry(QStringLiteral(ORVANDI_DESKTOP_FILE));
    QVERIFY(entry.open(QIODevice::ReadOnly | QIODevice::Text));
    QCOMPARE(QFileInfo(entry.fileName()).completeBaseName(), QGuiApplication::desktopFileName());
    const QStringList lines = QString::fromUtf8(entry.readAll()).split('\n');
    QVERIFY(lines.contains("StartupWMClass=" + QApplication::applicationName()));
    QApplication::setApplicationName(QStringLiteral("orvandi_window_tests"));
  }

#ifdef Q_OS_WIN
  // Both programs declare long paths: an output's name is two photos' names long.
  void theProgramsDeclareLongPaths() {
    for (const char* program : {"orvandi.exe", "orvandi-merge.exe"}) {
      const std::wstring path = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + '/' + program).toStdWString();
      const HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
      QVERIFY2(module, program);
      const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
      QVERIFY2(found, program);
      const auto* text = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
      const QByteArray manifest(text, static_cast<qsizetype>(::SizeofResource(module, found)));
      ::FreeLibrary(module);
      QVERIFY2(manifest.contains("longPathAware>true</"), program);
    }
  }
#endif

  void theOptionsDialogFitsALaptopsScreenAndIsReadInOrder() {
    test::TempDir dir;
    Form1::settings().clear();
    Form1 form(qtPath(dir.path()));
    auto& dialog = form.optionsDialog();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // In pixels at 96 dpi: within a screen of 1024 × 600 (with room for a
    // title bar), whatever the dpi the fonts are drawn at.
    const QSize size = dialog.size() * 96.0 / dialog.logicalDpiY();
    QVERIFY2(size.width() <= 1000 && size.height() <= 540, qPrintable(QString("%1 × %2").arg(size.width()).arg(size.height())));
    // Tab goes through the sections in their order, each whole before the next.
    std::vector<const OptionsSection*> reached;
    for (QWidget* at = dialog.nextInFocusChain(); at != &dialog; at = at->nextInFocusChain()) {
      if (!(at->focusPolicy() & Qt::TabFocus)) continue;
      for (const OptionsSection* section : dialog.sections()) {
        if (section->isAncestorOf(at) && (reached.empty() || reached.back() != section)) reached.push_back(section);
      }
    }
    QStringList names;
    for (const OptionsSection* section : reached) names << section->objectName();
    QCOMPARE(names.join(' '), QStringLiteral("layoutOptions outputOptions pairingOptions metadataOptions"));
    dialog.reject();
  }

  // Tab and Shift+Tab come into the choice of where outputs are saved on
  // the choice made, whichever it is and however it was made (as kept, by
  // the arrow keys), as a screen reader then says that choice.
  void tabComesToTheCheckedSaveChoice() {
    test::TempDir dir;
    Form1::settings().clear();
    Form1 form(qtPath(dir.path()));
    QDialog& dialog = form.optionsDialog();
    auto* output = dynamic_cast<OutputOptions*>(child<QWidget>(dialog, "outputOptions"));
    auto* photos = child<QRadioButton>(dialog, "outputInPhotos");
    auto* elsewhere = child<QRadioButton>(dialog, "outputElsewhere");
    const auto focused = [] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(); };
    const auto tabFrom = [&](const char* from, Qt::Key key) {
      child<QWidget>(dialog, from)->setFocus(Qt::TabFocusReason);
      QTest::keyClick(QApplication::focusWidget(), key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
      return focused();
    };
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    const struct {
      const char* what;
      std::function<void()> choose;
      const char* checked;
    } cases[] = {
        {"as kept: the photos' folder", [&] { output->show(QString()); }, "outputInPhotos"},
        {"as kept: another folder", [&] { output->show(qtPath(dir.path())); }, "outputElsewhere"},
        {"back by the arrow key", [&] {
           elsewhere->setFocus(Qt::TabFocusReason);
           QTest::keyClick(elsewhere, Qt::Key_Up);
         }, "outputInPhotos"},
        {"on by the arrow key", [&] {
           photos->setFocus(Qt::TabFocusReason);
           QTest::keyClick(photos, Qt::Key_Down);
         }, "outputElsewhere"},
        {"as kept again: the photos' folder", [&] { output->show(QString()); }, "outputInPhotos"},
    };
    for (const auto& c : cases) {
      c.choose();
      QVERIFY2(child<QRadioButton>(dialog, c.checked)->isChecked(), c.what);
      QCOMPARE(tabFrom("background", Qt::Key_Tab), QString::fromLatin1(c.checked));
      const bool other = elsewhere->isChecked();
      QCOMPARE(tabFrom(other ? "outputFolder" : "outputBrowse", Qt::Key_Backtab), QString::fromLatin1(c.checked));
    }
    dialog.reject();
  }

  void theOptionsAreReachedByTheirAccessKeys() {
    test::TempDir dir;
    Form1::settings().clear();
    Form1 form(qtPath(dir.path()));
    form.setFolderChooser([](QWidget*, const QString&) { return QString(); });  // chosen nothing
    QDialog& dialog = form.optionsDialog();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Every key marked once in the dialog, and Alt with it goes to its control.
    QStringList keys;
    const QRegularExpression marked(QStringLiteral("\\(&([A-Z])\\)"));
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
      QString text;
      if (auto* label = qobject_cast<QLabel*>(widget); label && label->buddy()) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
      const QRegularExpressionMatch match = marked.match(text);
      if (!match.hasMatch()) continue;
      QVERIFY2(!keys.contains(match.captured(1)), qPrintable(text));
      keys << match.captured(1);
    }
    const struct {
      Qt::Key key;
      const char* control;
    } table[] = {{Qt::Key_F, "fit"},     {Qt::Key_G, "gap"},      {Qt::Key_B, "border"},       {Qt::Key_C, "background"},
                 {Qt::Key_M, "pairBy"},  {Qt::Key_S, "swap"},     {Qt::Key_P, "outputInPhotos"}, {Qt::Key_Q, "quality"},
                 {Qt::Key_Z, "maxSize"}, {Qt::Key_L, "noLocation"}};
    QCOMPARE(keys.size(), static_cast<qsizetype>(std::size(table)) + 3);  // and the alignment, the other folder, the browse button
    // A screen reader names each control by the words alone: a label says
    // what its control is called, without the key's mark or the colon (a
    // drop-down's own name is its value), and no control's name ends in one.
    const QRegularExpression markOrColon(QStringLiteral("\\([A-Z]\\)|：$"));
    int labels = 0;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      if (!label->buddy()) continue;
      ++labels;
      const QString said = QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name);
      QCOMPARE(said, label->buddy()->accessibleName());
      QVERIFY2(!said.contains(markOrColon), qPrintable(said));
    }
    QCOMPARE(labels, 8);
    for (QWidget* control : dialog.findChildren<QWidget*>()) {
      if (!(control->focusPolicy() & Qt::ClickFocus)) continue;
      const QString said = QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name);
      QVERIFY2(!said.contains(markOrColon), qPrintable(control->objectName() + ": " + said));
    }
    for (const auto& row : table) {
      QTest::keyClick(&dialog, row.key, Qt::AltModifier);
      QTRY_COMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(),
                   QString::fromLatin1(row.control));
    }
    dialog.reject();
  }

  void screenReadersHearChineseNamesAndTheFocusIsMarked() {
    test::TempDir dir;
    Form1 form(qtPath(dir.path()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const auto chinese = [](const QString& text) {
      return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
    };
    QStringList names;
    auto* mark = child<QWidget>(form, "focusMark");
    for (const char* control : {"Drive1", "Dir1", "File1", "Picture1", "Command1", "Command2", "Combo1", "Check1"}) {
      const bool takesFocus = std::strcmp(control, "Picture1") != 0;
      QWidget* widget = child<QWidget>(form, control);
      QAccessibleInterface* said = QAccessible::queryAccessibleInterface(widget);
      QVERIFY2(said, control);
      // A label's name where the widget has one (a drop-down's own name is its value).
      const auto labels = said->relations(QAccessible::Label);
      const QString name = labels.isEmpty() ? said->text(QAccessible::Name) : labels.front().first->text(QAccessible::Name);
      const QString description = said->text(QAccessible::Description);
      QVERIFY2(chinese(name) && chinese(description), qPrintable(QString("%1: %2 / %3").arg(control, name, description)));
      QVERIFY2(!names.contains(name), control);
      names << name;

      if (!takesFocus) continue;
      widget->setFocus(Qt::TabFocusReason);
      QTRY_VERIFY2(mark->isVisible(), control);
      QVERIFY2(mark->geometry().contains(widget->geometry()) && mark->geometry() != widget->geometry(), control);
      QVERIFY2(!mark->rect().isEmpty() && mark->testAttribute(Qt::WA_TransparentForMouseEvents), control);
      QVERIFY2(QAccessible::queryAccessibleInterface(mark)->state().invisible, control);  // drawing, not a control
    }
    QCOMPARE(child<QPushButton>(form, "Command1")->accessibleName(), QStringLiteral("图片横向合并"));
    // The strip's words and its button, shown only after a batch.
    for (const char* control : {"Label1", "Command3"}) {
      QAccessibleInterface* said = QAccessible::queryAccessibleInterface(child<QWidget>(form, control));
      QVERIFY2(said && chinese(said->text(QAccessible::Name)) && chinese(said->text(QAccessible::Description)), control);
    }
    // The form is a window, named by its title, as the options dialog is a dialog.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&form);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), Form1::caption());
    QCOMPARE(QAccessible::queryAccessibleInterface(&form.optionsDialog())->role(), QAccessible::Dialog);
    // Every button and box is named with the words it shows (a user of speech
    // input says what is seen), in the window and in the options.
    QList<QAbstractButton*> buttons = form.findChildren<QAbstractButton*>();
    buttons += form.optionsDialog().findChildren<QAbstractButton*>();
    for (QAbstractButton* button : buttons) {
      const QString shown = QString(button->text())
                                .remove(QRegularExpression(QStringLiteral("\\(&[A-Z]\\)")))
                                .remove(QChar(0x2026))
                                .remove(QStringLiteral("："));
      if (shown.isEmpty()) continue;
      const QString name = QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
      QVERIFY2(name.contains(shown), qPrintable(QString("%1: \"%2\" in \"%3\"").arg(button->objectName(), shown, name)));
    }
    // The options button tells of every section its dialog holds.
    const QString options = QAccessible::queryAccessibleInterface(child<QWidget>(form, "Command4"))->text(QAccessible::Description);
    QVERIFY(!form.optionsDialog().sections().empty());
    for (const OptionsSection* section : form.optionsDialog().sections()) {
      QVERIFY2(options.contains(section->title()), qPrintable(section->title() + " / " + options));
    }
  }
};

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
