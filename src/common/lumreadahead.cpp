#include "lumreadahead_p.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {
// Pieces large enough that handing one across costs nothing next to
// working on it, few enough that the memory stays small.
constexpr qsizetype PieceSize = 256 << 10;
constexpr size_t QueuedPieces = 4;
// Below this much left to read, the thread would cost more than it saves.
constexpr qint64 WorthwhileSize = 4 << 20;
} // namespace

std::unique_ptr<LumReadAhead> LumReadAhead::forFile(QIODevice *device, int threads, QThreadPool *pool)
{
    // only a named file's descriptor reads at the offset its position says
    auto *file = qobject_cast<QFile *>(device);
    if (threads <= 1 || !file || file->fileName().isEmpty() || file->isSequential() || file->handle() < 0) {
        return nullptr;
    }
    const qint64 at = file->pos();
    if (file->size() - at < WorthwhileSize) {
        return nullptr;
    }
    return std::make_unique<LumReadAhead>(file->handle(), at, pool);
}

LumReadAhead::LumReadAhead(int fd, qint64 offset, QThreadPool *pool)
    : m_fd(fd)
    , m_spare(QueuedPieces + 2)
    , m_readOffset(offset)
    , m_position(offset)
{
    m_reader.start(pool, [this] { run(); });
}

LumReadAhead::~LumReadAhead()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_room.notify_one();
    }
    m_reader.wait();
}

// A piece of the file at offset; shorter at its end, empty past it. A
// failed read fails the piece only when nothing came before it, as a
// read() gives what it has.
LumReadAhead::Piece LumReadAhead::readPiece(qint64 offset)
{
    Piece piece;
    piece.offset = offset;
    piece.bytes = m_spare.take(PieceSize);
    qsizetype have = 0;
    while (have < PieceSize) {
        const ssize_t got = ::pread(m_fd, piece.bytes.data() + have, size_t(PieceSize - have), off_t(offset + have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && have == 0) {
            piece.osError = errno != 0 ? errno : EIO;
        }
        if (got <= 0) {
            break;
        }
        have += got;
    }
    piece.bytes.resize(have);
    return piece;
}

void LumReadAhead::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_room.wait(lock, [this] { return m_stopping || (!m_readEnded && m_queue.size() < QueuedPieces); });
        if (m_stopping) {
            return;
        }
        const qint64 offset = m_readOffset;
        const quint64 epoch = m_epoch;
        lock.unlock();
        Piece piece = readPiece(offset);
        lock.lock();
        if (epoch != m_epoch) {
            m_spare.give(std::move(piece.bytes));
            continue; // skipped over meanwhile
        }
        m_readEnded = piece.bytes.isEmpty();
        m_readOffset += piece.bytes.size();
        m_queue.push_back(std::move(piece));
        m_filled.notify_one();
    }
}

// The next piece into m_current; false at the end or after a failure.
bool LumReadAhead::take()
{
    if (m_ended) {
        return false;
    }
    m_spare.give(std::move(m_current));
    m_current = QByteArray();
    m_currentPos = 0;
    Piece piece;
    if (!m_reader.isRunning()) {
        piece = readPiece(m_position);
    } else {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_filled.wait(lock, [this] { return !m_queue.empty(); });
        piece = std::move(m_queue.front());
        m_queue.pop_front();
        m_room.notify_one();
    }
    if (piece.bytes.isEmpty()) {
        m_osError = piece.osError;
        m_ended = true;
        return false;
    }
    m_current = std::move(piece.bytes);
    return true;
}

qint64 LumReadAhead::next(const char **data)
{
    *data = nullptr;
    if (m_currentPos == m_current.size() && !take()) {
        return m_osError != 0 ? -1 : 0;
    }
    *data = m_current.constData() + m_currentPos;
    const qint64 n = m_current.size() - m_currentPos;
    m_currentPos = m_current.size();
    m_position += n;
    return n;
}

qint64 LumReadAhead::read(char *data, qint64 maxSize)
{
    if (maxSize <= 0) {
        return 0;
    }
    if (m_currentPos == m_current.size() && !take()) {
        return m_osError != 0 ? -1 : 0;
    }
    const qint64 n = qMin<qint64>(maxSize, m_current.size() - m_currentPos);
    std::memcpy(data, m_current.constData() + m_currentPos, size_t(n));
    m_currentPos += n;
    m_position += n;
    return n;
}

void LumReadAhead::skip(qint64 bytes)
{
    if (bytes <= 0 || m_ended) {
        return;
    }
    const qint64 inCurrent = m_current.size() - m_currentPos;
    if (bytes <= inCurrent) {
        m_currentPos += bytes;
        m_position += bytes;
        return;
    }
    const qint64 target = m_position + bytes;
    m_position = target;
    m_spare.give(std::move(m_current));
    m_current = QByteArray();
    m_currentPos = 0;
    if (!m_reader.isRunning()) {
        return; // the next piece is read at the new position
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_queue.empty()) {
        Piece &front = m_queue.front();
        if (front.bytes.isEmpty()) {
            return; // the file ends before the target: the end is what comes
        }
        if (front.offset + front.bytes.size() > target) {
            m_current = std::move(front.bytes);
            m_currentPos = qsizetype(target - front.offset);
            m_queue.pop_front();
            m_room.notify_one();
            return;
        }
        m_spare.give(std::move(front.bytes));
        m_queue.pop_front();
    }
    // beyond all the thread has read: it starts over there
    m_readOffset = target;
    m_readEnded = false;
    ++m_epoch;
    m_room.notify_one();
}
