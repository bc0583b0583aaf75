// The stream formats beside the main four: lz4 frames (both ways), lzip
// members and compress's .Z (reading), against their own tools; and tars
// in them, or in compressions nothing here reads.

#include "testutil_compression.h"

#include <LumArchive>
#include <LumArchiveDirectory>
#include <LumArchiveFile>
#include <LumCompressionDevice>

#include "lumcodecs_p.h"
#include "lumcompressiondevice_p.h"

#include <QBuffer>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace LumTest;

namespace {

// The checksum byte of an lz4 frame descriptor: the second byte of XXH32
// (seed 0) of the descriptor, always shorter than the 16 bytes of one of
// its stripes.
char lz4HeaderChecksum(const QByteArray &descriptor)
{
    // Unsigned 32-bit arithmetic throughout: the products and sums are meant to wrap modulo 2^32,
    // which is well defined for quint32.
    const quint32 p1 = 0x9E3779B1u, p2 = 0x85EBCA77u, p3 = 0xC2B2AE3Du, p4 = 0x27D4EB2Fu, p5 = 0x165667B1u;
    const auto rotl = [](quint32 x, int r) { return (x << r) | (x >> (32 - r)); };
    // Input below 16 bytes uses no stripe state, so the hash starts from p5 plus the length. The
    // longest descriptor here has 2 + 8 + 4 = 14 bytes: three rounds of the word loop, then two of
    // the byte loop.
    quint32 h = p5 + quint32(descriptor.size());
    qsizetype i = 0;
    for (; i + 4 <= descriptor.size(); i += 4) {
        h = rotl(h + qFromLittleEndian<quint32>(descriptor.constData() + i) * p3, 17) * p4;
    }
    for (; i < descriptor.size(); ++i) {
        // The cast to uchar matters where char is signed: a byte such as 0x80 would otherwise be
        // extended to 0xFFFFFF80 and change the hash.
        h = rotl(h + uchar(descriptor[i]) * p5, 11) * p1;
    }
    h = (h ^ (h >> 15)) * p2;
    h = (h ^ (h >> 13)) * p3;
    // Shifting by 8 and narrowing to char keeps bits 8 to 15 of the final hash.
    return char((h ^ (h >> 16)) >> 8);
}

// The frame at the start of lz4 with its descriptor's checksum made right
// for the flags, content size and dictionary ID it holds now.
QByteArray withHeaderChecksum(QByteArray lz4)
{
    // Byte 4 comes right after the four magic bytes and holds the flags that say which optional
    // fields follow. The parameter is a copy, so the caller's frame keeps its old checksum.
    const uchar flags = uchar(lz4[4]);
    // Two fixed bytes, eight more for a content size (0x08) and four for a dictionary ID (0x01).
    // With a content size alone that is 10, so the checksum is at offset 14; with neither field it
    // is at offset 6.
    const int size = 2 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0);
    lz4[4 + size] = lz4HeaderChecksum(lz4.mid(4, size));
    return lz4;
}

// The first frame of lz4 (no content size) with a dictionary ID.
QByteArray withDictionaryId(const QByteArray &lz4)
{
    // The ID goes in behind the magic and the two fixed descriptor bytes. With a content size
    // present, offset 6 would be the wrong place, as the ID comes after that field. The old
    // checksum byte moves from 6 to 10, where withHeaderChecksum() overwrites it once the flag is
    // set.
    QByteArray out = lz4.left(6) + QByteArray("\x78\x56\x34\x12", 4) + lz4.mid(6);
    out[4] = char(out[4] | 0x01);
    return withHeaderChecksum(out);
}

// Bytes no codec can squeeze.
QByteArray noise(int size, quint32 seed)
{
    // Size has to be a multiple of 4: only size / 4 whole words are filled, and bytes left over
    // would stay uninitialized. The fixed seed gives the same bytes in each run.
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(out.data()), size / 4);
    return out;
}

