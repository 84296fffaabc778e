// The shell's auxiliary windows: Original File Specs, ExifTool info, Required
// Tools (with a folder of stand-in tools) and Help.
#include "AuxiliaryWindows.h"

#include "AuxiliaryWindowsStyle.h"
#include "ProcessInfrastructure.h"
#include "ToolCapabilities.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace vistrix;

namespace {

// Lets widgets that were closed or released with deleteLater really go. Qt delivers deferred
// deletions only from a running event loop, and these tests never start one, so plain
// processEvents would leave the objects alive. Hence the explicit DeferredDelete pass. The three
// rounds catch work that an earlier round posted in turn.
void drainEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Compares frame centres by the sum of the horizontal and vertical offsets, with 4 pixels of slack
// for integer rounding: offsets of 2 and 2 pass, 3 and 2 fail. Without a primary screen there is
// nothing to compare with, and the check passes.
bool isCentred(const QWidget* window) {
    QScreen* s = QGuiApplication::primaryScreen();
    return !s || (window->frameGeometry().center() - s->availableGeometry().center()).manhattanLength() <= 4;
}

// Collects the texts of all labels with this object name anywhere below the widget, not just its
// direct children. The tests find labels by object name, so renaming one in the window code makes
// these lists come back empty.
QStringList labelTexts(const QWidget* w, const QString& name) {
    QStringList texts;
    for (const QLabel* l : w->findChildren<QLabel*>(name)) texts << l->text();
    return texts;
}

}  // namespace

// ---------------------------------------------------------------- Original File Specs

TEST(OriginalFileSpecs, ContentOfAPngAndAJpeg) {
    QTemporaryDir dir;
    QImage png(40, 30, QImage::Format_ARGB32);
    png.fill(QColor(10, 200, 30, 128));
    // PNG stores density per metre: 2835 * 0.0254 = 72.009, so "DPI: 72" below also checks that
    // the value is rounded for display.
    png.setDotsPerMeterX(2835);  // 72 DPI
    png.setDotsPerMeterY(2835);
    const QString pngPath = dir.filePath("with alpha.png");
    ASSERT_TRUE(png.save(pngPath));
    QImage jpeg(64, 48, QImage::Format_RGB32);
    jpeg.fill(Qt::darkCyan);
    const QString jpegPath = dir.filePath("photo.jpg");
    ASSERT_TRUE(jpeg.save(jpegPath, "JPEG", 90));

    // mustHave entries have to equal a whole line, while mustNotStartWith entries are prefixes, so
    // a forbidden line is caught whatever value follows its label.
    struct Case {
        QString path;
        QStringList mustHave;
        QStringList mustNotStartWith;
    };
    const Case cases[] = {
        {pngPath,
         {"Dimensions: 40 x 30 px", "Bit Depth: 8-bit", "Color Model: RGB", "Alpha: yes", "DPI: 72"},
         {"HDR:"}},
        {jpegPath, {"Dimensions: 64 x 48 px", "Bit Depth: 8-bit", "Color Model: RGB", "Alpha: no"}, {"HDR:", "DPI:"}},
    };
    for (const Case& c : cases) {
        const SourceImageMetadata metadata = readSourceMetadata(c.path, 0, 0);
        // The size is read back from disk because the encoded length depends on the image library.
        // Both files are small enough for the plain "bytes" form; the next test covers the
        // megabyte form.
        const int64_t size = QFileInfo(c.path).size();
        OriginalFileSpecsPanel panel(c.path, size, metadata);
        EXPECT_EQ(panel.fileName(), QFileInfo(c.path).fileName());
        const QStringList lines = panel.lines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.first(), "File Size: " + QString::number(size) + " bytes");
        for (const QString& want : c.mustHave) EXPECT_TRUE(lines.contains(want)) << want.toStdString() << " in "
                                                                                  << lines.join(" | ").toStdString();
        for (const QString& line : lines)
            for (const QString& prefix : c.mustNotStartWith) EXPECT_FALSE(line.startsWith(prefix)) << line.toStdString();
        EXPECT_TRUE(lines[2].startsWith("Format: ")) << lines.join(" | ").toStdString();
        EXPECT_EQ(panel.width(), 360);
    }
}

