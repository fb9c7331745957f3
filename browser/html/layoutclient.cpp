/*
 * Runs layout requests in separate layout processes and hands their answers back through the event
 * loop. Submit keeps a Job in jobs_ and its id in queue_, and Dispatch gives queued jobs to an
 * idle pooled worker, or to a new one while fewer than kLayoutWorkers live. Send writes the framed
 * request, and OnOutput reads framed messages back: a sheet request is answered through the job's
 * sheet handler, while a result or an unknown message finishes the job. OnEnded turns a process's
 * end into an outcome, and Finish posts the done handler as a queued call. RunNow uses its own
 * forNow worker and blocks until it has an outcome, while Watch ends pooled workers that stay
 * silent past SilenceMs.
 */
#include "browser/html/layoutclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>

namespace pellom::html {

// One request's state. A queued job is owned by jobs_ and shared with the worker laying it out; a
// RunNow job lives on RunNow's stack. finished lets only the first outcome count. worker is weak,
// so a retired worker is not kept alive by its job.
struct LayoutClient::Job {
    quint64 id = 0;
    QByteArray message; // the request, framed
    Handlers handlers;
    bool sync = false;
    bool finished = false;
    LayoutOutcome outcome;
    std::weak_ptr<Worker> worker;
};

// One layout process. Pooled workers serve the queue; a forNow worker serves only RunNow, and
// Dispatch, Prestart and Watch pass it by. buffer collects standard output until wire::Take finds
// a whole message in it.
struct LayoutClient::Worker {
    QPointer<QProcess> process;
    QElapsedTimer quiet; // since it was sent its request or last answered
    QByteArray buffer;
    std::shared_ptr<Job> job; // what it lays out now
    bool forNow = false;      // kept for RunNow
    bool ended = false;
    bool askingSheet = false; // the window fetches a sheet it waits for
};

namespace {
// A print waits this much longer than the budget before it gives up on a
// process that neither answers nor spends processor time (a loaded machine).
constexpr int kWaitFactor = 4;
// With the default budget of 2000 ms, a print waits 2000 * 4 + 10000 = 18000 ms of wall time.
constexpr int kWaitExtraMs = 10000;
} // namespace

// Made on first use as a child of the application object. If that object is deleted, the QPointer
// becomes null and the next call makes a new client.
LayoutClient& LayoutClient::Instance()
{
    static QPointer<LayoutClient> instance;
    if (!instance)
        instance = new LayoutClient;
    return *instance;
}

// Shutdown is tied to aboutToQuit, so the processes end while the application still exists. The
// watch timer is only set up here; Send starts it.
LayoutClient::LayoutClient() : QObject(QCoreApplication::instance())
{
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LayoutClient::Shutdown);
    watch_ = new QTimer(this);
    watch_->setInterval(1000);
    connect(watch_, &QTimer::timeout, this, &LayoutClient::Watch);
}

// Runs each second while a pooled worker has a job. Silent workers are gathered first, because
// OnEnded retires them and erases them from workers_, which would break the loop over it. A silent
// worker ends as a crash, so its job fails as Failed. The timer stops once no pooled worker has
// work.
void LayoutClient::Watch()
{
    std::vector<Worker*> silent;
    bool working = false;
    for (const auto& w : workers_) {
        if (!w->job || w->ended || w->forNow)
            continue;
        working = true;
        // Waiting for a style sheet is no silence of the layout's.
        if (!w->askingSheet && w->quiet.isValid() && w->quiet.elapsed() > SilenceMs())
            silent.push_back(w.get());
    }
    for (Worker* w : silent)
        OnEnded(w, -1, true);
    if (!working)
        watch_->stop();
}

LayoutClient::~LayoutClient()
{
    Shutdown();
}

// A budget of zero or less set by SetBudgetMs falls back to kLayoutBudgetMs. Under the address
// sanitizer the budget is four times as long, so 2000 ms becomes 8000 ms.
int LayoutClient::BudgetMs() const
{
    int ms = budgetMs_ > 0 ? budgetMs_ : kLayoutBudgetMs;
#if defined(__SANITIZE_ADDRESS__)
    ms *= 4;
#endif
    return ms;
}

// The file beside the executable wins. The folder named by PELLOM_BIN is tried only when that file
// is not there.
QString LayoutClient::Program()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/PlmLayout");
    if (QFileInfo(beside).isExecutable())
        return beside;
    const QString bin = qEnvironmentVariable("PELLOM_BIN");
    if (!bin.isEmpty() && QFileInfo(bin + QStringLiteral("/PlmLayout")).isExecutable())
        return bin + QStringLiteral("/PlmLayout");
    return {};
}

