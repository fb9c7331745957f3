// Every unit test program gets the variables the integration tests get
// (ctest's per-test ENVIRONMENT can't carry a list through test discovery).
#include <cstdlib>

namespace {
struct TestEnvironment {
    TestEnvironment()
    {
        ::setenv("PELLOM_BIN", PELLOM_TEST_BIN_DIR, 0);
        ::setenv("PELLOM_SOURCE", PELLOM_TEST_SOURCE_DIR, 0);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
} testEnvironment;
} // namespace

// fontconfig keeps what it allocates for the process's life; every test
// program that lays out text loads it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
