// Background work of a session: the quota size scan and the SITE ZIP /
// UNZIP jobs. Workers hold the session id, never the session; everything
// they report is posted to the thread of a context object (the profile's
// handlers), which finds the session by its id and drops the report when the
// session is gone. A cancel flag stops a worker between entries and blocks.
#pragma once
#include "platform/pathparts.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

class TQuotaDraw;
class TConfinedFs;
using TCancelFlag = std::shared_ptr<std::atomic<bool>>;

class TCalcSizeThread {
public:
    // Total of the regular files below the folder (links not followed),
    // or nullopt when the scan failed, was cancelled or took longer than
    // timeoutMs (checked every 20 entries). With Files, the folder is
    // reached beneath its roots (a session's home: the folder it holds).
    static std::optional<int64_t> Scan(const std::string& Folder, int timeoutMs, const std::atomic<bool>* cancel,
                                       const TConfinedFs* Files = nullptr);

    using TDone = std::function<void(double SessionID, std::optional<int64_t> Total)>;
    // Runs Scan on a worker; Done runs on Context's thread unless Context
    // was destroyed meanwhile.
    static TCancelFlag Start(QObject* Context, double SessionID, const std::string& Folder, TDone Done,
                             int timeoutMs = 15000, std::shared_ptr<const TConfinedFs> Files = nullptr);
};

struct TZipJob {
    int Mode = 0;                      // 0 zip, 1 unzip
    std::string ZipFile;               // local path of the archive
    std::vector<std::string> FileList; // zip: local paths whose name part may be a mask; unzip: masks
    std::string RootFolder;            // zip: stored paths are relative to it
    std::string DestFolder;            // unzip
    bool StorePaths = false, RelativePaths = false, Recurse = false;
    // The account's count: every file written goes through it (null: no
    // limit).
    std::shared_ptr<TQuotaDraw> Quota;
    // The session's roots: every file of the job is reached beneath them
    // (null: beneath "/").
    std::shared_ptr<const TConfinedFs> Fs;
    uint32_t QuotaMB = 0; // for the quota refusal text
};

// Names holding CR, LF, NUL or another control character
// (HasControlBytes, platform/pathparts.h) are never created; in replies such
// characters show as '?' (ShownName, common/listing.h).

// A continuation line of a multi-line reply under the code of its final
// line: "226-Zipped a" with "451 ..." gives "451-Zipped a".
std::string WithReplyCode(const std::string& Line, const std::string& Final);

class TZipControlThread {
public:
    // Carries out the job here and now: Progress gets each "226-Zipped
    // <name>" / "226-Unzipped <name>" line of an entry really written; the
    // result line is returned. BytesWritten (optional) receives the bytes
    // extracted, or the growth of the archive; they are already counted in
    // the job's quota draw.
    static std::string Run(const TZipJob& Job, const std::function<void(const std::string&)>& Progress,
                           const std::atomic<bool>* cancel, int64_t* BytesWritten = nullptr);

    using TProgress = std::function<void(double SessionID, const std::string& Line)>;
    using TDone = std::function<void(double SessionID, const std::string& Result, int64_t BytesWritten)>;
    // Runs the job on a worker; Progress and Done run on Context's thread,
    // in order, unless Context was destroyed meanwhile.
    static TCancelFlag Start(QObject* Context, double SessionID, TZipJob Job, TProgress Progress, TDone Done);
};

// The file work of a multi-file SITE command (COPY, DELETE, DELTREE,
// MULTICOPY, MULTIMOVE) on a worker, so the server's other sessions go on
// meanwhile. Work gets the cancel flag (set when the session goes); Done
// runs on Context's thread with its result unless Context went first.
struct TJobResult {
    std::string Answer;             // the final reply
    std::vector<std::string> Lines; // continuation lines, sent under the final code
};

class TSiteJob {
public:
    using TWork = std::function<TJobResult(const std::atomic<bool>* Cancel)>;
    using TDone = std::function<void(double SessionID, const TJobResult& Result)>;
    static TCancelFlag Start(QObject* Context, double SessionID, TWork Work, TDone Done);
};

} // namespace pellom
