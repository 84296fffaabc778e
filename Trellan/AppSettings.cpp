/*
 * Turns stored values into the application's settings and writes every change back through a
 * SettingsStore. A constructor picks the store and runs load, which passes each raw QVariant
 * through a reading rule that yields a typed value or a default, then gives the tool directories
 * to the engine and the palette to the application. From then on the getters with a field answer
 * from memory, while the window geometry and the last folder are read from the store on each call.
 * The setters with a signal update the field and the store first and emit last, so a listener
 * finds both already up to date.
 */
#include "AppSettings.h"

#include "ProcessInfrastructure.h"
#include "SourcePreparation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPalette>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace vistrix {

// ---------------------------------------------------------------- appearance

const std::array<AppAppearance, 3>& allAppearances() {
    // appearanceFromRawValue searches this list, so an appearance missing here could be written to
    // the store but would not be recognised when read back.
    static const std::array<AppAppearance, 3> all{AppAppearance::automatic, AppAppearance::light, AppAppearance::dark};
    return all;
}

QString rawValue(AppAppearance appearance) {
    // There is no default label, so a compiler can warn when a new enumerator is not handled;
    // automatic leaves the switch and takes the final return.
    switch (appearance) {
    case AppAppearance::light: return QStringLiteral("light");
    case AppAppearance::dark: return QStringLiteral("dark");
    case AppAppearance::automatic: break;
    }
    return QStringLiteral("auto");
}

QString title(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::light: return QStringLiteral("Light");
    case AppAppearance::dark: return QStringLiteral("Dark");
    case AppAppearance::automatic: break;
    }
    return QStringLiteral("Auto");
}

// Inverts rawValue by trying each appearance, so the two cannot drift apart. The comparison is
// case-sensitive: "dark" gives dark, "Dark" gives nothing, and load then falls back to automatic.
std::optional<AppAppearance> appearanceFromRawValue(const QString& raw) {
    for (AppAppearance a : allAppearances())
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

static QPalette lightPalette() {
    QPalette p;
    const QColor window(239, 239, 239), text(20, 20, 20), base(255, 255, 255), disabled(150, 150, 150);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(227, 227, 227));
    p.setColor(QPalette::Mid, QColor(160, 160, 160));
    p.setColor(QPalette::Dark, QColor(120, 120, 120));
    p.setColor(QPalette::Shadow, QColor(60, 60, 60));
    p.setColor(QPalette::Highlight, QColor(48, 120, 220));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(30, 100, 210));
    p.setColor(QPalette::LinkVisited, QColor(120, 60, 180));
    // setColor without a group fills the active, inactive and disabled groups alike, so this loop
    // has to come after the calls above. Run earlier, its grey 150 for disabled text would be
    // overwritten by the normal 20.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

// Sets the same roles as lightPalette. A role added to one belongs in the other too, since a role
// left out keeps whatever a default-constructed QPalette holds.
static QPalette darkPalette() {
    QPalette p;
    const QColor window(40, 40, 42), text(232, 232, 232), base(28, 28, 30), disabled(120, 120, 120);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(48, 48, 50));
    p.setColor(QPalette::ToolTipBase, QColor(60, 60, 62));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(56, 56, 58));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(255, 90, 90));
    p.setColor(QPalette::Light, QColor(80, 80, 82));
    p.setColor(QPalette::Midlight, QColor(66, 66, 68));
    p.setColor(QPalette::Mid, QColor(50, 50, 52));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(48, 120, 220));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(100, 160, 255));
    p.setColor(QPalette::LinkVisited, QColor(170, 130, 230));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

void applyApplicationAppearance(AppAppearance appearance) {
    // The cast yields null both without an application object and with a plain QCoreApplication.
    // Returning here also delays the static below, so the system palette is captured on the first
    // call that has a GUI application and not before.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    // The palette the application had before its first change is the
    // system's; `automatic` goes back to it.
    static const QPalette systemPalette = QGuiApplication::palette();
    switch (appearance) {
    case AppAppearance::automatic: QGuiApplication::setPalette(systemPalette); break;
    case AppAppearance::light: QGuiApplication::setPalette(lightPalette()); break;
    case AppAppearance::dark: QGuiApplication::setPalette(darkPalette()); break;
    }
}

