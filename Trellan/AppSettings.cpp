#include "AppSettings.h"

#include "ProcessInfrastructure.h"

#include <QSettings>
#include <QVariant>

namespace vistrix {

static const char* const kCustomToolDirectoriesKey = "customToolDirectories";

// A stored value counts only when it is a list whose every element is text.
// Text-based settings files give a one-element list back as plain text.
static QStringList readStringArray(const QVariant& value) {
    if (!value.isValid()) return {};
    if (value.typeId() == QMetaType::QStringList) return value.toStringList();
    if (value.typeId() == QMetaType::QString) {
        return value.toString().isEmpty() ? QStringList() : QStringList{value.toString()};
    }
    if (value.typeId() != QMetaType::QVariantList) return {};
    QStringList list;
    for (const QVariant& element : value.toList()) {
        if (element.typeId() != QMetaType::QString) return {};
        list << element.toString();
    }
    return list;
}

AppSettings::AppSettings(QSettings* store, QObject* parent)
    : QObject(parent), store_(store ? store : new QSettings()), ownsStore_(store == nullptr) {
    customToolDirectories_ = readStringArray(store_->value(kCustomToolDirectoriesKey));
    handOverToolDirectories();
}

AppSettings::~AppSettings() {
    if (ownsStore_) delete store_;
}

void AppSettings::setCustomToolDirectories(const QStringList& directories) {
    const bool changed = directories != customToolDirectories_;
    customToolDirectories_ = directories;
    store_->setValue(kCustomToolDirectoriesKey, directories);
    handOverToolDirectories();
    if (changed) emit customToolDirectoriesChanged();
}

void AppSettings::handOverToolDirectories() {
    // The two locks are taken one after the other, never together.
    setCustomToolDirectoryList(customToolDirectories_);
    ExecutableURLCache::shared().removeAll();
}

}  // namespace vistrix
