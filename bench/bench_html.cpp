// Times of the HTML viewer on hostile pages (tests/support/hostile_pages.h):
// the longest the window went without answering during a load (its event
// loop's longest gap, median over the rounds), how long until the page was
// shown, the processor time its layout process spent on it, what one
// scroll of a page costs, how long counting its printed pages takes, the
// most peak memory a load added to the window's process, and what the
// page cost in work (elements laid out, tree depth, form fields made,
// pixels decoded, style sheets and documents fetched; "u": shown without
// its styles, over the layout's budget with them). Run with
// QT_QPA_PLATFORM=offscreen.
//
//   bench_html [rounds] [page name regex]
#include "tests/support/hostile_pages.h"
#include "tests/support/peak_memory.h"

#include "tests/support/qt_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMargins>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using pellom::testsupport::HostilePageHost;
using pellom::testsupport::HostilePages;
using pellom::testsupport::PeakRiseMiB;
using pellom::testsupport::ResetPeakMemory;
using pellom::testsupport::StatusKiB;

namespace {

qint64 Median(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // PlmLayout lies with the programs (PELLOM_BIN, else this build's).
    ::setenv("PELLOM_BIN", PELLOM_BENCH_BIN_DIR, 0);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::printf("%-18s %9s %7s %7s %7s %6s %6s %6s %5s %7s %5s %6s %6s %4s %4s\n", "page", "bytes", "held_ms", "shown",
                "cpu_ms", "scroll", "print", "pages", "MB", "elems", "depth", "fields", "Mpx", "css", "docs");
    const QRegularExpression only(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("."));
    for (const auto& page : HostilePages()) {
        if (!only.match(QLatin1String(page.name)).hasMatch())
            continue;
        std::vector<qint64> held, load, cpu, scroll, count, peak;
        pellom::html::DocumentStats st;
        int documents = 0, pages = 0;
        for (int r = 0; r < rounds; ++r) {
            HostilePageHost host;
            pellom::html::HtmlView view;
            view.setHost(&host);
            view.resize(850, 600);
            view.show();
            QCoreApplication::processEvents();
            ResetPeakMemory();
            const qint64 before = StatusKiB("VmRSS:");
            // The window's event loop ticks every 2 ms: its longest gap is
            // the longest the window went without answering.
            QElapsedTimer t, tick;
            qint64 longest = 0;
            QTimer ticker;
            ticker.setInterval(2);
            QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, tick.restart()); });
            t.start();
            tick.start();
            ticker.start();
            view.loadUrl(QStringLiteral("http://h/") + QLatin1String(page.name));
            longest = std::max(longest, tick.restart());
            pellom::testsupport::WaitUntil([&] { return !view.isProcessing() && !view.layoutPending(); }, 600000);
            QCoreApplication::processEvents();
            ticker.stop();
            longest = std::max(longest, tick.elapsed());
            load.push_back(t.elapsed());
            held.push_back(longest);
            cpu.push_back(view.stats().layoutCpuMs);
            peak.push_back(PeakRiseMiB(before));
            // One page down: what the window repaints for a scroll.
            if (auto* area = view.findChild<QScrollArea*>()) {
                t.restart();
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->value() + 600);
                area->viewport()->repaint();
                QCoreApplication::processEvents();
                scroll.push_back(t.elapsed());
            }
            t.restart();
            pellom::html::PrintRequest pr;
            pr.pageSize = QSize(794, 1123);
            pr.margins = QMargins(48, 72, 48, 72);
            pages = view.print(pr);
            count.push_back(t.elapsed());
            st = view.stats();
            documents = host.documentRequests;
        }
        std::printf("%-18s %9lld %7lld %7lld %6lld%s %6lld %6lld %6d %5lld %7d %5d %6d %6.1f %4d %4d\n", page.name,
                    static_cast<long long>(page.html.size()), static_cast<long long>(Median(held)),
                    static_cast<long long>(Median(load)), static_cast<long long>(Median(cpu)), st.unstyled ? "u" : " ",
                    static_cast<long long>(Median(scroll)), static_cast<long long>(Median(count)), pages,
                    static_cast<long long>(*std::max_element(peak.begin(), peak.end())), st.elements, st.depth,
                    st.controls, double(st.imagePixels) / 1e6, st.styleSheets, documents);
        std::fflush(stdout);
    }
    return 0;
}
