// One pass over an archive with LumArchiveReader: the entries it gives
// agree with the archive classes' trees, extraction matches copyTo(), a
// pipe is read without a temporary file, and damage fails naming the entry.

#include "testutil.h"

#include <lumarchive.h>
#include <lumarchivereader.h>
#include <lumzip.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

using namespace LumTest;

namespace {

// The fixture tree: files, an empty one, a nested directory, links.
bool makeSource(const QString &root)
{
    // The chain stops at the first step that fails. deep.bin comes to 200000 + 3 = 200003 bytes,
    // the figure extractAgreesWithCopyTo() expects the progress to reach, so a change of size here
    // must be made there too.
    const bool written = writeFile(root + QStringLiteral("/top.txt"), "top\n")
        && writeFile(root + QStringLiteral("/d/sub/deep.bin"), QByteArray(200000, 'x') + "end")
        && writeFile(root + QStringLiteral("/d/empty"), QByteArray()) && QDir().mkpath(root + QStringLiteral("/e"));
    // The link's target counts from d/, so "../top.txt" leads to top.txt in the root. symlink()
    // fails if d/link exists, which means root has to be a fresh directory. Mode 0751 differs from
    // what a new file usually gets, so an extraction that forgets modes shows up.
    return written && ::symlink("../top.txt", QFile::encodeName(root + QStringLiteral("/d/link")).constData()) == 0
        && ::chmod(QFile::encodeName(root + QStringLiteral("/d/sub/deep.bin")).constData(), 0751) == 0;
}

// What a listing shows of an entry, for comparing two of them.
QString describe(const LumArchiveEntry *e)
{
    // The texts go through one arg() call, which fills the places in a single pass: a path holding
    // "%2" stays as it is. For an entry that is no link the line simply ends in "-> ". Times are
    // compared in whole seconds.
    return QStringLiteral("%1 %2 %3:%4 %5 %6 -> %7")
        .arg(e->path(), QString::number(e->permissions(), 8), e->user(), e->group(),
             QString::number(e->date().toSecsSinceEpoch()),
             e->isDirectory() ? QStringLiteral("dir") : QStringLiteral("file"), e->symLinkTarget());
}

// What an extraction left below root, with modes and times, links as stored.
QMap<QString, QByteArray> extracted(const QString &root)
{
    // Both trees compared through this lie in different directories, so a value that holds the
    // absolute root would differ even when the extractions agree. Cutting the root from the values
    // leaves paths relative to it.
    QMap<QString, QByteArray> tree = diskTreeWithMeta(root);
    for (QByteArray &value : tree) {
        value.replace(QFile::encodeName(root) + '/', "");
    }
    return tree;
}

// Makes the fixture named by command in tmp ("made"), from the tree "src".
QString makeFixture(const QTemporaryDir &tmp, const QString &command)
{
    // An empty result means success and anything else is the reason for the failure, which the
    // callers hand to QVERIFY2.
    if (!makeSource(tmp.filePath(QStringLiteral("src")))) {
        return QStringLiteral("cannot make the source tree");
    }
    // The command runs with "src" as its working directory, so "../made" in a row's command lands
    // directly in tmp, where the tests look for it.
    const ToolResult r =
        run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, tmp.filePath(QStringLiteral("src")));
    return r.ok() ? QString() : QString::fromLocal8Bit(r.err);
}

// A process writing file to its output in two parts, pausing between them.
void startPausingPipe(QProcess *pipe, const QString &file)
{
    // After -c, sh takes the first argument behind the script as $0, so the file name needs no
    // quoting of its own. head gives bytes 1 to 3000 and tail -c +3001 goes on with byte 3001, so
    // together they give the file unchanged. During the sleep the pipe is empty without being at
    // its end, which a reader must not confuse.
    pipe->start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("head -c 3000 \"$0\"; sleep 1; tail -c +3001 \"$0\""), file});
    // QVERIFY leaves the function with a plain return, so this helper has to return void.
    QVERIFY(pipe->waitForStarted());
}

// The files of a zip made from the fixture tree by command (run in it,
// writing ../made), or by LumZip with the compression "lumzip N" names,
// then with "descriptors" rewritten as a writer to a pipe writes it.
QString makeZipFixture(const QTemporaryDir &tmp, const QString &command)
{
    // The command splits at spaces: for "lumzip N descriptors" section 1 is the compression's
    // number and section 2 the optional word. Any other command is a shell command and takes the
    // same way as the other fixtures.
    if (!command.startsWith(QLatin1String("lumzip "))) {
        return makeFixture(tmp, command);
    }
    const QString src = tmp.filePath(QStringLiteral("src"));
    if (!makeSource(src)) {
        return QStringLiteral("cannot make the source tree");
    }
    LumZip zip(tmp.filePath(QStringLiteral("made")));
    // The number was made with int() from the same enumeration in zipFromAPipe_data(), so the cast
    // gives back the value the row named.
    zip.setCompression(LumZip::Compression(command.section(QLatin1Char(' '), 1, 1).toInt()));
    if (!zip.open(QIODevice::WriteOnly)) {
        return zip.errorString();
    }
    // Just the three regular files go in, without entries for d, d/sub or e and without the link.
    // They are exactly the three files that zipFromAPipe() asks for at least.
    for (const char *name : {"top.txt", "d/sub/deep.bin", "d/empty"}) {
        if (!zip.addLocalFile(src + QLatin1Char('/') + QLatin1String(name), QLatin1String(name))) {
            return zip.errorString();
        }
    }
    // The archive has to be closed and complete before the script below opens it by name.
    if (!zip.close()) {
        return zip.errorString();
    }
    // section() gives an empty string when there is no third word, so a plain "lumzip N" ends here
    // with the archive as LumZip wrote it.
    if (command.section(QLatin1Char(' '), 2, 2) != QLatin1String("descriptors")) {
        return QString();
    }
    // As a writer to a pipe leaves it: zeros in the local headers, the CRC
    // and sizes in a descriptor after the data.
    const char *script = R"(import struct, sys, zipfile
name = sys.argv[1]
src = open(name, 'rb').read()
out = bytearray()
offsets = []
for i in zipfile.ZipFile(name).infolist():
    h = i.header_offset
    n, e = struct.unpack('<HH', src[h + 26:h + 30])
    local = bytearray(src[h:h + 30 + n + e])
    struct.pack_into('<H', local, 6, struct.unpack('<H', local[6:8])[0] | 8)
    struct.pack_into('<III', local, 14, 0, 0, 0)
    offsets.append(len(out))
    out += local + src[h + 30 + n + e:h + 30 + n + e + i.compress_size]
    out += struct.pack('<IIII', 0x08074b50, i.CRC, i.compress_size, i.file_size)
end = src.rindex(b'PK\x05\x06')
at = struct.unpack('<I', src[end + 16:end + 20])[0]
start = len(out)
for offset in offsets:
    n, e, c = struct.unpack('<HHH', src[at + 28:at + 34])
    record = bytearray(src[at:at + 46 + n + e + c])
    struct.pack_into('<H', record, 8, struct.unpack('<H', record[8:10])[0] | 8)
    struct.pack_into('<I', record, 42, offset)
    out += record
    at += len(record)
tail = bytearray(src[end:])
struct.pack_into('<I', tail, 16, start)
open(name, 'wb').write(out + tail)
)";
    // The script sets flag bit 3 (value 8) in both headers of a member, clears the CRC and sizes
    // in the local one and puts a 16-byte descriptor behind the data. As that moves the later
    // members, it notes each new offset and writes it into the central record, in the same order,
    // then corrects the directory's start in the end record. With -c, sys.argv[1] is the first
    // argument after the script.
    const ToolResult r = run(QStringLiteral("python3"),
                             {QStringLiteral("-c"), QString::fromLatin1(script), tmp.filePath(QStringLiteral("made"))});
    return r.ok() ? QString() : QString::fromLocal8Bit(r.err);
}

