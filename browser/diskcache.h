// The browsers' disk cache: a folder of cached files with the index
// "cachinfo.txt" (one line per entry: key, kind, file name; oldest first),
// at most 100 entries.
#pragma once
#include "browser/html/htmlview.h"
#include <QString>
#include <QStringList>
#include <memory>

namespace pellom {

class TDiskCache {
public:
    // storing false: the administration browser's build, which finds and
    // stores nothing but still removes and erases entries.
    // The folder is created; its index is locked for this process; a
    // folder whose index another process holds is not used: a private
    // folder below it is taken instead (see Folder()). Private folders of
    // programs that are gone (and whose lock nobody holds) are removed.
    TDiskCache(const QString& folder, bool storing = true);
    ~TDiskCache(); // writes the index when SaveOnDestroy

    bool SaveOnDestroy = false;
    static constexpr int kLimit = 100;

    static QString KeyOfURL(const QString& url);
    // FileName with the folder; empty for a non-http address or when not storing.
    void AddURL(const QString& url, html::DocKind kind, QString& fileName, bool failed);
    bool FindURL(const QString& url, QString& fileName, html::DocKind& kind) const;
    void RemoveURL(const QString& url);
    void EraseAll();
    void Save() const;

    QString Folder() const { return m_folder; }
    int Count() const { return int(m_keys.size()); }
    const QStringList& Keys() const { return m_keys; }
    const QStringList& Files() const { return m_files; }
    int NextNumber() const { return m_next; }

private:
    QString m_folder;
    bool m_storing;
    QStringList m_keys, m_kinds, m_files;
    int m_next = 12345;
    int m_lockFd = -1;
    QString m_privateFolder; // removed on destruction
    void Load();
    void RemoveAt(int i);
    void TrimToLimit();
};

} // namespace pellom
