// Pages of a PDF file as pdftoppm renders them (poppler-utils).
#pragma once
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace pellom::browsertest {

// Number of pages pdftoppm renders from pdf; -1 when it fails.
inline int PdfPageCount(const QString& pdf)
{
    QTemporaryDir out;
    QProcess p;
    p.start(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("20"), QStringLiteral("-png"), pdf,
                                         out.filePath(QStringLiteral("page"))});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return -1;
    return int(QDir(out.path()).entryList({QStringLiteral("page*.png")}, QDir::Files).size());
}

} // namespace pellom::browsertest