// Skips ended workers and processes that have no id yet, such as one that is still starting.
QList<qint64> LayoutClient::ProcessIds() const
{
    QList<qint64> out;
    for (const auto& w : workers_)
        if (w->process && !w->ended && w->process->processId() > 0)
            out << w->process->processId();
    return out;
}

// Like ProcessIds, but only workers with a job attached, RunNow's included.
QList<qint64> LayoutClient::BusyProcessIds() const
{
    QList<qint64> out;
    for (const auto& w : workers_)
        if (w->process && !w->ended && w->job && w->process->processId() > 0)
            out << w->process->processId();
    return out;
}

int LayoutClient::Queued() const
{
    return int(queue_.size());
}

// Returns nullptr when there is no program or after Shutdown. The handlers capture the raw pointer
// and look the worker up again, so a signal from a retired worker finds nothing. A failure to
// start arrives as FailedToStart and ends the worker, and OnEnded then reports NotStarted.
LayoutClient::Worker* LayoutClient::Spawn(bool forNow)
{
    const QString program = Program();
    if (program.isEmpty() || shutDown_)
        return nullptr;
    auto w = std::make_shared<Worker>();
    w->forNow = forNow;
    auto* p = new QProcess(this);
    w->process = p;
    p->setProgram(program);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Worker* raw = w.get();
    connect(p, &QProcess::readyReadStandardOutput, this, [this, raw] { OnOutput(raw); });
    connect(p, &QProcess::finished, this,
            [this, raw](int code, QProcess::ExitStatus status) { OnEnded(raw, code, status == QProcess::CrashExit); });
    connect(p, &QProcess::errorOccurred, this, [this, raw](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            OnEnded(raw, -1, true);
    });
    workers_.push_back(w);
    // The worker is in workers_ before start, so any signal start emits can find it.
    p->start(QIODevice::ReadWrite);
    return raw;
}

// Spawns a pooled worker only when no live pooled worker exists, idle or busy, so calling this
// twice starts one process.
void LayoutClient::Prestart()
{
    if (std::none_of(workers_.begin(), workers_.end(), [](const auto& w) { return !w->forNow && !w->ended; }))
        Spawn(false);
}

// Ids come from one counter shared with RunNow and are never reused. The request is framed once
// here. Dispatch may send it at once, but done comes only later, through Finish's queued call.
quint64 LayoutClient::Submit(LayoutRequest request, Handlers handlers)
{
    request.id = nextId_++;
    request.budgetMs = BudgetMs();
    auto job = std::make_shared<Job>();
    job->id = request.id;
    job->message = wire::Frame(wire::Request, wire::Encode(request));
    job->handlers = std::move(handlers);
    jobs_[job->id] = job;
    queue_.push_back(job->id);
    Dispatch();
    return job->id;
}

// Loops until the queue is empty or no worker can be had. Example with kLayoutWorkers 2 and three
// requests queued: two workers spawn and take two jobs, and the third waits until a result or a
// process's end calls Dispatch again. An id missing from jobs_ is dropped without sending.
void LayoutClient::Dispatch()
{
    while (!queue_.empty() && !shutDown_) {
        auto idle = std::find_if(workers_.begin(), workers_.end(),
                                 [](const auto& w) { return !w->forNow && !w->ended && !w->job; });
        Worker* w = idle != workers_.end() ? idle->get() : nullptr;
        if (!w) {
            const auto running =
                std::count_if(workers_.begin(), workers_.end(), [](const auto& x) { return !x->forNow && !x->ended; });
            if (running >= kLayoutWorkers)
                return;
            w = Spawn(false);
            if (!w) {
                // No layout program: every request fails alike.
                const std::vector<quint64> waiting = std::exchange(queue_, {});
                for (quint64 id : waiting)
                    if (auto it = jobs_.find(id); it != jobs_.end())
                        Finish(it->second, {LayoutOutcome::Missing, nullptr});
                return;
            }
        }
        const quint64 id = queue_.front();
        queue_.erase(queue_.begin());
        const auto it = jobs_.find(id);
        if (it != jobs_.end())
            Send(*w, *it->second);
    }
}

