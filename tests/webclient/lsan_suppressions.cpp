// Fontconfig keeps its caches until the process ends; the leak checker of
// sanitizer builds should not count them against the window tests.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
