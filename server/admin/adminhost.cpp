// The administration server of a real profile page.
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "server/admin/adminserver.h"
#include "server/engine/ftpserver.h"
#include "server/host/msgrequests.h"

namespace pellom {

namespace {

// Exposes one activity page and the profile pages to the admin server. It holds references, so
// both must outlive it.
class TPageAdminHost : public IAdminHost {
public:
    TPageAdminHost(TfrmActivity& page, IProfilePages& pages) : page_(page), pages_(pages) { }

    // A profile number of zero or below is reported as profile 1.
    int Profile() const override { return page_.ProfileNumber > 0 ? page_.ProfileNumber : 1; }
    std::shared_ptr<const TFtpOptionsObject> Options() const override { return page_.Options.load(); }
    void LogActivity(int Type, const std::string& Text, int Category) override
    {
        page_.LogActivity(Type, nullptr, Text, Category);
    }
    void FireEvent(int Kind, const std::string& Text) override { page_.FireEvent(Kind, nullptr, Text); }
    void SetCaption(const std::string& caption) override
    {
        page_.Caption = caption;
        // The signal lets views showing the page's caption update.
        emit page_.CaptionChanged(QString::fromStdString(caption));
    }
    TBanOptions BanOptions() const override { return page_.BanOptions(); }
    bool FtpListening() const override { return page_.FtpListening(); }
    // Without a running server there are no clients and the address is empty.
    int ClientCount() const override { return page_.Server ? page_.Server->SessionCount() : 0; }
    std::string FtpAddressPort() const override
    {
        return page_.Server ? page_.Server->Addr + ":" + page_.Server->Port : std::string();
    }
    void ShowPage() override { pages_.ShowPage(Profile()); }
    void StopFtpServer() override { page_.StopFtpServer(); }
    void StartFtpServer() override { page_.StartFtpServer(Profile()); }
    std::string LastStartError() const override { return page_.LastStartError; }
    void Reinitialize() override { page_.Reinitialize(); }
    void RestartLogCleanUp() override
    {
        // Stopping first ends any earlier period. The timer starts again only when either
        // log-keeping setting is above zero, and with none it stays stopped.
        page_.timCleanUp.stop();
        if (page_.Options && (page_.Options->KeepLogsDays > 0 || page_.Options->KeepMonthLogsDays > 0))
            page_.timCleanUp.start();
    }
    void RestartProgram() override { pages_.Restart(); }
    void CloseProgram() override { pages_.Terminate(); }
    TfrmActivity* Page() override { return &page_; }
    std::string AdminFolder() const override { return ServerPath + "Admin"; }
    std::string LogFolder() const override { return LogPath; }

private:
    TfrmActivity& page_;
    IProfilePages& pages_;
};

// The page's administration server together with its view of the page.
class TPageAdminServer : public IAdminServer {
public:
    // host_ is declared before server_, so it is built first and can be handed to server_.
    TPageAdminServer(TfrmActivity& page, IProfilePages& pages) : host_(page, pages), server_(host_)
    {
        // Every server made for a page gets the pages the hook adds.
        if (TAdminServer::AddPageBuilders)
            TAdminServer::AddPageBuilders(server_);
    }
    void Start(const std::string& addr, const std::string& port) override { server_.Start(addr, port); }
    void Stop() override { server_.Stop(); }
    bool Listening() const override { return server_.Listening(); }
    std::optional<std::string> ConnectionInfoText(const std::string& id) override
    {
        return server_.ConnectionInfoText(id);
    }

private:
    TPageAdminHost host_;
    TAdminServer server_;
};

} // namespace

// Empty until Install or some other code sets it.
std::function<void(TAdminServer&)> TAdminServer::AddPageBuilders;

void TAdminServer::Install(IProfilePages& pages)
{
    // A hook set before Install is kept; otherwise the standard pages are used.
    if (!AddPageBuilders)
        AddPageBuilders = AddStandardPages;
    // pages is captured by reference, so it must outlive every server this factory makes.
    TfrmActivity::AdminServerFactory = [&pages](TfrmActivity& page) -> std::unique_ptr<IAdminServer> {
        return std::make_unique<TPageAdminServer>(page, pages);
    };
}

} // namespace pellom
