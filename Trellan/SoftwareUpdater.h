// The application's software-update check: a main-thread wrapper around an
// update channel that publishes whether a user-initiated check may start now
// and offers the check itself.
#pragma once

#include <QObject>

#include <memory>

namespace vistrix {

// What the application needs of an update framework: whether a check may
// start now (readable from any thread), a user-initiated check, and a signal
// when the first may have changed (emitted from any thread).
class UpdateChannel : public QObject {
    Q_OBJECT
public:
    ~UpdateChannel() override = default;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;

signals:
    void canCheckForUpdatesChanged();
};

// The channel of this build: no update source is configured. A check may
// always start, and it only tells the user that no update channel is set up;
// nothing is ever downloaded or run.
class UnconfiguredUpdateChannel final : public UpdateChannel {
    Q_OBJECT
public:
    bool canCheckForUpdates() const override { return true; }
    void checkForUpdates() override;
    static QString message();
};

class SoftwareUpdater final : public QObject {
    Q_OBJECT
public:
    // Starts `channel` (the unconfigured channel when null) and asks for its
    // current state; the state arrives through a main-thread task, so
    // canCheckForUpdates() is false until the event loop has run.
    explicit SoftwareUpdater(std::unique_ptr<UpdateChannel> channel = nullptr, QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // The user-initiated check; what follows is the channel's.
    void checkForUpdates();
    UpdateChannel& channel() const { return *channel_; }

signals:
    // Only for a value that differs from the current one.
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void channelReported();
    void setCanCheckForUpdates(bool value);

    std::unique_ptr<UpdateChannel> channel_;
    QMetaObject::Connection observation_;
    bool canCheckForUpdates_ = false;
};

}  // namespace vistrix
