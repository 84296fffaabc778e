// The application's stored settings. This holds the extra tool folders and
// their hand-over to the engine's tool lookup.
#pragma once

#include <QObject>
#include <QStringList>

class QSettings;

namespace vistrix {

class AppSettings final : public QObject {
    Q_OBJECT
public:
    // Reads the stored values from `store` (the user's settings when null).
    explicit AppSettings(QSettings* store = nullptr, QObject* parent = nullptr);
    ~AppSettings() override;

    const QStringList& customToolDirectories() const { return customToolDirectories_; }
    // Stores the list, writes it to the settings, hands a copy to the engine
    // and empties the engine's tool cache (also when the list is unchanged).
    void setCustomToolDirectories(const QStringList& directories);

signals:
    void customToolDirectoriesChanged();

private:
    void handOverToolDirectories();

    QSettings* store_;
    bool ownsStore_;
    QStringList customToolDirectories_;
};

}  // namespace vistrix
