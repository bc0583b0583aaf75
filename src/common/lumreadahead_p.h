#ifndef LUMREADAHEAD_P_H
#define LUMREADAHEAD_P_H

#include "lumarchive_export.h"
#include "lumjobs_p.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <memory>

QT_BEGIN_NAMESPACE
class QIODevice;
class QThreadPool;
QT_END_NAMESPACE

/*!
 * Reads a file ahead, from a given offset on, on a thread of the pool
 * while the caller works on what came before: the copy out of the system's
 * cache then costs the caller's thread nothing. The thread reads through
 * the descriptor at offsets of its own, so the file object stays the
 * caller's alone. At most a few pieces wait at a time; a skip beyond them
 * sends the thread there. With no thread of the pool free at the start,
 * the caller's thread reads instead.
 */
class LUM_AUTOTEST_EXPORT LumReadAhead
{
public:
    /*! Reads the file open as \a fd from \a offset on, on a thread of \a pool (null: the global pool). */
    LumReadAhead(int fd, qint64 offset, QThreadPool *pool);
    /*!
     * A read-ahead of \a device from its position on when it is a named
     * file with enough left to read that a thread pays, and \a threads
     * (as resolved) allow one; else null. The device itself must not be
     * read while the read-ahead lives.
     */
    static std::unique_ptr<LumReadAhead> forFile(QIODevice *device, int threads, QThreadPool *pool);
    /*! Stops the thread; what it read and nobody took is dropped. */
    ~LumReadAhead();

    /*! Copies up to \a maxSize of the next bytes into \a data; 0 at the end, -1 once a read failed. */
    qint64 read(char *data, qint64 maxSize);
    /*!
     * The next bytes in place: \a data points at them until the next call
     * of read(), next() or skip(); 0 at the end, -1 once a read failed.
     */
    qint64 next(const char **data);
    /*! Moves \a bytes forward without handing them out; the end of the file may come first. */
    void skip(qint64 bytes);
    /*! The file offset of the next byte handed out. */
    qint64 position() const { return m_position; }
    /*! errno of the read that failed, taken on the thread that read; 0 before. */
    int osError() const { return m_osError; }

private:
    Q_DISABLE_COPY(LumReadAhead)
    struct Piece {
        QByteArray bytes; // empty: the file ends here, or the read failed
        qint64 offset = 0;
        int osError = 0;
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
    // The reading thread's offset, and whether it met the end there; a
    // skip beyond the queue moves it and makes a new epoch, whose thread
    // drops the piece it was reading.
    qint64 m_readOffset;
    bool m_readEnded = false;
    quint64 m_epoch = 0;
    // The caller's side: the piece being handed out, and the offset of its
    // next byte.
    QByteArray m_current;
    qsizetype m_currentPos = 0;
    qint64 m_position;
    bool m_ended = false;
    int m_osError = 0;
    LumLongJob m_reader;
};

#endif