// Decodes the lz4 frames in a row with the filter alone, as a driver does,
// handing it piece bytes of input and room bytes of output at a time;
// *last is the last step's result.
QByteArray decodeLz4(const QByteArray &compressed, int piece, int room, LumFilterBase::StepResult *last)
{
    // One filter serves the whole input; between frames it is reopened, not made anew.
    std::unique_ptr<LumFilterBase> filter =
        LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Lz4), LumCodecs::FilterSettings());
    QByteArray out;
    QByteArray buffer(room, Qt::Uninitialized);
    qsizetype given = 0;
    *last = LumFilterBase::StepError;
    // Without a filter the caller sees the StepError set above and empty output. Empty input ends
    // with the same result, since no step is ever run.
    if (!filter) {
        return out;
    }
    // An empty buffer makes the first round of the loop fetch its input the same way as later
    // rounds.
    filter->setInputBuffer(nullptr, 0);
    for (;;) {
        if (filter->inBufferEmpty()) {
            // All input has been handed over and used, so *last tells how it ended: StepEnd if the
            // last frame was complete, StepOk if the data ran out inside one.
            if (given == compressed.size()) {
                return out;
            }
            // The last piece may be shorter: 10000 bytes in pieces of 4093 are given as 4093, 4093
            // and 1814.
            const qsizetype n = qMin<qsizetype>(piece, compressed.size() - given);
            filter->setInputBuffer(compressed.constData() + given, uint(n));
            given += n;
        }
        // Remembered so that a step which takes no input can be told apart from one that does.
        const uint before = filter->inputRemaining();
        filter->setOutputBuffer(buffer.data(), uint(room));
        *last = filter->decodeStep();
        // The output buffer is handed over whole before each step, so what is no longer free was
        // written by this step: with a room of 4095 and 95 left, 4000 bytes are appended.
        const uint produced = uint(room) - filter->outputRemaining();
        out += buffer.left(produced);
        if (*last == LumFilterBase::StepError) {
            return out;
        }
        // A step that says StepOk but neither reads nor writes would be repeated for ever with the
        // same buffers; it is turned into an error so that the test fails and does not hang.
        if (*last == LumFilterBase::StepOk && produced == 0 && filter->inputRemaining() == before) {
            *last = LumFilterBase::StepError; // stuck
            return out;
        }
        // When a frame ends exactly with the input, this is skipped and the next round returns
        // with StepEnd. When it ends exactly with a piece but more input is to come, left is 0 and
        // the next round fetches the following piece.
        if (*last == LumFilterBase::StepEnd && !(filter->inBufferEmpty() && given == compressed.size())) {
            // another frame follows in what is left
            const uint left = filter->inputRemaining();
            // The filter is started afresh for the next frame, then given its unread bytes again.
            // These are the last ones handed over: with 8186 bytes given and 100 left, the next
            // frame starts at offset 8086.
            filter->openStream(QIODevice::ReadOnly);
            filter->setInputBuffer(compressed.constData() + given - left, left);
        }
    }
}

} // namespace

// Qt Test calls initTestCase() once, then each test slot once for every row its _data slot adds.
// The slots up to readOnlyFormatsRefuseWriting() work on bare streams, through the device or the
// filter; the rest go through LumArchive with whole tar files. QObject has to stay the first base
// class for moc; tool() is inherited from the fixture.
class TestStreams : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readToolOutput_data();
    void readToolOutput();
    void lz4WritesWhatTheToolReads_data();
    void lz4WritesWhatTheToolReads();
    void lz4FrameOptions_data();
    void lz4FrameOptions();
    void damagedStreams_data();
    void damagedStreams();
    void readOnlyFormatsRefuseWriting_data();
    void readOnlyFormatsRefuseWriting();

    void tarsInEachFormat_data();
    void tarsInEachFormat();
    void cutTarsFailToOpen_data();
    void cutTarsFailToOpen();
    void writeTarLz4();
    void unreadableCompressionIsNamed_data();
    void unreadableCompressionIsNamed();
};

void TestStreams::initTestCase()
{
    prepare();
    // Text long enough to fill a 9-bit LZW table many times over, then
    // noise, which makes compress clear its table in block mode.
    QByteArray text;
    // The numbers jump about (0, 7919, 5831, 3743) and do not come round again within the 200000
    // bytes, so the lines differ at the start and share the rest.
    for (int i = 0; text.size() < 200000; ++i) {
        text += QByteArray::number(i * 7919 % 10007) + " lines of text, some repeated\n";
    }
    // The text comes again after the noise, so a reader has to go on correctly after the table was
    // cleared. The commands of later tests read this file by its name.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("text.bin")), text + mixedPayload(100000, 5) + text));
}

