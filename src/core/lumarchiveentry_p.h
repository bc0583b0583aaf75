#ifndef LUMARCHIVEENTRY_P_H
#define LUMARCHIVEENTRY_P_H

#include "lumarchive_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <memory>

class LumArchiveEntry;

// What only some entries carry: special file types, exact times, extended
// attributes, ACLs, encryption. Kept apart from the entry itself so that
// the many entries without any of it cost one null pointer.
struct LumEntryExtras {
    // LumArchiveEntry::Type once it is public; 0 means "as the mode says".
    int type = 0;
    quint32 deviceMajor = 0;
    quint32 deviceMinor = 0;
    // Nanoseconds within the second of the entry's date, where the
    // archive holds them.
    qint32 mtimeNanoseconds = 0;
    QDateTime accessTime;
    qint32 atimeNanoseconds = 0;
    QDateTime changeTime;
    qint32 ctimeNanoseconds = 0;
    QMap<QByteArray, QByteArray> extendedAttributes;
    QString accessAcl;
    QString defaultAcl;
    bool encrypted = false;
    // The full path of an entry that stands in no tree (one handed out by
    // LumArchiveReader); entries of a tree find theirs through their parents.
    QString path;

    // The extras of entry, created on first use.
    static LUM_AUTOTEST_EXPORT LumEntryExtras &edit(LumArchiveEntry *entry);
    // The extras of entry; null when it has none.
    static LUM_AUTOTEST_EXPORT const LumEntryExtras *find(const LumArchiveEntry *entry);
};

#endif // LUMARCHIVEENTRY_P_H
