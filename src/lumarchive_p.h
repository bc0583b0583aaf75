/*
 * Holds the state behind LumArchive and LumArchiveDirectory: the devices, the open mode, the last
 * error text and the tree's root and child tables.
 */
#ifndef LUMARCHIVE_P_H
#define LUMARCHIVE_P_H

#include "lumarchive.h"

#include <QCoreApplication>
#include <QHash>

class QSaveFile;

class LumArchivePrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumArchivePrivate)

public:
    // The error text starts non-empty, so a failure reported before a specific text is set still
    // says something.
    explicit LumArchivePrivate(LumArchive *archive)
        : owner(archive)
        , errorText(tr("Unknown error"))
    {
    }

    static QString ownerName();
    static QString groupName();

    LumArchive *owner;
    LumArchiveDirectory *root = nullptr;
    QSaveFile *saveTarget = nullptr;
    QIODevice *ioDevice = nullptr;
    QString archiveFileName;
    QIODevice::OpenMode openMode = QIODevice::NotOpen;
    bool ownsDevice = false;
    QString errorText;
};

class LumArchiveDirectoryPrivate
{
public:
    // Resolves a path below start the way entry() does; holder receives the
    // directory in which the last lookup happened.
    static LumArchiveEntry *resolve(const LumArchiveDirectory *start, const QString &path,
                                    const LumArchiveDirectory **holder);

    // One entry per name; a QHash iterates in no particular order.
    QHash<QString, LumArchiveEntry *> entryMap;
};

#endif
