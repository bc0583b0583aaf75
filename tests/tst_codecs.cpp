// The codec table: every codec reachable by each of its names, zip's old
// zstd method, and one bzip2 level at every input size.

#include "testutil.h"

#include <LumArchiveDirectory>
#include <LumArchiveFile>
#include <LumCompressionDevice>
#include <LumFilterBase>
#include <LumZip>

#include "lumcodecs_p.h"

#include <QBuffer>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtEndian>

#include <memory>

// Checks that the lookups in LumCodecs agree with each other, and that what the codecs write can
// be read back or matches a reference. The helpers feed the tests: payload makes repeatable input,
// encode packs it in memory, zipOfOne wraps packed bytes in a hand-built archive, and bitwiseCrc32
// gives a slow but plain checksum to compare with. The test slots share no state, since each
// builds its own data and buffers, so they can run singly or in any order.
Q_DECLARE_METATYPE(LumCodecs::Codec::Id)

namespace {

using LumCodecs::Codec;

// Text with pseudo-random runs: bzip2 has something to squeeze and something it cannot.
QByteArray payload(int size)
{
    // The same size always gives the same bytes, and a shorter payload is a prefix of a longer
    // one, so a failure can be repeated. A size of 0 skips the loop and gives an empty array.
    QByteArray out;
    // The last pass may overshoot size by one text line and 300 noise bytes, less than 400
    // together, so appending needs no reallocation before the truncate.
    out.reserve(size + 400);
    quint32 x = 7;
    for (int line = 0; out.size() < size; ++line) {
        out += "line " + QByteArray::number(line) + ": pack my box with five dozen liquor jugs\n";
        if (line % 5 == 0) {
            for (int i = 0; i < 300; ++i) {
                x = x * 1664525u + 1013904223u;
                // The top byte is taken because the low bits of such a generator modulo 2^32
                // repeat after very short periods, which would make the noise compressible.
                out += char(x >> 24);
            }
        }
    }
    out.truncate(size);
    return out;
}

// Returns the packed bytes, or an empty array on any failure, so callers have to check for empty
// before they trust a comparison. The device is declared after the buffer it writes to and is
// therefore destroyed first.
QByteArray encode(const Codec &codec, const QByteArray &data, int threads = 1, QThreadPool *pool = nullptr)
{
    QByteArray out;
    QBuffer buffer(&out);
    std::unique_ptr<LumCompressionDevice> dev(
        LumCodecs::adoptFilter(codec, std::unique_ptr<LumFilterBase>(codec.create({})), &buffer, false));
    // Thread count and pool are set before open, so they are in place when the first data is
    // written.
    dev->setThreadCount(threads);
    dev->setThreadPool(pool);
    if (!dev->open(QIODevice::WriteOnly) || dev->write(data) != data.size()) {
        return QByteArray();
    }
    // Closing finishes the stream, so out is complete only after it. The error is read afterwards
    // to catch a failure while the last bytes are written.
    dev->close();
    return dev->error() == QFileDevice::NoError ? out : QByteArray();
}

void append16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void append32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// A zip of one member "a.txt" stored with method, its bytes packed.
QByteArray zipOfOne(quint16 method, const QByteArray &packed, const QByteArray &data)
{
    const QByteArray name("a.txt");
    const quint32 crc = LumTest::crc32(data);
    // The local header and the central directory entry hold this same run of 26 bytes. Writing
    // both through one lambda keeps method, checksum and sizes from disagreeing.
    auto fields = [&](QByteArray &out) {
        append16(out, 20); // version needed
        // With no flags set, no data descriptor follows the member, so the checksum and sizes must
        // already be right in the header.
        append16(out, 0); // flags
        append16(out, method);
        // The low half is the time, 0, and the high half the date: 0x0021 is month 1 shifted left
        // by 5, plus day 1, with year 0 counting from 1980.
        append32(out, 0x00210000); // 1980-01-01 00:00
        append32(out, crc);
        append32(out, quint32(packed.size()));
        append32(out, quint32(data.size()));
        append16(out, quint16(name.size()));
        append16(out, 0); // extra field
    };
    QByteArray zip;
    append32(zip, 0x04034b50);
    fields(zip);
    zip += name + packed;
    // Offset of the central directory, taken before its signature is appended: 30 header bytes, 5
    // of name and the packed bytes, so 35 + packed.size().
    const quint32 central = quint32(zip.size());
    append32(zip, 0x02014b50);
    append16(zip, 20); // made by
    fields(zip);
    append16(zip, 0); // comment
    append16(zip, 0); // disk
    append16(zip, 0); // internal attributes
    append32(zip, 0); // external attributes
    append32(zip, 0); // local header offset
    zip += name;
    // Must be taken before the end record is appended. For this one entry it is 46 + 5 = 51 bytes.
    const quint32 centralSize = quint32(zip.size()) - central;
    append32(zip, 0x06054b50);
    append16(zip, 0);
    append16(zip, 0);
    // The entry count appears twice, for this disk and for the whole archive; both are 1.
    append16(zip, 1);
    append16(zip, 1);
    append32(zip, centralSize);
    append32(zip, central);
    append16(zip, 0);
    return zip;
}

// CRC-32 as zip, gzip and 7z define it, a bit at a time.
quint32 bitwiseCrc32(quint32 crc, const char *data, qsizetype size)
{
    // Inverting on entry undoes the inversion on return, so a finished checksum can be passed in
    // to go on from. Start with 0; with size 0 the value comes back unchanged.
    crc = ~crc;
    for (qsizetype i = 0; i < size; ++i) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed and
        // would flip the upper 24 bits too.
        crc ^= uchar(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is applied only when a one is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

} // namespace

// Qt Test finds the private slots by name and runs a slot once for each row of the slot with the
// same name plus _data. Renaming one of such a pair means renaming the other.
class TestCodecs : public QObject
{
    Q_OBJECT
private slots:
    void zipMethods_data();
    void zipMethods();
    void everyCodecHasItsFilters();
    void namesMapBack();
    void oldZstdMethodDecodes();
    void bzip2HasOneLevel_data();
    void bzip2HasOneLevel();
    void crc32FollowsItsDefinition_data();
    void crc32FollowsItsDefinition();
};

void TestCodecs::zipMethods_data()
{
    QTest::addColumn<int>("method");
    // A column of this type needs the metatype declaration at the top.
    QTest::addColumn<Codec::Id>("codec");
    QTest::newRow("stored") << 0 << Codec::None;
    QTest::newRow("deflated") << 8 << Codec::RawDeflate;
    QTest::newRow("bzip2") << 12 << Codec::Bzip2;
    QTest::newRow("lzma") << 14 << Codec::ZipLzma;
    QTest::newRow("old zstd") << 20 << Codec::Zstd;
    QTest::newRow("zstd") << 93 << Codec::Zstd;
    QTest::newRow("xz") << 95 << Codec::Xz;
    QTest::newRow("PPMd") << 98 << Codec::Ppmd8;
}

void TestCodecs::zipMethods()
{
    QFETCH(int, method);
    QFETCH(Codec::Id, codec);
    const Codec *found = LumCodecs::codecForZipMethod(method);
    QVERIFY(found);
    QCOMPARE(found->id, codec);
}

// Every zip method the reader takes, every 7z coder id and every device
// type has a codec whose filters open for reading and, where it encodes,
// for writing.
void TestCodecs::everyCodecHasItsFilters()
{
    int zipMethods = 0;
    // Covers the whole 16-bit range of zip's method field, so a method added to the table by
    // accident is noticed too.
    for (int method = 0; method < 0x10000; ++method) {
        const Codec *codec = LumCodecs::codecForZipMethod(method);
        if (!codec) {
            QVERIFY(!LumCodecs::makeZipFilter(QIODevice::ReadOnly, quint16(method)));
            continue;
        }
        // Counted before the check for stored members, so method 0 is one of the 9 expected below.
        // Adding or removing a method means changing that number.
        ++zipMethods;
        if (codec->id == Codec::None) {
            continue; // stored members are copied, without a filter
        }
        QVERIFY2(LumCodecs::makeZipFilter(QIODevice::ReadOnly, quint16(method)), qPrintable(QString::number(method)));
        QCOMPARE(bool(LumCodecs::makeZipFilter(QIODevice::WriteOnly, quint16(method))), codec->encodes);
    }
    QCOMPARE(zipMethods, 9);

    for (const Codec *entry : LumCodecs::codecs()) {
        const Codec &codec = *entry;
        // Compares addresses, not contents: the lookup must return the very entry in the list,
        // which also rules out two entries with the same id.
        QCOMPARE(&LumCodecs::codec(codec.id), entry);
        LumCodecs::FilterSettings settings;
        // Raw LZMA and LZMA2 streams carry no header describing themselves, so the filter needs
        // the properties from outside, as a container would supply them.
        if (codec.id == Codec::RawLzma) {
            settings.properties = QByteArray::fromHex("5d00001000");
        } else if (codec.id == Codec::RawLzma2) {
            settings.properties = QByteArray::fromHex("10");
        }
        QVERIFY2(LumCodecs::makeFilter(codec, settings), codec.name);
        if (codec.encodes) {
            settings.mode = QIODevice::WriteOnly;
            QVERIFY2(LumCodecs::makeFilter(codec, settings), codec.name);
        }
        for (int method : codec.zipMethods) {
            // Negative values are unused slots. Looking each method up again also shows that no
            // two codecs claim the same one.
            if (method >= 0) {
                QCOMPARE(LumCodecs::codecForZipMethod(method), &codec);
            }
        }
        if (codec.coderId != Codec::NoCoderId) {
            QCOMPARE(LumCodecs::codecForCoderId(codec.coderId), &codec);
        }
        if (codec.parallel) {
            QVERIFY2(codec.parallel->blockSize > 0, codec.name);
        }
        // The codec without headers is one of the same device type.
        QCOMPARE(LumCodecs::codec(codec.headerless).deviceType, codec.deviceType);
    }
    for (auto type : {LumCompressionDevice::GzipCompression, LumCompressionDevice::Bzip2Compression,
                      LumCompressionDevice::XzCompression, LumCompressionDevice::NoCompression,
                      LumCompressionDevice::ZstdCompression}) {
        const Codec *codec = LumCodecs::codecForType(type);
        QVERIFY(codec);
        QCOMPARE(codec->deviceType, int(type));
        QVERIFY(codec->names || type == LumCompressionDevice::NoCompression);
    }
}

// Each MIME name, alias, related type and suffix leads back to its codec.
void TestCodecs::namesMapBack()
{
    // The count checked at the end keeps the test from passing just because the loop skipped
    // entries without names.
    int named = 0;
    for (const Codec *entry : LumCodecs::codecs()) {
        const Codec &codec = *entry;
        if (!codec.names) {
            continue;
        }
        ++named;
        const LumCodecs::StreamNames &names = *codec.names;
        const auto type = LumCompressionDevice::CompressionType(codec.deviceType);
        QCOMPARE(LumCodecs::codecForMimeName(QLatin1String(names.mimeName)), &codec);
        for (const char *alias : names.aliases) {
            if (alias) {
                QCOMPARE(LumCodecs::codecForMimeName(QLatin1String(alias)), &codec);
                QCOMPARE(LumCodecs::compressionMimeName(QLatin1String(alias)), QLatin1String(names.mimeName));
                QCOMPARE(LumCompressionDevice::compressionTypeForMimeType(QLatin1String(alias)), type);
            }
        }
        for (const char *related : names.relatedTypes) {
            // Older MIME databases lack some of them.
            if (related && QMimeDatabase().mimeTypeForName(QLatin1String(related)).isValid()) {
                QCOMPARE(LumCodecs::compressionMimeName(QLatin1String(related)), QLatin1String(names.mimeName));
                if (names.inheritedName) {
                    QCOMPARE(LumCompressionDevice::compressionTypeForMimeType(QLatin1String(related)), type);
                }
            }
        }
        for (const char *suffix : names.suffixes) {
            if (suffix) {
                // Only the suffix is upper-cased, as the call binds tighter than the plus. The
                // path does not exist, so the codec has to be found from the name alone.
                const QString fileName = QStringLiteral("/nonexistent/a") + QLatin1String(suffix).toString().toUpper();
                QCOMPARE(LumCodecs::codecForFileName(fileName), &codec);
                QCOMPARE(LumCompressionDevice(fileName).compressionType(), type);
            }
        }
    }
    QCOMPARE(named, 8);
    QCOMPARE(LumCodecs::codecForFileName(QStringLiteral("a.tar")), nullptr);
    // pack's .z is not compress's .Z
    QCOMPARE(LumCodecs::codecForFileName(QStringLiteral("a.z")), nullptr);
    QCOMPARE(LumCodecs::codecForMimeName(QStringLiteral("text/plain")), nullptr);
}

// Zip's method 20 is zstd as stored before it got 93: the reader and the
// table decode it alike.
void TestCodecs::oldZstdMethodDecodes()
{
    const QByteArray data = payload(200000);
    const QByteArray packed = encode(LumCodecs::codec(Codec::Zstd), data);
    QVERIFY(!packed.isEmpty());

    QBuffer in;
    in.setData(packed);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeZipReader(LumCodecs::ZipZstdOld, &in, false));
    QVERIFY(reader);
    QCOMPARE(reader->readAll(), data);

    // Must stay alive and in place while the archive is read, because the buffer works on this
    // array through a pointer.
    QByteArray zip = zipOfOne(LumCodecs::ZipZstdOld, packed, data);
    QBuffer archiveBytes(&zip);
    LumZip archive(&archiveBytes);
    QVERIFY2(archive.open(QIODevice::ReadOnly), qPrintable(archive.errorString()));
    const LumArchiveFile *file = archive.directory()->file(QStringLiteral("a.txt"));
    QVERIFY(file);
    QCOMPARE(file->data(), data);
}

void TestCodecs::bzip2HasOneLevel_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("1 MB") << 1000000;
    QTest::newRow("12 MB, three streams") << 12000000;
}

