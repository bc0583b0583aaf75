/*
 * Presents length bytes of another device, beginning at start, as a read-only device whose own
 * positions begin at 0.
 */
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
    return m_dev->isSequential();
}

bool LumLimitedIODevice::open(QIODevice::OpenMode mode)
{
    if (mode & QIODevice::ReadOnly) {
        m_dev->seek(m_start);
    }
    setOpenMode(QIODevice::ReadOnly);
    return true;
}

void LumLimitedIODevice::close()
{
}

qint64 LumLimitedIODevice::size() const
{
    return m_length;
}

bool LumLimitedIODevice::seek(qint64 pos)
{
    pos = qMin(pos, m_length);
    // Moving the inner device first means a failure leaves this object's position unchanged.
    if (!m_dev->seek(m_start + pos)) {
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
    // Stops at the window's end: with length 100 and position 90, a request for 64 bytes asks for
    // 10.
    return m_dev->read(data, qMin(maxlen, m_length - pos()));
}

qint64 LumLimitedIODevice::writeData(const char *, qint64)
{
    return -1;
}