void TestStreams::readToolOutput_data()
{
    // Each row's command writes the compressed stream to standard output; sources names the files
    // whose contents, joined in that order, must come out again.
    QTest::addColumn<LumCompressionDevice::CompressionType>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("sources");
    const auto lz4 = LumCompressionDevice::Lz4Compression;
    const auto lzip = LumCompressionDevice::LzipCompression;
    const auto z = LumCompressionDevice::CompressCompression;
    const QStringList large{QStringLiteral("large.bin")};
    const QStringList text{QStringLiteral("text.bin")};
    QTest::newRow("lz4") << lz4 << "lz4 -q -c large.bin" << large;
    QTest::newRow("lz4 -9, linked 64 KiB blocks, block checksums")
        << lz4 << "lz4 -q -9 -B4 -BD -BX -c text.bin" << text;
    QTest::newRow("lz4 frames in a row") << lz4 << "lz4 -q -c small.bin; lz4 -q -c other.bin"
                                         << QStringList{QStringLiteral("small.bin"), QStringLiteral("other.bin")};
    // The octal bytes are 50 2A 4D 18 in hex, the magic of a skippable frame, then the length 4 in
    // little-endian order and four bytes to pass over. The backslashes are doubled so that the
    // shell's printf, and not the C++ compiler, reads the escapes.
    QTest::newRow("lz4 skippable frame first")
        << lz4 << "printf '\\120\\052\\115\\030\\004\\000\\000\\000abcd'; lz4 -q -c small.bin"
        << QStringList{QStringLiteral("small.bin")};
    QTest::newRow("lz4 empty") << lz4 << "lz4 -q -c empty.bin" << QStringList{QStringLiteral("empty.bin")};
    QTest::newRow("lzip") << lzip << "lzip -c large.bin" << large;
    QTest::newRow("lzip members") << lzip << "lzip -0 -b 100KiB -c text.bin" << text;
    QTest::newRow("lzip files in a row") << lzip << "lzip -c small.bin; lzip -c other.bin"
                                         << QStringList{QStringLiteral("small.bin"), QStringLiteral("other.bin")};
    QTest::newRow("lzip empty") << lzip << "lzip -c empty.bin" << QStringList{QStringLiteral("empty.bin")};
    // The number is the widest code compress may use. Small limits fill the table early, larger
    // ones make the reader follow more changes of code width.
    for (int bits : {10, 12, 14, 16}) {
        QTest::addRow("compress -b %d", bits) << z << QStringLiteral("compress -b %1 -c text.bin").arg(bits) << text;
    }
    QTest::newRow("compress binary") << z << "compress -c large.bin" << large;
    QTest::newRow("compress empty") << z << "compress -c empty.bin" << QStringList{QStringLiteral("empty.bin")};
}

void TestStreams::readToolOutput()
{
    QFETCH(LumCompressionDevice::CompressionType, type);
    QFETCH(QString, command);
    QFETCH(QStringList, sources);
    // The first word of the command is the program to look for, "lz4" in "lz4 -q -c large.bin". A
    // row starting with printf is let through, as that word names no compression tool. This local
    // hides the method of the same name, hence this->tool() below.
    const QString tool = command.section(QLatin1Char(' '), 0, 0);
    if (!LumTest::hasTool(tool) && !command.startsWith(QLatin1String("printf"))) {
        QSKIP("the format's tool is missing");
    }
    // compress leaves empty input as it is; others write a header
    const QByteArray compressed = this->tool(command + QStringLiteral(" || test $? = 2"));
    // The appended test lets exit status 2 pass as well as 0. In rows with a semicolon only the
    // last command's status counts.
    QVERIFY(compressed != "<tool failed>");
    QByteArray expected;
    for (const QString &source : sources) {
        expected += LumTest::readFile(path(source));
    }
    // The data is read once in small portions and once in large ones; both must give the same
    // bytes.
    for (int readSize : {1000, 65536}) {
        const Decoded decoded = decompress(type, compressed, false, readSize);
        QVERIFY2(!decoded.sawError, qPrintable(decoded.errorString));
        // Sizes are compared first because QCOMPARE prints both numbers when they differ, while
        // the check of the contents only says that it failed.
        QCOMPARE(decoded.data.size(), expected.size());
        QVERIFY(decoded.data == expected);
    }
}

