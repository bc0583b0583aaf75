/*
 * Reads an ar archive front to back and lists its members in the root directory without loading
 * their data. openArchive() drives a single pass over the device: the magic first, then header
 * after header, where the name in a header decides whether the data behind it is the long-name
 * table, the symbol table or a member. The device position is the state these steps share, so a
 * step that handles data must leave the position right behind it. The long-name table is kept
 * while the pass goes on and must come before the names that refer to it.
 */
#include "lumar.h"
#include "lumar_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"

#include <QCoreApplication>

namespace {

// Sizes from here on are refused: no real member is that large, and the
// long-name table is read into memory.
constexpr quint32 SizeLimit = 0x7FFFFFE0u;

// A blank, malformed or overflowing field counts as 0 rather than as an error, so a header with an
// empty time or mode still parses.
int numberField(const QByteArray &header, qsizetype offset, qsizetype length, int base)
{
    bool ok = false;
    const int value = header.mid(offset, length).trimmed().toInt(&ok, base);
    return ok ? value : 0;
}

// Names are C strings: nothing after a NUL counts.
QByteArray cutAtNul(const QByteArray &bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return nul >= 0 ? bytes.left(nul) : bytes;
}

} // namespace

// Needs the full 60 bytes, because the end mark is looked for at the very end and the fields sit
// at fixed offsets. The mode is octal: "644" becomes 420.
LumArHeader::Parsed LumArHeader::parse(const QByteArray &bytes, LumArHeader *header)
{
    if (!bytes.endsWith("`\n")) {
        return Parsed::BadMagic;
    }
    header->name = cutAtNul(bytes.mid(0, 16));
    header->time = numberField(bytes, 16, 12, 10);
    header->mode = numberField(bytes, 40, 8, 8);
    header->size = numberField(bytes, 48, 10, 10);
    // The cast turns a negative size into a huge one: "-1" becomes 0xFFFFFFFF and is refused. An
    // accepted size is therefore never negative, and seeking past a member cannot move backwards.
    return quint32(header->size) >= SizeLimit ? Parsed::BadSize : Parsed::Ok;
}

// With the table "long_name_one.o/\nb.o/\n", the name "/17" points at the "b" and becomes "b.o".
// When the offset is out of range, the name is left as it was.
bool LumArHeader::resolveLongName(const QByteArray &longNames, QByteArray *name)
{
    const int offset = numberField(*name, 1, 15, 10);
    if (offset < 0 || offset >= longNames.size()) {
        return false;
    }
    *name = cutAtNul(longNames.mid(offset));
    // GNU ends every long name with "/"; without one, stop at the line end.
    qsizetype end = name->indexOf('/');
    if (end < 0) {
        end = name->indexOf('\n');
    }
    if (end >= 0) {
        name->truncate(end);
    }
    return true;
}

// Removes every slash, both the end mark and path separators: "foo.o/" becomes "foo.o" and "../x"
// becomes "..x". The dot names are tested after that, so "../" is caught as well.
QByteArray LumArHeader::entryName(const QByteArray &name)
{
    QByteArray trimmed = name.trimmed();
    trimmed.replace('/', "");
    return trimmed == "." || trimmed == ".." ? QByteArray() : trimmed;
}

class LumArPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumAr)

public:
    explicit LumArPrivate(LumAr *archive)
        : q(archive)
    {
    }

    // Failed means that the error has already been set; End stops the pass without one.
    enum class Step { Next, End, Failed };

    bool readMagic(QIODevice *dev);
    Step readHeader(QIODevice *dev, LumArHeader *header);
    bool readLongNames(QIODevice *dev, qint64 size);
    bool resolveLongName(QByteArray *name);
    void addMember(QIODevice *dev, const LumArHeader &header);
    void fail(const QString &text);

    LumAr *q;
    // The data of the last "//" member read, which later "/123" names index into.
    QByteArray longNames;
};

void LumArPrivate::fail(const QString &text)
{
    q->setError(LumArchive::FormatError, text);
}

bool LumArPrivate::readMagic(QIODevice *dev)
{
    if (dev->read(LumArHeader::MagicLength) != "!<arch>") {
        fail(tr("Invalid main magic"));
        return false;
    }
    return true;
}

LumArPrivate::Step LumArPrivate::readHeader(QIODevice *dev, LumArHeader *header)
{
    // Headers start at even offsets. After the magic the position is 7, so this skips the line
    // feed; the padding byte behind a member of odd size is skipped in the same way.
    if (dev->pos() % 2 == 1) {
        dev->seek(dev->pos() + 1);
    }
    const QByteArray bytes = dev->read(LumArHeader::Size);
    if (bytes.size() < LumArHeader::Size) {
        // nothing left is the normal end, also after a padding byte
        if (!bytes.isEmpty()) {
            qCWarning(LX_ARCHIVE) << "Couldn't read header";
        }
        // A cut-off header also ends up here, so the members listed before it stay available.
        return Step::End;
    }
    switch (LumArHeader::parse(bytes, header)) {
    case LumArHeader::Parsed::BadMagic:
        fail(tr("Invalid magic"));
        return Step::Failed;
    case LumArHeader::Parsed::BadSize:
        fail(tr("Invalid size"));
        return Step::Failed;
    case LumArHeader::Parsed::Ok:
        break;
    }
    return Step::Next;
}

