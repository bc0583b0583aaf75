#ifndef LUMWRITEBEHIND_P_H
#define LUMWRITEBEHIND_P_H

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

/*!
 * Writes buffers to a file device on a thread of its own, in the order
 * given, while the caller goes on compressing. At most a few megabytes wait
 * at a time; write() blocks while they do. The caller must not touch the
 * device until finish() has returned.
 */
class LumWriteBehind
{
public:
    explicit LumWriteBehind(QIODevice *target);
    ~LumWriteBehind();

    /*! Queues \a bytes; false once a write has failed (nothing more is written). */
    bool write(QByteArray &&bytes);
    /*! Queues a copy of \a size bytes at \a data. */
    bool write(const char *data, qint64 size);
    /*! An empty buffer of \a size bytes to fill, reused from written ones when it can. */
    QByteArray buffer(qsizetype size);
    /*! Waits until all is written and stops the thread; false if a write failed. */
    bool finish();

private:
    Q_DISABLE_COPY(LumWriteBehind)
    void run();

    QIODevice *const m_target;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::deque<QByteArray> m_queue;
    std::vector<QByteArray> m_spare;
    qint64 m_queued = 0;
    bool m_failed = false;
    bool m_stopping = false;
    std::thread m_thread;
};

#endif