void TestStreams::lz4WritesWhatTheToolReads_data()
{
    QTest::addColumn<int>("size");
    // The write loop never runs for this row, so opening and closing alone must produce a frame
    // the tool accepts.
    QTest::newRow("empty") << 0;
    QTest::newRow("small") << 3000;
    QTest::newRow("one frame") << 300000;
    // beyond one frame's input the frames are made in parallel
    QTest::newRow("several frames") << (10 << 20);
}

// Each size is written with one thread and with four. The bytes must be equal, and both the lz4
// tool and the device's own reader must get the data back.
void TestStreams::lz4WritesWhatTheToolReads()
{
    LUM_REQUIRE_TOOL("lz4");
    QFETCH(int, size);
    const QByteArray data = mixedPayload(size, 9);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("plain")), data));
    QByteArray first;
    for (int threads : {1, 4}) {
        QByteArray out;
        QBuffer buffer(&out);
        LumCompressionDevice dev(&buffer, false, LumCompressionDevice::Lz4Compression);
        // The thread count is set before open(), so it is in place when the first data arrives.
        dev.setThreadCount(threads);
        QVERIFY(dev.open(QIODevice::WriteOnly));
        // The writes do not match any block size: 10 MiB goes in as 104 writes of 100000 bytes and
        // one of 85760.
        for (qsizetype pos = 0; pos < data.size(); pos += 100000) {
            const qsizetype n = qMin<qsizetype>(100000, data.size() - pos);
            QCOMPARE(dev.write(data.constData() + pos, n), qint64(n));
        }
        // The stream is complete only after close(), so the error and the bytes are looked at
        // after it.
        dev.close();
        QCOMPARE(dev.error(), QFileDevice::NoError);
        // The first round keeps its output and compares it with itself; the check below has its
        // effect in the round with four threads.
        if (first.isNull()) {
            first = out;
        }
        QVERIFY2(out == first, "the bytes depend on the thread count");
        QVERIFY(LumTest::writeFile(path(QStringLiteral("ours.lz4")), out));
        // A passing lz4 -t prints nothing here, so the echo after && is what shows success.
        QCOMPARE(tool(QStringLiteral("lz4 -q -t ours.lz4 && echo ok")).trimmed(), QByteArray("ok"));
        QVERIFY(tool(QStringLiteral("lz4 -q -dc ours.lz4")) == data);
        const Decoded back = decompress(LumCompressionDevice::Lz4Compression, out);
        QVERIFY(!back.sawError);
        QVERIFY(back.data == data);
    }
}

void TestStreams::lz4FrameOptions_data()
{
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("room");
    // Text to squeeze around noise that stays in stored blocks, in blocks
    // of each size; the short one for a byte of room at a time.
    const QByteArray big = mixedPayload(3 << 20, 21) + noise(9 << 19, 22) + mixedPayload(2 << 20, 23);
    // At one byte of output per step, even this takes some 450000 steps, which is why the big
    // payload is kept for the larger rooms. Its 150000 bytes of noise are a multiple of 4, as
    // noise() needs.
    const QByteArray small = noise(150000, 24) + mixedPayload(300000, 25);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("big.bin")), big));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("short.bin")), small));
    // Together the options cover the four block sizes, from 64 KiB (-B4) to 4 MiB (-B7), linked
    // and independent blocks, and frames with and without block checksums, content size and frame
    // checksum.
    const char *const options[] = {"-B4 -BD",
                                   "-B5 -BD -BX",
                                   "-B6 -BD --content-size",
                                   "-B7 -BD --no-frame-crc",
                                   "-B7 -BX --content-size",
                                   "-B4 -BX --no-frame-crc"};
    // One byte forces the filter to stop and resume within every copy, 4095 falls across block
    // ends, and 4 MiB + 1 has space for the largest block in a single step.
    for (int room : {1, 4095, (4 << 20) + 1}) {
        const QString source = QLatin1String(room == 1 ? "short.bin" : "big.bin");
        const QByteArray expected = room == 1 ? small : big;
        // Six option rows and the two special ones below make eight for each room, 24 in all.
        for (const char *option : options) {
            QTest::addRow("%s, room %d", option, room)
                << tool(QStringLiteral("lz4 -q %1 -c %2").arg(QLatin1String(option), source)) << expected << room;
        }
        // skippable frames (one empty) between frames of other settings
        QTest::addRow("skippable frames between, room %d", room)
            << tool(QStringLiteral("lz4 -q -B4 -BD -c small.bin; printf '\\137\\052\\115\\030\\003\\000\\000\\000xyz';"
                                   "printf '\\120\\052\\115\\030\\000\\000\\000\\000'; lz4 -q -B7 -c %1")
                        .arg(source))
            << LumTest::readFile(path(QStringLiteral("small.bin"))) + expected << room;
        // nothing here refers to the dictionary the ID names
        QTest::addRow("dictionary ID, room %d", room)
            << withDictionaryId(tool(QStringLiteral("lz4 -q -B5 -BD -c %1").arg(source))) << expected << room;
    }
}

