/*
 * Handles the console request that sets a profile's web administration password.
 * RunAdminPasswordRequest checks the /p: index against the NumServers count of the profiles file,
 * then reads the password: twice without echo at a terminal, otherwise one line. The password and
 * an optional /l: login go through the account rules, and the password is scrambled by
 * TFtpOptionsObject. Everything is written to the profile's section in one WriteStrings call. The
 * profile's options are then read back to report the login and the web administration address.
 */
#include "tools/kit/adminpassword.h"

#include "common/accountrules.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "platform/ini.h"
#include "tools/kit/kit.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace pellom {

namespace {

// Strips every trailing CR or LF, so "secret\r" from a CRLF pipe gives "secret". At end of input
// the line is empty.
std::string ReadLine(std::istream& in)
{
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// A line typed at the terminal without showing it.
std::string ReadHidden(std::istream& in, std::ostream& out, const char* prompt)
{
    out << prompt << std::flush;
    termios old{};
    // When stdin is not a terminal, tcgetattr fails and echo is left alone, so piped input is read
    // the same way.
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const std::string line = ReadLine(in);
    // Puts the saved settings back right after the read, so the terminal echoes again even when
    // the caller then refuses the password.
    if (tty)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter the user typed was not echoed, so a newline is written to keep the next output on
    // its own line.
    out << '\n';
    return line;
}

} // namespace

bool IsAdminPasswordRequest(const std::vector<std::string>& params)
{
    return FindSwitch(params, "/AdminPassword") >= 0 || FindSwitch(params, "-AdminPassword") >= 0;
}

int RunAdminPasswordRequest(const std::vector<std::string>& params, std::istream& in, std::ostream& out,
                            std::ostream& err, bool terminal)
{
    const std::string file = ProfilesFileName();
    IniFile ini(file, 0600);
    const int64_t profiles = ini.ReadInteger("General", "NumServers", 1);
    const std::optional<std::string> index = SwitchValue(params, 'p');
    const std::optional<int64_t> n = index ? ParseIniInteger(*index) : std::nullopt;
    // The count defaults to 1 when NumServers is missing. For example, with NumServers=3, "/p:4",
    // "/p:0" or "/p:abc" ends here before any password is asked.
    if (!n || *n < 1 || *n > profiles) {
        err << "PellomKit: /AdminPassword needs /p:<profile> with a profile from 1 to " << profiles << ".\n";
        return kKitExitError;
    }
    std::string password;
    if (terminal) {
        password = ReadHidden(in, out, "New administrator password: ");
        // A mismatch ends the request before any rule is checked or anything is written.
        if (ReadHidden(in, out, "The same again: ") != password) {
            err << "PellomKit: the two passwords differ; nothing changed.\n";
            return kKitExitError;
        }
    } else {
        password = ReadLine(in);
    }
    // Empty is the shipped state, refused below with the shipped password.
    if (!password.empty())
        if (std::string why = CredentialRefusal(TUserFieldKind::Password, "Administrator password", password);
            !why.empty()) {
            err << "PellomKit: " << why << " Nothing changed.\n";
            return kKitExitError;
        }
    const std::optional<std::string> login = SwitchValue(params, 'l');
    if (login)
        if (std::string why = CredentialRefusal(TUserFieldKind::Login, "Administrator login", *login); !why.empty()) {
            err << "PellomKit: " << why << " Nothing changed.\n";
            return kKitExitError;
        }
    TFtpOptionsObject scrambled;
    scrambled.SetAdminPassword(password);
    // Checked on the scrambled form. The empty password, which skipped the rule check above, is
    // refused here together with the shipped one.
    if (scrambled.AdminPasswordIsOpen()) {
        err << "PellomKit: the password is empty or the one shipped with every install; nothing changed.\n";
        return kKitExitError;
    }
    const std::string section = "FTP_" + std::to_string(*n);
    std::vector<IniWrite> writes = {{section, "AdminPassword", scrambled.AdminPassword},
                                    {"Global", "4.8.0.0_" + std::to_string(*n), "1"}};
    if (login)
        writes.push_back({section, "AdminLogin", *login});
    try {
        // All values go in one call. The mode is then set to 0600 again; a failure there is only a
        // warning, because the values are already stored.
        ini.WriteStrings(writes);
        // The file now holds a secret.
        if (::chmod(file.c_str(), 0600) != 0)
            err << "PellomKit: warning: could not make " << file << " readable by its owner only.\n";
    } catch (const std::exception& e) {
        err << "PellomKit: " << e.what() << '\n';
        return kKitExitError;
    }
    // Say what to log in with, and where: "0.0.0.0" is the machine's first
    // local address, not this machine's loopback.
    TFtpOptionsObject o;
    // Reading the options back means the login reported is the /l: value when one was given,
    // otherwise the one already stored.
    o.ReadOptions(static_cast<int>(*n));
    const std::string where = o.AdminAddr.empty() || o.AdminAddr == "0.0.0.0" ? FirstLocalIPv4() : o.AdminAddr;
    out << "The administrator password of profile " << *n << " is set; the login is \"" << o.AdminLogin
        << "\". The server takes it at its next start and then offers its web administration on http://" << where
        << ":" << o.AdminPort << "/.\n";
    return kKitExitOk;
}

} // namespace pellom
