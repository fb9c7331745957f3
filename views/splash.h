// The splash window shown while a program starts: a shaped picture with the
// product name and the version in raised labels.
#pragma once
#include <QWidget>

namespace pellom {

class TdxfLabel;

class TfrmSplashScreen : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSplashScreen(const QString& version, QWidget* parent = nullptr);
    TdxfLabel* lblVersion;
    TdxfLabel* lblVersionNumber;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap picture_;
};

// Shows the splash window with the version (painted at once); one at a time.
void ShowSplashScreen(const QString& version);
// Closes the shown splash window, if any.
void CloseSplashScreen();
TfrmSplashScreen* SplashScreen();

} // namespace pellom