bool LumArPrivate::readLongNames(QIODevice *dev, qint64 size)
{
    // Read no more than the file really holds: the size field is not to be
    // trusted for an allocation.
    if (size > dev->size() - dev->pos()) {
        fail(tr("Invalid size"));
        return false;
    }
    longNames = dev->read(size);
    // A short read is refused too, since offsets could then point past the part that was read.
    if (longNames.size() != size) {
        fail(tr("Invalid size"));
        return false;
    }
    qCDebug(LX_ARCHIVE) << "Read in longnames entry";
    return true;
}

// An empty table gets its own message: the reference came before any "//" member, or that member
// held no data.
bool LumArPrivate::resolveLongName(QByteArray *name)
{
    if (longNames.isEmpty()) {
        q->setError(LumArchive::FormatError, tr("Invalid longfilename reference"));
        return false;
    }
    if (!LumArHeader::resolveLongName(longNames, name)) {
        q->setError(LumArchive::FormatError, tr("Invalid longfilename position reference"));
        return false;
    }
    return true;
}

// Must be called with the device at the start of the member's data, because that position is
// stored in the entry as the place of its contents.
void LumArPrivate::addMember(QIODevice *dev, const LumArHeader &header)
{
    const QByteArray name = LumArHeader::entryName(header.name);
    qCDebug(LX_ARCHIVE) << "Filename: " << name << " Size: " << header.size;
    if (name.isEmpty()) {
        qCWarning(LX_ARCHIVE) << "skipping a member whose name names no file:" << header.name.trimmed();
    } else {
        LumArchiveDirectory *root = q->rootDir();
        root->addEntry(new LumArchiveFile(q, QString::fromLocal8Bit(name), header.mode,
                                          LumAr::dateTimeFromSeconds(quint32(header.time)), root->user(), root->group(),
                                          QString(), dev->pos(), header.size));
    }
    // Needed for skipped members too, or the next header would be read out of this member's data.
    dev->seek(dev->pos() + header.size);
}

LumAr::LumAr(const QString &filename)
    : LumArchive(filename)
    , d(new LumArPrivate(this))
{
    setCannotWriteText("LumAr", [] { return QCoreApplication::translate("LumAr", "Cannot write to AR file"); });
}

LumAr::LumAr(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumArPrivate(this))
{
    setCannotWriteText("LumAr", [] { return QCoreApplication::translate("LumAr", "Cannot write to AR file"); });
}

LumAr::~LumAr()
{
    // Closing here rather than leaving it to the base destructor means that this class's overrides
    // and d still exist while close() runs.
    if (isOpen()) {
        close();
    }
    delete d;
}

bool LumAr::openArchive(QIODevice::OpenMode mode)
{
    // Opening for writing only succeeds without touching the device. ReadWrite goes on to read the
    // archive just as ReadOnly does.
    if (mode == QIODevice::WriteOnly) {
        return true;
    }
    if (mode != QIODevice::ReadOnly && mode != QIODevice::ReadWrite) {
        setError(OpenError, LumArchivePrivate::get(this)->unsupportedModeText());
        return false;
    }
    QIODevice *dev = device();
    if (!dev || !d->readMagic(dev)) {
        return false;
    }
    // Without this, a second open could resolve names against the table of the previous one.
    d->longNames.clear();
    while (!dev->atEnd()) {
        LumArHeader header;
        const LumArPrivate::Step step = d->readHeader(dev, &header);
        if (step != LumArPrivate::Step::Next) {
            return step == LumArPrivate::Step::End;
        }
        // The name still has its padding here, so "/ " matches a lone slash, while "/17" falls
        // through to the last branch and is resolved there.
        if (header.name.startsWith("//")) {
            if (!d->readLongNames(dev, header.size)) {
                return false;
            }
        } else if (header.name.startsWith("/ ")) {
            qCDebug(LX_ARCHIVE) << "Skipped symbol entry";
            dev->seek(dev->pos() + header.size);
        } else {
            if (header.name.startsWith('/') && !d->resolveLongName(&header.name)) {
                return false;
            }
            d->addMember(dev, header);
        }
    }
    return true;
}

bool LumAr::closeArchive()
{
    return true;
}

// Checks the first bytes of a file against the magic. When they match, the verdict stays as the
// caller set it.
void LumAr::virtual_hook(int id, void *data)
{
    if (id == LumArchiveHookCheckStart) {
        auto *check = static_cast<LumStartCheck *>(data);
        if (check->head.size() < LumArHeader::MagicLength) {
            check->verdict = LumStartCheck::NeedMore;
        } else if (!check->head.startsWith("!<arch>")) {
            check->verdict = LumStartCheck::Refused;
            check->refused = LumStatus(FormatError, LumArPrivate::tr("Invalid main magic"));
        }
        return;
    }
    LumArchive::virtual_hook(id, data);
}
