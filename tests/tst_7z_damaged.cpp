// Damaged and hostile 7z input: crafted headers, unsupported methods, bad
// packed data, and memory that stays bounded whatever the headers claim.

#include "testutil_7z.h"

#include <Lum7Zip>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// A 7z file around a next header: signature, version 0.minor, packed bytes.
QByteArray makeArchive(const QByteArray &nextHeader, const QByteArray &packed = QByteArray(), char minor = 4)
{
    // The start header is 32 bytes: 6 of signature, 2 of version, a CRC over the 20-byte tail,
    // then the tail itself. The next header's offset counts from the end of those 32 bytes, so
    // with the packed bytes placed first it equals packed.size().
    QByteArray tail = le(quint64(packed.size()), 8) + le(quint64(nextHeader.size()), 8) + le(crc32(nextHeader), 4);
    // The tail has to be complete before its CRC is taken, and it already carries the next
    // header's CRC. A test that edits the returned bytes therefore breaks one of the two checksums
    // unless it recomputes both.
    QByteArray file = hex("377ABCAF271C") + char(0) + minor + le(crc32(tail), 4) + tail;
    return file + packed + nextHeader;
}

// A number in the header's variable-length encoding.
QByteArray num(quint64 v)
{
    int following = 0;
    // One byte holds values below 2^7, two below 2^14, and so on. Stopping at 8 keeps the shift at
    // 56 bits or less, within the width of quint64.
    while (following < 8 && v >= (quint64(1) << (7 * (following + 1)))) {
        ++following;
    }
    // The leading one bits of the first byte count the bytes that follow, and the bits left over
    // hold the top of the value. 2000 is 0x7D0: one following byte, so 0x80 | 7 gives 87, then D0.
    // The case of 8 is separate because a shift by 64 would be undefined.
    QByteArray b(1, char(following == 8 ? 0xFF : ((0xFF00 >> following) & 0xFF) | (v >> (8 * following))));
    for (int k = 0; k < following; ++k) {
        b.append(char(v >> (8 * k)));
    }
    return b;
}

// data as an LZMA2 stream of stored chunks, which any LZMA2 decoder reads.
QByteArray storedLzma2(const QByteArray &data)
{
    QByteArray out;
    // A chunk stores its size less one in 16 bits, so 65536 bytes is the most it can carry. Empty
    // data skips the loop and yields only the end marker.
    for (qsizetype pos = 0; pos < data.size(); pos += 65536) {
        const qsizetype n = qMin<qsizetype>(65536, data.size() - pos);
        // Only the first chunk resets the dictionary (0x01); later ones continue it (0x02). The
        // size less one follows, high byte first: the two bytes 01 00 become 01 00 01 01 00 and
        // then the closing 00.
        out += char(pos == 0 ? 0x01 : 0x02);
        out += char((n - 1) >> 8);
        out += char((n - 1) & 0xFF);
        out += data.mid(pos, n);
    }
    return out + '\0';
}

// A 7z file whose next header is an encoded header over plain (stored
// LZMA2), declaring unpackSize (the plain header's size when 0).
QByteArray encodedArchive(const QByteArray &plain, quint64 unpackSize = 0)
{
    const QByteArray packed = storedLzma2(plain);
    // The packed size must be that of the LZMA2 stream, chunk headers and end marker included,
    // whereas the unpack size is that of the plain header. As 0 selects the real size, a declared
    // size of 0 cannot be asked for.
    const QByteArray next = hex("17 06 00 01 09") + num(quint64(packed.size()))
        + hex("00 07 0B 01 00 01 21 21 01 10 0C") + num(unpackSize ? unpackSize : quint64(plain.size())) + hex("00 00");
    return makeArchive(next, packed);
}

// Reads a device to its end; the bytes read, or -1 when a read failed.
qint64 drain(QIODevice *dev, QByteArray *all = nullptr)
{
    // Only a read of 0 counts as the end. After a failure the count is dropped, though bytes read
    // earlier stay in all. Without all nothing accumulates beyond the 64 KiB buffer, which lets
    // the memory-limited test read 1 GiB.
    qint64 total = 0;
    char buf[65536];
    for (;;) {
        const qint64 n = dev->read(buf, sizeof(buf));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return total;
        }
        if (all) {
            all->append(buf, n);
        }
        total += n;
    }
}

} // namespace

