#ifndef LUMSEQUENTIALREAD_P_H
#define LUMSEQUENTIALREAD_P_H

#include <QIODevice>

// A pipe, socket or process that has nothing yet has not ended: these wait
// for more, so that only the writer closing its end ends the data. Devices
// that cannot wait (a file, standard input) answer at once, as before.

/*!
    \internal
    Reads up to \a maxSize bytes of \a device into \a data, waiting on a
    sequential device until some come; 0 means the real end.
*/
inline qint64 lumReadWaiting(QIODevice *device, char *data, qint64 maxSize)
{
    for (;;) {
        const qint64 n = device->read(data, maxSize);
        if (n != 0 || maxSize <= 0 || !device->isSequential() || !device->waitForReadyRead(-1)) {
            return n;
        }
    }
}

/*!
    \internal
    Whether \a device has no more to give, waiting on a sequential device
    until bytes come or it ends.
*/
inline bool lumAtRealEnd(QIODevice *device)
{
    if (!device->isSequential()) {
        return device->atEnd();
    }
    while (device->bytesAvailable() == 0) {
        if (!device->waitForReadyRead(-1)) {
            return device->atEnd();
        }
    }
    return false;
}

#endif
