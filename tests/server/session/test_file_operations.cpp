/*
 * Tests the copy, move, delete and tree-size workers, and the zip workers, against a temporary
 * folder. TFileCopyNew copies one file through CopyOne or a mask through Execute, and it reports
 * through callbacks that Recorder collects. TFileOperation runs a copy, move or delete over a
 * semicolon-separated FilesFrom list, and TreeSize totals file sizes. The cases cover refused
 * links, same-file and recursive targets, quota limits and short writes. With a TConfinedFs set as
 * Fs, they also cover folders swapped for links that lead outside the session's roots.
 */
#include "platform/confinedfs.h"
#include "server/session/file_operations.h"
#include "server/session/handlers.h"
#include "server/session/quota_count.h"
#include "server/session/quota_zip_workers.h"

#include "file_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace pellom;

namespace {

using filefx::Read;
using filefx::Write;

// A temporary folder with its own prefix; t(name) gives a path inside it.
struct Tmp : filefx::Tmp {
    Tmp() : filefx::Tmp("pellom-fileop") { }
};

// Collects every callback of a TFileCopyNew: copied names, skips as source file name plus reason,
// error texts and read/write progress pairs.
struct Recorder {
    std::vector<std::string> copied, skipped, errors;
    std::vector<std::pair<int, int>> progress;
    void Attach(TFileCopyNew& c)
    {
        c.OnFileCopied = [this](TFileCopyNew*, const std::string& n) { copied.push_back(n); };
        c.OnFileSkipped = [this](TFileCopyNew*, const std::string& s, const std::string& r) {
            skipped.push_back(fs::path(s).filename().string() + ": " + r);
        };
        c.OnError = [this](TFileCopyNew*, const std::string& m) { errors.push_back(m); };
        c.OnCopyProgress = [this](TFileCopyNew*, int r, int w) { progress.emplace_back(r, w); };
        // Kept off because, with no memo assigned, each copied file would raise an error, as
        // ComponentErrorsAndQuota shows.
        c.ShowProgressOnMemo = false;
    }
};

} // namespace

TEST(FileCopyNew, CopiesAFileWithProgressUpToOneHundred)
{
    Tmp t;
    // A 40000-byte file and an empty one; even the empty copy must report progress ending at (100,
    // 100).
    std::string data(40000, 'x');
    Write(t("a.bin"), data);
    Write(t("empty"), "");
    for (const char* name : {"a.bin", "empty"}) {
        TFileCopyNew c;
        Recorder r;
        r.Attach(c);
        EXPECT_TRUE(c.CopyOne(t(name), t(std::string(name) + ".copy")));
        EXPECT_EQ(Read(t(name)), Read(t(std::string(name) + ".copy")));
        ASSERT_EQ(r.copied, std::vector<std::string>{name});
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.progress.back(), std::make_pair(100, 100));
        // The written percentage never runs ahead of the read one.
        for (auto [rd, wr] : r.progress)
            EXPECT_LE(wr, rd);
    }
}

TEST(FileCopyNew, SameFileThroughAnySpellingIsRefused)
{
    Tmp t;
    Write(t("d/f.txt"), "keep me");
    fs::create_symlink(t("d/f.txt"), t("link"));
    // A file with a second name is never copied (the other name may lie
    // anywhere): the same file by its hard link is refused as a source.
    const std::string hard = t("hard");
    struct Case {
        std::string target;
        const char* skipped;
    } cases[] = {{t("d/f.txt"), "f.txt: Source and Target are the same file."},
                 {t("d/../d/f.txt"), "f.txt: Source and Target are the same file."},
                 {t("link"), "f.txt: Source and Target are the same file."},
                 {hard, "f.txt: Error Opening Source File f.txt."}};
    // The hard link is made only before the last case. The first three cases therefore meet a
    // source with a single name and are refused as the same file. The last case is refused when
    // the source is opened.
    for (const Case& k : cases) {
        if (k.target == hard)
            fs::create_hard_link(t("d/f.txt"), hard);
        TFileCopyNew c;
        Recorder r;
        r.Attach(c);
        // Overwriting is allowed, so each refusal comes from the same-file check and not from the
        // target already existing.
        c.OnOverriding = [](TFileCopyNew*, bool& allow) { allow = true; };
        EXPECT_FALSE(c.CopyOne(t("d/f.txt"), k.target)) << k.target;
        EXPECT_EQ(r.skipped, std::vector<std::string>{k.skipped}) << k.target;
        // The source keeps its content whichever way the copy was refused.
        EXPECT_EQ(Read(t("d/f.txt")), "keep me");
    }
}

