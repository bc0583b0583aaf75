/*
 * Runs work on a thread pool while its owner keeps control of it. An owner can take back a job
 * that no thread has begun, then run it itself or drop it, so a busy pool need not hold it up. The
 * ordered queue builds on this to run work in parallel yet consume the results in submission order
 * on the calling thread, and the parallel loop has its caller share the items. A buffer pool and a
 * memory budget, each behind its own mutex, limit what is kept or held.
 */
#include "lumjobs_p.h"

#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <chrono>

namespace {
// How often a caller waiting for workers runs its tick.
constexpr int TickMsecs = 20;

// Orders everything an owner wrote for a job (the job itself included)
// before a pool thread runs it, in a way ThreadSanitizer sees: the pool's
// own hand-over lies in an uninstrumented Qt, and a lock of the job's own
// would be new memory too. Held only for an instant on either side.
std::mutex &handOffMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Locking and releasing at once is enough: the owner's unlock comes before the runner's lock,
// which makes the owner's earlier writes visible to the runner.
void handOff()
{
    const std::lock_guard<std::mutex> lock(handOffMutex());
}
} // namespace

// --- LumJobContext -----------------------------------------------------------

LumJobContext::LumJobContext(QThreadPool *pool, int threads)
    : m_pool(pool ? pool : QThreadPool::globalInstance())
    , m_threads(effectiveThreads(threads))
{
}

int LumJobContext::effectiveThreads(int threads)
{
    // Zero or less means as many threads as the machine suggests, and at least one.
    return threads > 0 ? threads : qMax(1, QThread::idealThreadCount());
}

// --- LumJob ------------------------------------------------------------------

// Not auto-deleted: the job's owner deletes it once it is done, so its whole
// life is ordered by our locks. run() takes the hand-off lock before it
// reads anything the owner prepared.
class LumJob::Runner : public QRunnable
{
public:
    // Idle means no pool holds the job, either because it was not started or because it was taken
    // back. The mutex guards every change of state.
    enum State { Idle, Queued, Running, Done };

    explicit Runner(std::function<void()> work)
        : work(std::move(work))
    {
        setAutoDelete(false);
    }

    void run() override
    {
        handOff();
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = Running;
        }
        // Runs without the lock, so the owner can still call isDone() or time out in waitFor()
        // meanwhile.
        work();
        std::lock_guard<std::mutex> lock(mutex);
        state = Done;
        // Under the lock: once the owner sees Done it may delete the runner.
        changed.notify_all();
    }

    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable changed;
    State state = Idle;
};

LumJob::LumJob(std::function<void()> work)
    : m_runner(std::make_unique<Runner>(std::move(work)))
{
}

LumJob::~LumJob()
{
    // The pool holds a bare pointer to the runner, so the job must be out of its queue or finished
    // before the runner is freed.
    discard();
}

void LumJob::start(QThreadPool *pool)
{
    m_pool = pool;
    // Without a pool the work runs here and is done when start() returns.
    if (!pool) {
        m_runner->run();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_runner->mutex);
        // Set before the pool gets the job: a thread may run it at once, and a later write would
        // overwrite Running or Done.
        m_runner->state = Runner::Queued;
    }
    handOff();
    pool->start(m_runner.get());
}

bool LumJob::tryStart(QThreadPool *pool)
{
    m_pool = pool;
    {
        std::lock_guard<std::mutex> lock(m_runner->mutex);
        m_runner->state = Runner::Queued;
    }
    handOff();
    if (pool->tryStart(m_runner.get())) {
        return true;
    }
    std::lock_guard<std::mutex> lock(m_runner->mutex);
    // No thread was free and the pool did not keep the job; Idle lets a later takeBack() or
    // waitFor() return at once.
    m_runner->state = Runner::Idle;
    return false;
}

bool LumJob::isDone() const
{
    std::lock_guard<std::mutex> lock(m_runner->mutex);
    return m_runner->state == Runner::Done;
}

// True means that no pool thread will run the work, which also holds for a job that is Idle. False
// means a thread has it or has finished it, so the owner has to wait.
bool LumJob::takeBack()
{
    std::unique_lock<std::mutex> lock(m_runner->mutex);
    if (m_runner->state == Runner::Idle) {
        return true;
    }
    if (m_runner->state != Runner::Queued) {
        return false;
    }
    lock.unlock();
    // The pool's queue decides: a thread may take the job meanwhile.
    if (!m_pool->tryTake(m_runner.get())) {
        return false;
    }
    lock.lock();
    m_runner->state = Runner::Idle;
    return true;
}

