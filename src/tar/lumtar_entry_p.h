#ifndef LUMTAR_ENTRY_P_H
#define LUMTAR_ENTRY_P_H

#include "lumarchive.h"
#include "lumarchiveentry_p.h"
#include "lumstatus_p.h"
#include "lumtar_header_p.h"

#include <QCoreApplication>
#include <QIODevice>

#include <memory>

class LumTar;
struct LumDataRegionsRequest;

// Where a member's bytes lie in the archive and how they make up the file
// it holds.
struct LumTarDataLayout : public LumEntryFormatData {
    qint64 dataOffset = 0;
    qint64 storedSize = 0;
    // stored bytes the archive really holds: fewer when it was cut short
    qint64 available = 0;
    // size of the file: storedSize, or a sparse file's real size
    qint64 size = 0;
    bool sparse = false;
    bool sparseMapBroken = false;
    LumTarSparseMap map;
    // offset of each region's bytes within the stored data
    QList<qint64> storedStarts;

    static LumTarDataLayout fromHeader(const LumTarEntryHeader &header);
};

// A tar member's bytes: read from the archive's device (or a device of its
// own on the same file), with the holes of a sparse file as zeros, failing
// where the archive's data ends before the member does.
class LumTarEntryDevice : public QIODevice, public LumStatusSource
{
    Q_DECLARE_TR_FUNCTIONS(LumTar)

public:
    LumTarEntryDevice(QIODevice *source, std::unique_ptr<QIODevice> ownedSource, const LumTarDataLayout &layout);
    ~LumTarEntryDevice() override;

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_layout.size; }
    bool seek(qint64 pos) override;
    // Why the first failed read failed: ReadError where the archive ends
    // or cannot be read, CorruptDataError for a broken sparse map.
    LumStatus status() const override { return m_status; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    qint64 readPiece(char *data, qint64 size);
    qint64 readStored(char *data, qint64 storedPos, qint64 size);
    qint64 fail(const QString &reason, LumArchive::Error kind = LumArchive::ReadError);

    QIODevice *m_source;
    std::unique_ptr<QIODevice> m_ownedSource;
    LumTarDataLayout m_layout;
    qint64 m_pos = 0;
    LumStatus m_status;
};

// A file, link or other non-directory member of a tar archive.
class LumTarFileEntry : public LumArchiveFile
{
public:
    LumTarFileEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                    const QString &user, const QString &group, const QString &linkTarget,
                    const LumTarEntryHeader &header);

    QByteArray data() const override;
    QIODevice *createDevice() const override;

    // The archive's data ends after this many of the stored bytes.
    void setAvailable(qint64 bytes);

protected:
    void virtual_hook(int id, void *data) override;

private:
    QIODevice *independentDevice() const;
    void dataRegions(LumDataRegionsRequest *request) const;
    // Where the bytes are: kept with the entry's extras for a sparse or
    // cut member, else its position and size tell it.
    LumTarDataLayout layout() const;
};

#endif