TEST(FileCopyNew, ExistingTargetKeptUnlessOverridingAllows)
{
    Tmp t;
    Write(t("a"), "new");
    Write(t("b"), "old");
    TFileCopyNew c;
    Recorder r;
    r.Attach(c);
    // With no OnOverriding handler, an existing target is skipped and keeps its content.
    c.CopyOne(t("a"), t("b"));
    EXPECT_EQ(Read(t("b")), "old");
    EXPECT_EQ(r.skipped, std::vector<std::string>{"a: Target File Already Exists b."});
    c.OnOverriding = [](TFileCopyNew*, bool& allow) { allow = true; };
    EXPECT_TRUE(c.CopyOne(t("a"), t("b")));
    EXPECT_EQ(Read(t("b")), "new");

    // A link at the target is never written through.
    Write(t("outside/secret"), "secret");
    fs::create_symlink(t("outside/secret"), t("trap"));
    // OnOverriding still allows overwriting, yet the copy onto the link trap fails and the file it
    // points to is untouched.
    EXPECT_FALSE(c.CopyOne(t("a"), t("trap")));
    EXPECT_EQ(Read(t("outside/secret")), "secret");
}

TEST(FileCopyNew, MaskCopyWithSubFoldersSkipsLinks)
{
    Tmp t;
    Write(t("src/one.txt"), "1");
    Write(t("src/sub/two.txt"), "2");
    Write(t("src/sub/deep/three.dat"), "3");
    Write(t("outside/secret.txt"), "s");
    // Three entries must be skipped: a link to a folder outside, a link to a file outside and a
    // .lnk shortcut. The skip count of 3 matches them.
    fs::create_directory_symlink(t("outside"), t("src/escape"));
    fs::create_symlink(t("outside/secret.txt"), t("src/alias.txt"));
    Write(t("src/short.lnk"), "L");
    TFileCopyNew c;
    Recorder r;
    r.Attach(c);
    c.IncludeSubFolders = true;
    c.SourceFile = t("src/*.*");
    c.TargetFile = t("dst/");
    c.Execute();
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(Read(t("dst/one.txt")), "1");
    EXPECT_EQ(Read(t("dst/sub/two.txt")), "2");
    EXPECT_EQ(Read(t("dst/sub/deep/three.dat")), "3");
    // symlink_status looks at the entry itself, so a copied link would be found even if its target
    // were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t("dst/escape"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t("dst/alias.txt"))));
    EXPECT_FALSE(fs::exists(t("dst/short.lnk")));
    EXPECT_EQ(r.skipped.size(), 3u);
}

TEST(FileCopyNew, RecursionIsJudgedByPathComponents)
{
    Tmp t;
    Write(t("a/x.txt"), "x");
    Write(t("a/sub/y.txt"), "y");
    // a/sub/into/ lies inside the source folder a, so copying there would recurse. ab/ begins with
    // the same characters as a but is a sibling, which a plain string-prefix test would also flag.
    struct Case {
        const char* target;
        bool recursion;
    } cases[] = {
        {"a/sub/into/", true}, {"ab/", false}, // shares a prefix but is a sibling
    };
    for (const auto& k : cases) {
        TFileCopyNew c;
        Recorder r;
        r.Attach(c);
        c.IncludeSubFolders = true;
        c.SourceFile = t("a/*");
        c.TargetFile = t(k.target);
        c.Execute();
        if (k.recursion) {
            // A recursive target gives two errors: the recursion message, then one starting with
            // Execution failed.
            ASSERT_EQ(r.errors.size(), 2u) << k.target;
            EXPECT_EQ(r.errors[0], "ERROR : folder recursion\r\rCan't copy !");
            EXPECT_EQ(r.errors[1].rfind("Execution failed :", 0), 0u);
        } else {
            EXPECT_TRUE(r.errors.empty()) << k.target;
            EXPECT_EQ(Read(t(std::string(k.target) + "sub/y.txt")), "y");
        }
    }
}