// The tree's files as a listing shows them, with their bytes.
QString describeFile(const LumArchiveEntry *e, const QByteArray &bytes)
{
    // Takes both the count of bytes read and the size the entry states, so an entry whose size
    // disagrees with its own data differs from the expected line. The cast needs a file entry, so
    // callers sort out directories first. Modes and owners are left out, unlike in describe().
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(e->path(), QString::number(e->date().toSecsSinceEpoch()), QString::number(bytes.size()),
             QString::number(static_cast<const LumArchiveFile *>(e)->size()),
             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()));
}

// A Python script writing the fixture's files and directories to its
// output, which a pipe makes one that cannot seek.
QString pythonZip(const char *method, bool zip64 = false)
{
    // The final cat makes Python's output a pipe, so zipfile cannot go back to fill in a local
    // header. deep.bin goes through z.open() because that is where zip64 can be forced, and it
    // comes last, after the directories. The script stands in single quotes for the shell, so its
    // own strings use double ones.
    return QStringLiteral("python3 -c 'import sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.%1)\n"
                          "for p in (\"top.txt\", \"d\", \"d/sub\", \"d/empty\", \"e\"): z.write(p)\n"
                          "f = z.open(\"d/sub/deep.bin\", \"w\", force_zip64=%2)\n"
                          "f.write(open(\"d/sub/deep.bin\", \"rb\").read()); f.close(); z.close()' | cat > ../made")
        .arg(QLatin1String(method), zip64 ? QStringLiteral("True") : QStringLiteral("False"));
}

// Writes first.txt and big.bin (hardly compressible, starting with a mark
// the damaging rows find) in "src", then runs command, which writes "made".
QString makeTwoMembers(const QTemporaryDir &tmp, const QString &command)
{
    // The mark takes 10 bytes and the loop adds 199990 more. The unsigned product wraps at 32
    // bits, giving the same sequence in each run; the top byte is used because the low bits of
    // such a generator repeat after a few steps. Data that hardly shrinks keeps its bulk in a
    // compressed archive, so a cut at 30000 or 100000 bytes still falls inside big.bin.
    QByteArray big = "0123456789";
    for (quint32 x = 1; big.size() < 200000; x = x * 1103515245 + 12345) {
        big.append(char(x >> 24));
    }
    if (!writeFile(tmp.filePath(QStringLiteral("src/first.txt")), "first\n")
        || !writeFile(tmp.filePath(QStringLiteral("src/big.bin")), big)) {
        return QStringLiteral("cannot write the members");
    }
    // Unlike makeFixture(), this runs the command in tmp itself. Rows therefore write "made"
    // directly, or change into src first and write "../made".
    const ToolResult r = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, tmp.path());
    return r.ok() ? QString() : QString::fromLocal8Bit(r.err);
}
} // namespace

// Tests with rows take them from the slot of the same name plus _data. Each test builds its
// archive in a temporary directory of its own, so the order of tests does not matter. What they
// share is the process environment: the two that point TMPDIR elsewhere put it back before the
// first check that could leave the function.
class TestReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test does not run a slot whose name ends in _data as a test, so this one can serve as the
    // common source of rows for the two tests below.
    void fixtures_data();
    // Qt Test looks up the rows by the test's name, so each test that shares the fixtures needs a
    // forwarding slot like this.
    void listingAgreesWithArchive_data() { fixtures_data(); }
    void listingAgreesWithArchive();
    void extractAgreesWithCopyTo_data() { fixtures_data(); }
    void extractAgreesWithCopyTo();
    void pipeNeedsNoTemporaryFile_data();
    void pipeNeedsNoTemporaryFile();
    void failures_data();
    void failures();
    void linksAgreeWithCopyTo_data();
    void linksAgreeWithCopyTo();
    void cutArThroughPipe();
    void zipFromAPipe_data();
    void zipFromAPipe();
    void zipFromAPipeFails_data();
    void zipFromAPipeFails();
    void zipLinkFromAPipeIsAFile();
    void zipDamageSkippedFromAPipe();
    void seekingFormatsRefuseAPipe_data();
    void seekingFormatsRefuseAPipe();
    void cancelRemovesThePartialFile();
    void deviceAfterNext();
};

// the password of the encrypted fixtures; the others ignore it
const QString FixturePassword = QStringLiteral("secret");

void TestReader::fixtures_data()
{
    // The tool is just looked for, and the row skipped without it. Rows for compressed tars name
    // the compressor, since that is the program tar itself has to find.
    QTest::addColumn<QString>("tool");
    // run in the source tree, writes ../made
    QTest::addColumn<QString>("command");
    // False keeps a row to reading from the file, for the formats that need to seek or that give
    // less from a pipe.
    QTest::addColumn<bool>("sequentialToo");
    // Archiving "." stores the members with a leading "./", so this row also checks that both
    // sides treat such names alike.
    QTest::newRow("GNU tar") << "tar"
                             << "tar cf ../made ." << true;
    QTest::newRow("GNU tar gzip") << "gzip"
                                  << "tar czf ../made top.txt d e" << true;
    QTest::newRow("GNU tar bzip2") << "bzip2"
                                   << "tar cjf ../made top.txt d e" << true;
    QTest::newRow("GNU tar xz") << "xz"
                                << "tar cJf ../made top.txt d e" << true;
    QTest::newRow("GNU tar lzma") << "lzma"
                                  << "tar --lzma -cf ../made top.txt d e" << true;
    QTest::newRow("GNU tar zstd") << "zstd"
                                  << "tar --zstd -cf ../made top.txt d e" << true;
    QTest::newRow("GNU tar lz4") << "lz4"
                                 << "tar -I lz4 -cf ../made top.txt d e" << true;
    QTest::newRow("GNU tar lzip") << "lzip"
                                  << "tar --lzip -cf ../made top.txt d e" << true;
    QTest::newRow("GNU tar compress") << "compress"
                                      << "tar -Z -cf ../made top.txt d e" << true;
    // truncate makes a hole of 300000 bytes and the 4 bytes of "data" follow it, so the file is
    // 300004 bytes long with its content at the very end. The command runs in the source tree,
    // which gains d/holes for this row.
    QTest::newRow("GNU tar sparse") << "tar"
                                    << "truncate -s 300000 d/holes && printf data >> d/holes && "
                                       "tar --sparse -cf ../made top.txt d"
                                    << true;
    QTest::newRow("bsdtar pax") << "bsdtar"
                                << "bsdtar --format=pax -cf ../made top.txt d e" << true;
    QTest::newRow("Python tarfile") << "python3"
                                    << "python3 -c 'import tarfile; t = tarfile.open(\"../made\", \"w:gz\"); "
                                       "t.add(\"top.txt\"); t.add(\"d\"); t.close()'"
                                    << true;
    // zip adds ".zip" to a name without a suffix, hence the rename. With -y the link is stored as
    // a link. The pipe is left out because a link's mode is missing from the local headers:
    // zipLinkFromAPipeIsAFile() shows what a pipe gives instead.
    QTest::newRow("Info-ZIP") << "zip"
                              << "zip -qry ../made.zip top.txt d e && mv ../made.zip ../made" << false;
    // The password has to be the one in FixturePassword, which the tests set for all rows.
    QTest::newRow("Info-ZIP, encrypted") << "zip"
                                         << "zip -qry -P secret ../made.zip top.txt d e && mv ../made.zip ../made"
                                         << false;
    // With -mhe=on the names are encrypted too, so open() already needs the password. That is why
    // the tests call setPassword() before open().
    QTest::newRow("7-Zip, encrypted listing")
        << "7zz"
        << "7zz a -bd -bso0 -snl -psecret -mhe=on ../made.7z top.txt d e && mv ../made.7z ../made" << false;
    QTest::newRow("7-Zip") << "7zz"
                           << "7zz a -bd -bso0 -snl ../made.7z top.txt d e && mv ../made.7z ../made" << false;
    // The long name has 29 characters, more than the 16 bytes an ar header has for one, so it
    // exercises the format's way of storing long names. ar keeps no directories: the third member
    // is listed as deep.bin.
    QTest::newRow("ar") << "ar"
                        << "cp top.txt a-rather-long-member-name.txt && "
                           "ar rc ../made top.txt a-rather-long-member-name.txt d/sub/deep.bin"
                        << true;
}