// This drives the filter directly through decodeLz4(), so that the sizes of the input pieces and
// of the output room are exactly those of the row.
void TestStreams::lz4FrameOptions()
{
    QFETCH(QByteArray, compressed);
    QFETCH(QByteArray, expected);
    QFETCH(int, room);
    QVERIFY(compressed != "<tool failed>");
    // in pieces that cut blocks and headers anywhere, and all at once
    for (int piece : {4093, int(compressed.size())}) {
        LumFilterBase::StepResult last;
        const QByteArray decoded = decodeLz4(compressed, piece, room, &last);
        // StepEnd shows that the last frame was read to its end; matching bytes alone would not
        // prove that its closing fields were reached.
        QCOMPARE(last, LumFilterBase::StepEnd);
        QCOMPARE(decoded.size(), expected.size());
        QVERIFY(decoded == expected);
    }
}

// cut is true for streams that merely stop too early and false for those with wrong bytes;
// damagedStreams() expects a different status for each.
void TestStreams::damagedStreams_data()
{
    QTest::addColumn<LumCompressionDevice::CompressionType>("type");
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<bool>("cut");
    const QByteArray text = mixedPayload(200000, 4);
    const QByteArray lz4 = compress(LumCompressionDevice::Lz4Compression, text);
    QByteArray flipped = lz4;
    // XOR with a nonzero value always changes the byte, so the row can never hold an undamaged
    // stream by chance.
    flipped[lz4.size() / 2] = char(flipped[lz4.size() / 2] ^ 0x10);
    QTest::newRow("lz4 cut") << LumCompressionDevice::Lz4Compression << lz4.left(lz4.size() / 2) << true;
    QTest::newRow("lz4 flipped byte") << LumCompressionDevice::Lz4Compression << flipped << false;
    QTest::newRow("lz4 junk after the frame")
        << LumCompressionDevice::Lz4Compression << lz4 + QByteArray("junk after it") << false;
    // the lz4 tool's frames, each with one checksum or size made wrong
    const QByteArray plain = tool(QStringLiteral("lz4 -q -c large.bin"));
    // Without a frame checksum the stream ends with the last block's checksum and the four bytes
    // of the end mark. Offset -5 is therefore the last byte of that checksum.
    const QByteArray blockSums = tool(QStringLiteral("lz4 -q -B4 -BD -BX --no-frame-crc -c large.bin"));
    const QByteArray sized = tool(QStringLiteral("lz4 -q -B4 --content-size -c large.bin"));
    // A negative position counts from the end: -5 in 100 bytes is offset 95. The array is taken by
    // value, so the frames can be used for several rows.
    const auto flip = [](QByteArray bytes, qsizetype at) {
        at = at < 0 ? bytes.size() + at : at;
        bytes[at] = char(bytes[at] ^ 0x01);
        return bytes;
    };
    // The eight size bytes start at offset 6, behind the magic and the two fixed descriptor bytes,
    // so the frame must have been made with --content-size. A delta of -1 becomes 2^64 - 1 and the
    // sum wraps to one less. The header checksum is made right again, so that the size is the only
    // thing wrong.
    const auto withContentSize = [](QByteArray bytes, qint64 delta) {
        qToLittleEndian<quint64>(qFromLittleEndian<quint64>(bytes.constData() + 6) + quint64(delta), bytes.data() + 6);
        return withHeaderChecksum(bytes);
    };
    QTest::newRow("lz4 content checksum flipped") << LumCompressionDevice::Lz4Compression << flip(plain, -1) << false;
    // the last block's checksum, before the end mark
    QTest::newRow("lz4 block checksum flipped") << LumCompressionDevice::Lz4Compression << flip(blockSums, -5) << false;
    // This frame has no optional header fields, so its header checksum is at offset 6.
    QTest::newRow("lz4 header checksum flipped") << LumCompressionDevice::Lz4Compression << flip(plain, 6) << false;
    QTest::newRow("lz4 content size one more")
        << LumCompressionDevice::Lz4Compression << withContentSize(sized, 1) << false;
    QTest::newRow("lz4 content size one less")
        << LumCompressionDevice::Lz4Compression << withContentSize(sized, -1) << false;
    QByteArray reserved = plain;
    // With the checksum remade for the changed flags, the reader has to refuse the flag itself and
    // cannot stop at a wrong checksum.
    reserved[4] = char(reserved[4] | 0x02);
    QTest::newRow("lz4 reserved flag") << LumCompressionDevice::Lz4Compression << withHeaderChecksum(reserved) << false;
    // a 64 KiB block size (-B4) and a first block that says 64 KiB + 1
    QByteArray oversized = blockSums;
    // The top bit marks a stored block and the rest, 0x10001, is its length of 65537. The first
    // block's size field is at offset 7, after four magic bytes, two descriptor bytes and the
    // checksum.
    qToLittleEndian<quint32>(0x80010001u, oversized.data() + 7);
    QTest::newRow("lz4 block larger than the frame's") << LumCompressionDevice::Lz4Compression << oversized << false;
    // The ID alone does not prevent reading, as lz4FrameOptions() shows. Here the blocks were also
    // made with large.bin as dictionary and refer to bytes the reader does not have.
    QTest::newRow("lz4 dictionary not at hand")
        << LumCompressionDevice::Lz4Compression
        << withDictionaryId(tool(QStringLiteral("lz4 -q -D large.bin -c large.bin"))) << false;
    // An lzip member: "LZIP", version 1, dictionary byte, LZMA data, then
    // CRC, size and member size.
    const QByteArray lzipHead = QByteArray("LZIP\x01\x0c", 6);
    QTest::newRow("lzip cut in the header") << LumCompressionDevice::LzipCompression << lzipHead << true;
    // 9-bit codes: 'a', then 300 (not defined yet: only 257 is next)
    QTest::newRow("compress code not yet defined")
        << LumCompressionDevice::CompressCompression << QByteArray("\x1f\x9d\x90\x61\x58\x02\x00", 7) << false;
    // The low five bits of the third byte give the widest code: 0x90 in the row above allows 16
    // bits, 0x91 asks for 17.
    QTest::newRow("compress with 17-bit codes")
        << LumCompressionDevice::CompressCompression << QByteArray("\x1f\x9d\x91\x61\x00", 5) << false;
    QTest::newRow("compress cut in the header")
        << LumCompressionDevice::CompressCompression << QByteArray("\x1f\x9d", 2) << true;
}

