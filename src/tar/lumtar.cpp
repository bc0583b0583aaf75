#include "lumtar.h"
#include "lumtar_p.h"
#include "lumcodecs_p.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumarchivereader_p.h"
#include "lumreadahead_p.h"
#include "lumtar_entry_p.h"
#include "lumtar_stream_p.h"
#include "lumrestartsegments_p.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <sys/stat.h>

namespace {

// Dates are made in UTC: converting each one to local time would cost a
// look at the time zone files per entry. The entry gives them in local
// time when asked.
QDateTime dateFromSeconds(qint64 seconds)
{
    if (seconds == 0xffffffffLL) {
        return QDateTime();
    }
    // base-256 and pax times reach beyond 32 bits; keep far away from
    // where QDateTime's millisecond arithmetic overflows
    constexpr qint64 Limit = Q_INT64_C(100000000000000);
    return seconds > -Limit && seconds < Limit ? QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC) : QDateTime();
}

// A pax time: the date shows the milliseconds, the extras keep the rest.
QDateTime dateFromTime(qint64 seconds, qint32 nanoseconds)
{
    const QDateTime date = dateFromSeconds(seconds);
    return nanoseconds > 0 && date.isValid() ? date.addMSecs(nanoseconds / 1000000) : date;
}

// What only pax records give goes into the entry's extras, which entries
// without any of it do not get.
void applyExtras(LumArchiveEntry *entry, const LumTarEntryHeader &header)
{
    if (header.mtimeNanoseconds == 0 && !header.atime.valid && !header.ctime.valid
        && header.extendedAttributes.isEmpty() && header.accessAcl.isEmpty() && header.defaultAcl.isEmpty()) {
        return;
    }
    LumEntryExtras &extras = LumEntryExtras::edit(entry);
    extras.mtimeNanoseconds = header.mtimeNanoseconds;
    if (header.atime.valid) {
        extras.accessTime = dateFromTime(header.atime.seconds, header.atime.nanoseconds);
        extras.atimeNanoseconds = header.atime.nanoseconds;
    }
    if (header.ctime.valid) {
        extras.changeTime = dateFromTime(header.ctime.seconds, header.ctime.nanoseconds);
        extras.ctimeNanoseconds = header.ctime.nanoseconds;
    }
    extras.extendedAttributes = header.extendedAttributes;
    extras.accessAcl = header.accessAcl;
    extras.defaultAcl = header.defaultAcl;
}

bool isLatin1Like(const QString &text)
{
    bool nonAscii = false;
    for (QChar c : text) {
        if (c.unicode() > 0xff) {
            return false;
        }
        nonAscii |= c.unicode() >= 0x80;
    }
    return nonAscii;
}

// Bytes of 0x80 and above as the private-use code points U+F780 to
// U+F7FF: no Latin-1 text gives them, tar names do not use them, and they
// make distinct file names on disk.
QString escapedName(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        text.append(QChar(ushort(uchar(c) < 0x80 ? uchar(c) : 0xf700 + uchar(c))));
    }
    return text;
}

// The type bits of the special files' type flags.
mode_t specialTypeBits(char typeflag)
{
    switch (typeflag) {
    case '3':
        return S_IFCHR;
    case '4':
        return S_IFBLK;
    case '6':
        return S_IFIFO;
    default:
        return 0;
    }
}

// The entry's permission word: the header's mode bits; directories get the
// directory type bit, hard links the regular file type bit (which tells
// them from symbolic links), FIFOs and devices their own. Other entries
// keep what the header holds, but never a special file's type bits: the
// type flag alone makes an entry one.
int entryPermissions(const LumTarEntryHeader &header)
{
    quint32 mode = header.mode;
    const mode_t special = specialTypeBits(header.typeflag);
    if (header.typeflag != 'D' && header.isDirectory()) {
        mode |= 040000;
    } else if (header.isHardLink() && (mode & 0170000) == 0) {
        mode |= 0100000;
    } else if (special != 0) {
        mode = (mode & ~quint32(S_IFMT)) | special;
    } else if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) {
        mode &= ~quint32(S_IFMT);
    }
    return int(mode);
}

} // namespace

