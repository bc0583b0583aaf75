#include "lumar.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"

#include <QCoreApplication>

namespace {

// The layout of an ar file: a global magic, then per member a 60-byte header
// of space-padded ASCII fields and the data, padded to an even offset.
namespace ArLayout {
constexpr qint64 MagicLength = 7; // "!<arch>" (the line feed is skipped as padding)
constexpr qint64 HeaderSize = 60;
constexpr qsizetype NameOffset = 0;
constexpr qsizetype NameLength = 16;
constexpr qsizetype TimeOffset = 16;
constexpr qsizetype TimeLength = 12;
constexpr qsizetype ModeOffset = 40;
constexpr qsizetype ModeLength = 8;
constexpr qsizetype SizeOffset = 48;
constexpr qsizetype SizeLength = 10;
// Sizes from here on are refused: no real member is that large, and the
// long-name table is read into memory.
constexpr quint32 SizeLimit = 0x7FFFFFE0u;
} // namespace ArLayout

struct ArHeader {
    QByteArray name;
    int time = 0;
    int mode = 0;
    qint64 size = 0;
};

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

class LumArPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumAr)

public:
    explicit LumArPrivate(LumAr *archive)
        : q(archive)
    {
    }

    enum class Step { Next, End, Failed };

    bool readMagic(QIODevice *dev);
    Step readHeader(QIODevice *dev, ArHeader *header);
    bool readLongNames(QIODevice *dev, qint64 size);
    bool resolveLongName(QByteArray *name);
    void addMember(QIODevice *dev, const ArHeader &header);
    void fail(const QString &text);

    LumAr *q;
    QByteArray longNames;
};

void LumArPrivate::fail(const QString &text)
{
    q->setError(LumArchive::FormatError, text);
}

bool LumArPrivate::readMagic(QIODevice *dev)
{
    if (dev->read(ArLayout::MagicLength) != "!<arch>") {
        fail(tr("Invalid main magic"));
        return false;
    }
    return true;
}

LumArPrivate::Step LumArPrivate::readHeader(QIODevice *dev, ArHeader *header)
{
    if (dev->pos() % 2 == 1) {
        dev->seek(dev->pos() + 1);
    }
    const QByteArray bytes = dev->read(ArLayout::HeaderSize);
    if (bytes.size() < ArLayout::HeaderSize) {
        // nothing left is the normal end, also after a padding byte
        if (!bytes.isEmpty()) {
            qCWarning(LX_ARCHIVE) << "Couldn't read header";
        }
        return Step::End;
    }
    if (!bytes.endsWith("`\n")) {
        fail(tr("Invalid magic"));
        return Step::Failed;
    }
    header->name = bytes.mid(ArLayout::NameOffset, ArLayout::NameLength);
    header->time = numberField(bytes, ArLayout::TimeOffset, ArLayout::TimeLength, 10);
    header->mode = numberField(bytes, ArLayout::ModeOffset, ArLayout::ModeLength, 8);
    header->size = numberField(bytes, ArLayout::SizeOffset, ArLayout::SizeLength, 10);
    if (quint32(header->size) >= ArLayout::SizeLimit) {
        fail(tr("Invalid size"));
        return Step::Failed;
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
    if (longNames.size() != size) {
        fail(tr("Invalid size"));
        return false;
    }
    qCDebug(LX_ARCHIVE) << "Read in longnames entry";
    return true;
}

bool LumArPrivate::resolveLongName(QByteArray *name)
{
    const int offset = numberField(*name, 1, ArLayout::NameLength - 1, 10);
    qCDebug(LX_ARCHIVE) << "Longfilename #" << offset;
    if (longNames.isEmpty()) {
        q->setError(LumArchive::FormatError, tr("Invalid longfilename reference"));
        return false;
    }
    if (offset < 0 || offset >= longNames.size()) {
        q->setError(LumArchive::FormatError, tr("Invalid longfilename position reference"));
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

void LumArPrivate::addMember(QIODevice *dev, const ArHeader &header)
{
    QByteArray name = header.name.trimmed();
    name.replace('/', "");
    qCDebug(LX_ARCHIVE) << "Filename: " << name << " Size: " << header.size;
    if (name.isEmpty() || name == "." || name == "..") {
        qCWarning(LX_ARCHIVE) << "skipping a member whose name names no file:" << name;
    } else {
        LumArchiveDirectory *root = q->rootDir();
        root->addEntry(new LumArchiveFile(q, QString::fromLocal8Bit(name), header.mode,
                                          LumAr::dateTimeFromSeconds(quint32(header.time)), root->user(), root->group(),
                                          QString(), dev->pos(), header.size));
    }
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
    if (isOpen()) {
        close();
    }
    delete d;
}

bool LumAr::openArchive(QIODevice::OpenMode mode)
{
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
    d->longNames.clear();
    while (!dev->atEnd()) {
        ArHeader header;
        const LumArPrivate::Step step = d->readHeader(dev, &header);
        if (step != LumArPrivate::Step::Next) {
            return step == LumArPrivate::Step::End;
        }
        header.name = cutAtNul(header.name);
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

void LumAr::virtual_hook(int id, void *data)
{
    if (id == LumArchiveHookCheckStart) {
        auto *check = static_cast<LumStartCheck *>(data);
        if (check->head.size() < ArLayout::MagicLength) {
            check->verdict = LumStartCheck::NeedMore;
        } else if (!check->head.startsWith("!<arch>")) {
            check->verdict = LumStartCheck::Refused;
            check->refused = LumStatus(FormatError, LumArPrivate::tr("Invalid main magic"));
        }
        return;
    }
    LumArchive::virtual_hook(id, data);
}
