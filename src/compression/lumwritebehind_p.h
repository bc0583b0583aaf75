#ifndef LUMWRITEBEHIND_P_H
#define LUMWRITEBEHIND_P_H

#include "lumjobs_p.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>

QT_BEGIN_NAMESPACE
class QIODevice;
class QThreadPool;
QT_END_NAMESPACE

/*!
 * Writes buffers to a file device on a thread of the pool, in the order
 * given, while the caller goes on compressing. At most a few megabytes wait
 * at a time; write() blocks while they do. With no thread of the pool free
 * at the start, write() writes on the caller's thread instead. The caller
 * must not touch the device until finish() has returned.
 */
class LumWriteBehind
{
public:
    /*! Writes to \a target on a thread of \a pool (null: the global pool). */
    LumWriteBehind(QIODevice *target, QThreadPool *pool);
    ~LumWriteBehind();

    /*! Queues \a bytes; false once a write has failed (nothing more is written). */
    bool write(QByteArray &&bytes);
    /*! Queues a copy of \a size bytes at \a data. */
    bool write(const char *data, qint64 size);
    /*! An empty buffer of \a size bytes to fill, reused from written ones when it can. */
    QByteArray buffer(qsizetype size);
    /*! Waits until all is written and stops the thread; false if a write failed. */
    bool finish();
    /*! errno right after the write that failed, taken on the thread that wrote; 0 before. */
    int osError();

private:
    Q_DISABLE_COPY(LumWriteBehind)
    void run();

    QIODevice *const m_target;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::deque<QByteArray> m_queue;
    LumBufferPool m_spare;
    qint64 m_queued = 0;
    bool m_failed = false;
    int m_osError = 0;
    bool m_stopping = false;
    LumLongJob m_writer;
};

#endif