// The reader lists what the archive class lists, in the same order, with
// the same bytes, from the file and from a pipe.
void TestReader::listingAgreesWithArchive()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    QFETCH(bool, sequentialToo);
    if (!hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    const QString failed = makeFixture(tmp, command);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString made = tmp.filePath(QStringLiteral("made"));

    // The file is called plain "made", without a suffix that would tell its format.
    const std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(made);
    QVERIFY(archive);
    archive->setPassword(FixturePassword);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    QStringList expected;
    for (const LumArchiveEntry *e : archive->allEntries()) {
        // A link's target is already in describe()'s text. Bytes are added for plain files alone,
        // to match the reader's side, which adds them where device() gives something.
        const bool plainFile = e->isFile() && e->symLinkTarget().isEmpty();
        // 64 hex digits are the first 32 bytes, and the size follows with no gap: top.txt,
        // "top\n", gives "746f700a4". The size catches a difference further on in the length, not
        // one in the later bytes.
        expected.append(
            describe(e)
            + (plainFile ? QStringLiteral(" ")
                       + QString::fromLatin1(static_cast<const LumArchiveFile *>(e)->data().toHex().left(64))
                       + QString::number(static_cast<const LumArchiveFile *>(e)->size())
                         : QString()));
    }
    // Two empty lists would compare equal, so the reference must hold something first.
    QVERIFY(expected.size() >= 2);

    for (const bool sequential : {false, true}) {
        if (sequential && !sequentialToo) {
            continue;
        }
        // Declared before the reader, so that the reader is destroyed first and does not outlive
        // the device it reads from.
        QProcess pipe;
        std::unique_ptr<LumArchiveReader> reader;
        if (sequential) {
            startPausingPipe(&pipe, made);
            reader = std::make_unique<LumArchiveReader>(&pipe);
        } else {
            reader = std::make_unique<LumArchiveReader>(made);
        }
        reader->setPassword(FixturePassword);
        // open() gives no entry yet: the first call of next() brings the first one, and entry()
        // and device() then speak of that entry until the next call.
        QVERIFY2(reader->open(), qPrintable(reader->errorString()));
        QStringList listed;
        while (reader->next()) {
            const LumArchiveEntry *e = reader->entry();
            QVERIFY(e);
            QString line = describe(e);
            // This also checks for which entries device() is null. A missing device for a plain
            // file, or one for a link or directory, makes the line differ from the expected one.
            if (QIODevice *data = reader->device()) {
                const QByteArray bytes = data->readAll();
                line +=
                    QStringLiteral(" ") + QString::fromLatin1(bytes.toHex().left(64)) + QString::number(bytes.size());
            }
            listed.append(line);
        }
        // next() returns false at the end and on a failure alike, so only error() tells a complete
        // listing from one that broke off.
        QCOMPARE(reader->error(), LumArchive::NoError);
        QVERIFY(!reader->entry());
        // Lists are compared, not sets, so the order of entries counts.
        QCOMPARE(listed, expected);
        pipe.waitForFinished();
    }
}

// One pass writes what copyTo() writes, with every option.
void TestReader::extractAgreesWithCopyTo()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    if (!hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    const QString failed = makeFixture(tmp, command);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString made = tmp.filePath(QStringLiteral("made"));
    const auto options = LumArchive::RestoreTimes | LumArchive::RestorePermissions;

    const std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(made);
    archive->setPassword(FixturePassword);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    // The tree written by copyTo() is the reference for both passes below. Times and permissions
    // are restored in all of them, as extracted() compares these too.
    QVERIFY2(archive->directory()->copyTo(tmp.filePath(QStringLiteral("tree")), options),
             qPrintable(archive->errorString()));

    // on the caller's thread alone and with the decoders' workers
    for (const int threads : {1, 0}) {
        LumArchiveReader reader(made);
        reader.setPassword(FixturePassword);
        reader.setThreadCount(threads);
        QList<qint64> progress;
        // Returning true lets the work go on. The total in the second argument is not looked at.
        reader.setProgressHandler([&progress](qint64 done, qint64) {
            progress.append(done);
            return true;
        });
        QVERIFY2(reader.open(), qPrintable(reader.errorString()));
        progress.clear(); // what open() reported, for the formats that decode there
        // Each thread count gets its own directory, "pass1" and "pass0", so the second pass cannot
        // profit from files the first one left.
        const QString pass = tmp.filePath(QStringLiteral("pass%1").arg(threads));
        QVERIFY2(reader.extractTo(pass, options), qPrintable(reader.errorString()));
        QCOMPARE(extracted(pass), extracted(tmp.filePath(QStringLiteral("tree"))));
        QVERIFY(!progress.isEmpty());
        // Equal neighbours pass, a step back does not: with workers running, reports must still
        // arrive in order.
        QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
        // deep.bin alone holds 200003 bytes and is in every row's archive, so the last report has
        // to cover at least that much unpacked data.
        QVERIFY(progress.last() >= 200003);
    }
}

void TestReader::pipeNeedsNoTemporaryFile_data()
{
    QTest::addColumn<QString>("compress");
    // cat passes the tar through unchanged, so the uncompressed case runs the same command line as
    // the others.
    QTest::newRow("plain") << "cat";
    QTest::newRow("gzip") << "gzip -c";
    QTest::newRow("xz") << "xz -c";
    QTest::newRow("zstd") << "zstd -q -c";
}

