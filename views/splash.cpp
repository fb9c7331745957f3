/*
 * Shows one frameless, stay-on-top splash window shaped like its painted picture, with the product
 * name and the version in raised labels. A QPointer tracks the single instance. ShowSplashScreen
 * creates and paints it, and CloseSplashScreen closes it. The window deletes itself on close,
 * which turns the pointer null.
 */
#include "views/splash.h"

#include "views/dxflabel.h"

#include <QApplication>
#include <QBitmap>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QWindow>

namespace pellom {

namespace {

QPointer<TfrmSplashScreen> gSplash;

// The picture: a rounded plate with a band; the window takes its outline.
QPixmap SplashPicture(QSize size)
{
    QPixmap pm(size);
    // The mask drops the transparent background, so only the rounded plate remains part of the
    // window.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    // Inset by 1 pixel so the 2-pixel outline stays inside the pixmap.
    plate.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(1, 1, -1, -1), 28, 28);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, QColor(0x1f, 0x3b, 0x6e));
    g.setColorAt(1, QColor(0x0b, 0x16, 0x2c));
    p.fillPath(plate, g);
    p.setPen(QPen(QColor(0x8f, 0xb4, 0xe8), 2));
    p.drawPath(plate);
    // A few arcs suggesting transfer.
    p.setPen(QPen(QColor(0x4f, 0x7c, 0xc0, 150), 6, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i)
        p.drawArc(QRect(size.width() / 2 - 60 - i * 28, 40 - i * 14, 120 + i * 56, 120 + i * 28), 30 * 16, 120 * 16);
    return pm;
}

} // namespace

TfrmSplashScreen::TfrmSplashScreen(const QString& version, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(384, 288);
    // The size is fixed first because the picture and its mask are made at size().
    picture_ = SplashPicture(size());
    setMask(picture_.mask());
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(23);
    Tdxf3DEffect effect;
    effect.Style = dxfCool;
    effect.Orientation = dxfRightBottom;
    effect.Depth = 0;
    lblVersion = new TdxfLabel(QStringLiteral("Pellom"), this);
    lblVersionNumber = new TdxfLabel(version, this);
    for (TdxfLabel* l : {lblVersion, lblVersionNumber}) {
        l->setFont(f);
        l->SetStyle(dxfRaised);
        l->SetEffect3D(effect);
        l->SetTransparent(true);
        l->SetTextColor(Qt::white);
        QPalette pal = l->palette();
        pal.setColor(QPalette::Light, QColor(0x8f, 0xb4, 0xe8));
        pal.setColor(QPalette::Dark, QColor(0x05, 0x0a, 0x14));
        l->setPalette(pal);
    }
    // Both labels span the full width, stacked 40 pixels apart.
    lblVersion->setGeometry(0, 170, width(), 40);
    lblVersionNumber->setGeometry(0, 210, width(), 40);
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

void TfrmSplashScreen::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawPixmap(0, 0, picture_);
}

void ShowSplashScreen(const QString& version)
{
    if (gSplash)
        return;
    gSplash = new TfrmSplashScreen(version);
    gSplash->show();
    // The program's start blocks for a while next; paint once the window is
    // really on screen (bounded, so a slow display never holds the start up).
    QElapsedTimer waited;
    waited.start();
    // gSplash is checked on each pass because processing events can close and delete the window;
    // each pass processes events for at most 20 ms.
    while (gSplash && !(gSplash->windowHandle() && gSplash->windowHandle()->isExposed()) && waited.elapsed() < 1000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (gSplash)
        gSplash->repaint();
    QApplication::processEvents();
}

void CloseSplashScreen()
{
    if (gSplash)
        gSplash->close();
    // Cleared at once because the deletion comes later, so SplashScreen returns null straight
    // after closing.
    gSplash = nullptr;
}

TfrmSplashScreen* SplashScreen()
{
    return gSplash;
}

} // namespace pellom
