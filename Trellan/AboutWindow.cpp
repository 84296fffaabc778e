/*
 * Builds the About window of the app and, where the desktop has no viewer for it, a window showing
 * the third-party licence texts. Data comes from a fixed table of attributions and from an
 * AboutContent, which is read from the resource directory once and then kept for the life of the
 * process. AboutView turns both into widgets, and the shared controller puts one such view into a
 * top-level window that it reuses on later calls. The application object has to exist before any
 * of this runs, because the resource path, the version and the icon come from it.
 */
#include "AboutWindow.h"

#include "AuxiliaryWindowsStyle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace vistrix {

using namespace ui;

const std::vector<OpenSourceAttribution>& openSourceAttributions() {
    // Built on the first call and kept until the process exits, so the returned reference stays
    // valid for callers. The order here is the order of the rows in the window.
    static const std::vector<OpenSourceAttribution> rows = {
        {"libjxl (JPEG XL)", "JPEG XL encoder, decoder, and file inspector (cjxl, djxl, jxlinfo).", "BSD 3-Clause",
         QUrl("https://github.com/libjxl/libjxl")},
        {"SSIMULACRA 2",
         "Perceptual quality metric behind every score and Target Score search (ssimulacra2, shipped with libjxl).",
         "BSD 3-Clause", QUrl("https://github.com/cloudinary/ssimulacra2")},
        {"trovex", "Compact JPEG XL encoder that Vistrix runs through its trovexenc command-line wrapper.",
         "BSD 3-Clause or Apache 2.0", QUrl("https://orbolt.example/trovex")},
        {"jpegli", "Improved JPEG encoder and decoder (cjpegli, djpegli).", "BSD 3-Clause",
         QUrl("https://github.com/google/jpegli")},
        {"libavif", "AVIF encoder and decoder (avifenc, avifdec).", "BSD 2-Clause",
         QUrl("https://github.com/AOMediaCodec/libavif")},
        {"libwebp", "WebP encoder and decoder (cwebp, dwebp).", "BSD 3-Clause",
         QUrl("https://chromium.googlesource.com/webm/libwebp")},
        {"libheif", "HEIF and AVIF encoder and decoder (heif-enc, heif-dec).", "LGPL 3.0 library; MIT example tools",
         QUrl("https://github.com/strukturag/libheif")},
        {"libjpeg-turbo", "Baseline and progressive JPEG encoder (cjpeg).", "IJG, BSD 3-Clause, and zlib",
         QUrl("https://github.com/libjpeg-turbo/libjpeg-turbo")},
        {"ExifTool", "Metadata inspection of encoded files (exiftool).", "Perl Artistic License / GPL",
         QUrl("https://exiftool.org/")},
        {"APT", "Debian and Ubuntu package manager for installing the tools above.", "GPL 2.0 or later",
         QUrl("https://wiki.debian.org/Apt")},
    };
    return rows;
}

// Only a non-empty string counts as a version: "1.4" gives "Version 1.4", while an invalid
// variant, an empty string or a number such as 2 gives "Version –" with an en dash.
QString versionText(const QVariant& shortVersion) {
    const bool isText = shortVersion.typeId() == QMetaType::QString && !shortVersion.toString().isEmpty();
    return QStringLiteral("Version ") + (isText ? shortVersion.toString() : QString(QChar(0x2013)));
}

// The date is a parameter, so the result depends on nothing else: any day in 2031 gives "© 2031
// …", without a digit group separator.
QString aboutFooterText(const QDate& today) {
    return QStringLiteral("© ") + QString::number(today.year()) + QStringLiteral(" Orbolt. All rights reserved.");
}

QUrl makerWebAddress() { return QUrl(QStringLiteral("https://orbolt.example/")); }

QString AboutContent::resourceDirectory() { return QCoreApplication::applicationDirPath() + QStringLiteral("/Resources"); }

// Nothing here fails outright. A logo that is missing or cannot be decoded leaves `logo` unset,
// and a missing notices file leaves `licenseTexts` unset; AboutView then shows a text title or
// omits the button.
AboutContent AboutContent::read(const QString& directory, const QVariant& shortVersion) {
    AboutContent content;
    QImageReader reader(directory + QStringLiteral("/Vistrix.svg"));
    // Must come before read(): it sets the size the image is delivered at, whereas a later call
    // would not affect this image.
    reader.setScaledSize(QSize(380, 182));  // twice the logo's frame, for sharp scaling
    QImage logo = reader.read();
    if (!logo.isNull()) content.logo = logo;
    const QString notices = directory + QStringLiteral("/ThirdPartyNotices.txt");
    if (QFileInfo(notices).isFile()) content.licenseTexts = QUrl::fromLocalFile(notices);
    content.versionText = vistrix::versionText(shortVersion);
    return content;
}