TEST(FileCopyNew, ShortWriteFailsAndRemovesThePartialTarget)
{
    Tmp t;
    Write(t("big"), std::string(100000, 'b'));
    struct rlimit old { };
    ::getrlimit(RLIMIT_FSIZE, &old);
    // A 30000-byte file size limit for a 100000-byte source. SIGXFSZ is ignored, because passing
    // the limit ends the process by default; with the signal ignored, the write fails instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 30000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    TFileCopyNew c;
    Recorder r;
    r.Attach(c);
    bool ok = c.CopyOne(t("big"), t("copy"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.FailedCount, 1);
    EXPECT_EQ(r.skipped, std::vector<std::string>{"big: Write Error On Target copy."});
    EXPECT_TRUE(r.copied.empty());
    // The partial target is removed, and the copy counts as failed rather than copied.
    EXPECT_FALSE(fs::exists(t("copy")));
}

TEST(FileCopyNew, ComponentErrorsAndQuota)
{
    Tmp t;
    TFileCopyNew c;
    // With no OnError set, the error is thrown as std::runtime_error instead of being reported.
    EXPECT_THROW(c.Execute(), std::runtime_error); // no OnError: raised
    Recorder r;
    r.Attach(c);
    // With neither name set, the source error comes first; once SourceFile is set, the next run
    // gives the target error.
    c.Execute();
    c.SourceFile = t("x");
    c.Execute();
    EXPECT_EQ(r.errors, (std::vector<std::string>{"Can't copy\rSource File name missing",
                                                  "Can't copy\rTarget File name missing"}));
    // ShowProgressOnMemo without a memo: the memo error for every copied file.
    Write(t("m/a"), "a");
    Write(t("m/b"), "b");
    r.errors.clear();
    c.ShowProgressOnMemo = true;
    c.SourceFile = t("m/*");
    c.TargetFile = t("out/");
    // Two files give two errors, the first beginning with the memo message.
    c.Execute();
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].rfind("Error : you must assign an exsisting TMemo", 0), 0u);

    // The quota stops the copy before the file that does not fit; the
    // count holds exactly what was written.
    Write(t("q/1"), std::string(600, '1'));
    Write(t("q/2"), std::string(600, '2'));
    TFileCopyNew q;
    Recorder rq;
    rq.Attach(q);
    auto count = std::make_shared<TQuotaCount>();
    count->Set(0);
    // The limit is 1000 bytes and there are two 600-byte files. The first brings the count to 600,
    // and the second would make 1200. The copy therefore stops before the second file and sets
    // QuotaExceeded.
    TQuotaDraw draw(count, 1000);
    q.Quota = &draw;
    q.SourceFile = t("q/*");
    q.TargetFile = t("qout/");
    q.Execute();
    EXPECT_TRUE(q.QuotaExceeded);
    EXPECT_TRUE(fs::exists(t("qout/1")));
    EXPECT_FALSE(fs::exists(t("qout/2")));
    EXPECT_EQ(q.BytesCopied, 600);
    EXPECT_EQ(count->Used(), 600);
}

TEST(FileOperation, DeleteNeverFollowsLinksAndKeepsProtectedFolders)
{
    Tmp t;
    Write(t("home/tree/a.txt"), "a");
    Write(t("outside/keep.txt"), "k");
    fs::create_directory_symlink(t("outside"), t("home/tree/escape"));
    fs::create_symlink(t("outside/keep.txt"), t("home/link.txt"));
    TFileOperation op;
    op.Operation = foDelete;
    // home is protected. FilesFrom lists two paths separated by a semicolon: a tree holding a link
    // to outside, and a link to a file.
    op.ProtectedPaths = {t("home")};
    op.FilesFrom = t("home/tree") + ";" + t("home/link.txt");
    EXPECT_TRUE(op.Execute()) << op.ErrorText;
    // Both entries are gone, but outside/keep.txt, which both links pointed to, still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t("home/tree"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t("home/link.txt"))));
    EXPECT_EQ(Read(t("outside/keep.txt")), "k");

    // The protected folder, the same folder spelled with a trailing dot, and a missing path are
    // all refused. The error text must not contain the temporary folder's path.
    for (std::string p : {t("home"), t("home/."), t("missing")}) {
        op.FilesFrom = p;
        EXPECT_FALSE(op.Execute()) << p;
        EXPECT_EQ(op.ErrorText.find(t("")), std::string::npos) << op.ErrorText;
    }
    EXPECT_TRUE(fs::is_directory(t("home")));
}