// Qt Test runs the slots in the order declared here and calls each _data slot before the test it
// feeds. The tests share the temporary directory m_tmp and reuse archive names in it, so they
// remove an old archive first: the 7z command "a" would add to an existing one.
class Tst7Zip : public QObject, protected LumTest::SevenZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void hostileHeaders_data();
    void hostileHeaders();
    void hugeUnpackSizeFailsCleanly();
    void damagedPackedDataLeavesTree();
    void reopenStartsEmpty();

    void encryptedHeaderNeedsPassword();
    void damagedData_data();
    void damagedData();
    void deviceAfterCloseFails();
    void boundedMemory_data();
    void boundedMemory();
    void zerosBombWithinMemoryLimit();
    void codedPastItsSize_data();
    void codedPastItsSize();
};

// Qt Test calls this once ahead of all the tests, which rely on the source tree and temporary
// directory of the fixture.
void Tst7Zip::initTestCase()
{
    prepare();
}

void Tst7Zip::hostileHeaders_data()
{
    // A row's error is compared only when opens is false, and its paths only when opens is true,
    // so the column that does not apply stays empty.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("paths");

    // The size 05 covers one flag byte and the four bytes of "a" in UTF-16 with its terminator. A
    // change to the name has to change this size as well.
    const QByteArray names = hex("11 05 00 61 00 00 00");
    const QByteArray plain = makeArchive(hex("01 00"));
    QTest::newRow("empty header") << plain << true << QString() << QStringList();
    QByteArray emptyArchive = makeArchive(QByteArray());
    QTest::newRow("no next header") << emptyArchive << true << QString() << QStringList();
    // One byte short of the 32-byte start header.
    QTest::newRow("too short") << plain.left(31) << false << QStringLiteral("Read header failed") << QStringList();
    QByteArray badSig = plain;
    badSig[1] = 'Z';
    QTest::newRow("signature") << badSig << false << QStringLiteral("Check signature failed") << QStringList();
    QByteArray badStart = plain;
    // Byte 13 lies in the next header's offset, which the start header CRC covers, so the checksum
    // must fail before the altered offset is used.
    badStart[13] = char(badStart[13] ^ 1);
    QTest::newRow("start header crc") << badStart << false << QStringLiteral("Bad CRC") << QStringList();
    QByteArray badNext = plain;
    // The next header takes bytes 32 and 33 here. Changing the second leaves the start header
    // valid, so only the next header's own CRC can notice.
    badNext[33] = char(0x02);
    QTest::newRow("next header crc") << badNext << false << QStringLiteral("Bad next header CRC") << QStringList();

    // Builds a start header with a correct CRC around any offset and size, so that a reader gets
    // past the checksum to the range checks. The next header CRC is left at 0, since the rows
    // expect a failure before it would matter.
    auto withFields = [](quint64 offset, quint64 size) {
        QByteArray tail = le(offset, 8) + le(size, 8) + le(0, 4);
        return hex("377ABCAF271C0004") + le(crc32(tail), 4) + tail + hex("01 00");
    };
    QTest::newRow("size 2^32") << withFields(0, quint64(1) << 32) << false
                               << QStringLiteral("Next header size is too big") << QStringList();
    // 2^63 has only the top bit set and turns negative when taken as a signed 64-bit offset.
    QTest::newRow("negative offset") << withFields(quint64(1) << 63, 2) << false
                                     << QStringLiteral("Next header size is less than zero") << QStringList();
    // Two bytes follow the start header, hence the "read 2" in the expected message.
    QTest::newRow("beyond the end") << withFields(0, 1000) << false
                                    << QStringLiteral("Failed read next header size; should read 1000, read 2")
                                    << QStringList();

    QTest::newRow("archive properties cut short")
        << makeArchive(hex("01 02")) << false << QStringLiteral("Error while reading header") << QStringList();
    // The property claims 0x40, or 64, bytes while nine are left, so skipping it by its stated
    // size would leave the header.
    QTest::newRow("archive property past the header")
        << makeArchive(hex("01 02 25 40 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();
    // The counterpart of the two rows above: a property of one byte, properly ended, must be
    // skipped so that the file list after it is still found.
    QTest::newRow("archive properties, then the files")
        << makeArchive(hex("01 02 25 01 07 00 05 01 0E 01 80 0F 01 80 11 05 00 61 00 00 00 00 00 00 00 00 00 00 00 00"
                           " 00"))
        << true << QString() << QStringList{QStringLiteral("a")};
    QTest::newRow("additional streams") << makeArchive(hex("01 03")) << false << QStringLiteral("Not implemented")
                                        << QStringList();
    QTest::newRow("unknown section") << makeArchive(hex("01 07")) << false
                                     << QStringLiteral("Error while reading header") << QStringList();
    QTest::newRow("first byte") << makeArchive(hex("03")) << false << QStringLiteral("Error in header")
                                << QStringList();

    // One empty file "a": kEmptyStream, kEmptyFile and a name.
    const QByteArray emptyFile = hex("0E 01 80 0F 01 80") + names;
    // Flag vectors fill from the top bit of each byte: 80 marks the first file, and C0 in a later
    // row marks the first two.
    QTest::newRow("empty file") << makeArchive(hex("01 05 01") + emptyFile + hex("00 00 00 00 00 00 00 00 00")) << true
                                << QString() << QStringList{QStringLiteral("a")};
    // The file count 1 in each length of the variable-length encoding.
    for (const char *count :
         {"80 01", "C0 01 00", "E0 01 00 00", "FE 01 00 00 00 00 00 00", "FF 01 00 00 00 00 00 00 00"}) {
        // These are padded spellings of 1, which num() never produces because it picks the
        // shortest form. 80 01 has one following byte and FF has eight.
        QTest::addRow("file count %s", count)
            << makeArchive(hex("01 05") + hex(count) + emptyFile + hex("00 00 00 00 00 00 00 00 00")) << true
            << QString() << QStringList{QStringLiteral("a")};
    }
    // A dummy property is padding: zeros are accepted here, while the next row puts a 01 among
    // them and must be refused.
    QTest::newRow("dummy zeros") << makeArchive(hex("01 05 01") + emptyFile + hex("19 03 00 00 00 00 00 00 00 00 00"))
                                 << true << QString() << QStringList{QStringLiteral("a")};
    QTest::newRow("dummy not zero") << makeArchive(hex("01 05 01") + emptyFile
                                                   + hex("19 03 00 01 00 00 00 00 00 00 00"))
                                    << false << QStringLiteral("Invalid") << QStringList();
    const QByteArray longName = hex("01 05 01 0E 01 80 0F 01 80 11 06 00 61 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // longName states 6 bytes for its names where 5 are used. The same header is refused as
    // version 0.3 and accepted as 0.2, so the strictness of the size check depends on the minor
    // version in the start header.
    QTest::newRow("record size, version 0.3")
        << makeArchive(longName, QByteArray(), 3) << false << QStringLiteral("Read size failed") << QStringList();
    QTest::newRow("record size, version 0.2")
        << makeArchive(longName, QByteArray(), 2) << true << QString() << QStringList{QStringLiteral("a")};

    // Two files with data but no substream sizes for them.
    QTest::newRow("more files than sizes")
        << makeArchive(hex("01 05 02 11 09 00 61 00 00 00 62 00 00 00 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();
    // FE announces seven more bytes, which makes the count 0x7FFFFFFF, with only a few zeros after
    // it. It has to be refused from the bytes left and not by trying to allocate the list.
    QTest::newRow("huge file count") << makeArchive(hex("01 05 FE FF FF FF 7F 00 00 00 00 00 00 00 00 00")) << false
                                     << QStringLiteral("Error while reading header") << QStringList();
    // The empty-file flags were read for one empty stream, then a second
    // kEmptyStream makes two.
    QTest::newRow("fewer empty-file flags than empty streams")
        << makeArchive(hex("01 05 02 0E 01 80 0F 01 80 0E 01 C0 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();

    // Main streams with a folder whose bind pair points nowhere: the tree is
    // built, the data is not.
    const QByteArray twoCoders = hex("01 04 06 00 01 09 04 00 07 0B 01 00 02 04 03 03 01 03 21 21 01 08 00 09 0C 02 02"
                                     " 00 08 00 00 05 01")
        + names + hex("00 00 00 00 00 00 00 00 00");
    // The pair names out stream 9, while two coders with one out stream each have only 0 and 1.
    // Opening must still list "a"; the bad index first matters when hostileHeaders() asks for the
    // data.
    QTest::newRow("bind pair out of range")
        << makeArchive(twoCoders, hex("00 00 00 00")) << true << QString() << QStringList{QStringLiteral("a")};
    // A folder that decodes to nothing and declares nothing.
    const QByteArray zeroFolder =
        hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 21 21 01 08 0C 00 00 08 00 00 05 01 0E 01 80"
            " 0F 01 80")
        + names + hex("00 00 00 00 00 00 00 00 00");
    QTest::newRow("folder of size 0") << makeArchive(zeroFolder, hex("00")) << true << QString()
                                      << QStringList{QStringLiteral("a")};
    // A1 is the usual flag byte 21 with the top bit set, the one that announces alternative
    // methods.
    const QByteArray badCoder = hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 A1 21 01 08 0C 00 00 00 00 00 00 00 00 00");
    QTest::newRow("alternative methods") << makeArchive(badCoder, hex("00")) << false
                                         << QStringLiteral("Error while reading main streams information")
                                         << QStringList();
    // The low four bits of the flag byte give the length of the coder id. 9 is one more than fits
    // in a 64-bit id.
    const QByteArray longId =
        hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 09 00 00 00 00 00 00 00 00 00 0C 00 00 00 00");
    QTest::newRow("coder id size 9") << makeArchive(longId, hex("00")) << false
                                     << QStringLiteral("Error while reading main streams information") << QStringList();
    // The packed stream count is followed directly by the CRC property 0A, without the sizes (09)
    // that must come before it.
    const QByteArray noSize = hex("01 04 06 00 01 0A 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("pack info without sizes")
        << makeArchive(noSize) << false << QStringLiteral("Error while reading main streams information")
        << QStringList();
    // Two files in a folder of 4 bytes, the first said to hold 32.
    const QByteArray oversized = hex("01 04 06 00 01 09 04 00 07 0B 01 00 01 21 21 01 08 0C 04 00 08 0D 02 09 20 00 00"
                                     " 05 02 11 09 00 61 00 00 00 62 00 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("file sizes beyond their folder")
        << makeArchive(oversized, hex("00 00 00 00")) << false
        << QStringLiteral("Error while reading main streams information") << QStringList();
    // The packed bytes are no valid LZMA2 stream. The failure shows up as a wrong header type
    // because what comes out of decoding is then examined as a header.
    QTest::newRow("encoded header that does not decode")
        << makeArchive(hex("17 06 00 01 09 04 00 07 0B 01 00 01 21 21 01 08 0C 10 00 00 00 00 00 00 00"),
                       hex("FF FF FF FF"))
        << false << QStringLiteral("Wrong header type") << QStringList();
}

void Tst7Zip::hostileHeaders()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, opens);
    QFETCH(QString, error);
    QFETCH(QStringList, paths);
    // The buffer is handed over unopened and must outlive zip, so it is declared first.
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QCOMPARE(zip.open(QIODevice::ReadOnly), opens);
    if (!opens) {
        QCOMPARE(zip.errorString(), error);
        return;
    }
    // No row lists more than one path, so the order of the keys does not matter.
    QCOMPARE(QStringList(flatten(zip.directory()).keys()), paths);
    // What data() returns is not compared: a tree built from a bad folder has only to survive
    // being read.
    for (const LumArchiveEntry *e : flatten(zip.directory())) {
        if (e->isFile()) {
            (void)static_cast<const LumArchiveFile *>(e)->data();
        }
    }
}

void Tst7Zip::hugeUnpackSizeFailsCleanly()
{
    // A folder that claims 2^40 bytes and a file of that size, over an
    // LZMA2 stream that ends at once.
    const QByteArray header =
        hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 21 21 01 18 0C F9 00 00 00 00 00 0A 01 00 00 00 00 00"
            " 08 00 00 05 01 11 05 00 61 00 00 00 00 00 00 00 00 00 00 00 00");
    // The lone 00 is the LZMA2 end marker. The size F9 followed by five zeros is 2^40: five
    // following bytes, and the lowest bit of F9 standing above their 40 bits.
    QByteArray file = makeArchive(header, hex("00"));
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // A generous bound that still fails if opening tries to produce or clear 2^40 bytes.
    QVERIFY(timer.elapsed() < 10000);
    const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a"));
    QVERIFY(a);
    // The size comes from the header and is reported as claimed, even though no data can be had
    // for it.
    QCOMPARE(a->size(), qint64(1) << 40);
    QVERIFY(a->data().isEmpty());
}

void Tst7Zip::damagedPackedDataLeavesTree()
{
    const QString archive = m_tmp.filePath(QStringLiteral("damaged.7z"));
    QFile::remove(archive);
    // With -mhc=off the header stays uncompressed at the end of the archive, so damage near the
    // front leaves the listing readable. The relative names, resolved in m_src, become the entry
    // paths looked up below.
    QVERIFY(run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mhc=off"), archive,
                 QStringLiteral("tree/numbers.txt"), QStringLiteral("tree/hello.txt")},
                m_src)
                .ok());
    QByteArray bytes = readFile(archive);
    // Packed data begins at byte 32, so this spares its first 8 bytes and garbles the next 160.
    // The archive must be longer than 200 bytes, with its header beyond them, for the tree to
    // survive.
    for (int i = 40; i < 200; ++i) {
        bytes[i] = char(bytes[i] ^ 0x5A);
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *numbers = zip.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    // This test asks only for less than the full file, from data() and from a device alike;
    // damagedData() sets the stricter rules.
    QVERIFY(numbers->data().size() < numbers->size());
    std::unique_ptr<QIODevice> dev(numbers->createDevice());
    QVERIFY(dev->readAll().size() < numbers->size());
}

void Tst7Zip::reopenStartsEmpty()
{
    const QString archive = m_tmp.filePath(QStringLiteral("reopen.7z"));
    QFile::remove(archive);
    QVERIFY(
        run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-bd"), archive, QStringLiteral("tree/hello.txt")}, m_src)
            .ok());
    Lum7Zip zip(archive);
    // The same object is opened twice, so the second round fails if close() or open() leaves
    // behind state that hides or spoils the entry.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(zip.directory()->file(QStringLiteral("tree/hello.txt"))->data(), QByteArray("hello, 7z\n"));
        QVERIFY(zip.close());
    }
}

void Tst7Zip::encryptedHeaderNeedsPassword()
{
    LUM_REQUIRE_TOOL("7zz");
    const QString archive = m_tmp.filePath(QStringLiteral("encrypted-header.7z"));
    QFile::remove(archive);
    // -mhe=on encrypts the header along with the data. Not even the names can be read then, so the
    // error has to come from open() and not from a later read.
    QVERIFY(run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-pSecret"), QStringLiteral("-mhe=on"),
                 archive, QStringLiteral("tree/hello.txt")},
                m_src)
                .ok());
    Lum7Zip zip(archive);
    QVERIFY(!zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.error(), LumArchive::PasswordError);
    QCOMPARE(zip.errorString(), QStringLiteral("The archive's listing is encrypted: a password is needed to open it"));
}

void Tst7Zip::damagedData_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("onlyOneFile"); // the damage hits one file's bytes only
    QTest::addColumn<qint64>("memoryLimit");
    // The limit picks the path under test: 512 MiB leaves room to decode while opening, 1 byte
    // forces decoding to wait for the read. Three option sets under two limits make six rows.
    for (qint64 limit : {qint64(512) << 20, qint64(1)}) {
        const char *mode = limit == 1 ? "decoded when read" : "decoded while opening";
        QTest::addRow("LZMA2, %s", mode) << QStringList{QStringLiteral("-mhc=off")} << false << limit;
        // -mx0 stores the files as they are, which lets damagedData() find and alter a digit of
        // numbers.txt without touching hello.txt.
        QTest::addRow("Copy, %s", mode) << QStringList{QStringLiteral("-mx0")} << true << limit;
        QTest::addRow("LZMA2 not solid, %s", mode)
            << QStringList{QStringLiteral("-mhc=off"), QStringLiteral("-ms=off")} << false << limit;
    }
}

