// One pass over an archive's entries. Tar is read member by member from
// the source (through a decoder when it is compressed), so that neither a
// temporary file nor the decoded archive is kept; the formats that need to
// seek are opened as their archive class and walked in archive order.
// Extraction goes through the one extraction engine, fed an entry at a time.

#include "lumarchivereader.h"

#include "lumar_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumarchiveextract_p.h"
#include "lumarchivefactory_p.h"
#include "lumarchivereader_p.h"
#include "lumcodecs_p.h"
#include "lumcompressiondevice.h"
#include "lumcompressiondevice_p.h"
#include "lumsequentialread_p.h"
#include "lumtar_entry_p.h"
#include "lumtar_header_p.h"
#include "lumtar_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <memory>

namespace {

// Where the entries' failures, progress and thread settings live while no
// archive class reads the source: it is never opened itself.
class LumReaderHost : public LumArchive
{
public:
    explicit LumReaderHost(const QString &fileName)
        : LumArchive(fileName)
    {
    }
    explicit LumReaderHost(QIODevice *device)
        : LumArchive(device)
    {
    }
    using LumArchive::dateTimeFromSeconds;

protected:
    bool openArchive(QIODevice::OpenMode) override { return true; }
    bool closeArchive() override { return true; }
};

// A source that cannot seek, read so that an empty read means its end: a
// pipe or socket with nothing yet is waited for.
class LumWaitingDevice : public QIODevice
{
public:
    explicit LumWaitingDevice(QIODevice *inner)
        : m_inner(inner)
    {
        // Sets the mode directly, so the device is readable as soon as it exists and open() need
        // not be called. Unbuffered sends reads straight to readData(), which takes no more from
        // the inner device than the caller asked for.
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Blocks until bytes arrive or the source ends, so a 0 passed on from here means the end
        // and not "nothing yet". A negative result is a failure, whose text is taken over from the
        // inner device.
        const qint64 n = lumReadWaiting(m_inner, data, maxSize);
        if (n < 0) {
            setErrorString(m_inner->errorString());
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Borrowed; it must outlive this wrapper.
    QIODevice *m_inner;
};

// Walks the entries of a source.
class LumEntrySource
{
    // Gives tr() the context of the public class, so that the texts of these internal classes are
    // looked up under LumArchiveReader.
    Q_DECLARE_TR_FUNCTIONS(LumArchiveReader)

public:
    virtual ~LumEntrySource() = default;
    // Where the failures of reading and extracting are said.
    virtual LumArchive *archive() const = 0;
    // False at the end, and on a failure, which the archive then tells.
    virtual bool next() = 0;
    // The entry belongs to the source or its archive. Callers should not keep the pointer across
    // next(), since the tar and ar sources delete the old entry there.
    virtual const LumArchiveEntry *entry() const = 0;
    // The current file's bytes, owned by the source; null for other entries.
    virtual QIODevice *data() = 0;
    // Why the last next() failed; ok when it reached the end.
    LumStatus failure() const { return m_failure; }

protected:
    // The archive's data ends inside the member inside (empty: a header).
    LumStatus cutStatus(const QString &inside) const
    {
        // The name is empty when the archive is read from a device; the message then does without
        // it.
        const QString name = archive()->fileName();
        const QString what = inside.isEmpty() ? tr("a header") : inside;
        return LumStatus::cutShort(name.isEmpty() ? tr("The archive is cut short: it ends inside %1").arg(what)
                                                  : tr("Archive %1 is cut short: it ends inside %2").arg(name, what));
    }
    // Sets the failure, on the archive too; returns false.
    bool setFailure(const LumStatus &status)
    {
        // Kept here as well as on the archive, because next() returns false both at the end and on
        // a failure, and extractAll() tells the two apart by failure(). The false result lets
        // callers write "return setFailure(...)".
        m_failure = status;
        LumArchivePrivate::setError(archive(), status);
        return false;
    }

private:
    // Stays set once a failure was recorded. LumTreeSource never sets it, so there it remains ok.
    LumStatus m_failure;
};

// The member device and the source refer to each other, so readData() is defined below, once the
// source's readMember() is known.
class LumTarSource;

// The stored bytes of the current tar member, read on from where the
// header reader stands; seeks only to where it is.
class LumTarMemberDevice : public QIODevice
{
public:
    explicit LumTarMemberDevice(LumTarSource *source)
        : m_source(source)
    {
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Must be called with the member's data offset before its bytes are read, because pos() counts
    // in the archive and not from the member's first byte.
    void start(qint64 offset) { m_offset = offset; }
    bool isSequential() const override { return false; }
    qint64 pos() const override { return m_offset; }
    // Moves nothing: it confirms the place the reading has reached and refuses others. After
    // start(512) and 100 bytes read, pos() is 612, so seek(612) succeeds and seek(512) fails.
    bool seek(qint64 pos) override { return pos == m_offset; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    LumTarSource *m_source;
    qint64 m_offset = 0;
};

// Reads a tar forward with one header reader, which next() uses for headers and readMember() for
// data. Bytes of the current file travel from the reader through m_member into m_data, which the
// caller reads. A caller may leave a file partly read or unread before it calls next() again. The
// end of the archive and header failures set m_done, after which next() stays false.
class LumTarSource : public LumEntrySource
{
    Q_DECLARE_TR_FUNCTIONS(LumArchiveReader)

public:
    // With a decoder the tar is read from it, and input is not used here because the decoder
    // already reads from that. start is the tar's offset in the device that is read, hence 0 for
    // decoded data.
    LumTarSource(LumArchive *host, QIODevice *input, std::unique_ptr<LumCompressionDevice> decoder, qint64 start)
        : m_host(host)
        , m_decoder(std::move(decoder))
        , m_reader(m_decoder ? static_cast<QIODevice *>(m_decoder.get()) : input, start)
        , m_member(this)
    {
    }

    LumArchive *archive() const override { return m_host; }
    const LumArchiveEntry *entry() const override { return m_entry.get(); }
    QIODevice *data() override { return m_data.get(); }

    bool next() override
    {
        // Dropped before the search, so that entry() and data() are null when no further member is
        // found.
        m_data.reset();
        m_entry.reset();
        while (!m_done) {
            LumTarEntryHeader header;
            switch (m_reader.next(&header)) {
            case LumTarHeaderReader::Header:
                // take() declines the root entry; the break then leaves just the switch, and the
                // loop goes on to the next header.
                if (take(header)) {
                    return true;
                }
                break;
            case LumTarHeaderReader::End:
                m_done = true;
                // False in either case; checkEnd() decides whether a failure goes with it.
                return checkEnd();
            case LumTarHeaderReader::Cut:
                m_done = true;
                // The empty status leaves the reason to failed(), which asks the decoder first:
                // damaged compressed data can look like a tar that stops early.
                return failed(LumStatus());
            case LumTarHeaderReader::Broken:
                m_done = true;
                return setFailure(LumStatus(LumArchive::FormatError,
                                            QCoreApplication::translate("LumTar", "Could not read tar header")));
            }
        }
        return false;
    }

    qint64 readMember(char *data, qint64 maxSize)
    {
        // Called by m_member, so a failure while the caller reads data is recorded on the archive
        // before the read returns. The member device then copies that error text.
        const qint64 n = m_reader.readData(data, maxSize);
        if (n < 0) {
            // the archive's end or damage: the entry's reader names the
            // entry, the archive says which
            failed(LumStatus());
        }
        return n;
    }

private:
    // Says why the data stopped: the decoder's damage, or the end of
    // the archive inside a member. Returns false.
    bool failed(LumStatus why)
    {
        // Damage found by the decoder outranks the reason passed in, because the tar reader sees
        // just missing bytes. A cut stream is not counted as damage: it keeps the given reason or,
        // without one, names the member. A stream that stops while "a/b.txt" is read is said to
        // end inside "a/b.txt"; before the first member was taken, m_path is empty and the text
        // says "a header".
        const LumStatus decoded = m_decoder ? lumCompressionStatus(m_decoder.get()) : LumStatus();
        if (decoded.failed() && !decoded.isCut()) {
            const QString name = m_host->fileName();
            why = LumStatus(LumArchive::CorruptDataError,
                            name.isEmpty() ? tr("The archive is damaged")
                                           : QCoreApplication::translate("LumTar", "Archive %1 is damaged").arg(name));
        } else if (why.isOk()) {
            why = cutStatus(m_path);
        }
        return setFailure(why);
    }

    // After the end block the compressed stream is read to its end, so that
    // damage or a cut behind the last member fails as listing it does.
    bool checkEnd()
    {
        // Without compression there is no stream to check behind the end block.
        if (!m_decoder) {
            return false;
        }
        // The bytes are thrown away; decoding them is what makes the decoder notice damage or a
        // missing end.
        QByteArray rest(64 * 1024, Qt::Uninitialized);
        qint64 n = 0;
        while ((n = m_decoder->read(rest.data(), rest.size())) > 0) {}
        const LumStatus decoded = lumCompressionStatus(m_decoder.get());
        if (n < 0 || decoded.failed()) {
            // A cut here gets its own text, since the members are already complete and naming the
            // last one would mislead. For damage the empty status is passed, and failed() takes
            // the reason from the decoder.
            return failed(decoded.isCut() ? LumStatus::cutShort(compressedCutText()) : LumStatus());
        }
        return false;
    }

    QString compressedCutText() const
    {
        const QString name = m_host->fileName();
        if (name.isEmpty()) {
            return tr("The archive is cut short: its compressed data ends unexpectedly");
        }
        return QCoreApplication::translate("LumTar", "Archive %1 is cut short: its compressed data ends unexpectedly")
            .arg(name);
    }

    bool take(const LumTarEntryHeader &header)
    {
        // the path as the tree holds it; "." is the root itself
        QString path = QDir::cleanPath(m_names.path(header));
        // cleanPath() keeps a leading slash, while entry paths are relative to the archive's root.
        // "/usr//lib/" becomes "/usr/lib" there and "usr/lib" here.
        while (path.startsWith(QLatin1Char('/'))) {
            path.remove(0, 1);
        }
        // A member such as "./" is cleaned to "." and skipped, as there is no entry to hand out
        // for the root.
        if (path.isEmpty() || path == QLatin1String(".")) {
            return false;
        }
        // Set before data is read, so that a failure inside this member can name it.
        m_path = path;
        // The entry gets the last path component as its name: for "usr/lib/a.so" the last slash is
        // at 7, so mid(8) gives "a.so". Without a slash lastIndexOf() is -1 and mid(0) keeps the
        // whole path.
        m_entry.reset(LumTarPrivate::makeEntry(m_host, header, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)));
        // The entry is not placed in a directory tree from which its path could be built, so the
        // full path is stored with it.
        LumEntryExtras::edit(m_entry.get()).path = path;
        // Directories and links get no data device, which is why data() is null for them.
        if (m_entry->isFile() && m_entry->symLinkTarget().isEmpty()) {
            // Must come before the entry device reads, so that m_member's position agrees with the
            // archive offsets in the header.
            m_member.start(header.dataOffset);
            m_data = std::make_unique<LumTarEntryDevice>(&m_member, nullptr, LumTarDataLayout::fromHeader(header));
        }
        return true;
    }

    LumArchive *m_host;
    // Declared before m_reader, which is constructed from it and keeps using it. Members are
    // destroyed in reverse order, so m_data goes before m_member, and the reader before the
    // decoder. Keep this order.
    std::unique_ptr<LumCompressionDevice> m_decoder;
    LumTarHeaderReader m_reader;
    LumTarMemberDevice m_member;
    LumTarDistinctNames m_names;
    std::unique_ptr<LumArchiveEntry> m_entry;
    std::unique_ptr<QIODevice> m_data;
    // Path of the last member taken. It outlives m_entry, because next() may hit the cut after the
    // entry was dropped.
    QString m_path;
    bool m_done = false;
};

qint64 LumTarMemberDevice::readData(char *data, qint64 maxSize)
{
    const qint64 n = m_source->readMember(data, maxSize);
    // Advances by what was really delivered, which keeps pos() in step with the header reader when
    // a read comes back short.
    if (n > 0) {
        m_offset += n;
    } else if (n < 0) {
        setErrorString(m_source->archive()->errorString());
    }
    return n;
}

class LumArSource;

// The bytes of the current ar member, read on from the source.
class LumArMemberDevice : public QIODevice
{
public:
    explicit LumArMemberDevice(LumArSource *source)
        : m_source(source)
    {
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    LumArSource *m_source;
};

// An ar read forward from a source that cannot seek, member by member, as
// LumAr lists it: the long-name table is kept, the symbol table skipped.
class LumArSource : public LumEntrySource
{
    Q_DECLARE_TR_FUNCTIONS(LumArchiveReader)

public:
    // input must stand just behind the archive's 8-byte magic, at the first member header;
    // openSource() consumes the magic beforehand. Neither pointer is owned.
    LumArSource(LumReaderHost *host, QIODevice *input)
        : m_host(host)
        , m_input(input)
        , m_member(this)
    {
    }

    LumArchive *archive() const override { return m_host; }
    const LumArchiveEntry *entry() const override { return m_entry.get(); }
    // The same device object serves member after member; it is handed out only while there is a
    // current entry.
    QIODevice *data() override { return m_entry ? &m_member : nullptr; }

    bool next() override
    {
        // Closed until the next member is ready, so a pointer kept from the previous member cannot
        // read into the headers or data that follow.
        m_member.close();
        m_entry.reset();
        // Passes what the caller left unread, so that the source stands at a header again. For a
        // 5-byte member of which 2 bytes were read, that is 3 bytes of data and 1 of padding.
        if (m_done || !skip(m_left + m_padding)) {
            return false;
        }
        while (!m_done) {
            // Fewer bytes than a header, even a started one, end the walk without a failure.
            const QByteArray bytes = read(LumArHeader::Size);
            if (bytes.size() < LumArHeader::Size) {
                // nothing left is the normal end, as LumAr reads it
                m_done = true;
                return false;
            }
            LumArHeader header;
            switch (LumArHeader::parse(bytes, &header)) {
            case LumArHeader::Parsed::BadMagic:
                return broken(QCoreApplication::translate("LumAr", "Invalid magic"));
            case LumArHeader::Parsed::BadSize:
                return broken(QCoreApplication::translate("LumAr", "Invalid size"));
            case LumArHeader::Parsed::Ok:
                break;
            }
            m_left = header.size;
            // Member data is padded to an even length: size 5 is followed by 1 byte, size 6 by
            // none.
            m_padding = header.size % 2;
            if (header.name.startsWith("//")) {
                m_longNames = read(header.size);
                m_left = 0;
                // read() returns less than asked only where the source stops, so a short table is
                // an error and later name references could not be resolved.
                if (m_longNames.size() != header.size) {
                    return broken(QCoreApplication::translate("LumAr", "Invalid size"));
                }
                continue;
            }
            // A name such as "/17" is an offset into the long-name table, which must therefore
            // have come earlier in the archive. "/ " marks the symbol table and is let through to
            // be skipped below.
            if (header.name.startsWith('/') && !header.name.startsWith("/ ")) {
                if (m_longNames.isEmpty()) {
                    return broken(QCoreApplication::translate("LumAr", "Invalid longfilename reference"));
                }
                if (!LumArHeader::resolveLongName(m_longNames, &header.name)) {
                    return broken(QCoreApplication::translate("LumAr", "Invalid longfilename position reference"));
                }
            }
            // The symbol table is given an empty name, so it shares the path of members without a
            // usable name: their data is skipped and no entry is made.
            const QByteArray name = header.name.startsWith("/ ") ? QByteArray() : LumArHeader::entryName(header.name);
            if (name.isEmpty()) {
                if (!skip(m_left + m_padding)) {
                    return false;
                }
                m_left = m_padding = 0;
                continue;
            }
            // User and group come from the host's root directory and not from the member's header.
            const LumArchiveDirectory *root = m_host->directory();
            m_path = QString::fromLocal8Bit(name);
            m_entry = std::make_unique<LumArchiveFile>(m_host, m_path, header.mode,
                                                       LumReaderHost::dateTimeFromSeconds(quint32(header.time)),
                                                       root->user(), root->group(), QString(), 0, header.size);
            // Reopened once the entry and the byte count are in place, as readMember() relies on
            // m_left.
            m_member.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            return true;
        }
        return false;
    }

    qint64 readMember(char *data, qint64 maxSize)
    {
        // The member's end is known from its size, so it is reported without asking the source,
        // which on a pipe could wait for data that belongs to the next member.
        if (m_left == 0) {
            return 0;
        }
        // Capped at the rest of the member, so padding and the next header stay in the source for
        // next().
        const qint64 n = lumReadWaiting(m_input, data, qMin(maxSize, m_left));
        // Bytes of the member are still due here, so the source's end counts as a failure just as
        // a read error does, and the caller gets -1 instead of a normal end.
        if (n <= 0) {
            m_done = true;
            cut();
            return -1;
        }
        m_left -= n;
        return n;
    }

private:
    bool broken(const QString &text)
    {
        m_done = true;
        return setFailure(LumStatus(LumArchive::FormatError, text));
    }

    bool cut()
    {
        m_done = true;
        return setFailure(cutStatus(m_path));
    }

    // size bytes, fewer only where the source ends
    QByteArray read(qint64 size)
    {
        // Grows with the bytes that arrive and is not sized in advance, so a header that claims a
        // huge size costs no more memory than the source has data.
        QByteArray bytes;
        char buffer[64 * 1024];
        while (bytes.size() < size) {
            const qint64 n = lumReadWaiting(m_input, buffer, qMin<qint64>(sizeof buffer, size - bytes.size()));
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, n);
        }
        return bytes;
    }

    bool skip(qint64 size)
    {
        char buffer[64 * 1024];
        while (size > 0) {
            const qint64 n = lumReadWaiting(m_input, buffer, qMin<qint64>(sizeof buffer, size));
            if (n <= 0) {
                // a padding byte missing at the very end is no cut
                return size == m_padding && m_left == 0 ? (m_done = true, false) : cut();
            }
            size -= n;
        }
        m_left = m_padding = 0;
        return true;
    }

    LumReaderHost *m_host;
    QIODevice *m_input;
    LumArMemberDevice m_member;
    std::unique_ptr<LumArchiveEntry> m_entry;
    // Kept for the whole pass, since members anywhere after the table may refer to it.
    QByteArray m_longNames;
    QString m_path;
    // Data bytes of the current member not yet read; readMember() counts it down and next() skips
    // what remains.
    qint64 m_left = 0;
    // 0 or 1, the filler byte behind the current member's data.
    qint64 m_padding = 0;
    bool m_done = false;
};

qint64 LumArMemberDevice::readData(char *data, qint64 maxSize)
{
    const qint64 n = m_source->readMember(data, maxSize);
    if (n < 0) {
        setErrorString(m_source->archive()->errorString());
    }
    return n;
}

// A format that needs to seek, opened as its archive class: its entries in
// archive order, each file's bytes through its own device.
class LumTreeSource : public LumEntrySource
{
public:
    // The archive must be open already, because its entries are listed right here. m_entries is
    // declared after m_archive, so the list is taken from the moved-in archive.
    explicit LumTreeSource(std::unique_ptr<LumArchive> archive)
        : m_archive(std::move(archive))
        , m_entries(m_archive->allEntries())
    {
    }
    ~LumTreeSource() override
    {
        // The entry's device reads through the archive, so it goes before the archive is closed.
        m_data.reset();
        m_archive->close();
    }

    LumArchive *archive() const override { return m_archive.get(); }
    const LumArchiveEntry *entry() const override { return m_current; }

    bool next() override
    {
        m_data.reset();
        // At the end m_next stays put and m_current becomes null, so further calls return false
        // again.
        m_current = m_next < m_entries.size() ? m_entries.at(m_next++) : nullptr;
        return m_current;
    }

    QIODevice *data() override
    {
        // Created on the first request and then handed out again, so entries whose bytes are not
        // asked for cost no device, and repeated calls continue the same reading.
        if (!m_data && m_current && m_current->isFile() && m_current->symLinkTarget().isEmpty()) {
            m_data.reset(static_cast<const LumArchiveFile *>(m_current)->createDevice());
        }
        return m_data.get();
    }

private:
    std::unique_ptr<LumArchive> m_archive;
    // Pointers into the archive's tree, valid as long as m_archive keeps it.
    QList<const LumArchiveEntry *> m_entries;
    qsizetype m_next = 0;
    const LumArchiveEntry *m_current = nullptr;
    std::unique_ptr<QIODevice> m_data;
};

// What device() hands out: the current file's bytes while the reader is on
// it, nothing once next() has moved on.
class LumReaderDevice : public QIODevice
{
public:
    // Closes before it opens, so the state left from the previous file is dropped. The base
    // close() is named explicitly because the override calls attach(nullptr): going through it
    // would recurse and lose the new inner device.
    void attach(QIODevice *inner)
    {
        m_inner = inner;
        QIODevice::close();
        if (inner) {
            open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        }
    }
    // The reader calls this before the source moves on or is destroyed, so that m_inner does not
    // point to a deleted device.
    void close() override { attach(nullptr); }
    bool isSequential() const override { return true; }
    // The base version takes zero bytesAvailable() for the end; here the inner device decides.
    bool atEnd() const override { return !m_inner || m_inner->atEnd(); }
    qint64 bytesAvailable() const override
    {
        // The base part counts bytes already held in this device's own buffer, for example after a
        // peek.
        return QIODevice::bytesAvailable() + (m_inner ? m_inner->bytesAvailable() : 0);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Once detached, reads return -1 and not 0, so a stale pointer does not look like an empty
        // file.
        const qint64 n = m_inner ? m_inner->read(data, maxSize) : -1;
        if (n < 0 && m_inner) {
            setErrorString(m_inner->errorString());
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *m_inner = nullptr;
};

// Free functions have no tr() of their own; this supplies it with the reader's context.
class LumArchiveReaderTr
{
    Q_DECLARE_TR_FUNCTIONS(LumArchiveReader)
};

// Bytes extraction of the tree would write: the regular files' sizes.
qint64 treeFileBytes(const LumArchive *archive)
{
    qint64 total = 0;
    LumArchiveDirectoryPrivate::forEachEntry(archive->directory(), [&total](const LumArchiveEntry *entry) {
        if (entry->isFile() && entry->symLinkTarget().isEmpty()) {
            // A negative size counts as 0, so it cannot lower the total.
            total += qMax<qint64>(0, static_cast<const LumArchiveFile *>(entry)->size());
        }
    });
    return total;
}

// Feeds every entry of source to extraction; says where the source failed.
bool extractAll(LumEntrySource *source, LumStreamExtraction *extraction)
{
    // Both ways out go through finish(), whose result is the result of the extraction. A source
    // failure is handed over first, so that finish() does not take an early stop for the normal
    // end; when add() returns false the remaining entries are not read.
    for (;;) {
        if (!source->next()) {
            if (source->failure().failed()) {
                extraction->sourceFailed(source->failure());
            }
            return extraction->finish();
        }
        const LumArchiveEntry *entry = source->entry();
        if (!extraction->add(entry, entry->path(), source->data())) {
            return extraction->finish();
        }
    }
}

} // namespace

// Extracts a compressed tar whose tree the archive already holds. The tree supplies the total
// size, while the entries are decoded afresh from input, which must stand at the start of the
// compressed data. Failures are recorded on archive.
bool lumExtractTarInOnePass(LumArchive *archive, QIODevice *input, const QString &mimeType, const QString &dest,
                            LumArchive::ExtractOptions options)
{
    std::unique_ptr<LumCompressionDevice> decoder(LumCodecs::makeDeviceForMimeName(input, false, mimeType));
    decoder->setThreadCount(archive->threadCount());
    decoder->setThreadPool(archive->threadPool());
    // Made before the decoder is opened, so that a failure to open is reported through
    // sourceFailed() and finish() like later ones.
    LumStreamExtraction extraction(archive, options);
    if (!decoder->open(QIODevice::ReadOnly)) {
        extraction.sourceFailed(LumStatus(
            LumArchive::OpenError,
            LumArchiveReaderTr::tr("Could not open %1: %2").arg(archive->fileName(), decoder->errorString())));
        return extraction.finish();
    }
    LumTarSource source(archive, input, std::move(decoder), 0);
    if (!extraction.begin(dest, treeFileBytes(archive))) {
        return extraction.finish();
    }
    return extractAll(&source, &extraction);
}

class LumArchiveReaderPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumArchiveReader)

public:
    LumArchiveReaderPrivate(const QString &fileName, QIODevice *device)
        : fileName(fileName)
        , device(device)
    {
        if (device) {
            host = std::make_unique<LumReaderHost>(device);
        } else {
            host = std::make_unique<LumReaderHost>(fileName);
        }
    }

    // Where errors are looked up. Until a source exists that is the host, which is why failures of
    // opening are recorded there. For tar and forward-read ar it remains the host; a tree source
    // answers with its own archive.
    LumArchive *active() const { return source ? source->archive() : host.get(); }
    QString sourceName() const { return fileName.isEmpty() ? tr("the device") : fileName; }
    bool fail(LumArchive::Error kind, const QString &text)
    {
        LumArchivePrivate::setError(host.get(), kind, text);
        qCWarning(LX_ARCHIVE).noquote() << text;
        return false;
    }
    bool openInput();
    bool openSource();

    QString fileName;
    // The caller's device, or null until openInput() points it at the file opened here.
    QIODevice *device;
    // The order from here to front matters: destruction runs backwards, so the source goes before
    // the host, the waiting device and the file that it uses.
    std::unique_ptr<QFile> file;
    std::unique_ptr<LumWaitingDevice> waiting;
    std::unique_ptr<LumReaderHost> host;
    std::unique_ptr<LumEntrySource> source;
    LumReaderDevice front;
    bool opened = false;
    bool started = false;
};

bool LumArchiveReaderPrivate::openInput()
{
    if (!device) {
        file = std::make_unique<QFile>(fileName);
        if (fileName.isEmpty() || !file->open(QIODevice::ReadOnly)) {
            return fail(LumArchive::OpenError, tr("Could not open %1: %2").arg(sourceName(), file->errorString()));
        }
        device = file.get();
    } else if (!device->isOpen() && !device->open(QIODevice::ReadOnly)) {
        return fail(LumArchive::OpenError, tr("Could not open %1: %2").arg(sourceName(), device->errorString()));
    } else if (!device->isReadable()) {
        // Caught here because ofDevice() answers Unknown for such a device, and the message would
        // then blame the format.
        return fail(LumArchive::OpenError, tr("Could not open %1: it is not open for reading").arg(sourceName()));
    }
    return true;
}

bool LumArchiveReaderPrivate::openSource()
{
    // Detection leaves the position unchanged, so the reading below starts at the archive's first
    // byte, which need not be the start of the device.
    const LumArchiveKind kind = LumArchiveKind::ofDevice(device);
    if (kind.kind == LumArchiveKind::Unknown) {
        return fail(LumArchive::FormatError,
                    tr("Could not read %1: it is no archive of a known format").arg(sourceName()));
    }
    if (kind.kind == LumArchiveKind::Ar && device->isSequential()) {
        waiting = std::make_unique<LumWaitingDevice>(device);
        char magic[8];
        // Just consumed, not compared: ofDevice() has already matched these bytes by peeking. The
        // first member header follows.
        if (waiting->read(magic, sizeof magic) != qint64(sizeof magic)) {
            return fail(LumArchive::FormatError, QCoreApplication::translate("LumAr", "Invalid main magic"));
        }
        source = std::make_unique<LumArSource>(host.get(), waiting.get());
        return true;
    }
    if (kind.kind != LumArchiveKind::Tar) {
        // zip, ar, 7z and rcc are read through their archive classes, which seek
        if (device->isSequential()) {
            return fail(LumArchive::UnsupportedError,
                        tr("Could not read %1: this archive format cannot be read from a device that cannot seek")
                            .arg(sourceName()));
        }
        std::unique_ptr<LumArchive> archive = LumArchive::archiveForDevice(device);
        // The settings made on the reader are held by the host and must be passed on before
        // open(), which may already need a password or threads.
        archive->setThreadCount(host->threadCount());
        archive->setThreadPool(host->threadPool());
        archive->setTemporaryCopyLimit(host->temporaryCopyLimit());
        archive->setProgressHandler(LumArchivePrivate::get(host.get())->progressHandler);
        archive->setPassword(LumArchivePrivate::get(host.get())->password);
        archive->setPasswordHandler(LumArchivePrivate::get(host.get())->passwordHandler);
        if (!archive->open(QIODevice::ReadOnly)) {
            // Copied to the host because this archive is destroyed on return and error() then asks
            // the host.
            LumArchivePrivate::setError(host.get(), archive->error(), archive->errorString());
            return false;
        }
        source = std::make_unique<LumTreeSource>(std::move(archive));
        return true;
    }
    QIODevice *input = device;
    // Wrapped only after detection, which peeks at the device itself. From here on an empty read
    // means the end.
    if (device->isSequential()) {
        waiting = std::make_unique<LumWaitingDevice>(device);
        input = waiting.get();
    }
    std::unique_ptr<LumCompressionDevice> decoder;
    // Also true for the empty MIME name that ofDevice() gives a tar with unreadable compression.
    if (kind.isCompressedTar()) {
        decoder.reset(LumCodecs::makeDeviceForMimeName(input, false, kind.mimeType));
        decoder->setThreadCount(host->threadCount());
        decoder->setThreadPool(host->threadPool());
        if (!decoder->open(QIODevice::ReadOnly)) {
            return fail(LumArchive::OpenError, tr("Could not open %1: %2").arg(sourceName(), decoder->errorString()));
        }
    }
    // A plain tar in a seekable device starts where the device stands: at position 1024, start is
    // 1024. Decoded data and pipes are counted from 0.
    source = std::make_unique<LumTarSource>(host.get(), input, std::move(decoder),
                                            input->isSequential() || kind.isCompressedTar() ? 0 : input->pos());
    return true;
}

LumArchiveReader::LumArchiveReader(const QString &fileName)
    : d(new LumArchiveReaderPrivate(fileName, nullptr))
{
}

LumArchiveReader::LumArchiveReader(QIODevice *device)
    : d(new LumArchiveReaderPrivate(QString(), device))
{
}

LumArchiveReader::~LumArchiveReader()
{
    // The front device points into the source, so it is detached before the source is deleted.
    d->front.close();
    d->source.reset();
    delete d;
}

bool LumArchiveReader::open()
{
    if (d->opened) {
        return d->fail(LumArchive::OpenError, LumArchiveReaderPrivate::tr("%1 is open already").arg(d->sourceName()));
    }
    // Set before the attempt, so a reader that failed to open cannot be opened again: part of the
    // source may have been consumed.
    d->opened = true;
    return d->openInput() && d->openSource();
}

bool LumArchiveReader::next()
{
    d->front.close();
    if (!d->source) {
        // After a failed open() the earlier error is kept; only a reader that was never opened
        // gets this message.
        if (!d->opened) {
            d->fail(LumArchive::OpenError,
                    LumArchiveReaderPrivate::tr("Could not read %1: it is not open").arg(d->sourceName()));
        }
        return false;
    }
    d->started = true;
    return d->source->next();
}

const LumArchiveEntry *LumArchiveReader::entry() const
{
    return d->source ? d->source->entry() : nullptr;
}

QIODevice *LumArchiveReader::device()
{
    QIODevice *data = d->source ? d->source->data() : nullptr;
    if (!data) {
        return nullptr;
    }
    // The same front device is returned on each call. Asking again for the same entry reopens it
    // on the same inner device, so reading goes on where it stopped and does not start over.
    d->front.attach(data);
    return &d->front;
}

// Extracts what lies ahead: extractAll() begins with next(), so entries already passed, the
// current one included, are left out.
bool LumArchiveReader::extractTo(const QString &dest, LumArchive::ExtractOptions options)
{
    d->front.close();
    if (!d->source) {
        // There is no source, so this returns false, with the error that next() sets or leaves in
        // place.
        return next();
    }
    LumStreamExtraction extraction(d->active(), options);
    // No total is passed, since the sizes of entries not yet read are unknown in a forward pass.
    if (!extraction.begin(dest)) {
        return extraction.finish();
    }
    return extractAll(d->source.get(), &extraction);
}

LumArchive::Error LumArchiveReader::error() const
{
    return d->active()->error();
}

QString LumArchiveReader::errorString() const
{
    return d->active()->errorString();
}

void LumArchiveReader::setProgressHandler(LumArchive::ProgressHandler handler)
{
    // Set on the host for a source opened later, and on the source's archive so that a change
    // after open() takes effect too.
    d->host->setProgressHandler(handler);
    if (d->source) {
        d->source->archive()->setProgressHandler(std::move(handler));
    }
}

void LumArchiveReader::setThreadCount(int count)
{
    // Reaches the decoder or archive only when set before open(), as openSource() copies it from
    // the host once. The same goes for the thread pool, the password and the password handler.
    d->host->setThreadCount(count);
}

void LumArchiveReader::setThreadPool(QThreadPool *pool)
{
    d->host->setThreadPool(pool);
}

void LumArchiveReader::setPassword(const QString &password)
{
    d->host->setPassword(password);
}

void LumArchiveReader::setPasswordHandler(LumArchive::PasswordHandler handler)
{
    d->host->setPasswordHandler(std::move(handler));
}