// A negative time waits without limit. False means only that the time ran out; an Idle job counts
// as over, since nothing would ever wake its waiter.
bool LumJob::waitFor(int msecs)
{
    std::unique_lock<std::mutex> lock(m_runner->mutex);
    const auto over = [this] { return m_runner->state == Runner::Done || m_runner->state == Runner::Idle; };
    if (msecs < 0) {
        m_runner->changed.wait(lock, over);
        return true;
    }
    return m_runner->changed.wait_for(lock, std::chrono::milliseconds(msecs), over);
}

void LumJob::complete()
{
    // Running a job still in the queue on this thread avoids waiting for a pool thread to become
    // free.
    if (takeBack()) {
        m_runner->run();
        return;
    }
    waitFor(-1);
}

// Work still queued is dropped without running; work already begun is waited for, as it cannot be
// interrupted.
void LumJob::discard()
{
    if (!takeBack()) {
        waitFor(-1);
    }
}

// --- LumOrderedJobs ----------------------------------------------------------

LumOrderedJobs::LumOrderedJobs(const LumJobContext &context, int maxInFlight)
    : m_context(context)
    , m_maxInFlight(size_t(maxInFlight > 0 ? maxInFlight : 2 * context.threads()))
{
}

LumOrderedJobs::~LumOrderedJobs()
{
    abandon();
}

void LumOrderedJobs::setTick(std::function<void()> tick, int msecs)
{
    m_tick = std::move(tick);
    // At least a millisecond, so that waiting with a tick does not turn into a busy loop.
    m_tickMsecs = qMax(1, msecs);
}

bool LumOrderedJobs::consume(const Consume &consume)
{
    // A failed status skips the consumer, and a consumer answering false stops the queue for good;
    // either way the remaining jobs are abandoned.
    if (!m_stopped && (m_status.failed() || !consume())) {
        m_stopped = true;
    }
    if (m_stopped) {
        abandon();
    }
    return !m_stopped;
}

bool LumOrderedJobs::consumeFront()
{
    // Taken off the queue before its consumer runs, so that a stop abandons only the jobs behind
    // it.
    Entry entry = std::move(m_queue.front());
    m_queue.pop_front();
    // A job taken back is Idle, and complete() then runs it here, without ticks. Only a job on a
    // pool thread is waited for in slices with a tick between them.
    if (!m_tick || entry.job->takeBack()) {
        entry.job->complete();
    } else {
        while (!entry.job->waitFor(m_tickMsecs)) {
            m_tick();
        }
    }
    return consume(entry.consume);
}

bool LumOrderedJobs::submit(Work work, Consume consume)
{
    if (stopped()) {
        m_stopped = true;
        return false;
    }
    if (m_context.serial()) {
        work();
        return this->consume(consume);
    }
    // Bounds the results waiting in memory. With 4 threads and no limit given the bound is 8, so a
    // ninth submit first consumes the oldest job.
    while (m_queue.size() >= m_maxInFlight) {
        if (!consumeFront()) {
            return false;
        }
    }
    Entry entry;
    entry.job = std::make_unique<LumJob>(std::move(work));
    entry.consume = std::move(consume);
    m_queue.push_back(std::move(entry));
    m_queue.back().job->start(m_context.pool());
    // Hands over what is ready without waiting. If the second job is done but the first still
    // runs, nothing is consumed, which keeps the order.
    while (!m_queue.empty() && m_queue.front().job->isDone()) {
        if (!consumeFront()) {
            return false;
        }
    }
    return true;
}

bool LumOrderedJobs::finish()
{
    while (!m_queue.empty()) {
        if (!consumeFront()) {
            return false;
        }
    }
    return !stopped();
}

bool LumOrderedJobs::consumeOldest()
{
    // With nothing queued, the answer only tells whether the queue is still going.
    return !m_queue.empty() ? consumeFront() : !stopped();
}

// The consumers of these jobs are not called. Each job is dropped or waited for before the next,
// so none is running afterwards.
void LumOrderedJobs::abandon()
{
    while (!m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        entry.job->discard();
    }
}

// --- lumParallelFor ----------------------------------------------------------