// The worker's owning pointer is looked up so that job.worker can be weak. A sync job gets a
// non-owning aliasing pointer to RunNow's stack Job, which RunNow clears before it returns. The
// watch timer is started only for queued jobs; RunNow keeps its own patience.
void LayoutClient::Send(Worker& w, Job& job)
{
    for (const auto& x : workers_)
        if (x.get() == &w)
            job.worker = x;
    w.job = jobs_.count(job.id) ? jobs_[job.id] : nullptr;
    if (job.sync)
        w.job = std::shared_ptr<Job>(std::shared_ptr<Job>{}, &job); // not owned: RunNow holds it
    w.quiet.start();
    w.process->write(job.message);
    if (!job.sync && !watch_->isActive())
        watch_->start();
}

// Each whole message is handled in turn until none is left or the worker ends.
void LayoutClient::OnOutput(Worker* raw)
{
    // The worker may end (and go) while a sheet is fetched: hold it.
    std::shared_ptr<Worker> w;
    for (const auto& x : workers_)
        if (x.get() == raw)
            w = x;
    if (!w || !w->process || w->ended)
        return;
    w->buffer += w->process->readAllStandardOutput();
    wire::Type type{};
    QByteArray body;
    while (!w->ended && w->process && wire::Take(w->buffer, type, body)) {
        switch (type) {
        case wire::Ready: break;
        // The sheet handler runs synchronously, and askingSheet keeps Watch from counting that
        // wait. When the ask does not decode or there is no handler, a default-constructed answer
        // is sent back.
        case wire::NeedSheet: {
            wire::SheetAsk ask;
            const std::shared_ptr<Job> job = w->job;
            wire::SheetAnswer answer;
            if (wire::Decode(body, ask) && job && job->handlers.sheet) {
                w->askingSheet = true;
                answer.ok = job->handlers.sheet(ask.url, ask.printing, answer.css, answer.baseUrl);
                w->askingSheet = false;
            }
            // Cancelled, or ended, while the sheet was fetched.
            if (w->ended || !w->process || w->job != job)
                return;
            w->quiet.start(); // the wait was the window's, not the layout's
            w->process->write(wire::Frame(wire::Sheet, wire::Encode(answer)));
            break;
        }
        // The job is detached first, so the worker counts as idle for Dispatch. An answer that
        // does not decode fails the job and ends the process, since its stream may be out of step.
        // A forNow worker does not dispatch, because it takes no queued jobs.
        case wire::Result: {
            auto result = std::make_shared<LayoutResult>();
            const std::shared_ptr<Job> job = std::exchange(w->job, nullptr);
            if (!wire::Decode(body, *result)) {
                if (job)
                    Finish(job, {LayoutOutcome::Failed, nullptr});
                Retire(w.get());
                Dispatch();
                return;
            }
            if (job)
                Finish(job, {LayoutOutcome::Done, std::move(result)});
            if (!w->forNow)
                Dispatch();
            break;
        }
        // Any other message type fails the job and ends the process.
        default: {
            const std::shared_ptr<Job> job = std::exchange(w->job, nullptr);
            if (job)
                Finish(job, {LayoutOutcome::Failed, nullptr});
            Retire(w.get());
            Dispatch();
            return;
        }
        }
    }
}

// Called on a process's finished signal, on FailedToStart, by Watch, and by RunNow. A worker
// already gone or already ended is passed over. Mapping: a failed start gives NotStarted; a clean
// exit with the budget or memory code gives OverBudget or OutOfMemory; anything else, including
// Watch's crash, gives Failed.
void LayoutClient::OnEnded(Worker* raw, int exitCode, bool crashed)
{
    std::shared_ptr<Worker> w;
    for (const auto& x : workers_)
        if (x.get() == raw)
            w = x;
    if (!w || w->ended)
        return;
    const bool started = w->process && w->process->error() != QProcess::FailedToStart;
    const std::shared_ptr<Job> job = std::exchange(w->job, nullptr);
    Retire(w.get());
    if (job) {
        LayoutOutcome::Status status = LayoutOutcome::Failed;
        if (!started)
            status = LayoutOutcome::NotStarted;
        else if (!crashed && exitCode == kLayoutExitBudget)
            status = LayoutOutcome::OverBudget;
        else if (!crashed && exitCode == kLayoutExitMemory)
            status = LayoutOutcome::OutOfMemory;
        Finish(job, {status, nullptr});
    }
    Dispatch();
}

