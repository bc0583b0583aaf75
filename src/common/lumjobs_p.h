#ifndef LUMJOBS_P_H
#define LUMJOBS_P_H

// The one way work runs in parallel here. Every thread comes from the pool
// the caller names; whoever waits for a job that no thread has taken yet
// runs it itself, so a full pool, a pool of one thread, or a job that waits
// for other jobs never hangs. The hand-over between threads goes through
// standard locks, which ThreadSanitizer sees (Qt's own locking, the pool's
// included, lies in an uninstrumented library).

#include "lumarchive_export.h"
#include "lumstatus_p.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

QT_BEGIN_NAMESPACE
class QThreadPool;
QT_END_NAMESPACE

/*!
    \internal
    Where jobs run: a pool (null means QThreadPool::globalInstance()) and
    how many threads they may use at once (0 means
    QThread::idealThreadCount(), 1 runs everything on the caller's thread).
*/
class LUM_AUTOTEST_EXPORT LumJobContext
{
public:
    LumJobContext(QThreadPool *pool, int threads);

    QThreadPool *pool() const { return m_pool; }
    int threads() const { return m_threads; }
    bool serial() const { return m_threads <= 1; }

    /*! \a threads as the constructor resolves it. */
    static int effectiveThreads(int threads);

private:
    QThreadPool *m_pool;
    int m_threads;
};

/*!
    \internal
    One job on a pool, owned by the thread that starts it. Whoever waits
    for it runs it on the spot if no pool thread has taken it yet.
*/
class LUM_AUTOTEST_EXPORT LumJob
{
public:
    explicit LumJob(std::function<void()> work);
    /*! Waits for a running job; one not started is dropped. */
    ~LumJob();

    /*! Queues the job on \a pool, or runs it here when \a pool is null. */
    void start(QThreadPool *pool);
    /*! Starts the job only if a thread of \a pool is free right now. */
    bool tryStart(QThreadPool *pool);
    bool isDone() const;
    /*! True when the job will not run: never started, or taken back from the pool's queue. */
    bool takeBack();
    /*! Waits up to \a msecs for a job a thread runs; true once it will not run any more. */
    bool waitFor(int msecs);
    /*! Brings the job to its end, running it here if no thread took it. */
    void complete();
    /*! Takes the job back if no thread took it yet, else waits for it. */
    void discard();

private:
    Q_DISABLE_COPY(LumJob)
    class Runner;
    std::unique_ptr<Runner> m_runner;
    QThreadPool *m_pool = nullptr;
};

/*!
    \internal
    Jobs submitted in order, at most maxInFlight of them running or done
    and not yet consumed, so memory stays bounded. Each job's consumer runs
    on the caller's thread, in submission order, inside submit() and
    finish(), so it may write to the caller's devices. A consumer that
    returns false, or a failure a job reports in status(), stops the queue:
    later jobs are not consumed, jobs not started are dropped.
*/
class LUM_AUTOTEST_EXPORT LumOrderedJobs
{
public:
    using Work = std::function<void()>;
    using Consume = std::function<bool()>;

    /*! At most \a maxInFlight (0: twice the context's threads) jobs wait at once. */
    explicit LumOrderedJobs(const LumJobContext &context, int maxInFlight = 0);
    ~LumOrderedJobs();

    /*!
        Runs \a tick on the caller's thread every \a msecs while it waits for
        a job, e.g. to report progress.
    */
    void setTick(std::function<void()> tick, int msecs);

    /*!
        Queues \a work and then \a consume for its result; with one thread
        both run now. Consumes whatever is done at the front; waits while
        the queue is full. False once the queue has stopped.
    */
    bool submit(Work work, Consume consume);
    /*! Consumes every job left; false if the queue has stopped. */
    bool finish();
    /*! Waits for the oldest job and consumes it; false if the queue has stopped. */
    bool consumeOldest();
    /*! Drops the jobs not started and waits for the running ones, unconsumed. */
    void abandon();

    int inFlight() const { return int(m_queue.size()); }
    bool stopped() const { return m_stopped || m_status.failed(); }
    /*! Where jobs report failures; the first one wins and stops the queue. */
    LumSharedStatus &status() { return m_status; }

private:
    Q_DISABLE_COPY(LumOrderedJobs)
    struct Entry {
        std::unique_ptr<LumJob> job;
        Consume consume;
    };
    bool consumeFront();
    bool consume(const Consume &consume);

    const LumJobContext m_context;
    const size_t m_maxInFlight;
    std::deque<Entry> m_queue;
    std::function<void()> m_tick;
    int m_tickMsecs = 0;
    LumSharedStatus m_status;
    bool m_stopped = false;
};