LumTarPrivate::LumTarPrivate(LumTar *archive)
    : q(archive)
{
    // The front end refuses writes into a tar that is not writing, in
    // these words.
    LumArchivePrivate::setRefusalTexts(
        archive,
        [] {
            return QCoreApplication::translate("LumTar",
                                               "Application error: TAR file must be open before being written into");
        },
        [] {
            return QCoreApplication::translate("LumTar",
                                               "Application error: attempted to write into non-writable TAR file");
        });
}

LumTar::LumTar(const QString &fileName, const QString &mimeType)
    : LumArchive(fileName)
    , d(new LumTarPrivate(this))
{
    d->mimeTypeName = mimeType == QLatin1String("application/gzip") ? QStringLiteral("application/x-gzip") : mimeType;
}

LumTar::LumTar(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumTarPrivate(this))
{
}

LumTar::~LumTar()
{
    if (isOpen()) {
        close();
    }
    delete d->tempFile;
    d->dropStream();
    d->dropWriteFilter();
    delete d;
}

void LumTar::setOrigFileName(const QByteArray &fileName)
{
    if (isOpen() && (mode() & QIODevice::WriteOnly)) {
        d->origName = fileName;
    }
}

void LumTar::virtual_hook(int id, void *data)
{
    if (id == LumArchiveHookCheckStart) {
        auto *check = static_cast<LumStartCheck *>(data);
        if (check->head.size() < LumTarHeader::BlockSize) {
            check->verdict = LumStartCheck::NeedMore;
        } else if (!LumTarHeaderReader::canStartArchive(check->head.constData())) {
            check->verdict = LumStartCheck::Refused;
            check->refused = LumTarPrivate::notTarStatus(check->head, fileName());
        }
        return;
    }
    if (id == LumArchiveHookWriteSpecial) {
        auto *request = static_cast<LumSpecialEntryWrite *>(data);
        if (request->type == LumArchiveEntry::HardLink || request->type == LumArchiveEntry::Fifo
            || request->type == LumArchiveEntry::CharDevice || request->type == LumArchiveEntry::BlockDevice) {
            request->answered = true;
            request->written = d->writeSpecial(*request);
        }
        return;
    }
    if (id == LumArchiveHookExtractInOnePass && d->stream) {
        // One pass over a new decoder, rather than the random access the
        // tree's entries would cost: no second decode, no decoded copy.
        auto *request = static_cast<LumOnePassExtraction *>(data);
        if (d->extractDecodedInOnePass(request)) {
            return;
        }
        QFile file(fileName());
        if (file.open(QIODevice::ReadOnly)) {
            request->handled = true;
            request->result = lumExtractTarInOnePass(this, &file, d->mimeTypeName, request->dest, request->options);
        }
        return;
    }
    LumArchive::virtual_hook(id, data);
}

// What the listing kept serves the pass: every byte when they fit the
// cache, else the restart points, from which the threads decode ahead.
bool LumTarPrivate::extractDecodedInOnePass(LumOnePassExtraction *request)
{
    if (stream->isWhole()) {
        LumTarCacheDevice cached(stream->cache());
        request->handled = true;
        request->result = lumExtractTarInOnePass(q, &cached, QString(), request->dest, request->options);
        return true;
    }
    const LumRestartDecoder *points = stream->restartDecoder();
    const qint64 end = stream->decodedBytes();
    if (!points || !LumRestartSegments::worthIt(*points, end, q->threadCount(), q->memoryLimit())) {
        return false;
    }
    LumRestartSegments decoded(*points, end, LumJobContext(q->threadPool(), q->threadCount()), q->memoryLimit());
    request->handled = true;
    request->result = lumExtractTarInOnePass(q, &decoded, QString(), request->dest, request->options);
    return true;
}