// A compressed tar arriving through a pipe that pauses is extracted as it
// comes: TMPDIR stays empty.
void TestReader::pipeNeedsNoTemporaryFile()
{
    QFETCH(QString, compress);
    // The first word is the program: "zstd -q -c" asks for "zstd".
    if (!hasTool(compress.section(QLatin1Char(' '), 0, 0))) {
        QSKIP("needs the compressor");
    }
    QTemporaryDir tmp;
    QVERIFY(makeSource(tmp.filePath(QStringLiteral("src"))));
    const QString made = tmp.filePath(QStringLiteral("made"));
    const ToolResult r = run(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("tar cf - . | %1 > ../made").arg(compress)},
                             tmp.filePath(QStringLiteral("src")));
    QVERIFY2(r.ok(), r.err.constData());
    const QString tempDir = tmp.filePath(QStringLiteral("tmpdir"));
    QVERIFY(QDir().mkpath(tempDir));
    // Qt takes the directory for temporary files from TMPDIR on Unix, so a file left there by the
    // reader would appear in tempDir. tmp itself was created before the change and is not
    // affected.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tempDir));
    QProcess pipe;
    startPausingPipe(&pipe, made);
    LumArchiveReader reader(&pipe);
    // The result is kept rather than checked here: a failing QVERIFY would return with TMPDIR
    // still changed for the tests that follow.
    const bool ok = reader.open() && reader.extractTo(tmp.filePath(QStringLiteral("out")));
    qputenv("TMPDIR", oldTmp);
    QVERIFY2(ok, qPrintable(reader.errorString()));
    // Hidden entries are included, since temporary files may start with a dot.
    QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // Links are compared by their stored text, so one pointing to the wrong place differs even if
    // what it leads to has the same content.
    QCOMPARE(diskTree(tmp.filePath(QStringLiteral("out")), LinkText::AsStored),
             diskTree(tmp.filePath(QStringLiteral("src")), LinkText::AsStored));
    pipe.waitForFinished();
}

void TestReader::failures_data()
{
    QTest::addColumn<QString>("command"); // writes "made" from the tree "src"
    // For rows where this is true, open() has to succeed and the damage come to light later.
    QTest::addColumn<bool>("listed"); // whether next() or the device fails (else open())
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text"); // a pattern the text must hold
    // whether extraction leaves no big.bin: a gzip's damage may show only
    // at its end, after the file's bytes were written
    QTest::addColumn<bool>("removed");
    // made of two members: first.txt, then big.bin
    QTest::newRow("cut plain tar") << "tar cf full -C src first.txt big.bin && head -c 30000 full > made" << true
                                   << int(LumArchive::ReadError) << "cut short: it ends inside big.bin" << true;
    // big.bin hardly shrinks, so the full archive is about 200000 bytes and the cut at 100000
    // falls in the middle of its data.
    QTest::newRow("cut gzip") << "tar czf full -C src first.txt big.bin && head -c 100000 full > made" << true
                              << int(LumArchive::ReadError) << "cut short" << true;
    // conv=notrunc overwrites 8 bytes in place and keeps what follows, so the stream is damaged
    // but not short. The last column is false here, so the test does not ask whether big.bin is
    // gone.
    QTest::newRow("damaged gzip") << "tar czf made -C src first.txt big.bin && "
                                     "printf 'XXXXXXXX' | dd of=made bs=1 seek=60000 conv=notrunc 2>/dev/null"
                                  << true << int(LumArchive::CorruptDataError) << "damaged" << false;
    // first.txt takes a 512-byte header and one 512-byte block, so the header of big.bin starts at
    // 1024. Byte 1148 is its byte 124, the start of the size field, where an X is no octal digit
    // and spoils the checksum as well.
    QTest::newRow("broken header") << "tar cf made -C src first.txt big.bin && "
                                      "printf 'X' | dd of=made bs=1 seek=1148 conv=notrunc 2>/dev/null"
                                   << true << int(LumArchive::FormatError) << "tar header" << true;
    // -0 stores the data as it is, so the mark can be found in the archive. Flipping the lowest
    // bit of its first byte turns "0" into "1" while the stored CRC stays the old one.
    QTest::newRow("zip CRC") << "cd src && zip -q0 ../z.zip first.txt big.bin && cd .. && "
                                "python3 -c 'import sys; d = bytearray(open(\"z.zip\",\"rb\").read()); "
                                "i = d.index(b\"0123456789\"); d[i] ^= 1; open(\"made\",\"wb\").write(d)'"
                             << true << int(LumArchive::CorruptDataError) << "big.bin" << true;
    // 5000 times the letter x match no format, so the failure has to come from open().
    QTest::newRow("no archive") << "head -c 5000 /dev/zero | tr '\\0' x > made" << false << int(LumArchive::FormatError)
                                << "no archive" << false;
}

// Damage fails with its kind and a text naming the archive or entry, both
// while listing and while extracting; what was extracted before stays.
void TestReader::failures()
{
    QFETCH(QString, command);
    QFETCH(bool, listed);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(bool, removed);
    // Asked for in all rows, though the tar rows need neither.
    if (!hasTool(QStringLiteral("python3")) || !hasTool(QStringLiteral("zip"))) {
        QSKIP("needs python3 and zip");
    }
    QTemporaryDir tmp;
    const QString failed = makeTwoMembers(tmp, command);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString made = tmp.filePath(QStringLiteral("made"));

    // The first round lists and the second extracts, each with a new reader, because a reader goes
    // through its archive once and keeps its error.
    for (const bool extract : {false, true}) {
        LumArchiveReader reader(made);
        // Without an open archive there is nothing to extract, so such a row ends in the first
        // round.
        if (!listed) {
            QVERIFY(!reader.open());
            QCOMPARE(int(reader.error()), kind);
            QVERIFY2(reader.errorString().contains(text), qPrintable(reader.errorString()));
            return;
        }
        QVERIFY2(reader.open(), qPrintable(reader.errorString()));
        const QString out = tmp.filePath(QStringLiteral("out"));
        bool ok = true;
        if (extract) {
            ok = reader.extractTo(out);
        } else {
            while (ok && reader.next()) {
                if (QIODevice *data = reader.device()) {
                    // The data is read in blocks of 4096 bytes until read() gives 0 at the end or
                    // -1 on a failure. Just the 0 counts as success, so ok turns false when the
                    // damage shows in the device.
                    QByteArray bytes;
                    char buffer[4096];
                    qint64 n = 0;
                    while ((n = data->read(buffer, sizeof buffer)) > 0) {
                        bytes.append(buffer, n);
                    }
                    ok = n == 0;
                }
            }
            // Damage may also show in next(), when it looks for the following header. That ends
            // the loop with ok still true, so the reader's error has to be asked too.
            ok = ok && reader.error() == LumArchive::NoError;
        }
        QVERIFY(!ok);
        QCOMPARE(int(reader.error()), kind);
        QVERIFY2(reader.errorString().contains(text), qPrintable(reader.errorString()));
        if (extract) {
            // the file that failed is gone, the one before it stays
            QCOMPARE(readFile(out + QStringLiteral("/first.txt")), QByteArray("first\n"));
            // Reads as "if removed, then big.bin is gone". Where removed is false, either outcome
            // passes.
            QVERIFY(!removed || !QFile::exists(out + QStringLiteral("/big.bin")));
        }
    }
}