// Removes the worker from workers_, disconnects its process so its finished signal never reaches
// OnEnded, kills it, and waits at most one second. Callers holding their own shared_ptr keep the
// Worker object alive until they drop it.
void LayoutClient::Retire(Worker* raw)
{
    const auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& x) { return x.get() == raw; });
    if (it == workers_.end())
        return;
    std::shared_ptr<Worker> w = *it;
    workers_.erase(it);
    w->ended = true;
    w->job.reset();
    if (QProcess* p = w->process) {
        p->disconnect(this);
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(1000);
        }
        p->deleteLater();
    }
}

// The first outcome wins and later calls do nothing. done is posted rather than called, and the
// job is looked up by id on delivery, so a Cancel in between suppresses it. A sync job is not
// posted: RunNow's loop sees finished.
void LayoutClient::Finish(const std::shared_ptr<Job>& job, LayoutOutcome outcome)
{
    if (job->finished)
        return;
    job->finished = true;
    job->outcome = std::move(outcome);
    if (job->sync)
        return; // RunNow reads it
    QMetaObject::invokeMethod(
        this,
        [this, id = job->id] {
            const auto it = jobs_.find(id);
            if (it == jobs_.end())
                return; // cancelled meanwhile
            const std::shared_ptr<Job> j = it->second;
            jobs_.erase(it);
            if (j->handlers.done)
                j->handlers.done(j->outcome);
        },
        Qt::QueuedConnection);
}

// Unknown or already delivered ids do nothing. A job that is finished but not yet delivered only
// loses its entry, so the posted call finds nothing.
void LayoutClient::Cancel(quint64 id)
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return;
    const std::shared_ptr<Job> job = it->second;
    jobs_.erase(it);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
    // A job still being laid out has its worker retired and its process killed, and Dispatch then
    // gives the next queued job to an idle or new worker.
    const bool running = !job->finished;
    job->finished = true;
    if (running)
        if (const std::shared_ptr<Worker> w = job->worker.lock(); w && w->job == job) {
            // Laid out now: its process ends (a new one starts when needed).
            w->job.reset();
            Retire(w.get());
            Dispatch();
        }
}

// The job lives in this stack frame and is never in jobs_, so Cancel cannot reach it. An idle
// forNow worker is reused, or a new one is spawned. waitForReadyRead emits readyRead while it
// waits, so OnOutput, sheet requests included, runs inside this loop and can finish the job.
LayoutOutcome LayoutClient::RunNow(LayoutRequest request, Handlers handlers)
{
    request.id = nextId_++;
    request.budgetMs = BudgetMs();
    Job job;
    job.id = request.id;
    job.sync = true;
    job.message = wire::Frame(wire::Request, wire::Encode(request));
    job.handlers = std::move(handlers);
    std::shared_ptr<Worker> w;
    for (const auto& x : workers_)
        if (x->forNow && !x->ended && !x->job)
            w = x;
    if (!w) {
        Worker* raw = Spawn(true);
        for (const auto& x : workers_)
            if (x.get() == raw)
                w = x;
    }
    if (!w || !w->process)
        return {LayoutOutcome::Missing, nullptr};
    Send(*w, job);
    QElapsedTimer wall;
    wall.start();
    const qint64 patience = qint64(request.budgetMs) * kWaitFactor + kWaitExtraMs;
    while (!job.finished) {
        if (wall.elapsed() > patience) {
            w->job.reset();
            Retire(w.get());
            job.finished = true;
            job.outcome = {LayoutOutcome::OverBudget, nullptr};
            break;
        }
        // The worker ended without giving the job an outcome.
        if (w->ended || !w->process) {
            if (!job.finished)
                job.outcome = {LayoutOutcome::Failed, nullptr};
            break;
        }
        // Reading, a sheet asked for, and the process's end all come
        // through the same handlers as for queued requests.
        if (!w->process->waitForReadyRead(100) && w->process && w->process->state() == QProcess::NotRunning &&
            !w->ended)
            OnEnded(w.get(), w->process->exitCode(), w->process->exitStatus() == QProcess::CrashExit);
    }
    // The worker's pointer to the stack job must not outlive this frame.
    if (w->job.get() == &job)
        w->job.reset();
    return job.outcome;
}

// shutDown_ is set first, so Dispatch and Spawn do nothing afterwards. Clearing jobs_ means posted
// done calls find nothing. Runs on aboutToQuit and again in the destructor; a second run finds
// nothing left.
void LayoutClient::Shutdown()
{
    shutDown_ = true;
    jobs_.clear();
    queue_.clear();
    while (!workers_.empty())
        Retire(workers_.back().get());
}

} // namespace pellom::html
