/*
 * Runs the layout process: it reads requests on one file descriptor and writes results on another.
 * Channel turns raw reads and writes into whole wire messages, and Watchdog arms a timer on the
 * process's own CPU time whose SIGXCPU handler exits with kLayoutExitBudget. RunLayoutServer sends
 * Ready once, then for each Request it arms the timer, runs the engine, disarms the timer, records
 * cpuMs and sends the Result. The engine's style-sheet callback sends NeedSheet and blocks for the
 * Sheet answer in the middle of a run. A failed read or write ends the process with 0, a wrong
 * message ends it with kLayoutExitProtocol, and bad_alloc ends it with kLayoutExitMemory.
 */
#include "browser/html/layoutserver.h"
#include "browser/html/layoutengine.h"
#include "browser/html/layoutmodel.h"

#include <QFont>
#include <QFontMetrics>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <unistd.h>

namespace pellom::html {

namespace {

void OnBudgetSpent(int)
{
    // _exit rather than exit: a signal handler may only make async-signal-safe calls, and no
    // destructors run.
    _exit(kLayoutExitBudget);
}

class Channel {
public:
    Channel(int in, int out) : in_(in), out_(out) { }

    bool Send(wire::Type type, const QByteArray& body)
    {
        const QByteArray frame = wire::Frame(type, body);
        qsizetype done = 0;
        while (done < frame.size()) {
            // Partial writes are continued from where they stopped. EINTR is retried, and a return
            // of 0 or an error gives false.
            const ssize_t n = ::write(out_, frame.constData() + done, size_t(frame.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // The next whole message; false at the end of the stream.
    bool Receive(wire::Type& type, QByteArray& body)
    {
        for (;;) {
            // The buffer is tried before reading, since one read may have brought in several
            // messages.
            if (wire::Take(buffer_, type, body))
                return true;
            char chunk[65536];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer_.append(chunk, n);
        }
    }

private:
    int in_, out_;
    QByteArray buffer_;
};

qint64 CpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    // For example, 2 s and 750000000 ns give 2750 ms.
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class Watchdog {
public:
    Watchdog()
    {
        struct sigaction sa { };
        sa.sa_handler = OnBudgetSpent;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGXCPU, &sa, nullptr);
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGXCPU;
        // If the timer can't be created, Arm does nothing and no request is bounded by processor
        // time.
        ok_ = timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &timer_) == 0;
    }
    // Ends the process once ms more of processor time are spent; 0: never.
    void Arm(int ms)
    {
        if (!ok_)
            return;
        itimerspec spec{};
        // For example, 1500 ms becomes 1 s and 500000000 ns. A zero value disarms the timer, and
        // the zero interval makes it fire once.
        spec.it_value.tv_sec = ms / 1000;
        spec.it_value.tv_nsec = long(ms % 1000) * 1000000;
        timer_settime(timer_, 0, &spec, nullptr);
    }
    void Disarm() { Arm(0); }

private:
    timer_t timer_{};
    bool ok_ = false;
};

} // namespace

int RunLayoutServer(int in, int out)
{
    Channel channel(in, out);
    Watchdog watchdog;
    // Fonts are looked up once, before any budget counts.
    {
        QFont f;
        f.setPixelSize(16);
        QFontMetrics(f).horizontalAdvance(QStringLiteral("Pellom"));
    }
    // Ready goes only after the font warm-up, so the window can't send a request whose budget
    // would pay for it.
    if (!channel.Send(wire::Ready, {}))
        return 0;
    quint64 current = 0;
    LayoutEngine engine([&](const QString& url, bool printing, QString& css, QString& baseUrl) {
        wire::SheetAsk ask;
        ask.requestId = current;
        ask.url = url;
        ask.printing = printing;
        if (!channel.Send(wire::NeedSheet, wire::Encode(ask)))
            _exit(0);
        wire::Type type{};
        QByteArray body;
        if (!channel.Receive(type, body))
            _exit(0);
        wire::SheetAnswer answer;
        // The answer must be the very next message; anything else is a protocol error.
        if (type != wire::Sheet || !wire::Decode(body, answer))
            _exit(kLayoutExitProtocol);
        css = answer.css;
        baseUrl = answer.baseUrl;
        return answer.ok;
    });
    for (;;) {
        wire::Type type{};
        QByteArray body;
        if (!channel.Receive(type, body))
            return 0;
        LayoutRequest request;
        if (type != wire::Request || !wire::Decode(body, request))
            return kLayoutExitProtocol;
        body.clear();
        current = request.id;
        const qint64 start = CpuMs();
        LayoutResult result;
        try {
            // A budgetMs of 0 arms no limit.
            watchdog.Arm(request.budgetMs);
            result = engine.Run(request);
            watchdog.Disarm();
        } catch (const std::bad_alloc&) {
            _exit(kLayoutExitMemory);
        }
        result.cpuMs = CpuMs() - start;
        if (!channel.Send(wire::Result, wire::Encode(result)))
            return 0;
    }
}

} // namespace pellom::html
