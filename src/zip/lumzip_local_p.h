#ifndef LUMZIP_LOCAL_P_H
#define LUMZIP_LOCAL_P_H

#include <QByteArray>
#include <QString>

// What a local header's name and extra field say, read as the central
// directory's reader reads them.
struct LumZipLocalFields {
    QString path; // the name decoded, or the Unicode Path field's
    quint32 modificationTime = 0; // seconds since the epoch
    qint64 size = -1; // from the Zip64 field; -1 where it gives none
    qint64 compressedSize = -1;
    qint64 uid = -1; // -1: none recorded
    qint64 gid = -1;
    bool extraBroken = false; // a time block too short for what it holds
};

// The fields of the local header whose fixed part is header, with its name
// and extra field.
LumZipLocalFields lumZipLocalFields(const char *header, const QByteArray &name, const QByteArray &extra);

#endif
