#ifndef LUMREADAHEAD_P_H
#define LUMREADAHEAD_P_H

#include "lumarchive_export.h"
#include "lumjobs_p.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>

QT_BEGIN_NAMESPACE
class QThreadPool;
QT_END_NAMESPACE

/*!
 * Reads a file ahead, from a given offset to its end, on a thread of the
 * pool while the caller works on what came before: the copy out of the
 * system's cache then costs the caller's thread nothing. The thread reads
 * through the descriptor at offsets of its own, so the file object stays
 * the caller's alone. At most a few pieces wait at a time. With no thread
 * of the pool free at the start, the caller's thread reads instead.
 */
class LUM_AUTOTEST_EXPORT LumReadAhead
{
public:
    /*! Reads the file open as \a fd from \a offset on, on a thread of \a pool (null: the global pool). */
    LumReadAhead(int fd, qint64 offset, QThreadPool *pool);
    /*! Stops the thread; what it read and nobody took is dropped. */
    ~LumReadAhead();

    /*! Copies up to \a maxSize of the next bytes into \a data; 0 at the end, -1 once a read failed. */
    qint64 read(char *data, qint64 maxSize);
    /*!
     * The next bytes in place: \a data points at them until the next call
     * of read() or next(); 0 at the end, -1 once a read failed.
     */
    qint64 next(const char **data);
    /*! errno of the read that failed, taken on the thread that read; 0 before. */
    int osError() const { return m_osError; }

private:
    Q_DISABLE_COPY(LumReadAhead)
    struct Piece {
        QByteArray bytes;
        int osError = 0; // the read failed; no bytes
    };
    bool take();
    Piece readPiece(qint64 offset);
    void run();

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_filled;
    std::condition_variable m_room;
    std::deque<Piece> m_queue;
    LumBufferPool m_spare;
    bool m_stopping = false;
    // the reading thread's offset; the caller's own while no thread reads
    qint64 m_readOffset;
    // The piece being handed out, on the caller's side.
    QByteArray m_current;
    qsizetype m_currentPos = 0;
    bool m_ended = false;
    int m_osError = 0;
    LumLongJob m_reader;
};

#endif
