#ifndef LUMZIPFILEENTRY_P_H
#define LUMZIPFILEENTRY_P_H

#include "lumarchive.h"
#include "lumarchiveentry_p.h"
#include "lumstatus_p.h"
#include "lumzip_crypto_p.h"
#include "lumzipfileentry.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

class LumFilterBase;

// What the entries of one archive share: how a failure reaches the archive
// (the archive fills it in and clears it when it goes), how members still
// waiting to be written get written and the file they go to when it is not
// the archive's device, the archive's file for reading entries on their own
// handles, and whether an unsupported method has been logged already.
struct LumZipEntryContext {
    std::function<void(const LumStatus &)> report;
    std::function<void()> settle;
    std::function<QIODevice *()> written;
    QString fileName;
    bool unsupportedLogged = false;
    std::thread::id thread; // the archive's, where report may be called
};

// What only some members carry, kept beside the entry (in its extras) so
// that the many plain members of a large archive do without: written in
// this session, encrypted, or stored under a path that the tree does not
// give.
struct LumZipEntryMore : public LumEntryFormatData {
    LumZipEncryption encryption;
    bool waiting = false; // written in this session, not yet in the file
    int record = -1; // then: the writer's record of it
    qint64 dataStart = -1; // for members written in this session: where their data went
    // The path as stored, where the tree does not spell it (pathKnown).
    QString path;
    bool pathKnown = false;
};

class LumZipFileEntryPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)

public:
    static LumZipFileEntryPrivate *get(const LumZipFileEntry *entry) { return entry->d; }
    // The rarer facts of entry; null when it has none.
    static const LumZipEntryMore *more(const LumZipFileEntry *entry);
    static LumZipEntryMore &editMore(LumZipFileEntry *entry);
    // The stored path of entry, for texts: given, or its place in the tree.
    static QString memberPath(const LumZipFileEntry *entry);
    // What the entries of entry's archive share; null without one.
    static std::shared_ptr<LumZipEntryContext> contextOf(const LumZipFileEntry *entry);

    // The method's readable name, or empty when members so made can be read.
    static QString unsupportedMethod(int method, quint16 flags);
    static bool isEncrypted(int method, quint16 flags);
    // A device decoding the member's bytes from source (taken over), or null
    // with the reason in *why when the method cannot be read. An encrypted
    // member needs decryption, whose status tells why it failed. A decoder
    // whose memory the data chooses keeps within memoryLimit (negative: none).
    static QIODevice *createDecoder(QIODevice *source, bool ownsSource, qint64 start, qint64 compressedSize,
                                    qint64 size, int method, quint16 flags, quint32 crc, QString *why,
                                    LumZipDecryption *decryption = nullptr, qint64 memoryLimit = -1);
    // At most limit decoded bytes of a member, for link targets.
    static QByteArray readPrefix(QIODevice *archive, qint64 start, qint64 compressedSize, qint64 size, int method,
                                 quint16 flags, qint64 limit, LumZipDecryption *decryption = nullptr);
    // How an encrypted member of archive gets its passwords.
    static void usePasswordsOf(LumArchive *archive, LumZipDecryption *decryption, bool askHandler);

    QIODevice *makeDevice(const LumZipFileEntry *q, QIODevice *source, bool ownsSource, bool reportToArchive) const;
    // Writes the members waiting before this one, so that its place, CRC
    // and compressed size are known whatever the number of threads.
    void settle(const LumZipFileEntry *q) const;

    // The central record's fixed fields, and nothing else: a zip has many
    // entries, and these 24 bytes take the smallest heap block.
    quint32 crc32 = 0;
    quint16 flags = 0;
    quint16 encoding = 0; // the zip method
    qint64 compressedSize = 0;
    qint64 headerStart = 0;
};

// Reads one member: its compressed bytes from a window of a source device,
// decoded through a filter (none for stored data), size() bytes in all. The
// CRC-32 of the bytes is checked as they are read; a mismatch, a codec error
// or data cut short fails the read that reaches them (-1, errorString()).
class LumZipMemberDevice : public QIODevice, public LumStatusSource
{
public:
    LumZipMemberDevice(QIODevice *source, bool ownsSource, qint64 start, qint64 compressedSize, qint64 size,
                       std::function<LumFilterBase *()> makeFilter, quint32 crc);
    ~LumZipMemberDevice() override;

    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    void close() override;
    LumStatus status() const override { return m_status; }

    // For reading only the start of a member, which the CRC cannot check.
    void setCrcChecked(bool checked) { m_crcValid = checked; }
    // For members whose record holds no CRC (WinZip AES, AE-2).
    void setCrcKnown(bool known) { m_crcKnown = known; }
    // Run once the last byte is decoded, before it is handed out; false
    // (with the reason) fails that read. Encrypted members check their
    // authentication code here.
    void setFinalCheck(std::function<bool(LumStatus *)> check) { m_finalCheck = std::move(check); }
    const std::function<bool(LumStatus *)> &finalCheck() const { return m_finalCheck; }
    // Whether the compressed stream must end, at its last compressed byte,
    // where the decoded size is reached (not for LZMA without end marker,
    // which has nothing to show its end).
    void setEndChecked(bool checked) { m_endChecked = checked; }
    // For a member whose sizes follow its data: the compressed stream's own
    // end ends it, and the final check may then set the CRC it must have.
    void setOpenEnded()
    {
        m_openEnded = true;
        m_endChecked = false;
        m_size = m_compressedSize;
    }
    void setExpectedCrc(quint32 crc) { m_expectedCrc = crc; }
    // Compressed bytes the codec has taken from the source.
    qint64 compressedUsed() const { return m_sourcePos - (m_input.size() - m_inputUsed); }
    // Bytes read from the source past the end of the compressed stream.
    qint64 unusedInput() const { return m_input.size() - m_inputUsed; }

    // Called once with the text of the first failure: when it happens, or,
    // with reportWhenDeleted, when the device is deleted (a device read on
    // another thread reports back on the thread that deletes it).
    std::function<void(const LumStatus &)> onFailure;
    bool reportWhenDeleted = false;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool restart();
    bool skipTo(qint64 pos);
    qint64 readSource(char *data, qint64 maxSize);
    qint64 readStored(char *data, qint64 maxSize);
    qint64 decode(char *data, qint64 maxSize);
    bool refillInput();
    bool endsHere();
    qint64 fail(LumArchive::Error kind, const QString &text);

    QIODevice *m_source;
    bool m_ownsSource;
    qint64 m_start;
    qint64 m_compressedSize;
    qint64 m_size;
    std::function<LumFilterBase *()> m_makeFilter;
    LumFilterBase *m_filter = nullptr;
    quint32 m_expectedCrc;

    qint64 m_sourcePos = 0; // compressed bytes consumed from the window
    qint64 m_produced = 0; // decoded bytes handed out
    quint32 m_crc = 0;
    bool m_crcValid = true; // false after a jump over bytes not read
    bool m_crcKnown = true;
    std::function<bool(LumStatus *)> m_finalCheck;
    bool m_endChecked = true;
    bool m_openEnded = false;
    bool m_streamEnded = false;
    bool m_failed = false;
    LumStatus m_status; // the first failure
    QByteArray m_input;
    qsizetype m_inputUsed = 0;
};

#endif