void TestReader::linksAgreeWithCopyTo_data()
{
    // members as Python's tarfile adds them: "name", "name -> target" (a
    // symbolic link), "name => target" (a hard link), "name/" (a directory)
    QTest::addColumn<QStringList>("members");
    // The archive is unpacked into "pass" or "tree" beside "outside", so "../outside" leads there.
    // Writing l/victim through the link would overwrite the file the test guards.
    QTest::newRow("file through a link") << QStringList{"l -> ../outside", "l/victim"};
    // OUTSIDE stands for the absolute path, which is known once the test has its directory.
    QTest::newRow("file through an absolute link") << QStringList{"l -> OUTSIDE", "l/victim"};
    // The last path component before the file is a link to another link, so looking one step ahead
    // is not enough to see that it leads out.
    QTest::newRow("file through a link to a link") << QStringList{"a -> OUTSIDE", "b -> a", "b/victim"};
    // A hard link's target is a name within the archive. Taken as a path on the disk, this one
    // would tie h to the file outside.
    QTest::newRow("hard link climbing") << QStringList{"a", "h => ../outside/victim"};
    QTest::newRow("hard link to a hard link") << QStringList{"f", "h1 => f", "h2 => h1"};
    QTest::newRow("hard link to a missing file") << QStringList{"f", "h => nowhere"};
    // Opening x for writing while the link is still there would follow it to the victim, so the
    // link has to go before the file is made.
    QTest::newRow("link replaced by a file") << QStringList{"x -> OUTSIDE/victim", "x"};
    QTest::newRow("file replaced by a link") << QStringList{"x", "x -> y"};
    // d must become a real directory. If the link were accepted as an existing directory, d/victim
    // would be written outside.
    QTest::newRow("directory replacing a link") << QStringList{"d -> ../outside", "d/", "d/victim"};
    // The later file has the name of a directory that already holds something. The test sets no
    // outcome of its own: both ways just have to end alike.
    QTest::newRow("file after a directory") << QStringList{"d/", "d/f", "d"};
    QTest::newRow("link after a directory") << QStringList{"d/", "d -> OUTSIDE"};
    // the byte 0xE9 (taken as Latin-1) and "é" in UTF-8 stay two files
    QTest::newRow("Latin-1 and UTF-8 names") << QStringList{"\\udce9", "\\u00e9"};
}

// Links made by a pass over a stream never lead out of the destination,
// and leave what copyTo() leaves: the same files, result and error kind.
void TestReader::linksAgreeWithCopyTo()
{
    QFETCH(QStringList, members);
    if (!hasTool(QStringLiteral("python3"))) {
        QSKIP("needs python3");
    }
    QTemporaryDir sandbox;
    // victim has known content, so a write, a replacement or a new neighbour in its directory can
    // be noticed afterwards.
    const QString victim = sandbox.filePath(QStringLiteral("outside/victim"));
    QVERIFY(writeFile(victim, "precious"));
    QString script = QStringLiteral("import io, tarfile\nt = tarfile.open('made', 'w')\n");
    for (QString member : std::as_const(members)) {
        member.replace(QStringLiteral("OUTSIDE"), sandbox.filePath(QStringLiteral("outside")));
        // "l -> ../outside" splits into "l", "->" and the target. Section 2 runs to the end, so a
        // target with spaces stays whole, and a plain member like "l/victim" gets an empty one.
        const QString name = member.section(QLatin1Char(' '), 0, 0);
        const QString target = member.section(QLatin1Char(' '), 2);
        const char *type = member.contains(QLatin1String(" -> ")) ? "SYMTYPE"
            : member.contains(QLatin1String(" => "))              ? "LNKTYPE"
            : name.endsWith(QLatin1Char('/'))                     ? "DIRTYPE"
                                                                  : "REGTYPE";
        script += QStringLiteral("i = tarfile.TarInfo('%1'); i.type = tarfile.%2; i.linkname = '%3'; "
                                 "i.mode = 0o755; d = b'evil' if i.type == tarfile.REGTYPE else b''; "
                                 "i.size = len(d); t.addfile(i, io.BytesIO(d))\n")
                      .arg(name, QLatin1String(type), target);
    }
    script += QStringLiteral("t.close()\n");
    const ToolResult made = run(QStringLiteral("python3"), {QStringLiteral("-c"), script}, sandbox.path());
    QVERIFY2(made.ok(), made.err.constData());
    const QString fixture = sandbox.filePath(QStringLiteral("made"));

    const std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(fixture);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    // Some rows may well make this fail. The result is kept as the measure for the reader instead
    // of being checked here.
    const bool treeOk = archive->directory()->copyTo(sandbox.filePath(QStringLiteral("tree")), LumArchive::KeepGoing);
    LumArchiveReader reader(fixture);
    QVERIFY(reader.open());
    const bool passOk = reader.extractTo(sandbox.filePath(QStringLiteral("pass")), LumArchive::KeepGoing);
    // Both extractions have run by now, so this and the next check cover copyTo() as well as the
    // reader.
    QCOMPARE(readFile(victim), QByteArray("precious"));
    QCOMPARE(QDir(sandbox.filePath(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("victim")});
    QCOMPARE(diskTree(sandbox.filePath(QStringLiteral("pass")), LinkText::AsStored),
             diskTree(sandbox.filePath(QStringLiteral("tree")), LinkText::AsStored));
    QCOMPARE(passOk, treeOk);
    // When the tree's copy succeeded, the reader must be free of errors; otherwise both must fail
    // with the same kind.
    QCOMPARE(reader.error(), treeOk ? LumArchive::NoError : archive->error());
}

// An ar read from a pipe that ends inside a member: the member before it
// is extracted, the cut one removed, and the text names it.
void TestReader::cutArThroughPipe()
{
    QTemporaryDir tmp;
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("first.txt")), "first\n"));
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("big.bin")), QByteArray(100000, 'b')));
    const ToolResult r =
        run(QStringLiteral("ar"),
            {QStringLiteral("rc"), QStringLiteral("made.a"), QStringLiteral("first.txt"), QStringLiteral("big.bin")},
            tmp.path());
    QVERIFY2(r.ok(), r.err.constData());
    QProcess pipe;
    // The first 3000 bytes hold first.txt complete and break off early in the 100000 bytes of
    // big.bin. head runs without a shell and does not pause.
    pipe.start(QStringLiteral("head"),
               {QStringLiteral("-c"), QStringLiteral("3000"), tmp.filePath(QStringLiteral("made.a"))});
    QVERIFY(pipe.waitForStarted());
    LumArchiveReader reader(&pipe);
    // Opening has to succeed: the start of the archive is intact, and a pipe cannot show
    // beforehand that its end is missing.
    QVERIFY2(reader.open(), qPrintable(reader.errorString()));
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(!reader.extractTo(out));
    QCOMPARE(reader.error(), LumArchive::ReadError);
    QVERIFY2(reader.errorString().contains(QLatin1String("cut short: it ends inside big.bin")),
             qPrintable(reader.errorString()));
    QCOMPARE(readFile(out + QStringLiteral("/first.txt")), QByteArray("first\n"));
    QVERIFY(!QFile::exists(out + QStringLiteral("/big.bin")));
    pipe.waitForFinished();
}