LumStatus LumTarPrivate::notTarStatus(const QByteArray &head, const QString &archiveName)
{
    if (const char *format = LumCodecs::unreadableCompression(head)) {
        const QString name = archiveName.isEmpty() ? tr("The archive") : archiveName;
        return LumStatus(
            LumArchive::UnsupportedError,
            tr("%1 is compressed with %2, which this library cannot read").arg(name, QString::fromLatin1(format)));
    }
    return LumStatus(LumArchive::FormatError, tr("Could not read tar header"));
}

bool LumTarPrivate::parseArchive()
{
    QIODevice *dev = q->device();
    // Only the first bytes can tell a foreign compression.
    const QByteArray head = dev->isSequential() ? QByteArray() : dev->peek(16);
    // With threads, a large plain file is read ahead while its headers are
    // parsed; the device moves only to where the listing ended.
    LumTarHeaderReader reader(
        dev, dev->isSequential() ? 0 : dev->pos(),
        LumReadAhead::forFile(dev, LumJobContext::effectiveThreads(q->threadCount()), q->threadPool()));
    LumTarEntryHeader header;
    LumTarFileEntry *last = nullptr;
    for (;;) {
        switch (reader.next(&header)) {
        case LumTarHeaderReader::Header: {
            bool failed = false;
            last = addMember(header, &failed);
            if (failed) {
                return false;
            }
            break;
        }
        case LumTarHeaderReader::Cut:
            // Listed with what there is; its reads fail at the cut.
            qCWarning(LX_ARCHIVE) << "Tar archive ends inside a member; later members are missing";
            if (last) {
                last->setAvailable(reader.cutAvailable());
            }
            Q_FALLTHROUGH();
        case LumTarHeaderReader::End:
            // Appending starts at the block that ended the archive, or at
            // the member that was cut, so that nothing lands in its data.
            endOffset = reader.endOffset();
            if (!dev->isSequential()) {
                dev->seek(reader.offset());
            }
            return true;
        case LumTarHeaderReader::Broken:
            LumArchivePrivate::setError(q,
                                        last ? LumStatus(LumArchive::FormatError, tr("Could not read tar header"))
                                             : notTarStatus(head, q->fileName()));
            return false;
        }
    }
}

QString LumTarDistinctNames::path(const LumTarEntryHeader &header)
{
    if (LumTarText::isLatin1Fallback(header.rawPath)) {
        if (latin1LikeUtf8Paths.contains(header.path)) {
            return escapedName(header.rawPath);
        }
        latin1Paths.insert(header.path);
    } else if (isLatin1Like(header.path)) {
        if (latin1Paths.contains(header.path)) {
            return escapedName(header.rawPath);
        }
        latin1LikeUtf8Paths.insert(header.path);
    }
    return header.path;
}

LumArchiveEntry *LumTarPrivate::makeEntry(LumArchive *owner, const LumTarEntryHeader &header, const QString &name)
{
    const int permissions = entryPermissions(header);
    const QDateTime date = dateFromTime(header.mtime, header.mtimeNanoseconds);
    LumArchiveEntry *entry = nullptr;
    if (header.isDirectory()) {
        entry = new LumArchiveDirectory(owner, name, permissions, date, header.user, header.group, QString());
    } else {
        // only links have targets: a stray link field must not make a file
        // extract as a link
        const bool isLink = header.isHardLink() || header.typeflag == '2';
        entry = new LumTarFileEntry(owner, name, permissions, date, header.user, header.group,
                                    isLink ? header.linkTarget : QString(), header);
    }
    LumEntryIds::set(entry, header.uid, header.gid);
    if (header.isDevice()) {
        LumEntryExtras &extras = LumEntryExtras::edit(entry);
        extras.deviceMajor = header.devMajor;
        extras.deviceMinor = header.devMinor;
    }
    applyExtras(entry, header);
    return entry;
}

LumTarFileEntry *LumTarPrivate::addMember(const LumTarEntryHeader &header, bool *failed)
{
    QString fullName = distinctNames.path(header);
    while (fullName.endsWith(QLatin1Char('/'))) {
        fullName.chop(1);
    }
    if (fullName.isEmpty()) {
        return nullptr;
    }
    const QString name = fullName.mid(fullName.lastIndexOf(QLatin1Char('/')) + 1);
    LumArchiveEntry *entry = makeEntry(q, header, name);
    if (entry->isDirectory()) {
        *failed = !placeEntry(entry, fullName);
        return nullptr;
    }
    bool kept = false;
    if (!placeEntry(entry, fullName, &kept)) {
        *failed = true;
        return nullptr;
    }
    return kept ? static_cast<LumTarFileEntry *>(entry) : nullptr;
}