// Follows one controller through open, refresh, close and reopen. The two metadata values differ
// in width and density, so stale content is noticed after a refresh.
TEST(OriginalFileSpecs, ToggleReuseAndRefresh) {
    SourceImageMetadata a;
    a.pixelWidth = 10;
    a.pixelHeight = 20;
    SourceImageMetadata b = a;
    b.pixelWidth = 300;
    b.dpiWidth = 300;
    // Unequal densities make the line show both numbers, "DPI: 300 x 150"; the PNG in the test
    // above has equal ones and gets a single number.
    b.dpiHeight = 150;

    auto controller = std::make_unique<OriginalFileSpecsWindowController>();
    controller->toggle("/images/first.png", 999, a);
    // A QPointer turns null when its widget is destroyed, so the test can tell a panel that was
    // deleted from one that was only hidden, without touching freed memory.
    QPointer<QWidget> panel = controller->panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), "Original File Specs");
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(panel->width(), 360);
    EXPECT_GE(panel->height(), 310);
    EXPECT_EQ(panel->minimumWidth(), panel->maximumWidth());  // not resizable
    EXPECT_TRUE(isCentred(panel));
    // Looks the content up anew on each call, because a refresh may put another content widget
    // into the same panel and a kept pointer could then dangle.
    auto specs = [&] { return qobject_cast<OriginalFileSpecsPanel*>(ui::content(controller->panel())); };
    ASSERT_TRUE(specs());
    EXPECT_EQ(specs()->lines().first(), "File Size: 999 bytes");

    // A new source while the panel is open replaces the content in place.
    panel->move(panel->pos() + QPoint(40, 0));
    // The panel is moved off centre first, so a refresh that centred it again would show up. The
    // position is read back instead of computed, in case the window system adjusted it.
    const QPoint moved = panel->pos();
    controller->refreshIfVisible("/images/second.png", 1'000'000, b);
    EXPECT_EQ(controller->panel(), panel.data());
    EXPECT_EQ(panel->pos(), moved);
    EXPECT_EQ(specs()->fileName(), "second.png");
    // Megabytes are decimal: 1,000,000 bytes give exactly 1.00, where units of 1,048,576 would
    // give 0.95.
    EXPECT_EQ(specs()->lines().first(), "File Size: 1.00 MB");
    EXPECT_TRUE(specs()->lines().contains("DPI: 300 x 150"));

    // Second press closes and forgets; the third opens a new, centred panel.
    controller->toggle("/images/second.png", 1'000'000, b);
    // The controller drops its pointer at once, but the widget itself is only gone after the
    // events are drained. Code that asks the controller right after a toggle must therefore expect
    // null.
    EXPECT_EQ(controller->panel(), nullptr);
    drainEvents();
    EXPECT_TRUE(panel.isNull());
    controller->refreshIfVisible("/images/third.png", 5, a);  // nothing on screen: nothing happens
    EXPECT_EQ(controller->panel(), nullptr);
    controller->toggle("/images/second.png", 1'000'000, b);
    QPointer<QWidget> again = controller->panel();
    ASSERT_TRUE(again);
    EXPECT_TRUE(isCentred(again));

    controller.reset();
    drainEvents();
    EXPECT_TRUE(again.isNull());
}

// ---------------------------------------------------------------- ExifTool info