// The directory and version are taken on the first call only, so the application version has to be
// set before then; a later change does not reach the cached content. An empty version is passed as
// an invalid variant and ends up as the dash.
const AboutContent& AboutContent::main() {
    const QString version = QCoreApplication::applicationVersion();
    static const AboutContent content = read(resourceDirectory(), version.isEmpty() ? QVariant() : QVariant(version));
    return content;
}

// Returns null when the desktop accepted the file, which is the success case and not an error.
// Otherwise it returns the app's own window, which deletes itself on close, so a caller must not
// hold on to the raw pointer.
QWidget* openThirdPartyNotices(const QUrl& file, QWidget* owner) {
    // The desktop's viewer for text files, where there is one.
    if (QDesktopServices::openUrl(file)) return nullptr;
    // Otherwise (no xdg-open, no desktop services) the app shows the text
    // itself, in one window that a second press brings forward again.
    static QPointer<QWidget> shown;
    const QString path = file.toLocalFile();
    // The path stored as a property on the window tells a repeated request for the same file from
    // a request for another one, which replaces the window.
    if (shown && shown->property("path").toString() == path) {
        bringToFront(shown);
        return shown;
    }
    if (shown) shown->deleteLater();
    // The Qt::Window flag keeps this a separate window although it has a parent; the parent
    // destroys it along with itself. Without an owner it stands alone.
    auto* window = new QWidget(owner ? owner->window() : nullptr, Qt::Window);
    // Closing deletes the window, which resets the QPointer `shown` to null, so the next request
    // builds a new window instead of touching a dead one.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("thirdPartyNoticesWindow"));
    window->setProperty("path", path);
    window->setWindowTitle(QStringLiteral("Third-Party Notices"));
    closeWithKeys(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* where = label(path, TextStyle::caption, QFont::Normal, false, true);
    where->setObjectName(QStringLiteral("noticesPath"));
    where->setWordWrap(true);
    setSecondaryTextColor(where);
    layout->addWidget(where);
    auto* text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("noticesText"));
    text->setReadOnly(true);
    text->setFont(textFont(TextStyle::caption, QFont::Normal, true));
    QFile notices(path);
    if (notices.open(QIODevice::ReadOnly)) {
        text->setPlainText(QString::fromUtf8(notices.readAll()));
    } else {
        // A read failure is reported inside the window, so the user still sees the path and the
        // reason.
        text->setPlainText(QStringLiteral("The file could not be read: ") + notices.errorString());
    }
    layout->addWidget(text, 1);
    window->resize(640, 560);
    centreOnScreen(window, owner);
    shown = window;
    bringToFront(window);
    return window;
}

namespace {

// Both the address and the text are escaped because they are placed into HTML: an address
// containing "a&b" is written as "a&amp;b" and still reads as "a&b" in the label.
QLabel* link(const QString& text, const QUrl& url, TextStyle style) {
    auto* l = label(QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toString().toHtmlEscaped(), text.toHtmlEscaped()),
                    style);
    l->setTextFormat(Qt::RichText);
    l->setOpenExternalLinks(true);  // through QDesktopServices
    l->setTextInteractionFlags(Qt::TextBrowserInteraction);
    return l;
}

// The row is created without a parent; the layout it is added to hands it to the list widget,
// which then owns it. The name property identifies the row's project from outside.
QWidget* attributionRow(const OpenSourceAttribution& a) {
    auto* box = new RoundedBox(QPalette::Base, 8, 0.12);
    box->setObjectName(QStringLiteral("attribution"));
    box->setProperty("name", a.name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    auto* head = new QHBoxLayout;
    head->addWidget(label(a.name, TextStyle::callout, QFont::DemiBold), 0, Qt::AlignBaseline);
    head->addStretch(1);
    auto* license = label(a.license, TextStyle::caption);
    license->setAlignment(Qt::AlignRight);
    license->setWordWrap(true);
    setSecondaryTextColor(license);
    head->addWidget(license, 0, Qt::AlignBaseline);
    column->addLayout(head);
    auto* role = label(a.role, TextStyle::caption);
    role->setWordWrap(true);
    setSecondaryTextColor(role);
    column->addWidget(role);
    column->addWidget(link(a.url.toString(), a.url, TextStyle::caption));
    return box;
}

}  // namespace

