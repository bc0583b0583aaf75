#include "lumsavefile_p.h"
#include "lumarchive_p.h"

#include <cerrno>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {
// Write-back is started for every this many bytes written.
constexpr qint64 WriteBackStep = 2 << 20;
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
#ifdef Q_OS_LINUX
    if (m_written - m_flushedTo >= WriteBackStep && handle() >= 0) {
        // Only starts the write-out; errors show in the sync at commit().
        ::sync_file_range(handle(), m_flushedTo, m_written - m_flushedTo, SYNC_FILE_RANGE_WRITE);
        m_flushedTo = m_written;
    }
#endif
    return n;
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
