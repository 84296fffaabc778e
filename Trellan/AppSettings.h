// The application's stored settings: six values kept in a typed store, each
// change written at once and announced to whoever shows or uses the value.
// Main thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <memory>
#include <optional>

class QSettings;

namespace vistrix {

// The application's appearance. `automatic` is stored as "auto" and follows
// the system.
enum class AppAppearance { automatic, light, dark };

// In the order the Settings window shows them.
const std::array<AppAppearance, 3>& allAppearances();
QString rawValue(AppAppearance appearance);
QString title(AppAppearance appearance);
// Exactly "auto", "light" or "dark"; anything else is no appearance.
std::optional<AppAppearance> appearanceFromRawValue(const QString& raw);

// Gives the running application the look of `appearance`: the system's own
// palette for `automatic`, a fixed light or dark palette otherwise. Does
// nothing without a GUI application object.
void applyApplicationAppearance(AppAppearance appearance);

// A store of values under text keys that keeps each value's type: what is
// written as a Boolean reads back as a Boolean, numbers as numbers, texts as
// texts and lists of texts as lists. An absent key reads as an invalid value.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual QVariant value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    // False for stores that hand values back as text after a restart; their
    // texts are then read as the Boolean, number or one-element list written.
    virtual bool keepsTypes() const { return true; }
};

// The standard store: one JSON object in a file, rewritten in full (through a
// temporary file) on every change. A missing or unreadable file reads as an
// empty store; a file that cannot be written leaves the values in memory.
class JsonSettingsStore final : public SettingsStore {
public:
    explicit JsonSettingsStore(QString path);
    // "settings.json" in the user's configuration folder for this application.
    static QString defaultPath();

    const QString& path() const { return path_; }
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;

private:
    QString path_;
    QJsonObject values_;
};

// A store on top of QSettings. Text-based QSettings formats keep types only
// until the file is read again; prefer JsonSettingsStore.
class QSettingsStore final : public SettingsStore {
public:
    explicit QSettingsStore(QSettings& settings) : settings_(settings) {}
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    bool keepsTypes() const override { return false; }

private:
    QSettings& settings_;
};

class AppSettings final : public QObject {
    Q_OBJECT
public:
    // Reads the values from the user's standard store.
    AppSettings();
    // Reads the values from `store`, which must outlive the object.
    explicit AppSettings(SettingsStore& store, QObject* parent = nullptr);
    explicit AppSettings(QSettings* store, QObject* parent = nullptr);
    ~AppSettings() override;

    AppAppearance appearance() const { return appearance_; }
    bool autoRegenerate() const { return autoRegenerate_; }
    double autoRegenerateDelay() const { return autoRegenerateDelay_; }
    bool encodeInParallel() const { return encodeInParallel_; }
    bool hasSeenToolRequirements() const { return hasSeenToolRequirements_; }
    const QStringList& customToolDirectories() const { return customToolDirectories_; }

    // Every assignment stores the value and writes its key, also when the
    // value is unchanged; the change signal fires only for a new value.
    void setAppearance(AppAppearance appearance);
    void setAutoRegenerate(bool on);
    void setAutoRegenerateDelay(double seconds);
    void setEncodeInParallel(bool on);
    void setHasSeenToolRequirements(bool seen);
    // Also hands a copy to the engine and empties the engine's tool cache.
    void setCustomToolDirectories(const QStringList& directories);

    // Writes the appearance and gives it to the application.
    void applyAppearance();

    // The main window's last frame (QWidget::saveGeometry), kept beside the
    // settings so that the window comes back where the user left it; empty
    // when none was stored. Not one of the settings: no signal, no UI.
    QByteArray mainWindowGeometry() const;
    void setMainWindowGeometry(const QByteArray& geometry);
    // The folder of the last image opened or result exported, where the file
    // dialogs start next time (also after a restart); empty when none. Kept
    // like the window's frame: no signal, no UI.
    QString lastUsedFolder() const;
    void setLastUsedFolder(const QString& folder);

    static const char* const appearanceKey;
    static const char* const autoRegenerateKey;
    static const char* const autoRegenerateDelayKey;
    static const char* const encodeInParallelKey;
    static const char* const hasSeenToolRequirementsKey;
    static const char* const customToolDirectoriesKey;
    static const char* const mainWindowGeometryKey;
    static const char* const lastUsedFolderKey;

signals:
    void appearanceChanged();
    void autoRegenerateChanged();
    void autoRegenerateDelayChanged();
    void encodeInParallelChanged();
    void hasSeenToolRequirementsChanged();
    void customToolDirectoriesChanged();

private:
    void load();
    void handOverToolDirectories();

    std::unique_ptr<SettingsStore> ownedStore_;
    SettingsStore* store_;
    AppAppearance appearance_ = AppAppearance::automatic;
    bool autoRegenerate_ = false;
    double autoRegenerateDelay_ = 1.0;
    bool encodeInParallel_ = true;
    bool hasSeenToolRequirements_ = false;
    QStringList customToolDirectories_;
};

}  // namespace vistrix
