#include "lumsavefile_p.h"
#include "lumarchive_p.h"

#include <cerrno>

#include <QByteArray>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {
// Write-back is started for every this many bytes written.
constexpr qint64 WriteBackStep = 2 << 20;
// The most one copy call moves, and the buffer of the fallback.
constexpr qint64 KernelCopyStep = qint64(1) << 30;
constexpr qint64 ReadCopyStep = 1 << 20;
} // namespace

LumSaveFile::LumSaveFile(const QString &name)
    : QSaveFile(name)
{
}

qint64 LumSaveFile::writeData(const char *data, qint64 len)
{
    const qint64 n = QSaveFile::writeData(data, len);
    if (n <= 0) {
        return n;
    }
    m_written += n;
    startWriteBack();
    return n;
}

void LumSaveFile::startWriteBack()
{
#ifdef Q_OS_LINUX
    if (m_written - m_flushedTo >= WriteBackStep && handle() >= 0) {
        // Only starts the write-out; errors show in the sync at commit().
        ::sync_file_range(handle(), m_flushedTo, m_written - m_flushedTo, SYNC_FILE_RANGE_WRITE);
        m_flushedTo = m_written;
    }
#endif
}

bool LumSaveFile::copyPrefix(int fd, qint64 length)
{
    if (!flush() || handle() < 0 || m_written != 0) {
        return false;
    }
    qint64 done = 0;
    if (!copyByKernel(fd, &done, length) || !copyByReading(fd, &done, length)) {
        setErrorString(qt_error_string(errno));
        return false;
    }
    if (done < length) {
        // The file became shorter than it was when it was read.
        setErrorString(qt_error_string(ENODATA));
        return false;
    }
    m_written = length;
    startWriteBack();
    return seek(length);
}

// Stops at the first call the kernel does not offer for these files, which
// leaves the rest to copyByReading().
bool LumSaveFile::copyByKernel(int fd, qint64 *done, qint64 length)
{
#ifdef Q_OS_LINUX
    while (*done < length) {
        loff_t from = *done;
        loff_t to = *done;
        const ssize_t n = ::copy_file_range(fd, &from, handle(), &to, size_t(qMin(length - *done, KernelCopyStep)), 0);
        if (n > 0) {
            *done += n;
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP;
    }
#else
    Q_UNUSED(fd)
    Q_UNUSED(done)
    Q_UNUSED(length)
#endif
    return true;
}

bool LumSaveFile::copyByReading(int fd, qint64 *done, qint64 length)
{
    QByteArray buffer;
    while (*done < length) {
        if (buffer.isEmpty()) {
            buffer.resize(qsizetype(qMin(length - *done, ReadCopyStep)));
        }
        const ssize_t got = ::pread(fd, buffer.data(), size_t(qMin<qint64>(buffer.size(), length - *done)), *done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::pwrite(handle(), buffer.constData() + put, size_t(got - put), *done + put);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = ENOSPC;
                }
                return false;
            }
            put += n;
        }
        *done += got;
    }
    return true;
}

bool LumSaveFile::finish(QString *reason)
{
    // A flush that wrote part of the buffer leaves the reason in errno only.
    errno = 0;
    if (!flush()) {
        *reason = lumWriteErrorText(this, errno);
        cancelWriting();
        commit(); // drops the temporary file
        return false;
    }
    if (!commit()) {
        *reason = errorString();
        return false;
    }
    return true;
}
