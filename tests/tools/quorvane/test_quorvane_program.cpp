// The Quorvane program against a fake systemctl on PATH, and the copy of it
// that the server carries.
#include "tools/quorvane/binstorage.h"
#include "tools/quorvane/quorvaneimage.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace pellom;

namespace {

std::string Bin()
{
    return std::getenv("PELLOM_BIN");
}

// Exit code and standard output of one run; standard error is not kept.
struct RunResult {
    int exitCode;
    std::string out;
};

class QuorvaneProgram : public ::testing::Test {
protected:
    // Each test gets its own folder. It holds bin/systemctl, a copy of the fake script from the
    // source tree, and state.json with pellom inactive and cron active.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString fake = dir.filePath("bin/systemctl");
        QDir().mkpath(dir.filePath("bin"));
        ASSERT_TRUE(
            QFile::copy(QString::fromLatin1(std::getenv("PELLOM_SOURCE")) + "/tests/tools/quorvane/fake_systemctl.py", fake));
        // Read and execute for the owner is enough to run the script from PATH.
        QFile::setPermissions(fake, QFile::ReadOwner | QFile::ExeOwner);
        SetState(R"({"pellom.service": {"description": "Pellom - FTP Service", "active": false},
                     "cron.service": {"description": "Regular background program processing daemon", "active": true}})");
    }
    // Overwrites state.json. An ASSERT failing inside this void helper ends only the helper, not
    // the calling test.
    void SetState(const char* json)
    {
        QFile f(dir.filePath("state.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    // The calls log the fake systemctl is expected to keep beside its state file. If the open
    // fails, readAll yields an empty string.
    std::string Calls()
    {
        QFile f(dir.filePath("state.json.calls"));
        f.open(QIODevice::ReadOnly);
        return f.readAll().toStdString();
    }
    RunResult Start(const QString& program, const QStringList& args)
    {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        // The test's bin comes first on PATH so the program finds the fake systemctl before the
        // system's. FAKE_SYSTEMCTL_STATE tells the script where its state lives.
        env.insert("PATH", dir.filePath("bin") + ":/usr/bin:/bin");
        env.insert("FAKE_SYSTEMCTL_STATE", dir.filePath("state.json"));
        p.setProcessEnvironment(env);
        p.start(program, args);
        // A 60 s limit only for a hung run. A timeout fails the test but still returns whatever
        // code and output there are.
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitCode(), p.readAllStandardOutput().toStdString()};
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(QuorvaneProgram, StartsByDescriptionAndChecksByName)
{
    const QString program = QString::fromStdString(Bin() + "/Quorvane");
    // Lookup by description ignores case, the message quotes the name exactly as given, and the
    // start request goes out with --no-block.
    RunResult r = Start(program, {"pellom - FTP service", "start", "WAIT"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nService \"pellom - FTP service\" is in RUNNING state.\n");
    EXPECT_NE(Calls().find("start --no-block pellom.service"), std::string::npos) << Calls();
    // The fake state now has pellom running, so this check by unit name sees the earlier start.
    r = Start(program, {"Pellom.service", "Check"});
    EXPECT_EQ(r.out, "\nService \"Pellom.service\" is in RUNNING state.\n");
    r = Start(program, {"CRON", "check"});
    EXPECT_EQ(r.out, "\nService \"CRON\" is in RUNNING state.\n");
    // An unknown name gives exit 1, and its message has no leading blank line.
    r = Start(program, {"sshd", "check"});
    EXPECT_EQ(r.out, "Service \"sshd\" not found.\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(QuorvaneProgram, TheServerWritesItsCarriedCopyOnlyWhenMissing)
{
    const std::string folder = dir.filePath("server").toStdString();
    QDir().mkpath(QString::fromStdString(folder));
    std::vector<std::string> warnings;
    auto warn = [&](const std::string& w) { warnings.push_back(w); };

    // The first call writes the carried copy and returns true, and the file must have mode 0755.
    EXPECT_TRUE(WriteQuorvaneIfMissing(folder, warn));
    struct stat st { };
    ASSERT_EQ(stat((folder + "/Quorvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The written copy is a working program.
    const RunResult r = Start(QString::fromStdString(folder + "/Quorvane"), {"Pellom - FTP Service", "check"});
    EXPECT_EQ(r.out, "\nService \"Pellom - FTP Service\" is in STOP state.\n");
    // Present: left alone.
    EXPECT_FALSE(WriteQuorvaneIfMissing(folder, warn));
    EXPECT_TRUE(warnings.empty());

    // A folder that can't take the file (read-only for users; a plain file
    // here so that root is refused too): logged, not fatal.
    const std::string ro = dir.filePath("not-a-folder").toStdString();
    QFile blocker(QString::fromStdString(ro));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Writing below a plain file fails: false is returned and exactly one warning names the
    // intended path.
    EXPECT_FALSE(WriteQuorvaneIfMissing(ro, warn));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(ro + "/Quorvane"), std::string::npos) << warnings[0];
}

TEST(BinaryDataStorage, StoredDataRoundTripsAndRefusesLoadingAtRunTime)
{
    // Sizes on either side of 61440, plus empty and large data.
    for (int size : {0, 1, 61440, 61441, 200000}) {
        QTemporaryDir dir;
        const std::string src = dir.filePath("src").toStdString();
        QByteArray bytes(size, '\0');
        // A repeating byte pattern, so any misplaced or lost byte changes the comparison.
        for (int i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7);
        QFile f(QString::fromStdString(src));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();

        // Constructed with true, the storage may load from files; a default-constructed one
        // refuses, as shown below.
        TrmBinaryDataStorage design(true);
        design.LoadFromFile(src);
        EXPECT_EQ(design.DataSize(), size);
        QBuffer stored;
        stored.open(QIODevice::WriteOnly);
        design.WriteData(stored);
        // The written form is a 4-byte length followed by the data, for example 7 bytes for 3
        // bytes of data.
        EXPECT_EQ(stored.data().size(), 4 + size) << size;

        TrmBinaryDataStorage runtime;
        // A second QBuffer reads back the same bytes the first one wrote.
        QBuffer in(&stored.buffer());
        in.open(QIODevice::ReadOnly);
        runtime.ReadData(in);
        EXPECT_EQ(runtime.Data(), bytes) << size;
        const std::string out = dir.filePath("out").toStdString();
        runtime.SaveToFile(out);
        QFile back(QString::fromStdString(out));
        ASSERT_TRUE(back.open(QIODevice::ReadOnly));
        EXPECT_EQ(back.readAll(), bytes) << size;
    }
    TrmBinaryDataStorage runtime;
    // Run-time storage refuses both loading and clearing by throwing TrmStorageError, even for a
    // readable file.
    EXPECT_THROW(runtime.LoadFromFile("/etc/hostname"), TrmStorageError);
    EXPECT_THROW(runtime.Clear(), TrmStorageError);
    TrmBinaryDataStorage design(true);
    try {
        // A name in the test's own folder, so nothing on the machine can make it exist.
        const QTemporaryDir empty;
        design.LoadFromFile(empty.filePath("never-made").toStdString());
        FAIL();
    } catch (const TrmStorageError& e) {
        EXPECT_STREQ(e.what(), "File does not exist.");
    }
}

TEST(BinaryDataStorage, ATruncatedStreamIsAnErrorNotHalfTheData)
{
    QByteArray stored("\x10\x00\x00\x00"
                      "abc",
                      7); // says 16 bytes, holds 3
    QBuffer in(&stored);
    in.open(QIODevice::ReadOnly);
    TrmBinaryDataStorage s;
    EXPECT_THROW(s.ReadData(in), TrmStorageError);
    // The failed read leaves the storage empty rather than holding the 3 bytes it did get.
    EXPECT_EQ(s.DataSize(), 0);
}
