// Pictures of windows for a person to look at: each test that builds a
// window saves it as <name>.png in the folder PELLOM_SHOTS names (when set).
#pragma once
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

namespace pellom::testsupport {

// Lets w paint and returns its picture, saved when a folder is named.
inline QImage Shot(QWidget& w, const QString& name)
{
    QCoreApplication::processEvents();
    const QImage image = w.grab().toImage();
    QString dir = qEnvironmentVariable("PELLOM_SHOTS");
    if (dir.isEmpty())
        dir = qEnvironmentVariable("PELLOM_SHOTS_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    return image;
}

} // namespace pellom::testsupport