void Tst7Zip::damagedData()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QStringList, options);
    QFETCH(bool, onlyOneFile);
    QFETCH(qint64, memoryLimit);
    const QString archive = m_tmp.filePath(QStringLiteral("damaged.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options
                    << archive << QStringLiteral("tree/numbers.txt") << QStringLiteral("tree/hello.txt"),
                m_src)
                .ok());
    QByteArray bytes = readFile(archive);
    if (onlyOneFile) {
        // Works only on stored data, where the text of numbers.txt appears literally. One replaced
        // digit keeps every size intact, so only the CRC can reveal the damage.
        const qsizetype at = bytes.indexOf("15838");
        QVERIFY(at > 0);
        bytes[at] = 'X';
    } else {
        for (int i = 40; i < 200; ++i) {
            bytes[i] = char(bytes[i] ^ 0x5A);
        }
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    // Set before open(), since the limit decides whether the folder is decoded during it.
    zip.setMemoryLimit(memoryLimit);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *numbers = zip.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    QCOMPARE(numbers->size(), QFileInfo(m_src + QStringLiteral("/tree/numbers.txt")).size());
    // Nothing at all may be returned here, not the part decoded before the damage, and the
    // archive's error must name the cause.
    QVERIFY(numbers->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    std::unique_ptr<QIODevice> dev(numbers->createDevice());
    QVERIFY(dev);
    // A device has to end in a failed read. Had it returned 0 after the good bytes, a caller would
    // take the shortened file for complete.
    QCOMPARE(drain(dev.get()), qint64(-1));
    QVERIFY(!dev->errorString().isEmpty());
    if (onlyOneFile) {
        QCOMPARE(zip.directory()->file(QStringLiteral("tree/hello.txt"))->data(), QByteArray("hello, 7z\n"));
    }
    // Extraction, on one thread or several, fails with the same kind and
    // keeps no damaged file.
    for (int threads : {1, 4}) {
        QBuffer again(&bytes);
        Lum7Zip fresh(&again);
        fresh.setMemoryLimit(memoryLimit);
        fresh.setThreadCount(threads);
        QVERIFY(fresh.open(QIODevice::ReadOnly));
        // Each row and thread count gets a directory of its own, so a file left by another run
        // cannot disturb the exists check below.
        const QString out =
            m_tmp.filePath(QStringLiteral("damaged-out-%1-%2").arg(QTest::currentDataTag()).arg(threads));
        QVERIFY(QDir().mkpath(out));
        // copyTo() reports failure for the whole tree, yet in the Copy rows hello.txt must still
        // come out whole: one damaged file does not stop the others.
        QVERIFY(!fresh.directory()->copyTo(out));
        QCOMPARE(fresh.error(), LumArchive::CorruptDataError);
        QVERIFY(!QFile::exists(out + QStringLiteral("/tree/numbers.txt")));
        if (onlyOneFile) {
            QCOMPARE(readFile(out + QStringLiteral("/tree/hello.txt")), QByteArray("hello, 7z\n"));
        }
    }
}

void Tst7Zip::deviceAfterCloseFails()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        // The writer is closed and destroyed before the loop opens the same buffer for reading.
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("f"), wordText(100000, 1)));
        QVERIFY(zip.close());
    }
    for (qint64 limit : {qint64(512) << 20, qint64(1)}) {
        // Declared outside the inner block so that the device outlives its Lum7Zip. The last read,
        // after that object is gone, must return -1 and not reach into it.
        std::unique_ptr<QIODevice> dev;
        {
            Lum7Zip zip(&buffer);
            zip.setMemoryLimit(limit);
            QVERIFY(zip.open(QIODevice::ReadOnly));
            dev.reset(zip.directory()->file(QStringLiteral("f"))->createDevice());
            char c;
            // A successful first read shows that the device worked and was under way, so the later
            // -1 can be put down to close().
            QCOMPARE(dev->read(&c, 1), qint64(1));
            QVERIFY(zip.close());
            QCOMPARE(dev->read(&c, 1), qint64(-1));
        }
        char c;
        QCOMPARE(dev->read(&c, 1), qint64(-1));
    }
}