TEST(FileOperation, CopyAndMoveIntoAFolder)
{
    Tmp t;
    Write(t("a.txt"), "A");
    Write(t("b/c.txt"), "C");
    fs::create_directory(t("to"));
    TFileOperation op;
    op.Operation = foCopy;
    op.Flags = {fofNoConfirmation};
    op.FilesFrom = t("a.txt") + ";" + t("b");
    op.FilesTo = t("to");
    ASSERT_TRUE(op.Execute()) << op.ErrorText;
    EXPECT_EQ(Read(t("to/a.txt")), "A");
    EXPECT_EQ(Read(t("to/b/c.txt")), "C");
    // One byte each from a.txt and b/c.txt.
    EXPECT_EQ(op.BytesCopied, 2);

    op.Operation = foMove;
    op.FilesFrom = t("a.txt");
    op.FilesTo = t("moved.txt");
    ASSERT_TRUE(op.Execute()) << op.ErrorText;
    EXPECT_FALSE(fs::exists(t("a.txt")));
    EXPECT_EQ(Read(t("moved.txt")), "A");

    // Each case is refused, and the files involved keep their content. The cases are a folder
    // moved or copied into a folder inside itself, and a file copied or moved onto itself, once
    // under the ./ spelling.
    struct Case {
        TFileOp op;
        std::string from, to;
    } refused[] = {
        {foMove, t("b"), t("b/inner")}, // a folder into itself
        {foCopy, t("b"), t("b/inner")},
        {foCopy, t("moved.txt"), t("moved.txt")},
        {foMove, t("moved.txt"), t("./moved.txt")},
    };
    for (const auto& k : refused) {
        op.Operation = k.op;
        op.FilesFrom = k.from;
        op.FilesTo = k.to;
        EXPECT_FALSE(op.Execute()) << k.from << " -> " << k.to;
    }
    EXPECT_EQ(Read(t("moved.txt")), "A");
    EXPECT_EQ(Read(t("b/c.txt")), "C");

    op.Operation = foCopy;
    auto count = std::make_shared<TQuotaCount>();
    count->Set(0);
    // With a limit of 0 bytes, even a one-byte copy is refused before anything is written, and
    // nothing is charged to the count.
    TQuotaDraw draw(count, 0);
    op.Quota = &draw;
    op.FilesFrom = t("moved.txt");
    op.FilesTo = t("again.txt");
    EXPECT_FALSE(op.Execute());
    EXPECT_TRUE(op.QuotaExceeded);
    EXPECT_FALSE(fs::exists(t("again.txt")));
    EXPECT_EQ(count->Used(), 0);
}

TEST(FileOperation, TreeSizeCountsFilesOnly)
{
    Tmp t;
    Write(t("r/a"), std::string(10, 'a'));
    Write(t("r/s/b"), std::string(20, 'b'));
    Write(t("big/x"), std::string(1000, 'x'));
    fs::create_directory_symlink(t("big"), t("r/s/link"));
    fs::create_symlink(t("big/x"), t("r/filelink"));
    // Only the regular files a (10) and s/b (20) count; following either link would add 1000.
    EXPECT_EQ(TreeSize(t("r")), 30);
    EXPECT_EQ(TreeSize(t("r/a")), 10);
    // A missing path totals 0.
    EXPECT_EQ(TreeSize(t("none")), 0);
}

