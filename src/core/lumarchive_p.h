#ifndef LUMARCHIVE_P_H
#define LUMARCHIVE_P_H

#include "lumarchive.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QPointer>

class QSaveFile;

class LumArchivePrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumArchivePrivate)

public:
    explicit LumArchivePrivate(LumArchive *archive)
        : owner(archive)
        , errorText(tr("Unknown error"))
    {
    }

    // Every device an entry hands out goes through here. The archive closes
    // them when it closes or is deleted, so that a read on one then fails
    // instead of reaching a device or buffer that is gone. Returns device.
    static QIODevice *trackDevice(const LumArchive *archive, QIODevice *device);
    void closeTrackedDevices();

    static QString ownerName();
    static QString groupName();

    // Owner and group names of local files, looked up once per id: each
    // lookup reads the user or group database anew.
    QString localOwner(const QFileInfo &info);
    QString localGroup(const QFileInfo &info);

    LumArchive *owner;
    LumArchiveDirectory *root = nullptr;
    QSaveFile *saveTarget = nullptr;
    QIODevice *ioDevice = nullptr;
    QString archiveFileName;
    QIODevice::OpenMode openMode = QIODevice::NotOpen;
    bool ownsDevice = false;
    QString errorText;
    LumArchive::Error errorKind = LumArchive::NoError;
    LumArchive::ProgressHandler progressHandler;
    qint64 progressReported = -1;
    int threadCount = 0;
    QThreadPool *threadPool = nullptr;
    QList<QPointer<QIODevice>> handedOutDevices;
    QHash<uint, QString> ownerNames;
    QHash<uint, QString> groupNames;

    // Owner and group ids of the local file being added, for formats that
    // store ids; -1 while the caller writes with names only.
    qint64 localUid = -1;
    qint64 localGid = -1;
    static const LumArchivePrivate *get(const LumArchive *archive) { return archive->d; }
};

// Makes the ids of a local file known to the writing hooks it calls.
struct LumLocalIdsScope {
    LumLocalIdsScope(LumArchivePrivate *d, qint64 uid, qint64 gid)
        : d(d)
    {
        d->localUid = uid;
        d->localGid = gid;
    }
    ~LumLocalIdsScope() { d->localUid = d->localGid = -1; }
    Q_DISABLE_COPY(LumLocalIdsScope)
    LumArchivePrivate *d;
};

// Extensions of LumArchiveFile reached through virtual_hook(), so that the
// vtable stays as it is.
enum LumArchiveFileHook {
    // data: LumIndependentDeviceRequest*. A format whose entry can be read
    // without the archive's shared device (its own file handle, pread, or a
    // decoded buffer) fills in a new device, owned by the caller, that may be
    // read on another thread while other entries are read. Left null when
    // the entry cannot be read that way; extraction then reads it in turn
    // through createDevice().
    LumFileHookIndependentDevice = 0x4C01,
};

struct LumIndependentDeviceRequest {
    QIODevice *device = nullptr;
};

class LumArchiveDirectoryPrivate
{
public:
    // Resolves a path below start the way entry() does; holder receives the
    // directory in which the last lookup happened.
    static LumArchiveEntry *resolve(const LumArchiveDirectory *start, const QString &path,
                                    const LumArchiveDirectory **holder);

    QHash<QString, LumArchiveEntry *> entryMap;
};

#endif
