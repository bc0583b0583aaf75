#ifndef LUMLIMITEDIODEVICE_P_H
#define LUMLIMITEDIODEVICE_P_H

#include <QIODevice>
#include <QPointer>

/*
 * Read-only window (start, length) on another device. Reads continue where
 * the underlying device stands; a random-access device found elsewhere is
 * moved back into the window first. Once closed it stays closed when the
 * device under it is gone (the archive closes it when it closes), so reads
 * fail instead of reaching a deleted device.
 */
class LumLimitedIODevice : public QIODevice
{
    Q_OBJECT

public:
    LumLimitedIODevice(QIODevice *dev, qint64 start, qint64 length);

    bool isSequential() const override;
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    QPointer<QIODevice> m_dev;
    qint64 m_start;
    qint64 m_length;
};

#endif