// ---------------------------------------------------------------- stores

JsonSettingsStore::JsonSettingsStore(QString path) : path_(std::move(path)) {
    // A file that cannot be opened, does not parse or holds something other than an object at its
    // top level leaves values_ empty; every key then reads as absent and the settings take their
    // defaults.
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (document.isObject()) values_ = document.object();
}

QString JsonSettingsStore::defaultPath() {
    // Qt builds this location from the organisation and application names, so they must be set
    // before the default AppSettings constructor asks for the path.
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/settings.json");
}

// Maps JSON types to the QVariant types that the reading rules test for. Every number becomes a
// double, so a written 3 comes back as 3.0, and null becomes an invalid QVariant, just like an
// absent key.
static QVariant fromJson(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool: return value.toBool();
    case QJsonValue::Double: return value.toDouble();
    case QJsonValue::String: return value.toString();
    case QJsonValue::Array: {
        // Elements are converted one by one and keep their own types. A list of texts therefore
        // comes back as a QVariantList, not as the QStringList that was written; storedStringArray
        // accepts both.
        QVariantList list;
        for (const QJsonValue& element : value.toArray()) list << fromJson(element);
        return list;
    }
    case QJsonValue::Object: return value.toObject().toVariantMap();
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    return {};
}

QVariant JsonSettingsStore::value(const QString& key) const {
    const auto it = values_.constFind(key);
    return it == values_.constEnd() ? QVariant() : fromJson(*it);
}

void JsonSettingsStore::setValue(const QString& key, const QVariant& value) {
    // Memory is updated before the file is touched, so value returns the new value for the rest of
    // the run even when one of the steps below fails.
    values_.insert(key, QJsonValue::fromVariant(value));
    // QSaveFile does not create folders, so the settings folder has to exist before the open, for
    // instance on the first start.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("Vistrix: cannot write the settings to %s", qPrintable(path_));
        return;
    }
    file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
    // The old file is replaced only in commit, which also reports failed writes; until then the
    // previous settings stay intact on disk.
    if (!file.commit()) qWarning("Vistrix: cannot write the settings to %s", qPrintable(path_));
}

QVariant QSettingsStore::value(const QString& key) const { return settings_.value(key); }
void QSettingsStore::setValue(const QString& key, const QVariant& value) { settings_.setValue(key, value); }

// ---------------------------------------------------------------- reading rules

