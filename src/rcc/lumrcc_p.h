#ifndef LUMRCC_P_H
#define LUMRCC_P_H

#include "lumarchive.h"
#include "lumstatus_p.h"

#include <QIODevice>

#include <memory>

class LumFilterBase;

// A file of a resource tree. Its stored bytes lie at position() in the
// archive's device, storedSize() of them; size() is what they decode to.
class LumRccFileEntry : public LumArchiveFile
{
public:
    enum Coding { Stored, Zlib, Zstd };

    LumRccFileEntry(LumArchive *archive, const QString &name, const QDateTime &date, const QString &user,
                    const QString &group, qint64 pos, qint64 size, qint64 storedSize, Coding coding,
                    const QString &path);
    ~LumRccFileEntry() override;

    QByteArray data() const override;
    QIODevice *createDevice() const override;

    qint64 storedSize() const { return m_storedSize; }
    Coding coding() const { return m_coding; }

private:
    qint64 m_storedSize;
    Coding m_coding;
    QString m_path;
};

// Decodes one compressed resource from a window of the archive's device:
// exactly size() bytes. Damaged data, and decoded data shorter or longer
// than the declared size, fail the read that meets them (-1, status(),
// and the archive's error).
class LumRccDataDevice : public QIODevice, public LumStatusSource
{
public:
    LumRccDataDevice(LumArchive *archive, qint64 start, qint64 storedSize, qint64 size, LumRccFileEntry::Coding coding,
                     const QString &path);
    ~LumRccDataDevice() override;

    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    void close() override;
    LumStatus status() const override { return m_status; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool restart();
    qint64 decode(char *data, qint64 maxSize);
    bool checkEnd();
    qint64 fail(const QString &text, LumArchive::Error kind = LumArchive::CorruptDataError);

    LumArchive *m_archive;
    QIODevice *m_source;
    qint64 m_start; // the compressed stream, after zlib's size prefix
    qint64 m_storedSize;
    qint64 m_size;
    LumRccFileEntry::Coding m_coding;
    QString m_path;
    std::unique_ptr<LumFilterBase> m_filter;
    QByteArray m_input;
    qsizetype m_inputUsed = 0;
    qint64 m_sourcePos = 0;
    qint64 m_produced = 0;
    bool m_ended = false;
    bool m_failed = false;
    LumStatus m_status;
};

#endif
