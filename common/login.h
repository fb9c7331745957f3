// The login check: stored accounts, the anonymous account and system
// accounts (through PAM when the server runs as the service and the profile
// allows it).
#pragma once
#include "common/groups.h"
#include "common/users.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pellom {

// Logon of a system account. ErrorCode is 0 after a successful call, else
// the error of the last call; UserToken is the handle of the last successful
// logon, released with Logoff.
class TNTLogon {
public:
    virtual ~TNTLogon() = default;

    std::string UserName;
    std::string DomainName;
    std::string Password;
    uint32_t LogonType = 0;
    uint32_t LogonProvider = 0;

    uint32_t ErrorCode() const { return errorCode_; }
    uintptr_t UserToken() const { return userToken_; }

    virtual bool Logon() = 0;
    virtual bool Logoff(uintptr_t token) = 0;

protected:
    uint32_t errorCode_ = 0;
    uintptr_t userToken_ = 0;
};

// PAM: the service name selects the stack in /etc/pam.d. The token is the
// open PAM transaction, ended by Logoff. DomainName is not used.
class TPamLogon : public TNTLogon {
public:
    explicit TPamLogon(std::string service);
    ~TPamLogon() override;
    bool Logon() override;
    bool Logoff(uintptr_t token) override;

private:
    std::string service_;
};

// [GeneralRegistry] PamService, "pellom" when empty.
std::string PamServiceName();

// Makes the logon used by AuthenticateUser for system accounts; tests plant a
// fake. An empty factory restores the PAM one.
using NTLogonFactory = std::function<std::unique_ptr<TNTLogon>()>;
void SetNTLogonFactory(NTLogonFactory factory);

// Decides whether UserName and Password may log in to profile ServerNumber
// and builds the session's account into Profile (null on false). Throws
// std::runtime_error("Unable to create directory") when a system account's
// home folder can't be made.
bool AuthenticateUser(std::unique_ptr<TUserProfile>& profile, const TUserGroups& groups, const std::string& userName,
                      const std::string& password, int serverNumber, bool forceAnonymous);

} // namespace pellom