void Tst7Zip::boundedMemory_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("opens");

    // Filler that gives the short headers a body, so that a huge count is not refused merely
    // because the header ends right after it.
    const QByteArray zeros(45000, '\0');
    QTest::newRow("encoded header, 2^31-1 files") << encodedArchive(hex("01 05") + num(0x7FFFFFFF) + zeros) << false;
    QTest::newRow("encoded header, 170 million files")
        << encodedArchive(hex("01 05") + num(170000000) + zeros) << false;
    // At one bit per file, 33 million flags need 4,125,000 bytes and the filler has 4,194,304. A
    // check that allows eight files per byte would let this count through.
    QTest::newRow("plain header of 4 MB, 33 million files")
        << makeArchive(hex("01 05") + num(33000000) + QByteArray(4 << 20, '\0')) << false;
    // An empty name is a two-byte terminator, so 4,194,304 bytes could hold 2,097,152 of them. The
    // count is thus plausible, and the memory spent per file is what gets tested.
    QTest::newRow("plain header of 4 MB, as many files as it can name")
        << makeArchive(hex("01 05") + num(2000000) + QByteArray(4 << 20, '\0')) << false;
    QTest::newRow("encoded header claiming 2^40 bytes") << encodedArchive(hex("01 00"), quint64(1) << 40) << false;
    QTest::newRow("2^30 folders") << makeArchive(hex("01 04 07 0B") + num(1 << 30) + hex("00") + zeros) << false;
    QTest::newRow("2^31-1 packed streams")
        << makeArchive(hex("01 04 06 00") + num(0x7FFFFFFF) + hex("09") + zeros) << false;
    QTest::newRow("2^31-1 coders") << makeArchive(hex("01 04 07 0B 01 00") + num(0x7FFFFFFF) + zeros) << false;
    // In the flag byte 31 the bit 10 marks a complex coder, which states its own numbers of in and
    // out streams: here 1 and 2^30.
    QTest::newRow("coder with 2^30 out streams")
        << makeArchive(hex("01 04 07 0B 01 00 01 31 21") + num(1) + num(1 << 30) + zeros) << false;
    // Many folders, each with a complex coder of as many out streams as
    // the rest of the header could hold.
    QByteArray manyStreams = hex("01 04 07 0B") + num(20000) + hex("00");
    // Each folder takes seven bytes, so 140,000 bytes claim 20000 * 400000 = 8 * 10^9 out streams.
    // A limit on each count by itself is not enough; the total has to stay bounded too.
    for (int i = 0; i < 20000; ++i) {
        manyStreams += hex("01 31 21") + num(1) + num(400000);
    }
    QTest::newRow("folders with many streams each") << makeArchive(manyStreams + zeros) << false;
    QByteArray substreams = hex("01 04 07 0B 01 00 01 21 21 01 10 0C 10 00 08 0D") + num(quint64(1) << 40) + zeros;
    QTest::newRow("2^40 substreams") << makeArchive(substreams) << false;
    // The same property again and again, each asking for a vector as long
    // as the file list.
    QByteArray repeated = hex("01 05") + num(400000);
    // Two bytes ask for 400000 flags, 50,000 bytes even when packed as bits. Done 400000 times
    // that is 20 GB if earlier vectors are kept.
    for (int i = 0; i < 400000; ++i) {
        repeated += hex("0E 00");
    }
    QTest::newRow("repeated empty-stream vectors") << makeArchive(repeated + zeros) << false;
    QByteArray repeatedCrc = hex("01 04 07 0B") + num(100000) + hex("00");
    for (int i = 0; i < 100000; ++i) {
        repeatedCrc += hex("01 21 21 01 10");
    }
    // Gives each of the 100000 folders an unpack size of 1, as the sizes have to precede the CRC
    // property that is then repeated.
    repeatedCrc += hex("0C") + QByteArray(100000, '\x01');
    for (int i = 0; i < 200000; ++i) {
        repeatedCrc += hex("0A 01");
    }
    QTest::newRow("repeated folder CRCs") << makeArchive(repeatedCrc + zeros) << false;
}

