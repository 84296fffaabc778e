#include "SoftwareUpdater.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace vistrix {

QString UnconfiguredUpdateChannel::message() {
    return QStringLiteral("No update channel is configured for this copy of Vistrix, so it cannot look for "
                          "updates. Nothing was downloaded.");
}

void UnconfiguredUpdateChannel::checkForUpdates() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Check for Updates"), message(),
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("updateCheckReport"));
    box->setModal(false);
    box->show();
}

SoftwareUpdater::SoftwareUpdater(std::unique_ptr<UpdateChannel> channel, QObject* parent)
    : QObject(parent), channel_(channel ? std::move(channel) : std::make_unique<UnconfiguredUpdateChannel>()) {
    // The report may come from any thread: the handler only reads the
    // channel there and hands the value over in a main-thread task.
    observation_ = connect(channel_.get(), &UpdateChannel::canCheckForUpdatesChanged, channel_.get(),
                           [this] { channelReported(); }, Qt::DirectConnection);
    channelReported();  // the initial value
}

SoftwareUpdater::~SoftwareUpdater() { disconnect(observation_); }

void SoftwareUpdater::channelReported() {
    const bool value = channel_->canCheckForUpdates();
    // Posted to this object: a task still queued when it goes away is dropped.
    QMetaObject::invokeMethod(this, [this, value] { setCanCheckForUpdates(value); }, Qt::QueuedConnection);
}

void SoftwareUpdater::setCanCheckForUpdates(bool value) {
    if (value == canCheckForUpdates_) return;
    canCheckForUpdates_ = value;
    emit canCheckForUpdatesChanged(value);
}

void SoftwareUpdater::checkForUpdates() { channel_->checkForUpdates(); }

}  // namespace vistrix
