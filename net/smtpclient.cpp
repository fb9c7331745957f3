/*
 * An SMTP session for one message. Send checks for recipients, then Login connects and greets with
 * EHLO, falling back to HELO. SendMessage writes the whole MIME text into a temporary file through
 * a dot-stuffing writer, and SendEnvelope sends MAIL FROM and RCPT TO. SendData streams the file
 * after DATA, and Logout sends QUIT. SendEnvelope fills rejected_, and SendMessage reads it to
 * refuse a message that no recipient accepted.
 */
#include "net/smtpclient.h"

namespace pellom {

namespace {

// Writes through to the temporary file, doubling a '.' that starts a line
// (RFC 5321 transparency), so a body line "." or ".x" arrives intact.
class DotStuffingWriter : public TmsStream {
public:
    explicit DotStuffingWriter(TmsStream& out) : out_(out) { }
    int64_t Size() override { return out_.Size(); }
    int64_t Position() override { return out_.Position(); }
    void Seek(int64_t pos) override
    {
        out_.Seek(pos);
        // The line-start state is reset only when seeking to 0; any other position counts as
        // mid-line.
        atLineStart_ = pos == 0;
    }
    int64_t Read(char*, int64_t) override { throw EmsError("Stream is write-only"); }
    void Write(const char* buf, int64_t len) override
    {
        std::string s;
        s.reserve(size_t(len) + 16);
        for (int64_t i = 0; i < len; ++i) {
            if (atLineStart_ && buf[i] == '.')
                s += '.';
            s += buf[i];
            // The state carries over between Write calls, so a '\n' at the end of one buffer still
            // doubles a '.' that opens the next. For example, "a\n" then ".b" is written as
            // "a\n..b".
            atLineStart_ = buf[i] == '\n';
        }
        out_.Write(s.data(), int64_t(s.size()));
    }

private:
    TmsStream& out_;
    bool atLineStart_ = true;
};

// An envelope address never carries control characters into a command.
std::string EnvelopeAddress(const std::string& a)
{
    std::string r;
    // Every byte below 32 and byte 127 is dropped, so "a\r\nb" becomes "ab". Bytes from 128 up are
    // kept.
    for (char c : a)
        if (static_cast<unsigned char>(c) >= 32 && c != 127)
            r += c;
    return r;
}

} // namespace

TmsSMTPClient::TmsSMTPClient()
{
    DefaultPort = 25;
    SetPort(25);
}

int TmsSMTPClient::ReplyCode(const std::string& line)
{
    return ThreeDigitReplyCode(line);
}

void TmsSMTPClient::CheckHost()
{
    if (Host().empty())
        throw EmsError("Host property must be assigned");
}

void TmsSMTPClient::Connect()
{
    CheckHost();
    TmsClientSocket::Connect();
}

int TmsSMTPClient::RecipientCount() const
{
    if (!MailMessage)
        return 0;
    return MailMessage->Recipients.Count() + MailMessage->CC.Count() + MailMessage->BCC.Count();
}

int TmsSMTPClient::Send()
{
    // Nothing to deliver is a failure, not a completed session.
    if (RecipientCount() == 0)
        throw EmsError("Message has no recipients");
    Login();
    try {
        SendMessage();
        Logout();
    } catch (const EmsServerError&) {
        // Only EmsServerError triggers QUIT here; other exceptions propagate without it.
        Logout(); // an error here replaces the first one
        throw;
    }
    return 0;
}

void TmsSMTPClient::Login()
{
    CheckHost();
    Connect();
    if (GetResponse() != 220)
        throw EmsServerError(LastReply);
    std::string me = Winsock().LocalHostName();
    if (me.empty())
        me = "localhost";
    SendLine("EHLO " + me);
    // Any reply to EHLO other than 250 falls back to HELO, which accepts codes 200 to 300.
    if (GetResponse() == 250)
        return;
    SendLine("HELO " + me);
    int code = GetResponse();
    if (code < 200 || code > 300)
        throw EmsServerError(LastReply);
}

void TmsSMTPClient::SendEnvelope()
{
    if (OnSending)
        OnSending(this);
    // The count starts again for each envelope.
    rejected_ = 0;
    SendLine("MAIL FROM:<" + EnvelopeAddress(MailMessage ? MailMessage->Sender.Address : std::string()) + ">");
    if (GetResponse() != 250)
        throw EmsServerError(LastReply);
    if (!MailMessage)
        return;
    for (const TmsAddressList* list : {&MailMessage->Recipients, &MailMessage->CC, &MailMessage->BCC}) {
        for (int i = 0; i < list->Count(); ++i) {
            const std::string address = EnvelopeAddress(list->Items(i).Address);
            SendLine("RCPT TO:<" + address + ">");
            int code = GetResponse();
            if (code == 250 || code == 251)
                continue;
            // A rejection throws unless OnAddressRejected sets proceed; with proceed set, the
            // address is counted and skipped.
            ++rejected_;
            bool proceed = false;
            if (OnAddressRejected)
                OnAddressRejected(this, address, LastReply, proceed);
            if (!proceed)
                throw EmsServerError(LastReply);
        }
    }
}

void TmsSMTPClient::SendData(TmsStream& encoded)
{
    SendLine("DATA");
    if (GetResponse() != 354)
        throw EmsServerError(LastReply);
    // Dot-stuffing has already kept any body line from being a lone "."; the empty line and then
    // "." end the data.
    SendStream(encoded, 0);
    SendLine("");
    SendLine(".");
    if (GetResponse() != 250)
        throw EmsServerError(LastReply);
    if (OnSent)
        OnSent(this);
}

void TmsSMTPClient::SendMessage()
{
    // The message is encoded before any command is sent, so an unreadable attachment fails before
    // MAIL FROM.
    TmsTempFileStream encoded; // removed when this stage ends
    if (MailMessage) {
        if (OnPreparing)
            OnPreparing(this);
        DotStuffingWriter w(encoded);
        MailMessage->SaveToStream(w);
    }
    SendEnvelope();
    // A message that no recipient accepted was not delivered.
    if (RecipientCount() > 0 && rejected_ >= RecipientCount())
        throw EmsServerError(LastReply);
    SendData(encoded);
}

void TmsSMTPClient::Logout()
{
    SendLine("QUIT");
    if (GetResponse() != 221)
        throw EmsServerError(LastReply);
    Close();
}

} // namespace pellom
