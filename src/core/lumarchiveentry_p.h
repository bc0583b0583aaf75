#ifndef LUMARCHIVEENTRY_P_H
#define LUMARCHIVEENTRY_P_H

#include "lumarchive_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QSharedData>
#include <QString>

#include <memory>

class LumArchive;
class LumArchiveEntry;

// What a format keeps for only some of its entries (a tar member with holes
// or cut short), beside what every entry has.
struct LumEntryFormatData {
    virtual ~LumEntryFormatData() = default;
};

// What only some entries carry: special file types, exact times, extended
// attributes, ACLs, encryption. Kept apart from the entry itself so that
// the many entries without any of it cost one null pointer.
struct LumEntryExtras {
    // A LumArchiveEntry::Type that overrides what the entry's mode and
    // link target say; 0 (File) leaves it to them.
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
    // Target of a symbolic or hard link.
    QString symLinkTarget;
    std::unique_ptr<LumEntryFormatData> formatData;
    // The full path of an entry that stands in no tree (one handed out by
    // LumArchiveReader); entries of a tree find theirs through their parents.
    QString path;

    // The extras of entry, created on first use.
    static LUM_AUTOTEST_EXPORT LumEntryExtras &edit(LumArchiveEntry *entry);
    // The extras of entry; null when it has none.
    static LUM_AUTOTEST_EXPORT const LumEntryExtras *find(const LumArchiveEntry *entry);
};

// The archive, owner and group of an entry, with their ids (-1: none
// recorded). Entries with the same ones share one, so that an archive of
// many entries keeps each name once.
struct LumEntryOwner : public QSharedData {
    LumArchive *archive = nullptr;
    QString user;
    QString group;
    qint64 uid = -1;
    qint64 gid = -1;

    using Pointer = QExplicitlySharedDataPointer<const LumEntryOwner>;
    // The one of archive for these names and ids, made when it has none.
    static Pointer shared(LumArchive *archive, const QString &user, const QString &group, qint64 uid, qint64 gid);
};

#endif // LUMARCHIVEENTRY_P_H
