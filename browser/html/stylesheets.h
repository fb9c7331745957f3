// Style-sheet imports. A page's sheet is handed to the layout with the
// sheets it imports already written into it, so the layout never asks for
// an import itself (each import it asked for would parse inside the
// previous one: a sheet importing itself nested without end). The imports
// are fetched breadth-first, each address once per document (a cycle is
// cut where it closes), at most maxDepth imports deep and maxSheets sheets
// and maxBytes of them per document.
#pragma once
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <map>

namespace pellom::html {

// An @import rule: the text from "@import" to its ";", the address as
// written and the media list (empty: all).
struct ImportRule {
    qsizetype from = 0, to = 0;
    QString url, media;
};
QList<ImportRule> FindImports(const QString& css);

// The sheet with its relative url(...) references resolved against base.
QString AbsoluteUrls(const QString& css, const QString& base);

struct SheetLimits {
    int maxDepth = 8;
    int maxSheets = 64;
    qint64 maxBytes = 4 * 1024 * 1024;
};

class SheetImporter {
public:
    // Fetches one sheet; false when there is none. finalUrl: the address it
    // came from (after redirections).
    using Fetch = std::function<bool(const QString& url, QString& css, QString& finalUrl)>;
    explicit SheetImporter(Fetch fetch, const SheetLimits& limits = {});

    // The sheet at url with its imports written in (none left); false when
    // there is nothing to give. baseUrl: what its own relative addresses
    // resolve against.
    bool Sheet(const QString& url, QString& css, QString& baseUrl);

    // A sheet Sheet() gave before, without asking anyone.
    bool Known(const QString& url, QString& css, QString& baseUrl) const;

    int Fetched() const { return fetched_; }

private:
    struct Loaded {
        QString css, finalUrl;
    };
    Fetch fetch_;
    SheetLimits limits_;
    QSet<QString> seen_;
    std::map<QString, Loaded> loaded_;     // by the address asked for
    std::map<QString, QString> flattened_; // by the address asked for
    int fetched_ = 0, answers_ = 0;
    qint64 bytes_ = 0;

    bool Load(const QString& url);
};

} // namespace pellom::html
