// Times of the administration's two long pages on big logs: the statistics
// report over months of transfer logs and the Activity page over a day's
// activity log, built as the server builds them (on its worker). Peak memory:
// run it under /usr/bin/time -v (the log files are written, not held).
// Usage: bench_webadmin [transfer lines a month=1000000] [activity lines=100000] [rounds=3] [months=1]
#include "server/admin/adminpages.h"
#include "logreport/logreport.h"
#include "platform/formfields.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <time.h>

using namespace pellom;

namespace {

// The best wall time of the rounds; cpu gets that round's processor time
// of this thread (what a busy machine doesn't inflate).
double BestMs(int rounds, const std::function<size_t()>& run, size_t& bytes, double& cpu)
{
    double best = 1e18;
    for (int r = 0; r < rounds; ++r) {
        timespec c0{}, c1{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        const auto t0 = std::chrono::steady_clock::now();
        bytes = run();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        if (ms < best) {
            best = ms;
            cpu = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
        }
    }
    return best;
}

// The process's peak resident memory so far (VmHWM), in MiB.
long PeakMiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const long transfers = argc > 1 ? std::atol(argv[1]) : 1000000;
    const long activities = argc > 2 ? std::atol(argv[2]) : 100000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const int months = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 12) : 1;
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellom-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        return 1;
    const std::string dir = tmpl;

    // Each month's transfers: 200 users, 5000 files, spread over 28 days;
    // the months end with March 2026.
    const QDate last(2026, 3, 1);
    const QDate first = last.addMonths(1 - months);
    for (QDate m = first; m <= last; m = m.addMonths(1)) {
        std::ofstream f(dir + "/trx" + m.toString(QStringLiteral("yyyy MM")).toStdString() + "_1.log",
                        std::ios::binary);
        for (long i = 0; i < transfers; ++i) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "%04d-%02d-%02ld %02ld:%02ld:%02ld | %s | user%03ld | 10.0.%ld.%ld | "
                          "/srv/files/dir%ld/file%04ld.bin | %ld\r\n",
                          m.year(), m.month(), 1 + i % 28, i / 31 % 24, i / 7 % 60, i % 60, i % 3 ? "Download" : "Upload",
                          i % 200, i % 250, i % 200, i % 40, i % 5000, 1000 + i % 100000);
            f << line;
        }
    }
    TStatisticsRequest req;
    req.Start = first;
    req.End = QDate(2026, 3, 31);
    req.Plain = req.ByUser = req.ByFile = true;
    const auto files = StatisticsLogFiles(dir, 1, req.Start, req.End);
    size_t bytes = 0;
    double cpu = 0;
    double ms = BestMs(rounds, [&] { return BuildStatisticsText(req, files).size(); }, bytes, cpu);
    std::printf("statistics report (plain, by user, by file) over %d month(s) of %ld transfer lines: best %.0f ms "
                "(cpu %.0f ms) over %d rounds, %zu bytes; peak memory so far %ld MiB\n",
                months, transfers, ms, cpu, rounds, bytes, PeakMiB());
    ms = BestMs(
        rounds,
        [&] {
            TLogReportBuilder b(TLogReportKind::ByUser, {});
            ForEachLogLine(files.back(), [&b](std::string_view line) { b.AddLine(line); });
            return b.Finish().Lines.size();
        },
        bytes, cpu);
    std::printf("text report by user (the report window's) over %ld lines: best %.0f ms (cpu %.0f ms), %zu rows; "
                "peak memory so far %ld MiB\n",
                transfers, ms, cpu, bytes, PeakMiB());

    // A day's activity log whose lines all fall in the last two hours.
    const QDateTime now = QDateTime::currentDateTime();
    {
        std::ofstream f(dir + "/" + now.toString(QStringLiteral("yyyyMMdd")).toStdString() + "_1.html",
                        std::ios::binary);
        f << "<html><body bgcolor=\"#000000\">\r\n";
        for (long i = 0; i < activities; ++i) {
            const QDateTime at = now.addMSecs(-7000000 + 7000000 * i / std::max(1L, activities));
            f << at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString()
              << "> <font color=\"#00FF00\">(000001) 127.0.0.1 - Remote Admin: showall " << i << "</font><br>\r\n";
        }
    }
    ms = BestMs(
        rounds, [&] { return GetRecentActivity(dir, 1, QDateTime::currentDateTime()).size(); }, bytes, cpu);
    std::printf("Activity page text over a log of %ld recent lines: best %.1f ms (cpu %.1f ms) over %d rounds, %zu "
                "bytes\n",
                activities, ms, cpu, rounds, bytes);

    // An options post of 1 MiB of separators, every field of the form read.
    for (const char fill : {'&', '='}) {
        const std::string body(1 << 20, fill);
        ms = BestMs(
            rounds,
            [&] {
                const TFormFields posted(body);
                size_t found = 0;
                for (const std::string& key : PreferenceFormKeys())
                    found += posted.Get("edt" + key).size();
                return found;
            },
            bytes, cpu);
        std::printf("options post of 1 MiB of '%c', parsed and every field read: best %.1f ms\n", fill, ms);
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