// Short inputs go through the filter, long ones through parallel streams:
// both at the filter's level, the same bytes for any thread count.
void TestCodecs::bzip2HasOneLevel()
{
    QFETCH(int, size);
    const QByteArray data = payload(size);
    QThreadPool pool;
    // The limit is set explicitly because the default follows the number of cores, and a small
    // machine would otherwise not run 8 threads.
    pool.setMaxThreadCount(8);
    const Codec &bzip2 = LumCodecs::codec(Codec::Bzip2);
    const QByteArray single = encode(bzip2, data, 1, &pool);
    // Also fails when encode returned an empty array, so the comparisons below never match empty
    // against empty.
    QVERIFY(single.startsWith("BZh5"));
    for (char level = '1'; level <= '9'; ++level) {
        if (level != '5') {
            // A stream header directly followed by the first block's magic is ten bytes long, so a
            // chance match inside packed data is very unlikely. Later blocks in a stream lack the
            // BZh part, so this counts streams, not blocks.
            QCOMPARE(int(single.count("BZh" + QByteArray(1, level) + "1AY&SY")), 0);
        }
    }
    // The 3 belongs to the 12 MB row and the current blockSize; changing either may change it.
    QCOMPARE(int(single.count("BZh51AY&SY")), size > bzip2.parallel->blockSize ? 3 : 1);
    for (int threads : {2, 8}) {
        // Compared inside QVERIFY2 so that a failure reports the thread count.
        QVERIFY2(encode(bzip2, data, threads, &pool) == single, qPrintable(QString::number(threads)));
    }
    if (!LumTest::hasTool(QStringLiteral("bzip2"))) {
        // The checks above have already run by now; only the confirmation by the external tool is
        // skipped.
        QSKIP("bzip2 is not installed");
    }
    QTemporaryDir dir;
    const QString packedPath = dir.filePath(QStringLiteral("data.bz2"));
    QVERIFY(LumTest::writeFile(packedPath, single));
    QCOMPARE(LumTest::run(QStringLiteral("bzip2"), {QStringLiteral("-t"), packedPath}).exitCode, 0);
}