void TestStreams::damagedStreams()
{
    QFETCH(LumCompressionDevice::CompressionType, type);
    QFETCH(QByteArray, compressed);
    QFETCH(bool, cut);
    QBuffer buffer;
    buffer.setData(compressed);
    LumCompressionDevice dev(&buffer, false, type);
    // Damage must not show before reading: even the stream of two bytes has to open.
    QVERIFY(dev.open(QIODevice::ReadOnly));
    bool failed = false;
    // What was decoded before the failure is dropped; only the error flag counts here.
    readAllFrom(&dev, &failed);
    QVERIFY(failed);
    const LumStatus status = lumCompressionStatus(&dev);
    QCOMPARE(status.isCut(), cut);
    // The kind of error is checked only for wrong bytes; for cut streams isCut() is the whole
    // test.
    if (!cut) {
        QCOMPARE(status.kind(), LumArchive::CorruptDataError);
    }
    QVERIFY(!dev.errorString().isEmpty());
}

void TestStreams::readOnlyFormatsRefuseWriting_data()
{
    QTest::addColumn<LumCompressionDevice::CompressionType>("type");
    QTest::newRow("lzip") << LumCompressionDevice::LzipCompression;
    QTest::newRow("compress") << LumCompressionDevice::CompressCompression;
}