TEST(ExifToolInfo, EveryRequestOpensAPanelAndClosedPanelsAreFreed) {
    // Covers the life of the panels: each request adds one, closing one removes it from the
    // controller's list, and destroying the controller or its parent takes the others along.
    auto controller = std::make_unique<ExifToolInfoWindowController>();
    controller->showPanel("JPEG XL Metadata", "result.jxl", "File Type : JXL\nImage Width : 40");
    controller->showPanel("ExifTool Failed", "result.jxl", "");
    const QString longName = QString(300, 'n') + ".jxl";
    // Three spaces are shown as they are, while the empty text of the request before is replaced
    // by a message. The placeholder depends on emptiness, not on blankness.
    controller->showPanel("WebP Metadata", longName, "   ");
    // This is a snapshot of raw pointers. Once panels[1] has been closed and drained its entry
    // dangles, so from then on only entries 0 and 2 may be used.
    QList<QWidget*> panels = controller->panels();
    ASSERT_EQ(panels.size(), 3);
    EXPECT_EQ(panels[0]->windowTitle(), "JPEG XL Metadata");
    EXPECT_EQ(panels[1]->windowTitle(), "ExifTool Failed");
    for (QWidget* p : panels) {
        EXPECT_TRUE(p->isVisible());
        EXPECT_TRUE(isCentred(p));
        // An explicitly set minimum size takes precedence over the layout's hint in Qt, so the
        // hint can ask for 560 x 420 while the user may still shrink the window to 480 x 320.
        EXPECT_EQ(p->minimumSize(), QSize(480, 320));
        EXPECT_GE(p->minimumSizeHint().width(), 560);
        EXPECT_GE(p->minimumSizeHint().height(), 420);
    }
    auto info = [](QWidget* p) { return qobject_cast<ExifToolInfoPanel*>(ui::content(p)); };
    EXPECT_EQ(info(panels[0])->shownText(), "File Type : JXL\nImage Width : 40");
    EXPECT_EQ(info(panels[1])->shownText(), "No ExifTool metadata returned.");
    EXPECT_EQ(info(panels[2])->shownText(), "   ");
    // A long name stays whole behind its elided one-line form.
    EXPECT_EQ(info(panels[2])->filename(), longName);
    auto* nameLabel = info(panels[2])->findChild<QLabel*>("fileName");
    EXPECT_FALSE(nameLabel->wordWrap());

    // Closing a panel frees it.
    QPointer<QWidget> closed = panels[1];
    closed->close();
    drainEvents();
    EXPECT_TRUE(closed.isNull());
    ASSERT_EQ(controller->panels().size(), 2);

    // The rest close when the controller goes.
    QPointer<QWidget> first = panels[0], third = panels[2];
    controller.reset();
    drainEvents();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(third.isNull());

    // A controller made for a workspace page goes with the page, and so do
    // its panels (closing a tab).
    auto page = std::make_unique<QWidget>();
    // The page owns this controller as its QObject parent, so the test holds it through a
    // QPointer. A unique_ptr would delete it a second time.
    QPointer<ExifToolInfoWindowController> owned = new ExifToolInfoWindowController(page.get());
    owned->showPanel("AVIF Metadata", "x.avif", "a");
    QPointer<QWidget> open = owned->panels().first();
    EXPECT_TRUE(open->isVisible());
    page.reset();
    drainEvents();
    EXPECT_TRUE(owned.isNull());
    EXPECT_TRUE(open.isNull());
}

// ---------------------------------------------------------------- Required Tools

TEST(RequiredTools, StatusTextRules) {
    // Builds a tool entry with a dummy path, which appears in none of the expected texts.
    auto info = [](const char* name, std::optional<QString> version) {
        return InstalledToolInfo{name, QString("/x/") + name, std::move(version)};
    };
    struct Case {
        ToolInstallStatus status;
        bool included;
        std::vector<InstalledToolInfo> tools;
        QStringList missing;
        QString want;
    };
    // A version is added when the tools that report one agree on it: 1.2.3 twice gives "Installed
    // 1.2.3", but 1.2.3 with 1.3.0 gives just "Installed". When tools are missing, their names
    // replace the version, and with none found the text is "Not installed" without names.
    const Case cases[] = {
        {ToolInstallStatus::installed, false, {}, {}, "Installed"},
        {ToolInstallStatus::installed, false, {info("avifenc", "1.2.3"), info("avifdec", "1.2.3")}, {}, "Installed 1.2.3"},
        {ToolInstallStatus::installed, false, {info("avifenc", "1.2.3"), info("avifdec", "1.3.0")}, {}, "Installed"},
        // Executables without a version do not count against the shared one.
        {ToolInstallStatus::installed,
         false,
         {info("cjxl", "0.7.0"), info("djxl", "0.7.0"), info("jxlinfo", std::nullopt)},
         {},
         "Installed 0.7.0"},
        {ToolInstallStatus::installed, true, {info("trovexenc", "0.5.1")}, {}, "Included with app 0.5.1"},
        {ToolInstallStatus::installed, true, {info("cjpegli", std::nullopt)}, {}, "Included with app"},
        {ToolInstallStatus::partiallyInstalled,
         false,
         {info("cjxl", "0.7.0")},
         {"djxl", "jxlinfo", "ssimulacra2", "butteraugli_main"},
         "Missing djxl, jxlinfo, ssimulacra2, butteraugli_main"},
        {ToolInstallStatus::notInstalled, false, {}, {"cwebp", "dwebp"}, "Not installed"},
    };
    for (const Case& c : cases) EXPECT_EQ(toolStatusText(c.status, c.included, c.tools, c.missing), c.want);
}

