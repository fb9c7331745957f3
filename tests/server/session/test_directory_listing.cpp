// LIST and NLST while descriptors run out: a listing is sent whole or not
// at all, never with entries missing or shown wrong.
#include "common/users.h"
#include "platform/confinedfs.h"
#include "platform/fdreserve.h"
#include "platform/shelllink.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "server/session/handlers.h"
#include "tests/support/qt_app.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "file_fixture.h"

#include <gtest/gtest.h>

using namespace pellom;

// For NLST and then LIST, builds the listing once with no limit as the reference. It then builds
// it again with only 0 to 15 descriptors left free. Each attempt must either throw
// TResourceShortage or return exactly the reference text.
TEST(DirectoryListing, OutOfDescriptorsListsAllOrNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    filefx::Tmp root("pellom-listing");
    const std::string home = root("home"), share = root("share");
    std::filesystem::create_directories(home + "/sub");
    std::filesystem::create_directories(share);
    filefx::Write(home + "/a.txt", "a");
    filefx::Write(home + "/sub/b.txt", "bb");
    filefx::Write(share + "/c.txt", "ccc");
    // Each kind of entry that needs a descriptor of its own to be shown:
    // a link, a shortcut and an alias.
    std::filesystem::create_symlink(home + "/sub", home + "/in");
    WriteShellLinkFile(home + "/docs.lnk", MakeShellLink(home + "/sub"));

    TActivityHandlers h;
    TFtpServer server;
    TMyFtpConnection conn(&server);
    conn.UserObject = std::make_unique<TUserProfile>();
    conn.UserObject->Login = "bob";
    // share is reached only through the alias pub; the confined file system is given home and
    // share as its roots.
    conn.UserObject->AddAlias(share, "pub", false, "r--");
    conn.HomeDirectory = home + "/";
    conn.PhysicalDirectory = home + "/";
    conn.SetFs(std::make_shared<const TConfinedFs>(std::vector<std::string>{home, share}));

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    for (bool detailed : {false, true}) {
        SCOPED_TRACE(detailed ? "LIST" : "NLST");
        const std::string whole = h.BuildListing(&conn, "", detailed);
        for (const char* name : {"a.txt", "sub", "in", "docs", "pub"})
            ASSERT_NE(whole.find(name), std::string::npos) << name << " in " << whole;
        int refused = 0;
        for (int headroom = 0; headroom < 16; ++headroom) {
            // open returns the lowest free descriptor, so opening and closing one gives the number
            // from which new descriptors will be handed out.
            const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lowestFree, 0);
            ::close(lowestFree);
            rlimit shortened = before;
            // A soft limit of lowestFree + headroom leaves at most headroom descriptors; with
            // lowestFree 5 and headroom 3, only 5, 6 and 7 can still be opened.
            shortened.rlim_cur = static_cast<rlim_t>(lowestFree + headroom);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &shortened), 0);
            std::string got;
            bool shortage = false;
            try {
                got = h.BuildListing(&conn, "", detailed);
            } catch (const TResourceShortage&) {
                shortage = true;
            }
            // The limit is restored before any assertion, so the test framework itself is never
            // short of descriptors.
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
            if (shortage)
                ++refused;
            else
                EXPECT_EQ(got, whole) << "headroom " << headroom;
        }
        // At least one limit must be tight enough to be refused, so that the refusal path is
        // actually reached.
        EXPECT_GT(refused, 0);
    }
}