namespace {

bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

// A stored Boolean, or nothing for any other value.
std::optional<bool> storedBool(const QVariant& v, bool keepsTypes) {
    // A real Boolean counts in every store. Text counts only where types get lost, and then only
    // as exactly "true" or "false": "true" from a QSettingsStore is true, while the same text from
    // the JSON store gives nothing and the caller's default applies.
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (!keepsTypes && isText(v)) {
        if (v.toString() == QLatin1String("true")) return true;
        if (v.toString() == QLatin1String("false")) return false;
    }
    return std::nullopt;
}

std::optional<double> storedNumber(const QVariant& v, bool keepsTypes) {
    // Booleans are turned away before the numeric conversion, so a stored true under the delay key
    // gives the default of 1.0 seconds by way of load and is not taken as the number 1.
    if (v.typeId() == QMetaType::Bool) return std::nullopt;
    if (auto d = numberAsDouble(v)) return d;
    if (!keepsTypes && isText(v)) {
        bool ok = false;
        const double d = v.toString().toDouble(&ok);
        if (ok) return d;
    }
    return std::nullopt;
}

// The lenient Boolean reading: numbers count by being non-zero, texts by
// "yes"/"true" (any case) or a non-zero whole number; absent is false.
bool lenientBool(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (auto d = numberAsDouble(v)) return *d != 0;
    if (isText(v)) {
        const QString t = v.toString().trimmed().toLower();
        if (t == QLatin1String("yes") || t == QLatin1String("true")) return true;
        bool ok = false;
        // Only whole numbers parse here, so the text "2" is true, while "0" and "1.5" are false,
        // although a stored number 1.5 is true by the test above.
        const long long n = t.toLongLong(&ok);
        return ok && n != 0;
    }
    return false;
}

// A list whose every element is text; anything else is an empty list.
QStringList storedStringArray(const QVariant& v, bool keepsTypes) {
    if (!v.isValid()) return {};
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    // Text-based stores give a one-element list back as plain text.
    if (!keepsTypes && isText(v)) return v.toString().isEmpty() ? QStringList() : QStringList{v.toString()};
    // The JSON store's arrays arrive as QVariantList and go on to the element check; any other
    // type still left at this point, such as a number, gives an empty list.
    if (v.typeId() != QMetaType::QVariantList) return {};
    QStringList list;
    for (const QVariant& element : v.toList()) {
        // One element of another type discards the whole list: "/opt/a" followed by the number 3
        // gives an empty list, not a list with "/opt/a" alone.
        if (!isText(element)) return {};
        list << element.toString();
    }
    return list;
}

}  // namespace

// ---------------------------------------------------------------- settings

const char* const AppSettings::appearanceKey = "appAppearance";
// These texts are the names in the stored data. After renaming one, a value saved under the old
// name reads as absent and the setting returns to its default.
const char* const AppSettings::autoRegenerateKey = "autoRegenerate";
const char* const AppSettings::autoRegenerateDelayKey = "autoRegenerateDelay";
const char* const AppSettings::encodeInParallelKey = "encodeInParallel";
const char* const AppSettings::hasSeenToolRequirementsKey = "hasSeenToolRequirements";
const char* const AppSettings::customToolDirectoriesKey = "customToolDirectories";
const char* const AppSettings::mainWindowGeometryKey = "mainWindowGeometry";
const char* const AppSettings::lastUsedFolderKey = "lastUsedFolder";

// ownedStore_ must stay declared before store_ in the class: members are initialised in
// declaration order, and store_ takes its pointer from ownedStore_.
AppSettings::AppSettings()
    : ownedStore_(std::make_unique<JsonSettingsStore>(JsonSettingsStore::defaultPath())), store_(ownedStore_.get()) {
    load();
}

// The store is borrowed here: ownedStore_ stays null and the destructor leaves the caller's store
// alone.
AppSettings::AppSettings(SettingsStore& store, QObject* parent) : QObject(parent), store_(&store) { load(); }

// Only the QSettingsStore wrapper is owned. It keeps a reference to the QSettings, so the pointer
// must not be null and the QSettings must outlive this object.
AppSettings::AppSettings(QSettings* store, QObject* parent)
    : QObject(parent), ownedStore_(std::make_unique<QSettingsStore>(*store)), store_(ownedStore_.get()) {
    load();
}

AppSettings::~AppSettings() = default;

// Fills the fields directly rather than through the setters, so starting up writes nothing to the
// store and emits no signal. A value that is absent or of an unusable type falls back to its
// default, and one bad value does not affect the others.
void AppSettings::load() {
    const bool typed = store_->keepsTypes();
    const QVariant appearance = store_->value(appearanceKey);
    appearance_ = isText(appearance) ? appearanceFromRawValue(appearance.toString()).value_or(AppAppearance::automatic)
                                     : AppAppearance::automatic;
    autoRegenerate_ = storedBool(store_->value(autoRegenerateKey), typed).value_or(false);
    autoRegenerateDelay_ = storedNumber(store_->value(autoRegenerateDelayKey), typed).value_or(1.0);
    encodeInParallel_ = storedBool(store_->value(encodeInParallelKey), typed).value_or(true);
    hasSeenToolRequirements_ = lenientBool(store_->value(hasSeenToolRequirementsKey));
    customToolDirectories_ = storedStringArray(store_->value(customToolDirectoriesKey), typed);
    // Done at load as well as in the setter, so that the engine knows the stored directories from
    // the start and not only after the user edits them.
    handOverToolDirectories();
    applyApplicationAppearance(appearance_);
}

