// fontconfig keeps what it allocates for the process's life; these are the
// only tests that load fonts.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
