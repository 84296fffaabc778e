// Helpers of the window tests that load pictures: test image paths, readable
// Qt strings in assertion messages, and a file dropped on the canvas area as
// a file manager delivers it.
#pragma once

#include "MainWindow.h"
#include "Workspace.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '"' << l.join("\", \"").toStdString() << '"'; }

namespace droptest {

inline QString testImage(const char* name) {
    return QStringLiteral(VISTRIX_TEST_IMAGES "/") + QLatin1String(name);
}

// Drops `file` on the drop target that holds the page's canvas; the drop
// reaches the widget that accepted the drag's entry.
inline void dropOnCanvasArea(vistrix::WorkspacePage* page, const QString& file) {
    QWidget* area = page->canvas();
    while (area && !area->acceptDrops()) area = area->parentWidget();
    ASSERT_NE(area, nullptr) << "no drop target around the canvas";
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    const QPointF centre = QRectF(area->rect()).center();
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    ASSERT_TRUE(enter.isAccepted()) << "the canvas area refused a file";
    QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &drop);
}

}  // namespace droptest
