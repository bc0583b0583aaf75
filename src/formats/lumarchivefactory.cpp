// Choosing the archive class for a file: by its first bytes, else by its
// name. Lives above the formats it picks from, so that the core below them
// needs none of them.

#include "lum7zip.h"
#include "lum7zip_p.h"
#include "lumar.h"
#include "lumarchive.h"
#include "lumarchivefactory_p.h"
#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"
#include "lumcompressiondevice.h"
#include "lumrcc.h"
#include "lumtar.h"
#include "lumzip.h"

#include <QFile>

#include <cstring>

namespace {

// For tar the compression the content shows, so a misnamed file opens.
using Choice = LumArchiveKind;
using Kind = LumArchiveKind;

constexpr qsizetype TarBlock = 512;
constexpr qsizetype TarMagicOffset = 257;
constexpr qsizetype TarChecksumOffset = 148;
constexpr qsizetype TarChecksumLength = 8;
// The zip end record is 22 bytes plus a comment of up to 65535.
constexpr qint64 ZipEndSearch = 22 + 65535;

bool startsWith(const QByteArray &head, const char *magic, qsizetype length)
{
    return head.size() >= length && std::memcmp(head.constData(), magic, size_t(length)) == 0;
}

// A v7 or ustar header whose checksum holds, over unsigned or (as some old
// tools computed it) signed bytes.
bool isTarHeader(const QByteArray &head)
{
    if (head.size() < TarBlock) {
        return false;
    }
    if (head.mid(TarMagicOffset, 5) == "ustar") {
        return true;
    }
    bool ok = false;
    const QByteArray field = head.mid(TarChecksumOffset, TarChecksumLength);
    const qint64 stored =
        QByteArray(field.constData(), qstrnlen(field.constData(), field.size())).trimmed().toLongLong(&ok, 8);
    if (!ok || head.at(0) == '\0') {
        return false;
    }
    qint64 unsignedSum = 0;
    qint64 signedSum = 0;
    for (qsizetype i = 0; i < TarBlock; ++i) {
        const bool inChecksum = i >= TarChecksumOffset && i < TarChecksumOffset + TarChecksumLength;
        const char c = inChecksum ? ' ' : head.at(i);
        unsignedSum += quint8(c);
        signedSum += qint8(c);
    }
    return stored == unsignedSum || stored == signedSum;
}

bool hasZipEndRecord(QIODevice *device)
{
    const qint64 start = qMax<qint64>(0, device->size() - ZipEndSearch);
    if (!device->seek(start)) {
        return false;
    }
    return device->readAll().lastIndexOf(QByteArrayLiteral("PK\x05\x06")) >= 0;
}

// lzma-alone has no magic: a properties byte below 9 * 5 * 5 and a
// dictionary size of 2^n or 2^n + 2^(n-1), as the encoders write them.
// The MIME name under which tar takes the compression the content showed.
QString streamMimeName(LumCodecs::Codec::Id id)
{
    return QString::fromLatin1(LumCodecs::codec(id).names->mimeName);
}

bool isLzmaAloneHeader(const QByteArray &head)
{
    if (head.size() < 13 || quint8(head.at(0)) >= 9 * 5 * 5) {
        return false;
    }
    const quint32 dictionary = quint32(quint8(head.at(1))) | quint32(quint8(head.at(2))) << 8
        | quint32(quint8(head.at(3))) << 16 | quint32(quint8(head.at(4))) << 24;
    for (int n = 12; n < 32; ++n) {
        if (dictionary == 1u << n || dictionary == (1u << n) + (1u << (n - 1))) {
            return true;
        }
    }
    return false;
}

// What the first bytes head of an archive say; device, when it can seek,
// for what lies further on (it is left anywhere).
Choice byContent(const QByteArray &head, QIODevice *device)
{
    // Magics with bytes no file name holds come first ...
    if (startsWith(head, "7z\xBC\xAF\x27\x1C", 6)) {
        return {Kind::SevenZip, {}};
    }
    if (startsWith(head, "PK\x03\x04", 4) || startsWith(head, "PK\x05\x06", 4)) {
        return {Kind::Zip, {}};
    }
    if (const LumCodecs::Codec *codec = LumCodecs::codecForContent(head, false)) {
        return {Kind::Tar, streamMimeName(codec->id)};
    }
    // ... then a tar header, whose checksum is strong evidence, so that a tar
    // whose first member is named "qres..." or "BZh..." stays a tar ...
    if (isTarHeader(head)) {
        return {Kind::Tar, QStringLiteral("application/x-tar")};
    }
    // ... then the magics made of plain text.
    if (startsWith(head, "!<arch>\n", 8)) {
        return {Kind::Ar, {}};
    }
    if (startsWith(head, "qres", 4)) {
        return {Kind::Rcc, {}};
    }
    if (const LumCodecs::Codec *codec = LumCodecs::codecForContent(head)) {
        return {Kind::Tar, streamMimeName(codec->id)};
    }
    if (isLzmaAloneHeader(head)) {
        return {Kind::Tar, streamMimeName(LumCodecs::Codec::LegacyLzma)};
    }
    // A tar compressed in a way we cannot read says so when it is opened.
    if (LumCodecs::unreadableCompression(head)) {
        return {Kind::Tar, {}};
    }
    if (!device) {
        return {};
    }
    // Data in front of a zip (a self-extractor) leaves only its end record.
    if (hasZipEndRecord(device)) {
        return {Kind::Zip, {}};
    }
    // A 7z self-extractor is a Windows program with the archive behind it.
    if (startsWith(head, "MZ", 2) && Lum7ZipPrivate::findStubbedStart(device) > 0) {
        return {Kind::SevenZip, {}};
    }
    return {};
}

Choice byContent(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential()) {
        return {};
    }
    return byContent(file.read(TarBlock), &file);
}

