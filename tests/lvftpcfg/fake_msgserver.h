// An in-process message server that plays a running LvFTPSrv's part on the
// channel: it keeps each profile's state, answers the state questions, and
// records the server commands it was sent.
#pragma once
#include <algorithm>
#include "tests/support/tempdir.h"
#include "net/messages.h"
#include "platform/ini.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class FakeMessageServer {
public:
    std::map<int, bool> active{{1, true}, {2, false}};
    std::vector<std::string> commands;           // "9998" texts: "<profile>:<command>"
    std::map<std::string, std::string> replyFor; // a command's reply instead of "-OK"
    std::map<std::string, std::string> sessionInfo;
    std::vector<std::string> requests;
    std::optional<std::string> stateReply; // the answer to "AreYouActive?" instead of the state

    FakeMessageServer()
    {
        ini_ = dir_.File("fake.ini");
        pellom::IniFile(ini_).WriteInteger("LVMessageServer", "Port", 0);
        pellom::IniFile(ini_).WriteInteger("LVMessageServer", "Timeout", 5);
        server_ = std::make_unique<pellom::TLVMessageServer>(ini_);
        server_->OnInfoRequest = [this](pellom::TLVMessageServer*, const std::string& text, std::string& answer) {
            answer = Answer(text);
        };
        server_->Start();
    }
    int Port() const { return server_->LocalPort(); }
    void Stop() { server_->Stop(); }
    std::vector<std::string> CommandsSent() const { return commands; }
    // The same, profile by profile: each profile's commands in the order
    // they came; requests to different profiles travel on connections of
    // their own, so their order among each other is not kept.
    std::vector<std::string> CommandsByProfile() const
    {
        std::vector<std::string> out = commands;
        std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
            return std::atoi(a.c_str()) < std::atoi(b.c_str());
        });
        return out;
    }

private:
    std::string Answer(const std::string& text)
    {
        requests.push_back(text);
        const size_t a = text.find('|'), b = text.find('|', a + 1);
        const std::string code = text.substr(0, a);
        const int profile = std::atoi(text.substr(a + 1, b - a - 1).c_str());
        const std::string rest = text.substr(b + 1);
        if (code == "8001" && rest == "AreYouActive?" && stateReply)
            return *stateReply;
        if (code == "8001")
            return rest == "AreYouThere?" || active[profile] ? "answeryes" : "answerno";
        if (code == "9999")
            return sessionInfo[rest];
        if (code == "9998") {
            commands.push_back(std::to_string(profile) + ":" + rest);
            auto it = replyFor.find(rest);
            if (it != replyFor.end())
                return it->second;
            if (rest == "stopit")
                active[profile] = false;
            if (rest == "startit")
                active[profile] = true;
            return "-OK";
        }
        return "";
    }

    TempDir dir_;
    std::string ini_;
    std::unique_ptr<pellom::TLVMessageServer> server_;
};
