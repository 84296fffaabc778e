// The About window: the application's icon and logo, its version, the maker's
// link, the open-source projects it runs with their roles and licences, the
// third-party notices and the maker's legal line. One window per run.
#pragma once

#include <QDate>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <optional>
#include <vector>

namespace vistrix {

struct OpenSourceAttribution {
    QString name;
    QString role;
    QString license;
    QUrl url;
};
// The ten projects, in the order the window lists them.
const std::vector<OpenSourceAttribution>& openSourceAttributions();

// "Version " and the version when it is text, else "Version –".
QString versionText(const QVariant& shortVersion);
// The maker's legal line for the year of `today` (digits without grouping).
QString aboutFooterText(const QDate& today);
QUrl makerWebAddress();

// What the window shows of the installed application: the logo and the
// licence file from the "Resources" folder beside the executable, and the
// version the application declares.
struct AboutContent {
    std::optional<QImage> logo;
    std::optional<QUrl> licenseTexts;
    QString versionText;
    // Read from `resourceDirectory` with `shortVersion` as the declared version.
    static AboutContent read(const QString& resourceDirectory, const QVariant& shortVersion);
    // The running application's, read once and kept for the run.
    static const AboutContent& main();
    static QString resourceDirectory();
};

// Opens the licence texts in the desktop's viewer; where none can be started
// (no xdg-open), shows them in a window of the app with the file's path, and
// returns that window (null when the desktop opened the file).
QWidget* openThirdPartyNotices(const QUrl& file, QWidget* owner = nullptr);

class AboutView final : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(const AboutContent& content, QWidget* parent = nullptr);
};

class AboutWindowController final : public QObject {
    Q_OBJECT
public:
    static AboutWindowController& shared();
    AboutWindowController();
    ~AboutWindowController() override;

    // Shows the window, creating it on the first call; later calls only bring
    // it forward as the user left it.
    void showAboutWindow();
    QWidget* window() const { return window_; }

    static constexpr QSize contentSize{680, 540};
    static constexpr QSize minimumContentSize{352, 420};

private:
    QPointer<QWidget> window_;
};

}  // namespace vistrix