AboutView::AboutView(const AboutContent& content, QWidget* parent) : QWidget(parent) {
    setMinimumSize(AboutWindowController::minimumContentSize);
    setAutoFillBackground(true);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(20);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(18);
    auto* icon = new QLabel;
    QIcon appIcon = QApplication::windowIcon();
    // Without an application icon the style's desktop icon stands in, so the 96 × 96 space is not
    // left blank.
    if (appIcon.isNull()) appIcon = style()->standardIcon(QStyle::SP_DesktopIcon);
    icon->setPixmap(appIcon.pixmap(96, 96));
    icon->setFixedSize(96, 96);
    icon->setScaledContents(true);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    QLabel* logo;
    if (content.logo) {
        logo = new QLabel;
        // The image from read() is 380 × 182, so halving it to 190 × 91 keeps its proportions and
        // fills the frame exactly.
        logo->setPixmap(QPixmap::fromImage(content.logo->scaled(QSize(190, 91), Qt::KeepAspectRatio,
                                                                Qt::SmoothTransformation)));
        logo->setAccessibleName(QStringLiteral("Vistrix"));
        logo->setObjectName(QStringLiteral("logoImage"));
    } else {
        logo = label(QStringLiteral("Vistrix"), TextStyle::largeTitle, QFont::Bold);
        logo->setObjectName(QStringLiteral("logoTitle"));
    }
    // Image and text title get the same fixed frame, so the lines below sit at the same place in
    // either case.
    logo->setFixedSize(190, 91);
    logo->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titles->addWidget(logo);
    auto* version = label(content.versionText, TextStyle::callout);
    version->setObjectName(QStringLiteral("version"));
    setSecondaryTextColor(version);
    titles->addWidget(version);
    titles->addSpacing(6);
    titles->addWidget(link(QStringLiteral("An Orbolt app."), makerWebAddress(), TextStyle::callout));
    titles->addStretch(1);
    header->addLayout(titles);
    header->addStretch(1);
    root->addLayout(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,90);"));
    root->addWidget(divider);

    // Open-source section.
    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    section->addWidget(iconLabel(QStringLiteral("shippingbox"), QStringLiteral("Open Source Software"),
                                 ui::font(TextStyle::title3, QFont::DemiBold)));
    auto* intro = label(QStringLiteral("Vistrix runs these open-source projects as separate command-line processes. "
                                       "The trovex, ssimulacra2 and heif-dec tools are included with the app; the "
                                       "others are installed as system packages, as the Required Tools window shows. "
                                       "Thanks to their authors and contributors."),
                        TextStyle::callout);
    intro->setWordWrap(true);
    setSecondaryTextColor(intro);
    section->addWidget(intro);
    if (content.licenseTexts) {
        auto* notices = new QPushButton(QStringLiteral("Third-Party Notices…"));
        notices->setObjectName(QStringLiteral("thirdPartyNotices"));
        notices->setToolTip(QStringLiteral("License texts for the open-source code included in the app"));
        // Copied so that the click handler owns its address: `content` is only a reference and may
        // be gone by the time the button is pressed.
        const QUrl file = *content.licenseTexts;
        connect(notices, &QPushButton::clicked, this, [this, file] { openThirdPartyNotices(file, this); });
        section->addWidget(notices, 0, Qt::AlignLeft);
    }
    root->addLayout(section);

    // The list.
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 2, 0, 2);
    rows->setSpacing(10);
    for (const OpenSourceAttribution& a : openSourceAttributions()) rows->addWidget(attributionRow(a));
    // Takes up spare height, so that a tall window leaves the rows at their natural size.
    rows->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The list follows the width of the viewport, so long texts wrap, which matters as there is no
    // horizontal scroll bar. The vertical bar is always shown, so its appearance never changes
    // that width.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    // The only stretch factor in the root layout: extra height goes to the list, while header and
    // footer stay in view.
    root->addWidget(scroll, 1);

    // The year is fixed when the view is built; a view kept across New Year goes on showing the
    // old one.
    auto* footer = label(aboutFooterText(QDate::currentDate()), TextStyle::caption);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setAlignment(Qt::AlignHCenter);
    setSecondaryTextColor(footer);
    root->addWidget(footer);
}

// ---------------------------------------------------------------- controller

AboutWindowController& AboutWindowController::shared() {
    // Only the pointer is static. The controller itself is not destroyed at exit, so its
    // destructor does not reach for a widget after the application object has gone.
    static AboutWindowController* controller = new AboutWindowController;
    return *controller;
}

AboutWindowController::AboutWindowController() = default;

AboutWindowController::~AboutWindowController() {
    if (window_) window_->deleteLater();
}

// The window is not given WA_DeleteOnClose here, unlike the notices window, so an ordinary close
// only hides it and the next call brings the same one back with its content unchanged.
void AboutWindowController::showAboutWindow() {
    if (window_) {
        bringToFront(window_);
        return;
    }
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(QStringLiteral("About Vistrix"));
    closeWithKeys(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AboutView(AboutContent::main()));
    window->setMinimumSize(minimumContentSize);
    window->resize(contentSize);
    // Placed after resize(), so that centring works from the final size.
    centreOnScreen(window, nullptr);
    window_ = window;
    bringToFront(window);
}

}  // namespace vistrix