// A later member of the same path replaces the earlier one, as GNU tar
// extracts the last copy: a file or link replaces a file or link (or an
// empty placeholder), a directory takes over an existing directory's
// contents with its own permissions, time and owner. A file never replaces
// a directory.
bool LumTarPrivate::placeEntry(LumArchiveEntry *entry, const QString &fullName, bool *kept)
{
    if (kept) {
        *kept = false;
    }
    const qsizetype slash = fullName.lastIndexOf(QLatin1Char('/'));
    LumArchiveDirectory *parent = nullptr;
    if (slash < 0) {
        if (entry->name() == QLatin1String(".")) {
            if (entry->isDirectory()) {
                replaceDirectory(nullptr, q->rootDir(), static_cast<LumArchiveDirectory *>(entry));
            } else {
                delete entry;
            }
            return true;
        }
        parent = q->rootDir();
    } else {
        const QStringView parentPath = QStringView(fullName).left(slash);
        if (lastParent && lastParentGeneration == LumArchiveDirectoryPrivate::generation
            && parentPath == lastParentPath) {
            parent = lastParent;
        } else {
            // findOrCreate() cleans the path itself
            parent = q->findOrCreate(fullName.left(slash));
            if (!parent) {
                lastParent = nullptr;
                delete entry;
                return false;
            }
            lastParent = parent;
            lastParentPath = parentPath.toString();
            lastParentGeneration = LumArchiveDirectoryPrivate::generation;
        }
    }
    // the name is one component: no path to clean and walk, and one look
    // at the parent's table to find it free and take it
    LumArchiveEntry *existing = LumArchiveDirectoryPrivate::get(parent)->insertUnlessPresent(parent, entry);
    if (!existing) {
        if (kept) {
            *kept = true;
        }
    } else if (existing->isDirectory() && entry->isDirectory()) {
        replaceDirectory(parent, static_cast<LumArchiveDirectory *>(existing),
                         static_cast<LumArchiveDirectory *>(entry));
    } else if (existing->isDirectory()) {
        qCWarning(LX_ARCHIVE) << "Tar member" << fullName << "is not a directory; the directory of that name stays";
        delete entry;
    } else {
        parent->removeEntry(existing);
        delete existing;
        parent->addEntryV2(entry);
        if (kept) {
            *kept = true;
        }
    }
    return true;
}

void LumTarPrivate::replaceDirectory(LumArchiveDirectory *parent, LumArchiveDirectory *old,
                                     LumArchiveDirectory *replacement)
{
    const QStringList names = old->entries();
    for (const QString &name : names) {
        auto *child = const_cast<LumArchiveEntry *>(old->entry(name));
        old->removeEntry(child);
        replacement->addEntryV2(child);
    }
    if (parent) {
        parent->removeEntry(old);
        delete old;
        parent->addEntryV2(replacement);
    } else {
        q->setRootDir(replacement);
    }
}

bool LumTar::openArchive(QIODevice::OpenMode mode)
{
    d->writeBack = false;
    d->memberWritten = false;
    if (!(mode & QIODevice::ReadOnly)) {
        return true;
    }
    if (!d->expandToTempFile(fileName())) {
        return false;
    }
    d->writtenDirs.clear();
    d->distinctNames = LumTarDistinctNames();
    d->lastParent = nullptr;
    d->endOffset = 0;
    if (!device()) {
        const QString text = LumTarPrivate::tr("Could not get underlying device");
        setError(OpenError, text);
        qCWarning(LX_ARCHIVE) << text;
        return false;
    }
    if (d->stream) {
        return d->listStream();
    }
    d->writeBack = d->parseArchive();
    return d->writeBack;
}
