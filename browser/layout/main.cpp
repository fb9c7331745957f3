// PlmLayout: the layout process of the suite's browsers. PlmBrws and
// LvFTPCfg start it beside themselves and hand it pages to lay out on its
// standard input; it answers on its standard output. It ends with its
// parent, and when a page takes more than the processor time or memory it
// may have.
#include "browser/html/layoutmodel.h"
#include "browser/html/layoutserver.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// What one layout may take of memory (the process's data, not counting
// what its code and fonts map).
constexpr rlim_t kMemoryBytes = rlim_t(1) << 30;

// Qt's warnings can quote a page (a font family it names): control
// characters never reach the terminal the window was started from.
void Warn(QtMsgType, const QMessageLogContext&, const QString& message)
{
    QString text = message;
    for (QChar& c : text)
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            c = QLatin1Char('?');
    const QByteArray line = text.toUtf8() + '\n';
    const ssize_t ignored = ::write(2, line.constData(), size_t(line.size()));
    (void)ignored;
}
} // namespace

int main(int argc, char** argv)
{
    // Nothing outlives the window that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 0;
    // The protocol keeps the two standard descriptors to itself: whatever
    // a library prints goes to the error stream.
    const int in = dup(0), out = dup(1);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || null < 0)
        return pellom::html::kLayoutExitProtocol;
    dup2(null, 0);
    dup2(2, 1);
    fcntl(in, F_SETFD, FD_CLOEXEC);
    fcntl(out, F_SETFD, FD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer maps terabytes of shadow memory: no limit then.)
    const rlimit data{kMemoryBytes, kMemoryBytes};
    setrlimit(RLIMIT_DATA, &data);
#endif
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(Warn);
    QGuiApplication app(argc, argv);
    const int code = pellom::html::RunLayoutServer(in, out);
    // No clean-up to wait for: the documents go with the process.
    std::fflush(stderr);
    _exit(code);
}