// Refusal has to come from open() itself, before a single byte reaches the buffer.
void TestStreams::readOnlyFormatsRefuseWriting()
{
    QFETCH(LumCompressionDevice::CompressionType, type);
    QByteArray out;
    QBuffer buffer(&out);
    LumCompressionDevice dev(&buffer, false, type);
    QVERIFY(!dev.open(QIODevice::WriteOnly));
    QVERIFY(out.isEmpty());
}

void TestStreams::tarsInEachFormat_data()
{
    // The command runs in a fresh directory that holds tree, and name is the archive it leaves
    // there.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("name");
    QTest::newRow("lz4") << "tar -I lz4 -cf a.tar.lz4 tree"
                         << "a.tar.lz4";
    QTest::newRow("lzip") << "tar --lzip -cf a.tar.lz tree"
                          << "a.tar.lz";
    QTest::newRow("compress") << "tar -Z -cf a.tar.Z tree"
                              << "a.tar.Z";
    QTest::newRow("compress, .taz") << "tar -Z -cf a.taz tree"
                                    << "a.taz";
    // the content decides, whatever the name says
    QTest::newRow("lz4 misnamed") << "tar -I lz4 -cf a.tar tree"
                                  << "a.tar";
    QTest::newRow("compress misnamed") << "tar -Z -cf a.tar.gz tree"
                                       << "a.tar.gz";
}

void TestStreams::tarsInEachFormat()
{
    QFETCH(QString, command);
    QFETCH(QString, name);
    // All three tools are asked for whatever the row, so one missing tool skips every row.
    LUM_REQUIRE_TOOL("lz4");
    LUM_REQUIRE_TOOL("lzip");
    LUM_REQUIRE_TOOL("compress");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tree/sub")));
    const QByteArray big = mixedPayload(700000, 2);
    QVERIFY(LumTest::writeFile(dir.filePath(QStringLiteral("tree/big")), big));
    QVERIFY(LumTest::writeFile(dir.filePath(QStringLiteral("tree/sub/small")), "small\n"));
    QVERIFY(toolOutput(dir.path(), command) != "<tool failed>");

    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(dir.filePath(name));
    QVERIFY(archive);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    // The cast gives null both for a missing entry and for one that is not a file, and the check
    // below catches either.
    const auto *file = dynamic_cast<const LumArchiveFile *>(archive->directory()->entry(QStringLiteral("tree/big")));
    QVERIFY(file);
    QVERIFY(file->data() == big);
    // Reading one entry and extracting everything are tested on the same open archive, one after
    // the other.
    QVERIFY(archive->directory()->copyTo(dir.filePath(QStringLiteral("out"))));
    QCOMPARE(LumTest::readFile(dir.filePath(QStringLiteral("out/tree/sub/small"))), QByteArray("small\n"));
    QVERIFY(LumTest::readFile(dir.filePath(QStringLiteral("out/tree/big"))) == big);
}

void TestStreams::cutTarsFailToOpen_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<double>("keep");
    for (double keep : {0.02, 0.5, 0.999}) {
        QTest::addRow("lz4, %g", keep) << "tar -I lz4 -cf a.tar.lz4 tree" << keep;
        // The lzip tar gets the lz4 name too, so that the test can use one fixed file name; the
        // content decides how it is read.
        QTest::addRow("lzip, %g", keep) << "tar --lzip -cf a.tar.lz4 tree" << keep;
    }
}