void Tst7Zip::boundedMemory()
{
    if (underSanitizer()) {
        QSKIP("the sanitizer reserves more address space than the limit");
    }
    QFETCH(QByteArray, file);
    QFETCH(bool, opens);
    // No more than a small multiple of the header's size for its metadata.
    const qint64 extra = 64 * 1024 * 1024 + 24 * file.size();
    // For a 4 MB header the allowance is about 64 + 96 = 160 MiB, while 33 million entries of just
    // 8 bytes would take some 250 MiB. The check runs in a child so that the limit does not bind
    // the rest of the tests.
    const int result = inLimitedChild(extra, [&file, opens] {
        QBuffer buffer(&file);
        Lum7Zip zip(&buffer);
        // Further threads would reserve address space for their stacks and blur what the limit
        // measures.
        zip.setThreadCount(1);
        const bool ok = zip.open(QIODevice::ReadOnly);
        // The lambda returns an int, so QCOMPARE, which leaves with a plain return, cannot be used
        // in it. Distinct codes tell the parent what went wrong: 2 for the wrong outcome of
        // open(), 3 for a failure without a message.
        if (ok != opens) {
            return 2;
        }
        if (!ok && zip.errorString().isEmpty()) {
            return 3;
        }
        return 0;
    });
    QCOMPARE(result, 0);
}

