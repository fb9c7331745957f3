// Runs a helper script with the system Python (which has the mail and FTP
// server packages). The child's stdin is a pipe that only this object holds:
// the scripts end when it closes, so a crashed test leaves nothing behind.
// The destructor kills the child and reaps it.
#pragma once
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pellom::pypeer {

inline std::string SourceDir()
{
    const char* s = std::getenv("PELLOM_SOURCE");
    return s ? s : ".";
}

class PythonPeer {
public:
    explicit PythonPeer(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> argv{"/usr/bin/python3", "-u"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
    }
    ~PythonPeer() { Stop(); }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Next line of the child's output, without its LF; throws after timeoutMs
    // or at end of output.
    std::string ReadLine(int timeoutMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto p = buf_.find('\n');
            if (p != std::string::npos) {
                std::string line = buf_.substr(0, p);
                buf_.erase(0, p + 1);
                return line;
            }
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count());
            if (left <= 0)
                throw std::runtime_error("peer said nothing in time; so far: " + buf_);
            pollfd pfd{stdout_, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0)
                continue;
            char tmp[4096];
            ssize_t n = read(stdout_, tmp, sizeof tmp);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                throw std::runtime_error("peer output ended; so far: " + buf_);
            }
            buf_.append(tmp, size_t(n));
        }
    }
    // Everything the child prints until it exits (or timeoutMs), and its exit
    // status (-1 when it had to be killed).
    int Wait(std::string& output, int timeoutMs = 60000)
    {
        output = buf_;
        buf_.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count());
            if (left <= 0)
                break;
            pollfd pfd{stdout_, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0)
                continue;
            char tmp[4096];
            ssize_t n = read(stdout_, tmp, sizeof tmp);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output.append(tmp, size_t(n));
        }
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        Stop();
        return -1;
    }
    void Stop()
    {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdout_ >= 0) {
            close(stdout_);
            stdout_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buf_;
};

} // namespace pellom::pypeer