// What a SITE worker meets when a local user swapped a folder of its paths
// for a link to outside after the command was checked: every worker works
// beneath the session's roots, so nothing outside is read, written,
// counted or removed.
TEST(FileWorkers, AFolderSwappedForALinkAfterTheCheckLeadsNowhere)
{
    Tmp t;
    // Inside home, dst and src2 are links to outside; every row below goes through one of them.
    const std::string home = t("home"), outside = t("outside");
    Write(home + "/src/a.txt", "mine");
    Write(outside + "/victim.txt", "victim");
    Write(outside + "/a.txt", "victim");
    fs::create_directory_symlink(outside, home + "/dst");  // the target folder, swapped
    fs::create_directory_symlink(outside, home + "/src2"); // a source folder, swapped
    {
        // An archive holding a.txt with the 6 bytes of "zipped", for the unzip row; the last 0
        // tells libzip not to free the literal.
        zip_t* z = zip_open((home + "/in.zip").c_str(), ZIP_CREATE, nullptr);
        zip_file_add(z, "a.txt", zip_source_buffer(z, "zipped", 6, 0), 0);
        zip_close(z);
    }
    // home is the only root, so paths through dst or src2 resolve outside the roots.
    const auto files = std::make_shared<const TConfinedFs>(std::vector<std::string>{home});
    // Names and contents of every entry in outside; each row must leave this text exactly as
    // before.
    auto snapshot = [&] {
        std::string out;
        for (const auto& e : fs::directory_iterator(outside))
            out += e.path().filename().string() + "=" + Read(e.path().string()) + ";";
        return out;
    };
    const std::string before = snapshot();
    auto copyOne = [&](const std::string& from, const std::string& to) {
        TFileCopyNew c;
        c.Fs = files;
        c.ShowProgressOnMemo = false;
        c.OnOverriding = [](TFileCopyNew*, bool& allow) { allow = true; };
        c.CopyOne(from, to);
    };
    auto operation = [&](TFileOp kind, const std::string& from, const std::string& to) {
        TFileOperation op;
        op.Fs = files;
        op.Operation = kind;
        op.Flags = {fofNoConfirmation};
        op.FilesFrom = from;
        op.FilesTo = to;
        return op.Execute();
    };
    // The rows use mode 0 for zipping and 1 for unzipping; the progress callback is ignored.
    auto zipJob = [&](int mode, const std::string& archive, const std::string& list, const std::string& folder) {
        TZipJob job;
        job.Fs = files;
        job.Mode = mode;
        job.ZipFile = archive;
        job.FileList = {list};
        job.RootFolder = job.DestFolder = folder;
        return TZipControlThread::Run(
            job, [](const std::string&) {}, nullptr);
    };
    struct Row {
        const char* what;
        std::function<void()> run;
    } rows[] = {
        {"copy into it", [&] { copyOne(home + "/src/a.txt", home + "/dst/a.txt"); }},
        {"copy out of it", [&] { copyOne(home + "/src2/victim.txt", home + "/src/stolen.txt"); }},
        {"mask copy into it",
         [&] {
             TFileCopyNew c;
             c.Fs = files;
             c.ShowProgressOnMemo = false;
             c.IncludeSubFolders = true;
             c.SourceFile = home + "/src/*.*";
             c.TargetFile = home + "/dst/";
             c.OnError = [](TFileCopyNew*, const std::string&) {};
             c.Execute();
         }},
        {"multicopy into it", [&] { EXPECT_FALSE(operation(foCopy, home + "/src/a.txt", home + "/dst/b.txt")); }},
        {"move into it", [&] { EXPECT_FALSE(operation(foMove, home + "/src/a.txt", home + "/dst/c.txt")); }},
        {"move out of it", [&] { EXPECT_FALSE(operation(foMove, home + "/src2/victim.txt", home + "/src/v.txt")); }},
        {"delete in it", [&] { EXPECT_FALSE(operation(foDelete, home + "/dst/victim.txt", "")); }},
        {"zip into it", [&] { zipJob(0, home + "/dst/z.zip", home + "/src/*.*", home + "/src"); }},
        {"zip out of it",
         [&] {
             zipJob(0, home + "/src/z.zip", home + "/src2/*.*", home);
             // The archive may be created, but it must hold no entry taken from outside.
             if (fs::exists(home + "/src/z.zip")) {
                 zip_t* z = zip_open((home + "/src/z.zip").c_str(), ZIP_RDONLY, nullptr);
                 EXPECT_EQ(zip_get_num_entries(z, 0), 0);
                 zip_close(z);
             }
         }},
        {"unzip into it", [&] { zipJob(1, home + "/in.zip", "*.*", home + "/dst"); }},
        {"list a tree through it",
         [&] {
             std::vector<std::string> list;
             // Collecting the tree through src2 must find nothing.
             TActivityHandlers::CollectTree(list, "*.*", home + "/src2", *files);
             EXPECT_TRUE(list.empty());
         }},
        {"total a tree through it", [&] { EXPECT_EQ(TreeSize(home + "/src2/victim.txt", nullptr, files.get()), 0); }},
        // Deleting it as a tree removes the link itself, nothing behind it.
        {"delete it as a tree", [&] { EXPECT_TRUE(operation(foDelete, home + "/src2/", "")); }},
    };
    // After each row, outside must be unchanged, and no file may have been fetched from it into
    // src.
    for (const Row& r : rows) {
        r.run();
        EXPECT_EQ(snapshot(), before) << r.what;
        EXPECT_FALSE(fs::exists(home + "/src/stolen.txt")) << r.what;
        EXPECT_FALSE(fs::exists(home + "/src/v.txt")) << r.what;
    }
}