void TestReader::zipFromAPipe_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("command"); // run in the source tree, writes ../made
    // "-" writes the archive to the output, and cat makes that a pipe, so zip cannot go back to
    // fill in CRC and sizes and writes them after the data. Without -y the link is followed, so
    // d/link is an ordinary file with the text of top.txt.
    QTest::newRow("Info-ZIP to a pipe") << "zip"
                                        << "zip -qr - top.txt d e | cat > ../made";
    // Compressed data marks its own end, stored data does not. Here the end has to be found by a
    // descriptor that fits what came before it.
    QTest::newRow("Info-ZIP stored to a pipe") << "zip"
                                               << "zip -qr0 - top.txt d e | cat > ../made";
    QTest::newRow("Info-ZIP bzip2 to a pipe") << "zip"
                                              << "zip -qr -Z bzip2 - top.txt d e | cat > ../made";
    QTest::newRow("Info-ZIP encrypted to a pipe") << "zip"
                                                  << "zip -qr -P secret - top.txt d e | cat > ../made";
    QTest::newRow("Info-ZIP stored, encrypted to a pipe") << "zip"
                                                          << "zip -qr0 -P secret - top.txt d e | cat > ../made";
    // -fz forces zip64 fields even for small files. The archive is written to a file, not a pipe.
    QTest::newRow("Info-ZIP zip64") << "zip"
                                    << "zip -qr -fz ../made.zip top.txt d e && mv ../made.zip ../made";
    QTest::newRow("Python stored to a pipe") << "python3" << pythonZip("ZIP_STORED");
    QTest::newRow("Python deflate to a pipe") << "python3" << pythonZip("ZIP_DEFLATED");
    QTest::newRow("Python bzip2 to a pipe") << "python3" << pythonZip("ZIP_BZIP2");
    QTest::newRow("Python LZMA to a pipe") << "python3" << pythonZip("ZIP_LZMA");
    // With zip64 the sizes in a descriptor take 8 bytes each instead of 4, so its length differs
    // from that of the rows above.
    QTest::newRow("Python zip64 stored to a pipe") << "python3" << pythonZip("ZIP_STORED", true);
    QTest::newRow("Python zip64 deflate to a pipe") << "python3" << pythonZip("ZIP_DEFLATED", true);
    QTest::newRow("7-Zip") << "7zz"
                           << "7zz a -bd -bso0 -tzip ../made.zip top.txt d e && mv ../made.zip ../made";
    QTest::newRow("7-Zip deflate64") << "7zz"
                                     << "7zz a -bd -bso0 -tzip -mm=Deflate64 ../made.zip top.txt d e && "
                                        "mv ../made.zip ../made";
    QTest::newRow("7-Zip LZMA") << "7zz"
                                << "7zz a -bd -bso0 -tzip -mm=LZMA ../made.zip top.txt d e && mv ../made.zip ../made";
    // The password is the one in FixturePassword, as in all encrypted rows here.
    QTest::newRow("7-Zip AES") << "7zz"
                               << "7zz a -bd -bso0 -tzip -psecret -mem=AES256 ../made.zip top.txt d e && "
                                  "mv ../made.zip ../made";
    QTest::newRow("7-Zip ZipCrypto") << "7zz"
                                     << "7zz a -bd -bso0 -tzip -psecret -mem=ZipCrypto ../made.zip top.txt d e && "
                                        "mv ../made.zip ../made";
    // makeZipFixture() writes this archive itself, without a tool. "sh" just satisfies the check
    // for one.
    QTest::newRow("LumZip bzip2") << "sh" << QStringLiteral("lumzip %1").arg(int(LumZip::Bzip2));
    QTest::newRow("LumZip xz") << "sh" << QStringLiteral("lumzip %1").arg(int(LumZip::Xz));
    QTest::newRow("LumZip zstd") << "sh" << QStringLiteral("lumzip %1").arg(int(LumZip::Zstd));
    // python3 is needed for the script that moves the sizes behind the data.
    QTest::newRow("LumZip xz, sizes after the data")
        << "python3" << QStringLiteral("lumzip %1 descriptors").arg(int(LumZip::Xz));
    QTest::newRow("LumZip zstd, sizes after the data")
        << "python3" << QStringLiteral("lumzip %1 descriptors").arg(int(LumZip::Zstd));
}

// A zip arriving through a pipe that pauses is read from its local headers:
// its files and bytes are those LumZip reads from the file, its directories
// some of LumZip's, and extraction writes what copyTo() writes, with no
// temporary file.
void TestReader::zipFromAPipe()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    if (!hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    const QString failed = makeZipFixture(tmp, command);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString made = tmp.filePath(QStringLiteral("made"));

    LumZip zip(made);
    zip.setPassword(FixturePassword);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    // Files are compared as a list, with order and content. Directories are gathered apart, as the
    // reader may give fewer: an archive of LumZip's rows has no entries for them, while the tree
    // still needs d and d/sub.
    QStringList expected;
    QStringList directories;
    for (const LumArchiveEntry *e : zip.allEntries()) {
        if (e->isDirectory()) {
            directories.append(e->path());
        } else {
            expected.append(describeFile(e, static_cast<const LumArchiveFile *>(e)->data()));
        }
    }
    // top.txt, d/sub/deep.bin and d/empty are in every row's archive. Some rows add d/link.
    QVERIFY(expected.size() >= 3);
    // No options are given, so times and modes are not restored and the comparison below looks at
    // names, content and links.
    QVERIFY2(zip.directory()->copyTo(tmp.filePath(QStringLiteral("tree"))), qPrintable(zip.errorString()));

    QProcess pipe;
    startPausingPipe(&pipe, made);
    LumArchiveReader reader(&pipe);
    reader.setPassword(FixturePassword);
    QVERIFY2(reader.open(), qPrintable(reader.errorString()));
    QStringList listed;
    while (reader.next()) {
        const LumArchiveEntry *e = reader.entry();
        if (e->isDirectory()) {
            QVERIFY2(directories.contains(e->path()), qPrintable(e->path()));
            QVERIFY(!reader.device());
            continue;
        }
        QIODevice *data = reader.device();
        QVERIFY(data);
        // Before a read, the device may be at its end just for a file whose size is 0.
        QVERIFY(!data->atEnd() || static_cast<const LumArchiveFile *>(e)->size() == 0);
        // The device must not promise more than the entry's size. qMax turns a size below zero
        // into 0, so in that case it has to promise nothing.
        QVERIFY(data->bytesAvailable() <= qMax<qint64>(0, static_cast<const LumArchiveFile *>(e)->size()));
        const QByteArray bytes = data->readAll();
        // readAll() returns the bytes without saying whether it failed, so atEnd() tells a
        // complete read from one that broke off.
        QVERIFY2(data->atEnd(), qPrintable(data->errorString()));
        // Made after the read, so size() is asked once the data and what follows it have gone by.
        listed.append(describeFile(e, bytes));
    }
    QVERIFY2(reader.error() == LumArchive::NoError, qPrintable(reader.errorString()));
    QCOMPARE(listed, expected);
    pipe.waitForFinished();

    const QString tempDir = tmp.filePath(QStringLiteral("tmpdir"));
    QVERIFY(QDir().mkpath(tempDir));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tempDir));
    // A pipe can be read once, so the extraction needs a new process. This one does not pause, as
    // the listing has covered that.
    QProcess again;
    again.start(QStringLiteral("cat"), {made});
    QVERIFY(again.waitForStarted());
    LumArchiveReader extractor(&again);
    extractor.setPassword(FixturePassword);
    const bool ok = extractor.open() && extractor.extractTo(tmp.filePath(QStringLiteral("out")));
    // Put back before the check, which would otherwise return with the changed directory in place.
    qputenv("TMPDIR", oldTmp);
    QVERIFY2(ok, qPrintable(extractor.errorString()));
    QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // The measure is LumZip's own extraction rather than the source tree, since the archive may
    // hold the link as a file or leave it out.
    QCOMPARE(diskTree(tmp.filePath(QStringLiteral("out")), LinkText::AsStored),
             diskTree(tmp.filePath(QStringLiteral("tree")), LinkText::AsStored));
    again.waitForFinished();
}

