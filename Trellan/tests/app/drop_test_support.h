// Helpers of the window tests that load pictures: test image paths, readable
// Qt strings in assertion messages, and a file dropped on the canvas area as
// a file manager delivers it.
#pragma once

#include "MainWindow.h"
#include "Workspace.h"

#include <QCoreApplication>
#include <QImage>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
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

// Mean absolute difference per colour channel of two pictures over `area`.
inline double meanDifference(const QImage& a, const QImage& b, QRect area) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    area &= x.rect() & y.rect();
    if (area.isEmpty()) return 1e9;
    double sum = 0;
    for (int row = area.top(); row <= area.bottom(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = area.left(); col <= area.right(); ++col)
            sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col]));
    }
    return sum / (3.0 * area.width() * area.height());
}

}  // namespace droptest
