// THTTPForm: the administration browser's main window: menus, history,
// the command line, window state, printing and preview around the browser
// panel.
#pragma once
#include "browser/widgets/browserpanel.h"

#include <QMainWindow>

class QAction;
class QMenu;
class QPrinter;

namespace pellom::browser {

class TPreviewForm;

class THTTPForm : public QMainWindow {
    Q_OBJECT
public:
    explicit THTTPForm(QWidget* parent = nullptr);
    ~THTTPForm() override;

    BrowserPanel* Panel = nullptr;
    QMenu *FileMenu = nullptr, *EditMenu = nullptr, *HistoryMenuItem = nullptr, *OptionsMenu = nullptr;
    QAction *OpenFileItem = nullptr, *PreviewItem = nullptr, *PrintItem = nullptr, *FindItem = nullptr,
            *CopyItem = nullptr, *SelectAllItem = nullptr, *ProxyItem = nullptr, *DeleteCacheItem = nullptr,
            *ClearCookiesItem = nullptr, *ShowImagesItem = nullptr;
    QList<QAction*> HistoryItems; // 15

    // Opens what the arguments (argv) name, as the window does when shown.
    void ProcessCommandLine(const QStringList& args);
    // Opens the address another window handed over (HandedAddressToOpen);
    // anything else is refused, and the window says so.
    void OpenHandedAddress(const QString& address);
    void HistoryChange();
    void HistoryItemClick(int index);
    // Builds the preview; null when cancelled or nothing is shown.
    std::unique_ptr<TPreviewForm> BuildPreview();
    // Prints pages from..to of the shown document on printer; false when
    // cancelled or there is nothing to print.
    bool PrintDocument(QPrinter& printer, int from, int to);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    // Keeps the window within the screen's available area.
    void FitToScreen();
    void UpdateMenus();
    void Find();
    void Proxy();
};

} // namespace pellom::browser
