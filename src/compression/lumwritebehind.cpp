/*
 * Moves device writes off the calling thread: write() queues buffers, run() writes them in order,
 * and written ones go to a spare pool that buffer() draws on. One mutex guards the queue, its byte
 * count and the failure state. The first failed or short write ends the writer, and write() then
 * returns false.
 */
#include "lumwritebehind_p.h"

#include <QIODevice>

#include <cerrno>

namespace {
// What may wait to be written; more makes the caller wait.
constexpr qint64 QueueLimit = 4 << 20;
constexpr size_t SpareBuffers = 4;
} // namespace

LumWriteBehind::LumWriteBehind(QIODevice *target, QThreadPool *pool)
    : m_target(target)
    , m_spare(SpareBuffers)
{
    m_writer.start(pool, [this] { run(); });
}

LumWriteBehind::~LumWriteBehind()
{
    finish();
}

bool LumWriteBehind::write(QByteArray &&bytes)
{
    if (!m_writer.isRunning()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failed || m_stopping) {
            return false;
        }
        // Cleared so that a short write that sets no errno reports 0, not an older error.
        errno = 0;
        m_failed = m_target->write(bytes) != bytes.size();
        m_osError = m_failed ? errno : 0;
        if (!m_failed) {
            m_spare.give(std::move(bytes));
        }
        return !m_failed;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The limit is checked before the new size is added: with 3 MiB waiting, a 2 MiB buffer still
    // goes in, making 5 MiB.
    m_room.wait(lock, [this] { return m_failed || m_queued < QueueLimit; });
    if (m_failed || m_stopping) {
        return false;
    }
    m_queued += bytes.size();
    m_queue.push_back(std::move(bytes));
    m_wake.notify_one();
    return true;
}

bool LumWriteBehind::write(const char *data, qint64 size)
{
    QByteArray copy = buffer(qsizetype(size));
    memcpy(copy.data(), data, size_t(size));
    return write(std::move(copy));
}

QByteArray LumWriteBehind::buffer(qsizetype size)
{
    return m_spare.take(size);
}

bool LumWriteBehind::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    // Waits without the lock, which run() needs to drain the queue.
    m_writer.wait();
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_failed;
}

int LumWriteBehind::osError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osError;
}

void LumWriteBehind::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // An empty queue here means stopping, so buffers queued before finish() are still written.
        if (m_queue.empty() || m_failed) {
            return;
        }
        QByteArray bytes = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        errno = 0;
        const bool ok = m_target->write(bytes) == bytes.size();
        // Taken before locking again, which could change errno.
        const int osError = errno;
        lock.lock();
        m_queued -= bytes.size();
        if (!ok) {
            m_failed = true;
            m_osError = osError;
        } else {
            m_spare.give(std::move(bytes));
        }
        // Sent after a failure too, so that a blocked write() wakes and returns false.
        m_room.notify_one();
        if (m_failed) {
            return;
        }
    }
}