// The stream stops before its end: the open fails, as GNU tar fails,
// however much of the tar came out.
void TestStreams::cutTarsFailToOpen()
{
    QFETCH(QString, command);
    QFETCH(double, keep);
    LUM_REQUIRE_TOOL("lz4");
    LUM_REQUIRE_TOOL("lzip");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tree")));
    QVERIFY(LumTest::writeFile(dir.filePath(QStringLiteral("tree/big")), mixedPayload(500000, 6)));
    QVERIFY(toolOutput(dir.path(), command) != "<tool failed>");
    const QString file = dir.filePath(QStringLiteral("a.tar.lz4"));
    QFile cut(file);
    // Rounding down always drops at least one byte, even at 0.999: of 100000 bytes 2000, 50000 or
    // 99900 stay. The last case loses only the tail.
    QVERIFY(cut.resize(qint64(cut.size() * keep)));
    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
    QVERIFY(archive);
    QVERIFY(!archive->open(QIODevice::ReadOnly));
    QCOMPARE(archive->error(), LumArchive::ReadError);
    QVERIFY(archive->errorString().contains(QStringLiteral("cut short")));
}

void TestStreams::writeTarLz4()
{
    LUM_REQUIRE_TOOL("lz4");
    QTemporaryDir dir;
    const QByteArray big = mixedPayload(6 << 20, 3);
    for (const char *name : {"a.tar.lz4", "a.tlz4"}) {
        const QString file = dir.filePath(QLatin1String(name));
        std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
        QVERIFY(archive);
        QVERIFY(archive->open(QIODevice::WriteOnly));
        QVERIFY(archive->writeFile(QStringLiteral("big"), big));
        // The archive is closed before the tool reads it, as the end of the tar and of the lz4
        // stream must be in the file by then.
        QVERIFY(archive->close());
        QVERIFY(toolOutput(dir.path(), QStringLiteral("lz4 -q -dc %1 | tar -xOf - big").arg(QLatin1String(name)))
                == big);
    }
    // Nothing here writes lzip or .Z: the file is not made.
    for (const char *name : {"b.tar.lz", "b.tar.Z"}) {
        const QString file = dir.filePath(QLatin1String(name));
        std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
        QVERIFY(archive);
        // The refusal may come from open(), writeFile() or close(), but one of them has to fail.
        // close() is called only if writeFile() succeeded.
        if (archive->open(QIODevice::WriteOnly)) {
            QVERIFY(!archive->writeFile(QStringLiteral("big"), big) || !archive->close());
        }
        QVERIFY(archive->error() != LumArchive::NoError);
        QVERIFY(!QFile::exists(file));
    }
}

void TestStreams::unreadableCompressionIsNamed_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QString>("format");
    // The lengths are given because these heads contain zero bytes, at which a QByteArray made
    // from the bare literal would end.
    QTest::newRow("lzop") << QByteArray("\x89LZO\x00\r\n\x1a\n\x10\x30\x20\xa0", 13) << "lzop";
    QTest::newRow("lrzip") << QByteArray("LRZI\x00\x06", 6) << "lrzip";
    QTest::newRow("legacy lz4") << QByteArray("\x02\x21\x4c\x18\x10\x00\x00\x00", 8) << "the legacy lz4 format";
    QTest::newRow("pack") << QByteArray("\x1f\x1e\x00\x00\x10\x00", 6) << "pack";
}

void TestStreams::unreadableCompressionIsNamed()
{
    QFETCH(QByteArray, head);
    QFETCH(QString, format);
    QTemporaryDir dir;
    // Short files and long ones alike fail to open.
    for (const QByteArray &content : {head, head + mixedPayload(5000, 1)}) {
        // One name suggests a tar and the other nothing, so the format has to be recognized by its
        // first bytes.
        for (const char *name : {"x.tar", "x.bin"}) {
            const QString file = dir.filePath(QLatin1String(name));
            QVERIFY(LumTest::writeFile(file, content));
            std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
            QVERIFY(archive);
            QVERIFY(!archive->open(QIODevice::ReadOnly));
            // The error must say that the format is not supported, and not that the data is
            // corrupt, even where only a few bytes are there.
            QCOMPARE(archive->error(), LumArchive::UnsupportedError);
            QVERIFY2(archive->errorString().contains(QStringLiteral("compressed with %1, which").arg(format)),
                     qPrintable(archive->errorString()));
            QVERIFY(archive->errorString().contains(file));
        }
    }
}

// The tests need no window system, so the main function made here sets up a QCoreApplication. The
// moc output is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestStreams)
#include "tst_compression_streams.moc"
