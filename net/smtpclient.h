// SMTP client: sends one TmsMessage per session (connect, EHLO or HELO,
// MAIL FROM, RCPT TO per recipient, DATA, QUIT). No authentication.
#pragma once
#include "net/mimemessage.h"
#include "net/socket.h"

#include <functional>
#include <memory>
#include <string>

namespace pellom {

class TmsSMTPClient : public TmsClientSocket {
public:
    using NotifyEvent = std::function<void(TmsSMTPClient*)>;
    // Proceed starts false; a handler that sets it lets the session go on
    // with the remaining recipients.
    using AddressRejectEvent =
        std::function<void(TmsSMTPClient*, const std::string& address, const std::string& reply, bool& proceed)>;

    TmsSMTPClient(); // Port and DefaultPort 25

    TmsMessage* MailMessage = nullptr; // not owned
    NotifyEvent OnPreparing;
    NotifyEvent OnSending;
    NotifyEvent OnSent;
    AddressRejectEvent OnAddressRejected;

    // The whole session; 0 when it completed. Failures are exceptions:
    // EmsError, EmsServerError (the reply line), EmsTimedOutError,
    // EmsCanceledError, EWinsockError, EFileError (an attachment).
    int Send();
    void Login();
    void SendMessage();
    void Logout();
    void CheckHost();

    int RecipientCount() const;

    int ReplyCode(const std::string& line) override;
    void Connect() override;

private:
    void SendEnvelope();
    void SendData(TmsStream& encoded);

    int rejected_ = 0;
};

} // namespace pellom