/*!
    \internal
    Runs \a job for each index below \a count on up to the context's threads,
    the caller's included (the job's second argument tells which runs on the
    caller's thread). \a tick, when set, runs on the caller's thread between
    its own items and every few milliseconds while it waits for the others;
    once it returns false no further item starts (running ones finish), and
    so the function returns false. Once \a status, when given, holds a
    failure, no further item starts either. Items run in no particular order.
*/
LUM_AUTOTEST_EXPORT bool lumParallelFor(const LumJobContext &context, qsizetype count,
                                        const std::function<void(qsizetype index, bool onCaller)> &job,
                                        const std::function<bool()> &tick = {}, LumSharedStatus *status = nullptr);

/*!
    \internal
    Buffers reused across jobs: pages a job has touched once cost far less
    than fresh ones. Thread-safe; keeps at most a given number of buffers.
*/
class LUM_AUTOTEST_EXPORT LumBufferPool
{
public:
    explicit LumBufferPool(size_t most);

    /*! A buffer of \a size bytes, reused when one is kept (its contents are undefined). */
    QByteArray take(qsizetype size);
    /*! Keeps \a buffer for reuse, unless enough are kept or it is shared. */
    void give(QByteArray &&buffer);
    size_t kept() const;

private:
    Q_DISABLE_COPY(LumBufferPool)
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_buffers;
    const size_t m_most;
};

/*!
    \internal
    Codec states (or any T) reused by the jobs of one operation: a job takes
    one, uses it and gives it back, so a block costs a reset of a state
    instead of making one anew, and there are never more states than jobs
    ran at once. They go with the pool, when the operation ends.
*/
template<typename T>
class LumStatePool
{
public:
    LumStatePool() = default;

    /*! A state given back earlier, or a new one. */
    std::unique_ptr<T> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_states.empty()) {
            return std::make_unique<T>();
        }
        std::unique_ptr<T> state = std::move(m_states.back());
        m_states.pop_back();
        return state;
    }
    void give(std::unique_ptr<T> state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(std::move(state));
    }
    size_t kept() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states.size();
    }

private:
    Q_DISABLE_COPY(LumStatePool)
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<T>> m_states;
};

/*!
    \internal
    Memory that decoders running at once share: each takes what it will
    hold (its dictionary and buffers) before it starts and gives it back
    when done. A taker waits while the others hold so much that its share
    would pass the limit; one whose share alone is above the limit runs
    when nothing else is held. So no more than the limit plus one share is
    ever held, but for a thread that takes a second share: it never waits,
    since it would wait for itself. Every share must be given back by the
    job that took it, or a waiting job would wait for ever.
*/
class LUM_AUTOTEST_EXPORT LumMemoryBudget
{
public:
    explicit LumMemoryBudget(qint64 limit);

    /*! Bytes taken by one decoder, given back when it goes. */
    class Share
    {
    public:
        Share(LumMemoryBudget *budget, qint64 bytes);
        ~Share();

    private:
        Q_DISABLE_COPY(Share)
        LumMemoryBudget *m_budget;
        qint64 m_bytes;
        std::thread::id m_taker;
    };

    qint64 limit() const { return m_limit; }
    /*! The most held at once so far. */
    qint64 peak() const;

private:
    Q_DISABLE_COPY(LumMemoryBudget)
    void take(qint64 bytes, std::thread::id taker);
    void give(qint64 bytes, std::thread::id taker);

    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    const qint64 m_limit;
    qint64 m_held = 0;
    qint64 m_peak = 0;
    std::map<std::thread::id, int> m_sharesOf; // shares held, by the thread that took them
};

/*!
    \internal
    A task that runs as long as its owner lives (e.g. writing a stream to a
    file while the owner compresses), on a thread of the pool when one is
    free right now. It never waits in the pool's queue: with no thread free
    run() returns false and the owner does the work itself, so a pool of
    one thread, or one its own caller belongs to, cannot deadlock.
*/
class LUM_AUTOTEST_EXPORT LumLongJob
{
public:
    LumLongJob() = default;
    ~LumLongJob();

    /*! Starts \a work on a free thread of \a pool (null: the global pool); false if none is free. */
    bool start(QThreadPool *pool, std::function<void()> work);
    /*! Started on a thread and not waited for yet. */
    bool isRunning() const { return bool(m_job); }
    /*! Waits until the work has returned. */
    void wait();

private:
    Q_DISABLE_COPY(LumLongJob)
    std::unique_ptr<LumJob> m_job;
};

#endif
