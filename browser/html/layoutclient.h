// The window's side of the layout processes (PlmLayout, beside the
// program). Requests queue for up to kLayoutWorkers processes; each one
// gets kLayoutBudgetMs of its process's processor time, after which the
// process ends itself and the request fails as OverBudget (a process is
// also limited to 1 GiB of data: OutOfMemory). A cancelled request that
// is being laid out ends its process; a new one starts when needed. The
// window never waits for a layout except for a print (RunNow), which waits
// at most for the budget.
//
// Answers come from the event loop, never from inside Submit() or
// Cancel(); a style sheet a layout asks for is asked of the request's
// sheet handler while the layout waits (the handler may fetch it, with an
// event loop of its own).
#pragma once
#include "browser/html/layoutmodel.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QProcess;
class QTimer;

namespace pellom::html {

// Processor time one layout may take.
inline constexpr int kLayoutBudgetMs = 2000;
// A layout process that answers nothing for this long while it works (a
// style sheet it waits for doesn't count) is ended: on a machine so busy
// that the budget's processor time takes this long, or one that hangs.
inline constexpr int kLayoutSilenceMs = 60000;
inline constexpr int kLayoutWorkers = 2;

struct LayoutOutcome {
    // Missing: there is no layout program; NotStarted: it could not be
    // started (no processes or descriptors left); Failed: it broke, or
    // answered nothing for kLayoutSilenceMs while it worked.
    enum Status { Done, OverBudget, OutOfMemory, Failed, Missing, NotStarted } status = Failed;
    std::shared_ptr<const LayoutResult> result; // Done
};

class LayoutClient : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        // A style sheet the layout needs (absolute address); false: none.
        std::function<bool(const QString& url, bool printing, QString& css, QString& baseUrl)> sheet;
        std::function<void(const LayoutOutcome&)> done;
    };

    static LayoutClient& Instance();

    // Queues request (its id is set here) and returns that id.
    quint64 Submit(LayoutRequest request, Handlers handlers);
    // done is not called for it; a request being laid out ends its process.
    void Cancel(quint64 id);
    // Lays request out now, waiting for it (no event loop runs meanwhile).
    LayoutOutcome RunNow(LayoutRequest request, Handlers handlers);
    // Starts a process ahead of the first page (its fonts take a moment).
    void Prestart();
    // Ends every process (the program ends).
    void Shutdown();

    // The processor time a request gets (the sanitizer build's code is
    // several times slower: it gets more).
    int BudgetMs() const;
    void SetBudgetMs(int ms) { budgetMs_ = ms; }
    // How long a working process may stay silent (tests shorten it).
    int SilenceMs() const { return silenceMs_ > 0 ? silenceMs_ : kLayoutSilenceMs; }
    void SetSilenceMs(int ms) { silenceMs_ = ms; }
    // The layout program: PlmLayout beside this program, else in the
    // folder PELLOM_BIN names; empty when there is none.
    static QString Program();

    // Processes running now, and those laying a request out, by process id.
    QList<qint64> ProcessIds() const;
    QList<qint64> BusyProcessIds() const;
    int Queued() const;

private:
    LayoutClient();
    ~LayoutClient() override;
    struct Worker;
    struct Job;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::map<quint64, std::shared_ptr<Job>> jobs_;
    std::vector<quint64> queue_;
    quint64 nextId_ = 1;
    QTimer* watch_ = nullptr; // ends silent processes
    int budgetMs_ = 0;
    int silenceMs_ = 0;
    bool shutDown_ = false;

    Worker* Spawn(bool forNow);
    void Dispatch();
    void Send(Worker& w, Job& job);
    void OnOutput(Worker* w);
    void OnEnded(Worker* w, int exitCode, bool crashed);
    void Finish(const std::shared_ptr<Job>& job, LayoutOutcome outcome);
    void Retire(Worker* w);
    void Watch();
};

} // namespace pellom::html