void TestReader::zipFromAPipeFails_data()
{
    QTest::addColumn<QString>("command"); // writes "made" from first.txt and big.bin in "src"
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text"); // a pattern the text must hold
    // big.bin hardly shrinks, so 30000 bytes end well inside it, after all of first.txt.
    QTest::newRow("cut") << "cd src && zip -q - first.txt big.bin | head -c 30000 > ../made"
                         << "" << int(LumArchive::ReadError) << "big.bin";
    // The mark can be searched in deflated output because data that does not shrink is stored
    // there literally. Its CRC and sizes come after the data.
    QTest::newRow("flipped byte") << "cd src && zip -q - first.txt big.bin | python3 -c 'import sys; "
                                     "d = bytearray(sys.stdin.buffer.read()); d[d.index(b\"0123456789\")] ^= 1; "
                                     "sys.stdout.buffer.write(d)' > ../made"
                                  << "" << int(LumArchive::CorruptDataError) << "big.bin: CRC-32 mismatch";
    // The same damage with zip writing to a file, where the sizes stand before the data.
    QTest::newRow("flipped byte, sizes in the header")
        << "cd src && zip -q0 ../z.zip first.txt big.bin && cd .. && python3 -c 'import sys; "
           "d = bytearray(open(\"z.zip\", \"rb\").read()); d[d.index(b\"0123456789\")] ^= 1; "
           "open(\"made\", \"wb\").write(d)'"
        << "" << int(LumArchive::CorruptDataError) << "big.bin: CRC-32 mismatch";
    // The search starts at byte 4 to pass the first header's signature at 0, so i is where the
    // header of big.bin begins. With four bytes put in front of it, the reader meets "junk" where
    // a header must be.
    QTest::newRow("junk between members")
        << "cd src && zip -q0 ../z.zip first.txt big.bin && cd .. && python3 -c 'd = open(\"z.zip\", \"rb\").read(); "
           "i = d.index(b\"PK\\x03\\x04\", 4); open(\"made\", \"wb\").write(d[:i] + b\"junk\" + d[i:])'"
        << "" << int(LumArchive::FormatError) << "Unrecognized header at offset";
    // zip adds big.bin to the archive in a second run, with encryption. first.txt stays
    // unencrypted and can be read whatever the password is.
    QTest::newRow("wrong password")
        << "cd src && zip -q ../made.zip first.txt && zip -q -P secret ../made.zip big.bin && "
           "mv ../made.zip ../made"
        << "wrong" << int(LumArchive::PasswordError) << "big.bin: the password is wrong";
    // stored, and the descriptor's CRC altered: no descriptor ends the data
    QTest::newRow("descriptor never comes")
        << "python3 -c 'import zipfile, io\nb = io.BytesIO()\n"
           "class S:\n def write(s, d): b.write(d); return len(d)\n def flush(s): pass\n"
           "z = zipfile.ZipFile(S(), \"w\")\nz.write(\"src/first.txt\", \"first.txt\")\n"
           "f = z.open(\"big.bin\", \"w\"); f.write(open(\"src/big.bin\", \"rb\").read()); f.close(); z.close()\n"
           "d = bytearray(b.getvalue()); d[d.rindex(b\"PK\\x07\\x08\") + 4] ^= 1; open(\"made\", \"wb\").write(d)'"
        << "" << int(LumArchive::UnsupportedError)
        << "big.bin cannot be read from a stream: its size is only in the central directory";
}

// Damage in a zip read through a pipe fails with its kind and a text naming
// the entry, while listing and while extracting; the file before stays, the
// failed one is removed.
void TestReader::zipFromAPipeFails()
{
    QFETCH(QString, command);
    QFETCH(QString, password);
    QFETCH(int, kind);
    QFETCH(QString, text);
    if (!hasTool(QStringLiteral("python3")) || !hasTool(QStringLiteral("zip"))) {
        QSKIP("needs python3 and zip");
    }
    QTemporaryDir tmp;
    const QString failed = makeTwoMembers(tmp, command);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString made = tmp.filePath(QStringLiteral("made"));

    for (const bool extract : {false, true}) {
        // The listing runs against the pausing pipe and the extraction against a steady one, so
        // both kinds of arrival meet the damage.
        QProcess pipe;
        if (extract) {
            pipe.start(QStringLiteral("cat"), {made});
            QVERIFY(pipe.waitForStarted());
        } else {
            startPausingPipe(&pipe, made);
        }
        LumArchiveReader reader(&pipe);
        reader.setPassword(password);
        // In all rows the archive begins intact, so opening succeeds even with the wrong password:
        // that shows when big.bin's turn comes.
        QVERIFY2(reader.open(), qPrintable(reader.errorString()));
        const QString out = tmp.filePath(QStringLiteral("out"));
        bool ok = true;
        QStringList read;
        if (extract) {
            ok = reader.extractTo(out);
        } else {
            while (ok && reader.next()) {
                QIODevice *data = reader.device();
                QVERIFY(data);
                const QByteArray bytes = data->readAll();
                // A failed read leaves the device short of its end. This is noted for the loop's
                // condition, so the reader is not asked for another entry.
                ok = data->atEnd();
                read.append(reader.entry()->path() + QLatin1Char(' ') + QString::number(bytes.size()));
            }
            ok = ok && reader.error() == LumArchive::NoError;
            // The 6 bytes are "first\n": the member ahead of the damage is read in full.
            QCOMPARE(read.first(), QStringLiteral("first.txt 6"));
        }
        QVERIFY(!ok);
        QCOMPARE(int(reader.error()), kind);
        QVERIFY2(reader.errorString().contains(text), qPrintable(reader.errorString()));
        if (extract) {
            QCOMPARE(readFile(out + QStringLiteral("/first.txt")), QByteArray("first\n"));
            QVERIFY(!QFile::exists(out + QStringLiteral("/big.bin")));
        }
        // The reader may have stopped halfway, with the process still holding output. Ending it
        // saves waiting for the rest.
        pipe.kill();
        pipe.waitForFinished();
    }
}

