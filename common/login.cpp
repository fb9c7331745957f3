/*
 * Decides logins and builds the session's account. AuthenticateUser first looks for a stored
 * account line. A name without one that is "anonymous" gets the built-in anonymous account; any
 * other name is tried as a system account through a TNTLogon from the planted factory, or else
 * from TPamLogon. TPamLogon runs one PAM transaction per Logon: Converse answers PAM's prompts
 * from the object's own UserName and Password, and the open handle serves as the token until
 * Logoff or the destructor ends it. Only a true result leaves an account in the caller's pointer.
 */
#include "common/login.h"

#include "common/datamodel_p.h"
#include "common/fields.h"
#include "common/profile_options.h"
#include "common/records.h"
#include "common/serverutils.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <security/pam_appl.h>
#include <stdexcept>
#include <system_error>

namespace pellom {

namespace {

// Guards g_factory, which SetNTLogonFactory may replace while logins run.
std::mutex g_factoryMutex;
NTLogonFactory g_factory;

std::unique_ptr<TNTLogon> MakeLogon()
{
    // The factory is copied under the lock and called after the lock is released, so a concurrent
    // replacement can't destroy it mid-call and a slow factory doesn't hold the mutex.
    NTLogonFactory f;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        f = g_factory;
    }
    if (f)
        return f();
    return std::make_unique<TPamLogon>(PamServiceName());
}

// data is the TNTLogon that Logon put in pam_conv. Hidden prompts get Password and echoed prompts
// get UserName; info and error messages get an entry whose resp is null, since calloc zeroes the
// array. Any other style, or a failed strdup, frees the replies made so far and the array itself,
// so PAM receives either a full array or none.
int Converse(int count, const struct pam_message** msg, struct pam_response** resp, void* data)
{
    if (count <= 0 || !resp)
        return PAM_CONV_ERR;
    auto* creds = static_cast<const TNTLogon*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (msg[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: answer = creds->Password.c_str(); break;
        case PAM_PROMPT_ECHO_ON: answer = creds->UserName.c_str(); break;
        case PAM_TEXT_INFO:
        case PAM_ERROR_MSG: break;
        default:
            for (int j = 0; j < i; ++j)
                std::free(replies[j].resp);
            std::free(replies);
            return PAM_CONV_ERR;
        }
        if (answer) {
            replies[i].resp = ::strdup(answer);
            if (!replies[i].resp) {
                for (int j = 0; j < i; ++j)
                    std::free(replies[j].resp);
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *resp = replies;
    return PAM_SUCCESS;
}

} // namespace

TPamLogon::TPamLogon(std::string service) : service_(std::move(service)) { }

TPamLogon::~TPamLogon()
{
    if (userToken_)
        ::pam_end(reinterpret_cast<pam_handle_t*>(userToken_), PAM_SUCCESS);
}

bool TPamLogon::Logon()
{
    // The conversation reads the credentials of this object, which outlives
    // the transaction as long as Logoff runs before it is destroyed.
    pam_conv conv{&Converse, static_cast<TNTLogon*>(this)};
    // A transaction left open by an earlier successful Logon is ended first, so each object holds
    // at most one open handle.
    pam_handle_t* h = nullptr;
    if (userToken_) {
        ::pam_end(reinterpret_cast<pam_handle_t*>(userToken_), PAM_SUCCESS);
        userToken_ = 0;
    }
    int rc = ::pam_start(service_.c_str(), UserName.c_str(), &conv, &h);
    if (rc != PAM_SUCCESS) {
        errorCode_ = static_cast<uint32_t>(rc);
        return false;
    }
    // Account checks run only after the password passes; PAM_DISALLOW_NULL_AUTHTOK refuses
    // accounts with an empty password.
    rc = ::pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS)
        rc = ::pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A failed handle is ended with its failing code and not kept; errorCode_ holds that PAM code.
    if (rc != PAM_SUCCESS) {
        ::pam_end(h, rc);
        errorCode_ = static_cast<uint32_t>(rc);
        return false;
    }
    userToken_ = reinterpret_cast<uintptr_t>(h);
    errorCode_ = 0;
    return true;
}

bool TPamLogon::Logoff(uintptr_t token)
{
    if (!token) {
        errorCode_ = static_cast<uint32_t>(PAM_SYSTEM_ERR);
        return false;
    }
    int rc = ::pam_end(reinterpret_cast<pam_handle_t*>(token), PAM_SUCCESS);
    // userToken_ is cleared only when the token is this object's own handle, so the destructor
    // won't end it a second time.
    if (token == userToken_)
        userToken_ = 0;
    errorCode_ = rc == PAM_SUCCESS ? 0 : static_cast<uint32_t>(rc);
    return rc == PAM_SUCCESS;
}

std::string PamServiceName()
{
    std::string name = ReadGeneralRegistry("PamService");
    return name.empty() ? std::string("pellom") : name;
}

void SetNTLogonFactory(NTLogonFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

bool AuthenticateUser(std::unique_ptr<TUserProfile>& profile, const TUserGroups& groups, const std::string& userName,
                      const std::string& password, int serverNumber, bool forceAnonymous)
{
    // Cleared first, so every false return, and the exception below, leaves profile null.
    profile.reset();
    const std::string line = FindUserLine(userName);
    // Compared in lower case, so "Anonymous" counts too.
    const bool anonymousName = AsciiLower(userName) == "anonymous";

    if (line.empty() && !anonymousName) {
        // System accounts: only under the service, and only where allowed.
        if (!RunsUnderService())
            return false;
        // The name becomes part of the home folder's path.
        if (!IsValidLogin(userName))
            return false;
        TFtpOptionsObject options;
        options.LoadOptions(serverNumber);
        if (!options.NTAllowLogon)
            return false;
        std::unique_ptr<TNTLogon> logon = MakeLogon();
        logon->UserName = userName;
        logon->DomainName = options.NTDomain;
        logon->Password = password;
        logon->LogonType = 3;     // network logon
        logon->LogonProvider = 0; // default provider
        if (!logon->Logon())
            return false;

        auto account = std::make_unique<TUserProfile>();
        account->UserGroup = options.NTUserGroup;
        account->Transient = true;
        account->LogonToken = logon->UserToken();
        // Logoff ends the logon's transaction right away; the account keeps only the token's
        // value.
        logon->Logoff(account->LogonToken);
        account->Login = userName;
        account->SetPassword(password);
        account->Date1 = DateTimeNow();
        // For example, "/home/ftp/%%USER%%" with user "user1" becomes "/home/ftp/user1";
        // IsValidLogin above has checked the name.
        account->HomeDir = ReplaceAllText(options.NTUserLocation, "%%USER%%", userName);
        std::error_code ec;
        // A missing home folder is created, and failing to create it throws instead of returning
        // false.
        if (!std::filesystem::is_directory(account->HomeDir, ec) && !ForceDirectoriesEx(account->HomeDir, true))
            throw std::runtime_error("Unable to create directory");
        account->Fullname = options.NTDomain + "/" + userName;
        ApplyGroupSettings(*account, groups);
        profile = std::move(account);
        return true;
    }

    auto account = std::make_unique<TUserProfile>();
    // This default is replaced by NumClientLogins for the built-in anonymous account, and by
    // LoadFromLine for a stored one when the line sets it.
    account->MaxConnections = 99;
    if (line.empty()) {
        TFtpOptionsObject options;
        options.LoadOptions(serverNumber);
        account->CanRead = true;
        account->SpeedLimit = options.SpeedLimit;
        account->AllowMultipleLogin = options.AllowMultipleLogins;
        account->MaxConnections = options.NumClientLogins;
        account->Login = userName;
        account->SetPassword(password);
        account->UserGroup = options.AnonymousGroup;
        account->HomeDir = options.AnonymousDirectory;
        // Limited to this profile, so the ActiveProfiles check below passes.
        account->ActiveProfiles = std::to_string(serverNumber);
        account->BuiltInAnonymous = true;
        // forceAnonymous admits the anonymous account even when the profile has anonymous logins
        // off.
        if (!forceAnonymous && !options.Anonymous)
            return false;
    } else {
        account->LoadFromLine(line);
    }

    // An empty list allows every profile; "1,3" refuses a login on profile 2.
    if (!Trim(account->ActiveProfiles).empty() &&
        !FieldInList(account->ActiveProfiles, std::to_string(serverNumber), ','))
        return false;

    if (line.empty())
        ApplyGroupSettings(*account, groups);
    else
        ApplyAccountGroups(*account, groups);

    // A stored account named "anonymous" takes any non-empty password: it is
    // the anonymous FTP account, while the profile lets anonymous logins in.
    // With them off it is an account like any other, its own password only.
    bool anyPassword = false;
    // A non-empty password is accepted as is for the built-in account or under forceAnonymous; for
    // a stored "anonymous" account, it is accepted only when the profile's Anonymous flag is set.
    // An empty password never takes this path.
    if (anonymousName && !password.empty()) {
        if (line.empty() || forceAnonymous) {
            anyPassword = true;
        } else {
            TFtpOptionsObject options;
            options.LoadOptions(serverNumber);
            anyPassword = options.Anonymous;
        }
    }
    if (password == account->GetPassword() || anyPassword) {
        profile = std::move(account);
        return true;
    }
    return false;
}

} // namespace pellom