namespace {

// A folder of stand-in tools, searched before everything else.
class FakeToolFolder {
public:
    FakeToolFolder() {
        setCustomToolDirectoryList({dir_.path()});
        ExecutableURLCache::shared().removeAll();
    }
    // The body runs before dir_ is destroyed, so the search list and the cache let go of the
    // folder before it is deleted from disk.
    ~FakeToolFolder() {
        setCustomToolDirectoryList({});
        ExecutableURLCache::shared().removeAll();
    }
    // Writes a shell script that prints the same text whatever its arguments, so one reply serves
    // version and help queries alike. Line breaks in the text are kept, but a single quote would
    // end the shell string. Adding a name again replaces the earlier script.
    void add(const QString& name, const QString& versionLine) {
        QFile f(dir_.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("#!/bin/sh\necho '" + versionLine + "'\n").toUtf8());
        // Closing flushes the script and must come before any probe starts it, since Linux refuses
        // to execute a file that is still open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::ExeUser);
    }
    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Matches the whole title exactly and returns null when no card has it.
RequiredToolRow* rowTitled(RequiredToolsView* view, const QString& title) {
    for (RequiredToolRow* row : view->rows())
        if (row->requirement().title == title) return row;
    return nullptr;
}

// Polls until every row's probe has finished, or gives up after 15 seconds and returns false.
// Events have to be processed here for the probes' results to arrive. The 20 limits the
// milliseconds spent in one pass; it does not wait for events.
bool waitForProbes(RequiredToolsView* view) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        bool all = true;
        for (RequiredToolRow* row : view->rows()) all = all && row->probeFinished();
        if (all) return true;
    }
    return false;
}

// A row without a status label gives an empty string, so the comparison fails with a readable
// message instead of a crash.
QString statusOf(RequiredToolRow* row) {
    const QLabel* l = row->findChild<QLabel*>("status");
    return l ? l->text() : QString();
}

QStringList commandsOf(RequiredToolRow* row) { return labelTexts(row, "command"); }

}  // namespace

