/*
 * Turns command-line arguments and addresses handed over through the environment into browser
 * addresses, and starts new browser windows. AddressFromCommandLine, with LocalPathToURL, gives
 * the address a window opens from its own arguments. NewWindowArguments and StartWindowProcess
 * prepare and launch another window. TakeHandedAddress and HandedAddressToOpen read, on the
 * receiving side, the address passed in PLMBRWS_OPEN.
 */
#include "browser/browseraddress.h"

#include "browser/html/urlutil.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

namespace pellom::browser {

namespace url = html::url;

QString LocalPathToURL(const QString& path, const QString& cwd)
{
    return url::FromLocalPath(QDir::isAbsolutePath(path) ? path : QDir(cwd).absoluteFilePath(path));
}

QString AddressFromCommandLine(const QStringList& args, const QString& cwd)
{
    if (args.size() < 2)
        return {};
    QString text = args.mid(1).join(QLatin1Char(' '));
    // Quotes are removed everywhere, not only at the ends; the trim then drops every code point up
    // to 32, so tabs and newlines go too.
    text.remove(QLatin1Char('"'));
    // Blanks and control characters at both ends.
    qsizetype b = 0, e = text.size();
    while (b < e && text.at(b).unicode() <= 32)
        ++b;
    while (e > b && text.at(e - 1).unicode() <= 32)
        --e;
    text = text.mid(b, e - b);
    if (text.isEmpty())
        return {};
    if (!url::IsFull(text))
        text = LocalPathToURL(text, cwd);
    return text;
}

std::optional<QStringList> NewWindowArguments(const QString& programPath, const QString& address, const QString& base)
{
    // Resolved and encoded: the new window gets one address, without blanks.
    QString target = address;
    const QUrl resolved = url::IsFull(target) ? QUrl(target) : QUrl(base).resolved(QUrl(target));
    // An invalid resolution leaves the address as given.
    if (resolved.isValid())
        target = resolved.toString(QUrl::FullyEncoded);
    // Program, blank, address and two quotes: a 20-character program and a 240-character address
    // give 263, over kMaxCommandLine, so nullopt.
    const qsizetype length = programPath.size() + 1 + target.size() + 2;
    if (target.isEmpty() || length > kMaxCommandLine)
        return std::nullopt;
    return QStringList{target};
}

namespace {
constexpr const char* kHandedAddress = "PLMBRWS_OPEN";
}

bool StartWindowProcess(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProgram(program);
    // Only a program file named exactly PlmBrws with one argument takes the environment route; its
    // argument list then stays empty.
    if (QFileInfo(program).fileName() == QLatin1String("PlmBrws") && args.size() == 1) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kHandedAddress), args.front());
        p.setProcessEnvironment(env);
    } else {
        p.setArguments(args);
    }
    return p.startDetached();
}

QString TakeHandedAddress(const QStringList& args)
{
    const QByteArray handed = qgetenv(kHandedAddress);
    // Removed before any check, so even an ignored value is not inherited by processes this one
    // starts.
    qunsetenv(kHandedAddress);
    // More than one argument means the program was given its own address, which takes precedence.
    if (args.size() != 1 || handed.isEmpty())
        return {};
    return QString::fromUtf8(handed);
}

QString HandedAddressToOpen(const QString& handed)
{
    const QString address = handed.trimmed();
    const QString scheme = url::Scheme(address);
    if (!url::IsFull(address) || !(url::IsWebAddress(address) || scheme == QLatin1String("file")))
        return {};
    return address;
}

} // namespace pellom::browser
