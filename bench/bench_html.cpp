// Times of the HTML viewer on small hostile pages (deep nesting, nested
// tables, frames of frames): how long each load holds the window, and how
// many documents it asked for. Run with QT_QPA_PLATFORM=offscreen.
//
//   bench_html [rounds]
#include "tests/support/hostile_pages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using pellom::testsupport::HostilePageHost;
using pellom::testsupport::HostilePages;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::printf("%-16s %10s %10s %10s\n", "page", "bytes", "ms", "documents");
    for (const auto& page : HostilePages()) {
        std::vector<qint64> times;
        int documents = 0;
        for (int r = 0; r < rounds; ++r) {
            HostilePageHost host;
            pellom::html::HtmlView view;
            view.setHost(&host);
            view.resize(850, 600);
            view.show();
            QElapsedTimer t;
            t.start();
            view.loadUrl(QStringLiteral("http://h/") + QLatin1String(page.name));
            QCoreApplication::processEvents();
            times.push_back(t.elapsed());
            documents = host.documentRequests;
        }
        std::sort(times.begin(), times.end());
        std::printf("%-16s %10lld %10lld %10d\n", page.name, static_cast<long long>(page.html.size()),
                    static_cast<long long>(times[times.size() / 2]), documents);
    }
    // 1 MB of a daily HTML log's lines (BENCH_LOG_KB: another size).
    const QByteArray line = "<font color=\"#000080\">12:00:01 [1] 127.0.0.1 RETR /pub/file.zip 226 Transfer "
                            "complete</font><br>\n";
    const qint64 logBytes = qEnvironmentVariableIntValue("BENCH_LOG_KB") > 0
                                ? qint64(qEnvironmentVariableIntValue("BENCH_LOG_KB")) << 10
                                : qint64(1) << 20;
    QByteArray log = "<html><body>";
    while (log.size() + line.size() < logBytes)
        log += line;
    pellom::html::HtmlView view;
    view.resize(850, 600);
    view.show();
    QElapsedTimer t;
    t.start();
    view.setContent(log, pellom::html::DocKind::Html, QStringLiteral("file:///log.html"));
    QCoreApplication::processEvents();
    std::printf("%-16s %10lld %10lld %10d\n", "log", static_cast<long long>(log.size()),
                static_cast<long long>(t.elapsed()), 0);
    return 0;
}