// Every warning says in words what is wrong, and a tool no Debian 12 package
// provides is named as such, with no package offered for it.
TEST(RequiredTools, WarningsAndUnpackagedToolsAreExplained) {
    // Declared before the controller, and so destroyed after it: the folder and its scripts
    // outlive the window that probes them.
    FakeToolFolder tools;
    // Older tools whose help lists the baseline option but not the newer ones.
    tools.add("avifenc", "Version: 0.11.1\n  --speed S");
    tools.add("avifdec", "Version: 0.11.1");
    tools.add("heif-enc", "libheif version: 1.15.1\n  --quality");
    tools.add("heif-dec", "libheif version: 1.15.1");
    // Drops what was remembered about tools of the same names, so the old versions written above
    // are really examined. The call at the end keeps their limits from leaking into later tests.
    forgetToolCapabilities();

    RequiredToolsWindowController controller;
    controller.showRequiredToolsWindow();
    RequiredToolsView* view = controller.view();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitForProbes(view));
    // Goes through all cards, including those whose tools come from the machine itself. What is
    // installed there varies, so only the general rule is checked: an orange symbol needs a status
    // text.
    for (RequiredToolRow* row : view->rows()) {
        SCOPED_TRACE(row->requirement().title.toStdString());
        const QColor colour = row->findChild<QLabel*>("statusSymbol")->property("statusColor").value<QColor>();
        if (colour == ui::orange()) {
            EXPECT_FALSE(statusOf(row).trimmed().isEmpty()) << "a warning without words";
        }
    }
    EXPECT_EQ(statusOf(rowTitled(view, "AVIF")), "Installed (limited): avifenc 0.11.1 lacks --qcolor, --progressive");
    EXPECT_EQ(statusOf(rowTitled(view, "HEIF / AVIF (libheif)")), "Installed (limited): heif-enc 1.15.1 lacks --hevc");

    RequiredToolRow* jxl = view->rows()[0];
    EXPECT_TRUE(labelTexts(jxl, "note").join(' ').contains("butteraugli_main is not packaged for Debian 12"));
    if (!findExecutable("butteraugli_main")) {
        EXPECT_TRUE(statusOf(jxl).contains("butteraugli_main (not packaged for Debian 12)")) << statusOf(jxl).toStdString();
    }
    RequiredToolRow* jpegli = rowTitled(view, "JPEGli");
    EXPECT_TRUE(labelTexts(jpegli, "note").join(' ').startsWith("cjpegli and djpegli are not packaged for Debian 12"));
    // Both must be absent for "Not installed"; with just one of them present the card names the
    // missing one instead, as the next test shows.
    if (!findExecutable("cjpegli") && !findExecutable("djpegli")) {
        EXPECT_EQ(statusOf(jpegli), "Not installed (not packaged for Debian 12)");
    }
    forgetToolCapabilities();
}