// A damaged member whose sizes follow it, passed over without being read:
// the damage is told, and the member after it still comes.
void TestReader::zipDamageSkippedFromAPipe()
{
    if (!hasTool(QStringLiteral("python3")) || !hasTool(QStringLiteral("zip"))) {
        QSKIP("needs python3 and zip");
    }
    QTemporaryDir tmp;
    // last.txt stands behind the damaged member, so the test can see that the reader finds its way
    // past it.
    const QString failed = makeTwoMembers(
        tmp,
        QStringLiteral("cd src && echo last > last.txt && zip -q - first.txt big.bin last.txt | python3 -c "
                       "'import sys; d = bytearray(sys.stdin.buffer.read()); d[d.index(b\"0123456789\")] ^= 1; "
                       "sys.stdout.buffer.write(d)' > ../made"));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QProcess pipe;
    startPausingPipe(&pipe, tmp.filePath(QStringLiteral("made")));
    LumArchiveReader reader(&pipe);
    QVERIFY2(reader.open(), qPrintable(reader.errorString()));
    QStringList listed;
    // device() is not asked for, so next() itself has to get through each member's data to reach
    // the descriptor and the header after it.
    while (reader.next()) {
        listed.append(reader.entry()->path());
    }
    QCOMPARE(listed, QStringList({QStringLiteral("first.txt"), QStringLiteral("big.bin"), QStringLiteral("last.txt")}));
    // next() returned true for the member after the damage, and the error still stands at the end.
    // A caller that only lists must therefore ask error() after the loop.
    QCOMPARE(reader.error(), LumArchive::CorruptDataError);
    QVERIFY2(reader.errorString().contains(QLatin1String("big.bin: CRC-32 mismatch")),
             qPrintable(reader.errorString()));
    pipe.waitForFinished();
}

// A link stored by its mode, which only the central directory holds, reads
// from a pipe as a file holding its target.
void TestReader::zipLinkFromAPipeIsAFile()
{
    if (!hasTool(QStringLiteral("zip"))) {
        QSKIP("needs zip");
    }
    QTemporaryDir tmp;
    // The archive holds just the link, and -y keeps it as one instead of storing the file it leads
    // to.
    const QString failed = makeFixture(tmp, QStringLiteral("zip -qy ../made.zip d/link && mv ../made.zip ../made"));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QProcess pipe;
    startPausingPipe(&pipe, tmp.filePath(QStringLiteral("made")));
    LumArchiveReader reader(&pipe);
    QVERIFY2(reader.open(), qPrintable(reader.errorString()));
    QVERIFY2(reader.next(), qPrintable(reader.errorString()));
    QCOMPARE(reader.entry()->path(), QStringLiteral("d/link"));
    QVERIFY(reader.entry()->isFile());
    QCOMPARE(reader.entry()->symLinkTarget(), QString());
    // The mask leaves the permission bits and drops the type. 0644 is what the reader gives in
    // place of the link's own mode.
    QCOMPARE(reader.entry()->permissions() & 0777, 0644);
    QVERIFY(reader.device());
    // These 10 bytes are the target makeSource() gave the link, here plain content.
    QCOMPARE(reader.device()->readAll(), QByteArray("../top.txt"));
    QVERIFY(!reader.next());
    QVERIFY2(reader.error() == LumArchive::NoError, qPrintable(reader.errorString()));
    pipe.waitForFinished();
}

void TestReader::seekingFormatsRefuseAPipe_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("command"); // run in the source tree, writes ../made
    QTest::newRow("7z") << "7zz"
                        << "7zz a -bd -bso0 ../made.7z top.txt && mv ../made.7z ../made";
}

// 7z needs to seek: from a pipe, open() says so rather than guess.
void TestReader::seekingFormatsRefuseAPipe()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    if (!hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    const QString failed = makeFixture(tmp, command);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QProcess pipe;
    startPausingPipe(&pipe, tmp.filePath(QStringLiteral("made")));
    LumArchiveReader reader(&pipe);
    // The refusal has to come from open(), before an entry is promised.
    QVERIFY(!reader.open());
    QCOMPARE(reader.error(), LumArchive::UnsupportedError);
    QVERIFY2(reader.errorString().contains(QLatin1String("cannot be read from a device that cannot seek")),
             qPrintable(reader.errorString()));
    // After a failed open() the other calls must still be harmless to make: no entry, no device
    // and no success.
    QVERIFY(!reader.next());
    QVERIFY(!reader.entry());
    QVERIFY(!reader.device());
    // The pipe was refused near its start, so the writer need not be waited for.
    pipe.kill();
    pipe.waitForFinished();
}

// A handler that cancels in the middle of a file: the extraction stops with
// CanceledError and leaves no partial file.
void TestReader::cancelRemovesThePartialFile()
{
    QTemporaryDir tmp;
    QVERIFY(makeSource(tmp.filePath(QStringLiteral("src"))));
    const QString made = tmp.filePath(QStringLiteral("made.tar.gz"));
    // Naming just d/sub keeps the archive to that directory and deep.bin, so the cancel cannot hit
    // another file.
    const ToolResult r = run(QStringLiteral("tar"),
                             {QStringLiteral("czf"), made, QStringLiteral("-C"), tmp.filePath(QStringLiteral("src")),
                              QStringLiteral("d/sub")});
    QVERIFY2(r.ok(), r.err.constData());
    LumArchiveReader reader(made);
    // deep.bin has 200003 bytes, so the first report of 100000 or more falls inside it. open()
    // must stay below that, as the check after it expects success.
    reader.setProgressHandler([](qint64 done, qint64) { return done < 100000; });
    QVERIFY(reader.open());
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(!reader.extractTo(out));
    QCOMPARE(reader.error(), LumArchive::CanceledError);
    // The directory was complete before the cancel and stays; the file being written is removed.
    QVERIFY(QFileInfo(out + QStringLiteral("/d/sub")).isDir());
    QVERIFY(!QFile::exists(out + QStringLiteral("/d/sub/deep.bin")));
}

// The device of an entry fails once the reader has moved on.
void TestReader::deviceAfterNext()
{
    QTemporaryDir tmp;
    QVERIFY(makeSource(tmp.filePath(QStringLiteral("src"))));
    const QString made = tmp.filePath(QStringLiteral("made.tar"));
    const ToolResult r = run(QStringLiteral("tar"),
                             {QStringLiteral("cf"), made, QStringLiteral("-C"), tmp.filePath(QStringLiteral("src")),
                              QStringLiteral("top.txt"), QStringLiteral("e")});
    QVERIFY2(r.ok(), r.err.constData());
    LumArchiveReader reader(made);
    // Asking for an entry before open() is a failure of its own and sets OpenError, which the last
    // checks come back to.
    QVERIFY(!reader.next());
    QCOMPARE(reader.error(), LumArchive::OpenError);
    QVERIFY(reader.open());
    QVERIFY(reader.next());
    QCOMPARE(reader.entry()->path(), QStringLiteral("top.txt"));
    QIODevice *data = reader.device();
    QVERIFY(data);
    QVERIFY(!data->atEnd());
    // The size of top.txt, "top\n".
    QCOMPARE(data->bytesAvailable(), qint64(4));
    char c;
    // One byte is taken and three are left, so the following next() has to skip the rest of the
    // member by itself.
    QCOMPARE(data->read(&c, 1), qint64(1));
    QVERIFY(reader.next());
    // tar stores the directory as "e/", while the entry's path has no slash at its end.
    QCOMPARE(reader.entry()->path(), QStringLiteral("e"));
    QVERIFY(!reader.device());
    // QIODevice warns when a closed device is read. The call below expects that warning, and the
    // test fails if it does not come, which shows that next() closed the old device.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device not open")));
    QCOMPARE(data->read(&c, 1), qint64(-1));
    QVERIFY(!reader.next());
    // It is the OpenError from the call before open(). Neither the successful open() nor the
    // complete listing cleared it, so a caller that wants a clean error state has to open before
    // asking for entries.
    QCOMPARE(reader.error(), LumArchive::OpenError); // the first failure stays
    QVERIFY(!reader.entry());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestReader)
#include "tst_reader.moc"