void Tst7Zip::zerosBombWithinMemoryLimit()
{
    LUM_REQUIRE_TOOL("7zz");
    if (underSanitizer()) {
        QSKIP("the sanitizer reserves more address space than the limit");
    }
    const qint64 size = qint64(1) << 30;
    const QString archive = m_tmp.filePath(QStringLiteral("zeros.7z"));
    QFile::remove(archive);
    // -si makes 7zz read the pipe and name the entry zeros.bin. The result of the command is not
    // looked at, so the two size checks below show that it worked.
    shell(QStringLiteral("head -c %1 /dev/zero | 7zz a -bd -sizeros.bin %2").arg(size).arg(archive));
    QVERIFY(QFileInfo(archive).size() > 0);
    QVERIFY(QFileInfo(archive).size() < 1 << 20);
    // Twice the default limit: opening decodes nothing, and reading the
    // file streams it through one folder's dictionary.
    const int result = inLimitedChild(qint64(384) << 20, [&archive] {
        Lum7Zip zip(archive);
        zip.setThreadCount(1);
        if (!zip.open(QIODevice::ReadOnly)) {
            return 2;
        }
        const LumArchiveFile *file = zip.directory()->file(QStringLiteral("zeros.bin"));
        // size is usable without being captured because it is a const integer with a constant
        // initialiser; a value computed at run time would need a capture.
        if (!file || file->size() != size) {
            return 3;
        }
        std::unique_ptr<QIODevice> dev(file->createDevice());
        // Called without a second argument, so the 1 GiB passes through the fixed buffer. Holding
        // the whole file would exceed the 384 MiB allowance.
        if (!dev || drain(dev.get()) != size) {
            return 4;
        }
        return zip.error() == LumArchive::NoError ? 0 : 5;
    });
    QCOMPARE(result, 0);
}