bool lumParallelFor(const LumJobContext &context, qsizetype count, const std::function<void(qsizetype, bool)> &job,
                    const std::function<bool()> &tick, LumSharedStatus *status)
{
    std::atomic<qsizetype> next{0};
    std::atomic<bool> stop{false};
    const auto halted = [&] { return stop.load() || (status && status->failed()); };
    const auto work = [&](bool onCaller) {
        while (!halted()) {
            // The atomic increment gives each index to one thread; an index past the end just ends
            // that thread's loop.
            const qsizetype i = next++;
            if (i >= count) {
                break;
            }
            job(i, onCaller);
            if (onCaller && tick && !tick()) {
                stop = true;
            }
        }
    };
    // The caller is one of the workers: 8 threads and 3 items make 2 helpers. One item makes none,
    // and zero items return true at once.
    const int workers = int(qMin<qsizetype>(context.threads(), count)) - 1;
    std::vector<std::unique_ptr<LumJob>> helpers;
    for (int i = 0; i < workers; ++i) {
        // Helpers refer to local variables here, so each must be taken back or finished before
        // returning.
        helpers.push_back(std::make_unique<LumJob>([&work] { work(false); }));
        helpers.back()->start(context.pool());
    }
    work(true);
    // Helpers no thread took by now are not needed: the caller has handed
    // out every item, and a busy pool must not hold it up.
    for (const std::unique_ptr<LumJob> &helper : helpers) {
        if (helper->takeBack()) {
            continue;
        }
        // Without a tick the wait has no limit and the body is not entered, so an empty tick is
        // not called.
        while (!helper->waitFor(tick ? TickMsecs : -1)) {
            if (!stop && !tick()) {
                stop = true;
            }
        }
    }
    // Only a tick answering false shows here; a failure must be read from status.
    return !stop;
}

// --- LumBufferPool -----------------------------------------------------------

LumBufferPool::LumBufferPool(size_t most)
    : m_most(most)
{
}

QByteArray LumBufferPool::take(qsizetype size)
{
    QByteArray buffer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_buffers.empty()) {
            buffer = std::move(m_buffers.back());
            m_buffers.pop_back();
        }
    }
    // Outside the lock, since it may allocate. A reused buffer is not cleared, so the taker must
    // not rely on its contents.
    buffer.resize(size);
    return buffer;
}

void LumBufferPool::give(QByteArray &&buffer)
{
    // A shared buffer would be copied on the next write into it.
    if (buffer.isNull() || !buffer.isDetached()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Beyond the limit the buffer is not moved from and stays with the caller.
    if (m_buffers.size() < m_most) {
        m_buffers.push_back(std::move(buffer));
    }
}

size_t LumBufferPool::kept() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffers.size();
}

// --- LumLongJob --------------------------------------------------------------

LumLongJob::~LumLongJob()
{
    wait();
}

bool LumLongJob::start(QThreadPool *pool, std::function<void()> work)
{
    // One job at a time: an earlier one is waited for before it is replaced.
    wait();
    m_job = std::make_unique<LumJob>(std::move(work));
    // Needs a thread that is free now; on false the work has not run and no job is kept.
    if (!m_job->tryStart(pool ? pool : QThreadPool::globalInstance())) {
        m_job.reset();
        return false;
    }
    return true;
}

void LumLongJob::wait()
{
    if (m_job) {
        m_job->waitFor(-1);
        m_job.reset();
    }
}

// --- LumMemoryBudget ---------------------------------------------------------

LumMemoryBudget::LumMemoryBudget(qint64 limit)
    : m_limit(qMax<qint64>(limit, 0))
{
}

void LumMemoryBudget::take(qint64 bytes, std::thread::id taker)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int &mine = m_sharesOf[taker];
    // Only a thread's first share waits; one that already holds memory could otherwise wait for
    // itself. An empty budget admits a share of any size, or one above the limit would wait
    // forever. With a limit of 100 and 70 held, a new thread asking for 40 waits until 60 or less
    // is held, while a current holder goes straight to 110.
    if (mine == 0) {
        m_freed.wait(lock, [&] { return m_held == 0 || m_held + bytes <= m_limit; });
    }
    ++mine;
    m_held += bytes;
    m_peak = qMax(m_peak, m_held);
}

void LumMemoryBudget::give(qint64 bytes, std::thread::id taker)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held -= bytes;
        // Counted against the thread that took the share, which need not be the one giving it
        // back. Entries are removed at zero, so finished threads leave none behind.
        const auto it = m_sharesOf.find(taker);
        if (it != m_sharesOf.end() && --it->second == 0) {
            m_sharesOf.erase(it);
        }
    }
    // Waiters ask for different amounts, so all of them wake and check again.
    m_freed.notify_all();
}

qint64 LumMemoryBudget::peak() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_peak;
}

LumMemoryBudget::Share::Share(LumMemoryBudget *budget, qint64 bytes)
    : m_budget(budget)
    , m_bytes(qMax<qint64>(bytes, 0))
    , m_taker(std::this_thread::get_id())
{
    // Without a budget a share counts nothing.
    if (m_budget) {
        m_budget->take(m_bytes, m_taker);
    }
}

LumMemoryBudget::Share::~Share()
{
    if (m_budget) {
        m_budget->give(m_bytes, m_taker);
    }
}