TEST(RequiredTools, WindowWithAFolderOfStandInTools) {
    if (findExecutable("djpegli")) GTEST_SKIP() << "djpegli is installed on this machine";
    FakeToolFolder tools;
    // The bracketed codec text follows the number as part of the same line, so the probe has to
    // pick out 1.2.3 alone.
    tools.add("avifenc", "Version: 1.2.3 (aom [enc/dec])");
    tools.add("avifdec", "Version: 1.2.3 (aom [enc/dec])");
    tools.add("cjpegli", "cjpegli");

    RequiredToolsWindowController controller;
    controller.showRequiredToolsWindow();
    QWidget* panel = controller.panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowTitle(), "Required Command-Line Tools");
    EXPECT_EQ(panel->minimumSize(), QSize(480, 400));
    EXPECT_GE(panel->minimumSizeHint().width(), 520);
    EXPECT_GE(panel->minimumSizeHint().height(), 460);
    EXPECT_TRUE(isCentred(panel));
    RequiredToolsView* view = controller.view();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->rows().size(), 8);
    EXPECT_EQ(view->rows()[0]->requirement().title, "JPEG XL, SSIMULACRA2 & Butteraugli metrics");
    // Before the probes end, a card lists its executable names.
    EXPECT_EQ(labelTexts(rowTitled(view, "AVIF"), "executables"), QStringList{"avifenc, avifdec"});
    ASSERT_TRUE(waitForProbes(view));

    RequiredToolRow* avif = rowTitled(view, "AVIF");
    EXPECT_EQ(statusOf(avif), "Installed 1.2.3");
    EXPECT_EQ(avif->findChild<QLabel*>("statusSymbol")->property("statusColor").value<QColor>(), ui::green());
    // Each executable keeps its own version label even when the versions agree; only the status
    // line merges them into one.
    EXPECT_EQ(labelTexts(avif, "version"), (QStringList{"1.2.3", "1.2.3"}));
    EXPECT_EQ(commandsOf(avif), QStringList{"sudo apt install libavif-bin"});
    const auto paths = avif->findChildren<ui::MiddleElidedLabel*>("path");
    ASSERT_EQ(paths.size(), 2);
    // The label may show a shortened path on screen, so the comparison uses the full text behind
    // it.
    EXPECT_EQ(paths[0]->fullText(), tools.path("avifenc"));

    RequiredToolRow* jpegli = rowTitled(view, "JPEGli");
    EXPECT_EQ(statusOf(jpegli), "Missing djpegli (not packaged for Debian 12)");
    EXPECT_EQ(jpegli->findChild<QLabel*>("statusSymbol")->property("statusColor").value<QColor>(), ui::orange());
    EXPECT_EQ(labelTexts(jpegli, "notFound"), QStringList{"not found"});
    // cjpegli has no version arguments: it is never started and shows a dash.
    const QList<QLabel*> dash = jpegli->findChildren<QLabel*>("version");
    // Only the tool that was found gets a version label. The missing djpegli has its "not found"
    // label instead, which is why a single dash is expected for two executables.
    ASSERT_EQ(dash.size(), 1);
    EXPECT_EQ(dash[0]->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(dash[0]->toolTip(), "This tool does not report a version.");
    // Not included with the app: the install script and the note show.
    ASSERT_EQ(commandsOf(jpegli).size(), 1);
    EXPECT_TRUE(commandsOf(jpegli)[0].startsWith("sudo apt install git cmake ninja-build"));
    EXPECT_EQ(labelTexts(jpegli, "note"), QStringList{*jpegli->requirement().note});

    // trovexenc from the Helpers folder beside the executable is included.
    RequiredToolRow* trovex = rowTitled(view, "JPEG XL (trovex)");
    // Only the start is compared, since the version that follows depends on the helper that was
    // built.
    EXPECT_TRUE(statusOf(trovex).startsWith("Included with app")) << statusOf(trovex).toStdString();
    EXPECT_TRUE(commandsOf(trovex).isEmpty());
    EXPECT_EQ(labelTexts(trovex, "note"), QStringList{*trovex->requirement().bundledNote});

    // The combined command lists every formula and copies to the clipboard.
    QWidget* all = view->findChild<QWidget*>("installAll");
    ASSERT_TRUE(all);
    // The list does not depend on what is installed: libavif-bin is in it although the AVIF card
    // already reads "Installed 1.2.3". The build script of the JPEGli card is not part of it.
    EXPECT_EQ(labelTexts(all, "command"),
              QStringList{"sudo apt install libjxl-tools libavif-bin webp libheif-examples libjpeg-turbo-progs libimage-exiftool-perl"});
    all->findChild<QToolButton*>("copyButton")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "sudo apt install libjxl-tools libavif-bin webp libheif-examples libjpeg-turbo-progs libimage-exiftool-perl");

    // Tools change while the window is open; "Re-check" sees them.
    tools.add("djpegli", "djpegli");
    // avifenc stays at 1.2.3, so the two versions now differ and the AVIF status loses its number.
    tools.add("avifdec", "Version: 1.3.0");
    tools.add("trovexenc", "trovexenc 9.8.7");
    view->findChild<QPushButton*>("recheck")->click();
    // The token counts the re-checks of this view; a newly opened view starts again at 0, as
    // checked at the end.
    EXPECT_EQ(view->recheckToken(), 1);
    ASSERT_TRUE(waitForProbes(view));
    // Both JPEGli tools are now found, but neither reports a version, so the status has no number.
    EXPECT_EQ(statusOf(rowTitled(view, "JPEGli")), "Installed");
    EXPECT_EQ(statusOf(rowTitled(view, "AVIF")), "Installed");
    // A custom folder shadows the bundled copy: installed, with script and note.
    trovex = rowTitled(view, "JPEG XL (trovex)");
    EXPECT_EQ(statusOf(trovex), "Installed 9.8.7");
    EXPECT_EQ(commandsOf(trovex), QStringList{*trovex->requirement().installScript});
    EXPECT_EQ(labelTexts(trovex, "note"), QStringList{*trovex->requirement().note});

    // Opening again replaces the content in the same panel, token back at 0.
    const QPoint pos = panel->pos();
    // From here on the test asks the controller for the view again, because the content was
    // replaced and the old view and row pointers may no longer be valid.
    controller.showRequiredToolsWindow();
    EXPECT_EQ(controller.panel(), panel);
    EXPECT_EQ(panel->pos(), pos);
    ASSERT_NE(controller.view(), nullptr);
    EXPECT_EQ(controller.view()->recheckToken(), 0);
    ASSERT_TRUE(waitForProbes(controller.view()));
}