// Needs only the class declaration, so the two slots defined below it are run as well.
QTEST_GUILESS_MAIN(Tst7Zip)
void Tst7Zip::codedPastItsSize_data()
{
    QTest::addColumn<qint64>("memoryLimit");
    QTest::newRow("decoded while opening") << qint64(512) * 1024 * 1024;
    QTest::newRow("decoded while read") << qint64(1);
}

// A deflated folder whose stream goes on past the size the header gives
// (and whose CRC is that of the bytes up to the size) is damaged.
void Tst7Zip::codedPastItsSize()
{
    QFETCH(qint64, memoryLimit);
    if (!hasTool(sevenZip())) {
        QSKIP("needs 7zz");
    }
    QTemporaryDir src;
    QVERIFY(writeFile(src.filePath(QStringLiteral("a.txt")), QByteArray(2000, 'a')));
    const QString archive = m_tmp.filePath(QStringLiteral("past-size-%1.7z").arg(memoryLimit));
    const ToolResult made = run(sevenZip(),
                                {QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-mhc=off"),
                                 QStringLiteral("-m0=Deflate"), archive, QStringLiteral("a.txt")},
                                src.path());
    QVERIFY2(made.ok(), made.out.constData());
    QByteArray bytes = readFile(archive);
    // -mhc=off leaves the header as plain bytes, which is what makes it possible to search and
    // patch it.
    QByteArray header = bytes.mid(headerStart(bytes), headerSize(bytes));
    // The unpack size 2000 (7z number 87 D0) becomes 1000 (83 E8), the CRC
    // that of 1000 bytes.
    QByteArray oldCrc(4, '\0');
    QByteArray newCrc(4, '\0');
    qToLittleEndian<quint32>(crc32(QByteArray(2000, 'a')), oldCrc.data());
    qToLittleEndian<quint32>(crc32(QByteArray(1000, 'a')), newCrc.data());
    // Both patterns must occur exactly once, or the replacement below could also alter unrelated
    // bytes that happen to match.
    QCOMPARE(header.count(QByteArray("\x87\xD0", 2)), 1);
    QCOMPARE(header.count(oldCrc), 1);
    // Old and new values have the same length, so the header's size and offset stay valid. 1000 is
    // 0x3E8, hence 83 E8.
    header.replace(QByteArray("\x87\xD0", 2), QByteArray("\x83\xE8", 2)).replace(oldCrc, newCrc);
    bytes.replace(headerStart(bytes), header.size(), header);
    // Has to come after the patched header is back in place: with stale checksums open() would
    // stop at the header and never reach the folder.
    fixHeaderCrcs(bytes);
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setMemoryLimit(memoryLimit);
    // Opening succeeds under both limits, even when decoding takes place during it; the damage is
    // reported once the file is read.
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *file = zip.directory()->file(QStringLiteral("a.txt"));
    QVERIFY(file);
    QCOMPARE(file->size(), 1000);
    // Must precede the call that warns. Qt Test also fails the test if the expected message never
    // arrives, so this checks that the warning is given.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read")));
    // The first 1000 bytes match the patched CRC, so a reader that stopped at the stated size
    // would return them. Only noticing the surplus output makes this empty.
    QVERIFY(file->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    QTemporaryDir dest;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("a.txt")));
    QVERIFY(!zip.directory()->copyTo(dest.path()));
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    // A failed extraction must not leave a file that looks complete, in this case 1000 bytes with
    // a matching CRC.
    QVERIFY(!QFileInfo::exists(dest.filePath(QStringLiteral("a.txt"))));
}

#include "tst_7z_damaged.moc"
