// Time to enumerate and format a large folder the way a LIST does.
// Usage: bench_listing [entries=50000] [rounds=5]
#include "common/listing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pellom;

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellom-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it writes through tmpl.data(); if it
    // fails, the run ends with status 1 before any file is made.
    if (!::mkdtemp(tmpl.data()))
        return 1;
    const std::string dir = tmpl;
    for (int i = 0; i < count; ++i) {
        // Names with i divisible by 50 end in .lnk and the rest in .dat, so the default 50000
        // gives 1000 .lnk files.
        const std::string name = dir + "/file-" + std::to_string(i) + (i % 50 == 0 ? ".lnk" : ".dat");
        int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) {
            // Only every 7th file gets 10 bytes, so the listed sizes are a mix of 0 and 10.
            if (i % 7 == 0)
                (void)::write(fd, "0123456789", 10);
            ::close(fd);
        }
    }
    SetListingDateToday();
    double best = 1e9;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        std::string out;
        EnumerateFolder(dir, [&](const TMySearchDir& e) {
            out += FormatListLine(dir, e);
            return true;
        });
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The fastest round is kept, so one slowed round does not raise the figure; bytes is the
        // size of the last round's output.
        best = std::min(best, ms);
        bytes = out.size();
    }
    std::printf("listing of %d entries (every 50th an unreadable .lnk): best %.1f ms over %d rounds, %zu bytes\n",
                count, best, rounds, bytes);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