// ---------------------------------------------------------------- Help

TEST(Help, SectionsAndTexts) {
    const auto& sections = helpSections();
    QStringList titles;
    for (const HelpSection& s : sections) titles << s.title;
    EXPECT_EQ(titles, (QStringList{"Getting Started", "Inspecting the Comparison", "Zoom", "Results and Files",
                                   "Tabs and Tools"}));
    // Section and item are zero-based positions in the help text, so inserting or moving an entry
    // means renumbering the rows here. An empty key marks an item that is plain text without a
    // shortcut.
    struct Row {
        int section;
        int item;
        QString key;
        QString text;
    };
    const Row rows[] = {
        {0, 0, "",
         QString::fromUtf8("Open (Ctrl+O) or drag in a still image, choose a codec and settings in each panel, then "
                           "click Generate or press Ctrl+G. The four decoded results appear as aligned quadrants. F1 "
                           "opens this help.")},
        {1, 3, QString::fromUtf8("Shift-1 \u2026 Shift-6"),
         QString::fromUtf8("Jump directly to 1\u00D7, 2\u00D7, 4\u00D7, 8\u00D7, 16\u00D7, or 32\u00D7 respectively.")},
        {1, 8, "Ctrl-scroll",
         "Zoom around the pointer (Alt-scroll too, where the window manager leaves it to the app). Ctrl-Shift-scroll "
         "zooms while the difference is visible."},
        {2, 0, QString::fromUtf8("Ctrl++ / Ctrl+\u2212"), "Zoom in or out."},
        {2, 3, "Ctrl+2 / Ctrl+4 / Ctrl+6 / Ctrl+8", "Jump to 200%, 400%, 600%, or 800%."},
        {3, 1, "",
         QString::fromUtf8("Use a panel\u2019s metadata action to inspect the encoded file with ExifTool, or Export to "
                           "save that encoded result.")},
        {4, 2, "Ctrl+Shift+C", "Open the command console."},
        {4, 4, "",
         "Required Tools lists external encoders and decoders, their installation status, and install commands. "
         "Status is re-checked each time it opens. Custom tool directories can be added in Settings."},
    };
    for (const Row& r : rows) {
        const HelpItem& item = sections[size_t(r.section)].items[size_t(r.item)];
        EXPECT_EQ(item.key, r.key);
        EXPECT_EQ(item.text, r.text);
    }
    // The number of items per section, 24 in all, so that an added or dropped entry is noticed
    // even when no row above samples it.
    const size_t counts[] = {2, 9, 5, 3, 5};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sections[i].items.size(), counts[i]) << i;
}

TEST(Help, WindowLayoutAndReuse) {
    auto controller = std::make_unique<AppHelpWindowController>();
    controller->showHelpWindow();
    QPointer<QWidget> window = controller->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Vistrix Help");
    EXPECT_EQ(window->minimumSize(), QSize(560, 440));
    EXPECT_TRUE(isCentred(window));
    // Every key sits in the same 150-point column.
    const QList<QLabel*> keys = window->findChildren<QLabel*>("key");
    // Of the 24 help items 16 have a key; the others get no key label at all, not an empty one, or
    // the count would be higher.
    EXPECT_EQ(keys.size(), 8 + 4 + 4);
    for (const QLabel* k : keys) EXPECT_EQ(k->width(), 150) << k->text().toStdString();
    // In a wide window the text column stays 760 points wide.
    window->resize(1200, 700);
    // The resize reaches the layout through events, so they are processed before the column is
    // measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->findChild<QWidget*>("helpColumn")->width(), 760);

    // A second request brings the same window forward.
    controller->showHelpWindow();
    EXPECT_EQ(controller->window(), window.data());
    window->close();
    drainEvents();
    ASSERT_TRUE(window);  // closing only hides it
    controller->showHelpWindow();
    EXPECT_TRUE(window->isVisible());

    // Unlike closing, destroying the controller does delete the window, once the deferred
    // deletions have run.
    controller.reset();
    drainEvents();
    EXPECT_TRUE(window.isNull());
}