Choice byName(const QString &fileName)
{
    struct Suffix {
        const char *suffix;
        LumArchiveKind::Kind kind;
    };
    static const Suffix suffixes[] = {
        {".tar", Kind::Tar},  {".tar.gz", Kind::Tar},  {".tgz", Kind::Tar},     {".tar.bz2", Kind::Tar},
        {".tbz2", Kind::Tar}, {".tar.xz", Kind::Tar},  {".txz", Kind::Tar},     {".tar.lzma", Kind::Tar},
        {".tlz", Kind::Tar},  {".tar.zst", Kind::Tar}, {".tzst", Kind::Tar},    {".tar.lz4", Kind::Tar},
        {".tlz4", Kind::Tar}, {".tar.lz", Kind::Tar},  {".tar.Z", Kind::Tar},   {".taz", Kind::Tar},
        {".zip", Kind::Zip},  {".jar", Kind::Zip},     {".7z", Kind::SevenZip}, {".a", Kind::Ar},
        {".ar", Kind::Ar},    {".deb", Kind::Ar},      {".rcc", Kind::Rcc},
    };
    for (const Suffix &s : suffixes) {
        if (fileName.endsWith(QLatin1String(s.suffix), Qt::CaseInsensitive)) {
            return {s.kind, {}};
        }
    }
    return {};
}

// A tar read through a decoder it owns: the decoder goes with the archive,
// after the archive has closed.
class LumDecodedTar : public LumTar
{
public:
    explicit LumDecodedTar(std::unique_ptr<QIODevice> decoder)
        : LumTar(decoder.get())
        , m_decoder(std::move(decoder))
    {
    }
    ~LumDecodedTar() override
    {
        if (isOpen()) {
            close();
        }
    }

private:
    std::unique_ptr<QIODevice> m_decoder;
};

} // namespace

LumArchiveKind LumArchiveKind::ofDevice(QIODevice *device)
{
    if (!device || !device->isOpen() || !device->isReadable()) {
        return {};
    }
    if (device->isSequential()) {
        while (device->bytesAvailable() < TarBlock && device->waitForReadyRead(-1)) {}
        return byContent(device->peek(TarBlock), nullptr);
    }
    const qint64 start = device->pos();
    const QByteArray head = device->read(TarBlock);
    const Choice choice = byContent(head, device);
    device->seek(start);
    return choice;
}

std::unique_ptr<LumArchive> LumArchive::archiveForDevice(QIODevice *device)
{
    const LumArchiveKind choice = LumArchiveKind::ofDevice(device);
    switch (choice.kind) {
    case Kind::Tar:
        if (choice.isCompressedTar()) {
            return std::make_unique<LumDecodedTar>(
                std::unique_ptr<QIODevice>(LumCodecs::makeDeviceForMimeName(device, false, choice.mimeType)));
        }
        return std::make_unique<LumTar>(device);
    case Kind::Zip:
        return std::make_unique<LumZip>(device);
    case Kind::SevenZip:
        return std::make_unique<Lum7Zip>(device);
    case Kind::Ar:
        return std::make_unique<LumAr>(device);
    case Kind::Rcc:
        return std::make_unique<LumRcc>(device);
    case Kind::Unknown:
        break;
    }
    qCWarning(LX_ARCHIVE).noquote() << "no archive class fits the device"
                                    << (device && device->isOpen() ? "(its content matches no format)"
                                                                   : "(it is not open for reading)");
    return nullptr;
}

std::unique_ptr<LumArchive> LumArchive::archiveForFile(const QString &fileName)
{
    Choice choice = byContent(fileName);
    if (choice.kind == Kind::Unknown) {
        choice = byName(fileName);
    }
    switch (choice.kind) {
    case Kind::Tar:
        return std::make_unique<LumTar>(fileName, choice.mimeType);
    case Kind::Zip:
        return std::make_unique<LumZip>(fileName);
    case Kind::SevenZip:
        return std::make_unique<Lum7Zip>(fileName);
    case Kind::Ar:
        return std::make_unique<LumAr>(fileName);
    case Kind::Rcc:
        return std::make_unique<LumRcc>(fileName);
    case Kind::Unknown:
        break;
    }
    qCWarning(LX_ARCHIVE).noquote() << "no archive class fits" << fileName
                                    << (QFile::exists(fileName) ? "(its content and its name match no format)"
                                                                : "(it does not exist and its name matches no format)");
    return nullptr;
}