void AppSettings::setAppearance(AppAppearance appearance) {
    // Compared before the assignment, since afterwards the two would be equal. The signal waits
    // until the store and the palette have the new value.
    const bool changed = appearance != appearance_;
    appearance_ = appearance;
    applyAppearance();
    if (changed) emit appearanceChanged();
}

void AppSettings::applyAppearance() {
    store_->setValue(appearanceKey, rawValue(appearance_));
    applyApplicationAppearance(appearance_);
}

void AppSettings::setAutoRegenerate(bool on) {
    const bool changed = on != autoRegenerate_;
    autoRegenerate_ = on;
    store_->setValue(autoRegenerateKey, on);
    if (changed) emit autoRegenerateChanged();
}

void AppSettings::setAutoRegenerateDelay(double seconds) {
    // Compared as numbers: a value that is not a number always counts as new.
    const bool changed = seconds != autoRegenerateDelay_;
    autoRegenerateDelay_ = seconds;
    // QJsonValue turns a number that is not finite into null, so with the JSON store such a delay
    // lives in the field for this run but reads back as an invalid value.
    store_->setValue(autoRegenerateDelayKey, seconds);
    if (changed) emit autoRegenerateDelayChanged();
}

void AppSettings::setEncodeInParallel(bool on) {
    const bool changed = on != encodeInParallel_;
    encodeInParallel_ = on;
    store_->setValue(encodeInParallelKey, on);
    if (changed) emit encodeInParallelChanged();
}

void AppSettings::setHasSeenToolRequirements(bool seen) {
    const bool changed = seen != hasSeenToolRequirements_;
    hasSeenToolRequirements_ = seen;
    store_->setValue(hasSeenToolRequirementsKey, seen);
    if (changed) emit hasSeenToolRequirementsChanged();
}

QByteArray AppSettings::mainWindowGeometry() const {
    const QVariant stored = store_->value(mainWindowGeometryKey);
    // An absent key gives an invalid QVariant, which fails this type test like any other non-text
    // value, so the caller receives an empty array.
    if (stored.typeId() != QMetaType::QString) return {};
    return QByteArray::fromBase64(stored.toString().toLatin1());
}

void AppSettings::setMainWindowGeometry(const QByteArray& geometry) {
    // Text, so that every store keeps it as it was written.
    store_->setValue(mainWindowGeometryKey, QString::fromLatin1(geometry.toBase64()));
}

QString AppSettings::lastUsedFolder() const {
    const QVariant stored = store_->value(lastUsedFolderKey);
    // The path is returned as it was stored, without a look at the disk, so the folder may have
    // been moved or deleted since.
    return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
}

void AppSettings::setLastUsedFolder(const QString& folder) { store_->setValue(lastUsedFolderKey, folder); }

void AppSettings::setCustomToolDirectories(const QStringList& directories) {
    const bool changed = directories != customToolDirectories_;
    customToolDirectories_ = directories;
    store_->setValue(customToolDirectoriesKey, directories);
    // Runs before the signal, so a listener that looks for a tool works with the new directories.
    // It also runs for an unchanged list, which empties the cache again.
    handOverToolDirectories();
    if (changed) emit customToolDirectoriesChanged();
}

void AppSettings::handOverToolDirectories() {
    // The two locks are taken one after the other, never together.
    setCustomToolDirectoryList(customToolDirectories_);
    // Emptied after the new list is in place. In the other order, a lookup between the two calls
    // could refill the cache with a result from the old directories.
    ExecutableURLCache::shared().removeAll();
}

}  // namespace vistrix