void TestCodecs::crc32FollowsItsDefinition_data()
{
    // lengths around the widths the fast paths fold at, from odd offsets
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one byte") << 3 << 1;
    QTest::newRow("15 bytes") << 1 << 15;
    QTest::newRow("16 bytes") << 0 << 16;
    QTest::newRow("63 bytes") << 7 << 63;
    QTest::newRow("64 bytes") << 0 << 64;
    QTest::newRow("255 bytes") << 5 << 255;
    // Plus binds tighter than the stream operator, so this row gets 4109. The next row needs its
    // parentheses, or 1 << 20 would not be computed first.
    QTest::newRow("4 KiB + 13") << 9 << 4096 + 13;
    QTest::newRow("1 MiB + 3") << 1 << (1 << 20) + 3;
}

void TestCodecs::crc32FollowsItsDefinition()
{
    QFETCH(int, offset);
    QFETCH(int, size);
    // The published check value for CRC-32 ties the function to something other than the reference
    // above, which could share a mistake with it.
    QCOMPARE(LumCodecs::updateCrc32(0, "123456789", 9), 0xCBF43926u);
    const QByteArray bytes = payload(offset + size);
    // The offset shifts the start away from the array's own alignment; payload was made that much
    // longer to leave size bytes.
    const char *data = bytes.constData() + offset;
    const quint32 expected = bitwiseCrc32(0, data, size);
    QCOMPARE(LumCodecs::updateCrc32(0, data, size), expected);
    // in two parts, the second going on from the first
    const int first = size / 3;
    QCOMPARE(LumCodecs::updateCrc32(LumCodecs::updateCrc32(0, data, first), data + first, size - first), expected);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestCodecs)
#include "tst_codecs.moc"
