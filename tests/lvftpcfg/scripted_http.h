// A scripted HTTP peer on 127.0.0.1: for each connection it reads the
// request head, records it, sends the next scripted answer and closes (or
// keeps the connection open until the client goes, or never answers).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedHttpPeer {
public:
    struct Answer {
        std::string bytes;
        bool holdOpen = false; // wait for the client to close first
        bool silent = false;   // never answer; wait for the client to close
    };

    explicit ScriptedHttpPeer(std::deque<Answer> answers) : answers_(std::move(answers))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // "{port}" in an answer stands for the port (names that carry it).
        for (Answer& answer : answers_)
            for (size_t at; (at = answer.bytes.find("{port}")) != std::string::npos;)
                answer.bytes.replace(at, 6, std::to_string(port_));
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedHttpPeer()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int Port() const { return port_; }
    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    void Run()
    {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, size_t(n));
            }
            Answer answer;
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(head);
                if (!answers_.empty()) {
                    answer = answers_.front();
                    answers_.pop_front();
                }
            }
            if (!answer.silent)
                ::send(c, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
            if (answer.holdOpen || answer.silent)
                while (::recv(c, buf, sizeof buf, 0) > 0) { }
            ::close(c);
        }
    }

    std::deque<Answer> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
