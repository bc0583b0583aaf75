#ifndef LUMSTATUS_P_H
#define LUMSTATUS_P_H

#include "lumarchive.h"

#include <QFileDevice>
#include <QIODevice>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cerrno>

/*!
    \internal
    How an operation ended: an error kind and the text that tells a user
    why, set together. Hooks, codecs, devices and workers return or hold
    one; the archive takes it as it is, so the kind is decided where the
    failure is detected and never guessed from the text later.
*/
class LumStatus
{
public:
    LumStatus() = default;
    LumStatus(LumArchive::Error kind, const QString &text)
        : m_kind(kind)
        , m_text(text)
    {
    }

    static LumStatus success() { return LumStatus(); }
    /*!
        The kind a QFileDevice \a error stands for, with \a text.
    */
    static LumStatus fromFileError(QFileDevice::FileError error, const QString &text)
    {
        switch (error) {
        case QFileDevice::NoError:
            return LumStatus();
        case QFileDevice::OpenError:
        case QFileDevice::PermissionsError:
            return LumStatus(LumArchive::OpenError, text);
        case QFileDevice::WriteError:
        case QFileDevice::ResizeError:
        case QFileDevice::RemoveError:
        case QFileDevice::RenameError:
        case QFileDevice::CopyError:
            return LumStatus(LumArchive::WriteError, text);
        case QFileDevice::AbortError:
            return LumStatus(LumArchive::CanceledError, text);
        default:
            return LumStatus(LumArchive::ReadError, text);
        }
    }
    /*!
        A stream that stops before its end, told apart from damage: a reader
        may keep what came before. Its kind is ReadError.
    */
    static LumStatus cutShort(const QString &text) { return LumStatus(LumArchive::ReadError, text, Detail::Cut); }
    /*!
        A text a format gave without a kind (LumArchive::setErrorString());
        \a kind is what the archive showed with it, and the caller decides
        what the failure means.
    */
    static LumStatus textOnly(LumArchive::Error kind, const QString &text)
    {
        return LumStatus(kind, text, Detail::TextOnly);
    }

    bool isOk() const { return m_kind == LumArchive::NoError; }
    bool failed() const { return m_kind != LumArchive::NoError; }
    LumArchive::Error kind() const { return m_kind; }
    const QString &text() const { return m_text; }
    bool isCut() const { return m_detail == Detail::Cut; }
    bool isTextOnly() const { return m_detail == Detail::TextOnly; }

    /*!
        Records \a other unless a failure is recorded already: the first
        failure is the one that tells what happened. Returns true when this
        status is still a success.
    */
    bool update(const LumStatus &other)
    {
        if (isOk() && other.failed()) {
            *this = other;
        }
        return isOk();
    }
    /*! As update(LumStatus(kind, text)); returns false, for "return fail(...)". */
    bool fail(LumArchive::Error kind, const QString &text)
    {
        update(LumStatus(kind, text));
        return false;
    }

    bool operator==(const LumStatus &other) const
    {
        return m_kind == other.m_kind && m_text == other.m_text && m_detail == other.m_detail;
    }
    bool operator!=(const LumStatus &other) const { return !(*this == other); }

private:
    enum class Detail { None, Cut, TextOnly };
    LumStatus(LumArchive::Error kind, const QString &text, Detail detail)
        : m_kind(kind)
        , m_text(text)
        , m_detail(detail)
    {
    }

    LumArchive::Error m_kind = LumArchive::NoError;
    QString m_text;
    Detail m_detail = Detail::None;
};

/*!
    \internal
    A device of the library that knows why its reads failed: the kind is the
    one decided where the failure was met, so a caller on another thread
    needs no second read to learn it.
*/
class LumStatusSource
{
public:
    virtual LumStatus status() const = 0;

protected:
    ~LumStatusSource() = default;
};

/*!
    \internal
    Why a read of \a device failed: its own status where it holds one,
    else a ReadError with the device's text.
*/
inline LumStatus lumReadStatus(const QIODevice *device)
{
    if (const auto *source = dynamic_cast<const LumStatusSource *>(device)) {
        const LumStatus status = source->status();
        if (status.failed()) {
            return status;
        }
    }
    return LumStatus(LumArchive::ReadError, device ? device->errorString() : QString());
}

/*!
    \internal
    The failure \a object (a codec, a device) holds of its own, or success
    when it holds none: a codec that knows why it stopped says so, rather
    than leaving its caller to call the data damaged.
*/
template<typename T>
LumStatus lumOwnStatus(const T *object)
{
    const auto *source = dynamic_cast<const LumStatusSource *>(object);
    return source ? source->status() : LumStatus();
}

/*!
    \internal
    A status that several threads may fail at once; the first failure wins.
    failed() is a cheap check for workers that should stop early.
*/
class LumSharedStatus
{
public:
    bool failed() const { return m_failed.load(std::memory_order_acquire); }

    void update(const LumStatus &status)
    {
        if (status.isOk() || failed()) {
            return;
        }
        QMutexLocker lock(&m_mutex);
        if (m_status.isOk()) {
            m_status = status;
            m_failed.store(true, std::memory_order_release);
        }
    }
    void fail(LumArchive::Error kind, const QString &text) { update(LumStatus(kind, text)); }

    LumStatus status() const
    {
        QMutexLocker lock(&m_mutex);
        return m_status;
    }

private:
    mutable QMutex m_mutex;
    LumStatus m_status;
    std::atomic<bool> m_failed{false};
};

/*!
    \internal
    Writes all \a size bytes at \a data to \a dev or fails. A short write
    is tried again, so that the write that cannot go on fails and leaves the
    system's reason ("File too large", "No space left on device") in errno
    and in the device's errorString().
*/
inline bool lumWriteAll(QIODevice *dev, const char *data, qint64 size)
{
    while (size > 0) {
        errno = 0;
        const qint64 n = dev->write(data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

#endif
