#include "lumlimitediodevice_p.h"

LumLimitedIODevice::LumLimitedIODevice(QIODevice *dev, qint64 start, qint64 length)
    : m_dev(dev)
    , m_start(start)
    , m_length(length)
{
    m_dev->seek(m_start);
    setOpenMode(QIODevice::ReadOnly);
}

bool LumLimitedIODevice::isSequential() const
{
    return m_dev && m_dev->isSequential();
}

bool LumLimitedIODevice::open(QIODevice::OpenMode mode)
{
    // Not on a device the archive closed or deleted.
    if (!m_dev || !m_dev->isOpen()) {
        return false;
    }
    if (mode & QIODevice::ReadOnly) {
        m_dev->seek(m_start);
    }
    setOpenMode(QIODevice::ReadOnly);
    return true;
}

void LumLimitedIODevice::close()
{
    QIODevice::close();
}

qint64 LumLimitedIODevice::size() const
{
    return m_length;
}

bool LumLimitedIODevice::seek(qint64 pos)
{
    pos = qMin(pos, m_length);
    if (!m_dev || !m_dev->seek(m_start + pos)) {
        return false;
    }
    return QIODevice::seek(pos);
}

qint64 LumLimitedIODevice::bytesAvailable() const
{
    return QIODevice::bytesAvailable();
}

qint64 LumLimitedIODevice::readData(char *data, qint64 maxlen)
{
    // Bytes from anywhere but the window would be silently wrong data, so a
    // random-access device that is not where the window expects it (its seek
    // failed, or someone else read from it) is put back first.
    if (!m_dev) {
        return -1;
    }
    const qint64 expected = m_start + pos();
    if (!m_dev->isSequential() && m_dev->pos() != expected && !m_dev->seek(expected)) {
        return -1;
    }
    return m_dev->read(data, qMin(maxlen, m_length - pos()));
}

qint64 LumLimitedIODevice::writeData(const char *, qint64)
{
    return -1;
}
