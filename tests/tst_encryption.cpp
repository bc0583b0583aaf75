// Encrypted zip and 7z archives: what 7-Zip, bsdtar and Info-ZIP encrypt
// reads back with the password, and a missing or wrong password, or
// altered data, fails as such.

#include "testutil_zip.h"

#include <LumZip>
#include <Lum7Zip>
#include <LumZipFileEntry>

#include <QTemporaryDir>

using namespace LumTest;

namespace {
// Makes encrypted archives with outside tools and reads them back through LumZip and Lum7Zip, then
// writes archives with those two classes and hands them to the tools to check. The tests share one
// work folder: initTestCase() fills it with the inputs, and makeWith() runs a shell command there
// and returns the bytes of the archive it left. Since out.zip and out.7z are reused, a test makes
// its own archive before it opens one. The _data() functions supply the commands, passwords and
// expected texts. Password holds a space, so the shell commands have to quote it.
const QString Password = QStringLiteral("s3cret pass");

// Writes aes.zip from a.txt: one WinZip AES member of the given version,
// strength and method, from Python's own AES, independent of the library.
const char AesZipScript[] = R"(
import sys, zlib, bz2, lzma, struct, subprocess, os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
pw, version, strength, method = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = open('a.txt', 'rb').read()
if method == 0: comp = data
elif method == 8:
    c = zlib.compressobj(9, zlib.DEFLATED, -15); comp = c.compress(data) + c.flush()
elif method == 12: comp = bz2.compress(data)
elif method == 95: comp = lzma.compress(data)
elif method == 93: comp = subprocess.run(['zstd', '-q', '-c'], input=data, capture_output=True).stdout
klen = 8 + 8 * strength
salt = os.urandom(4 + 4 * strength)
k = PBKDF2HMAC(hashes.SHA1(), 2 * klen + 2, salt, 1000).derive(pw)
enc = Cipher(algorithms.AES(k[:klen]), modes.ECB()).encryptor()
ks = enc.update(b''.join(struct.pack('<QQ', i + 1, 0) for i in range((len(comp) + 15) // 16)))
ct = (int.from_bytes(comp, 'little') ^ int.from_bytes(ks[:len(comp)], 'little')).to_bytes(len(comp), 'little')
h = hmac.HMAC(k[klen:2 * klen], hashes.SHA1()); h.update(ct)
payload = salt + k[2 * klen:] + ct + h.finalize()[:10]
crc = zlib.crc32(data) if version == 1 else 0
name = b'a.txt'
extra = struct.pack('<HHH2sBH', 0x9901, 7, version, b'AE', strength, method)
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 51, 1, 99, 0, 0x21, crc, len(payload), len(data), len(name), len(extra))
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x033f, 51, 1, 99, 0, 0x21, crc, len(payload), len(data),
                      len(name), len(extra), 0, 0, 0, 0o100644 << 16, 0)
body = local + name + extra + payload
cd = central + name + extra
open('out.zip', 'wb').write(body + cd + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(body), 0))
)";

// Builds the same text on each run, so that a failure can be repeated. The numbers jump about
// instead of counting up: i = 0, 1, 2 give 0, 7919 and 15838 % 10007 = 5831. With 20000 lines of
// 21 to 25 bytes the text is over 400 KB, large enough to be read in several pieces. The product
// stays below 160 million, well within an int.
QByteArray sampleText()
{
    QByteArray text;
    for (int i = 0; i < 20000; ++i) {
        text += "line " + QByteArray::number(i * 7919 % 10007) + " of the sample\n";
    }
    return text;
}
} // namespace

class TestEncryption : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests; if a check in it fails, Qt Test runs none of them.
    void initTestCase();
    void zipFromTools_data();
    void zipFromTools();
    void zipPasswordMissingOrWrong_data();
    void zipPasswordMissingOrWrong();
    void zipPasswordHandler();
    void zipAlteredData_data();
    void zipAlteredData();
    void zipWrittenOpensInPeers_data();
    void zipWrittenOpensInPeers();
    void zipEncryptionNeedsPassword();
    void sevenZipFromTools_data();
    void sevenZipFromTools();
    void sevenZipPasswordMissingOrWrong_data();
    void sevenZipPasswordMissingOrWrong();
    void sevenZipListingHandler();
    void sevenZipWrittenOpensInPeers_data();
    void sevenZipWrittenOpensInPeers();
    void sevenZipEncryptionNeedsPassword();

private:
    // Runs command in the work folder, which holds a.txt and b.txt.
    QByteArray makeWith(const QString &command);
    // Owns the folder on disk and removes it, archives included, when the test object goes.
    QTemporaryDir m_tmp;
    // Subfolder of m_tmp in which the commands run, so they can name their files without a path.
    QString m_work;
    // The content of a.txt, set once in initTestCase() and then compared with what the archives
    // give back.
    QByteArray m_text;
};

// Puts the inputs in place for the commands of the rows: a.txt is the large member, b.txt a member
// of six bytes, and aes.py the script that some zip rows run by its bare name. The script reads
// a.txt and writes out.zip relative to the current folder, so it works only when started in
// m_work, as makeWith() does.
void TestEncryption::initTestCase()
{
    LumTest::forkBeforePoolThreads();
    QVERIFY(m_tmp.isValid());
    m_work = m_tmp.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(m_work));
    m_text = sampleText();
    QVERIFY(LumTest::writeFile(m_work + QStringLiteral("/a.txt"), m_text));
    QVERIFY(LumTest::writeFile(m_work + QStringLiteral("/b.txt"), "short\n"));
    QVERIFY(LumTest::writeFile(m_work + QStringLiteral("/aes.py"), AesZipScript));
}

// Returns the archive's bytes, from out.zip if that has any and otherwise from out.7z. A failing
// command gives a warning with its error output and an empty array, so callers check for empty
// bytes or for OpenedZip's ok. The archive also stays on disk, and several tests open it there by
// its path instead of using the bytes.
QByteArray TestEncryption::makeWith(const QString &command)
{
    // Both leftovers have to go first. The tools add to an archive that exists, which would mix in
    // members of an earlier row, and an old out.zip would be returned in place of a new out.7z.
    QFile::remove(m_work + QStringLiteral("/out.zip"));
    QFile::remove(m_work + QStringLiteral("/out.7z"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, m_work);
    if (!made.ok()) {
        qWarning("%s: %s", qPrintable(command), made.err.constData());
        return QByteArray();
    }
    QByteArray bytes = LumTest::readFile(m_work + QStringLiteral("/out.zip"));
    return bytes.isEmpty() ? LumTest::readFile(m_work + QStringLiteral("/out.7z")) : bytes;
}

// Each row holds the finished command, whether b.txt is in the archive too, and the password to
// read it with.
void TestEncryption::zipFromTools_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("withB");
    QTest::addColumn<QString>("password");
    // Each "PW" in a command is replaced by the row's password, so those two letters must not
    // occur elsewhere in it. The commands keep PW in single quotes, as the password has a space.
    const auto row = [](const char *name, const char *command, bool withB = true, const QString &password = Password) {
        QTest::newRow(name) << QString::fromUtf8(command).replace(QStringLiteral("PW"), password) << withB << password;
    };
    // Beyond ASCII: names without the UTF-8 flag try code page 437 first,
    // then UTF-8, which Info-ZIP takes; AES takes UTF-8.
    const QString accented = QStringLiteral("p\u00e4ss w\u00f6rd");
    row("zip -P, accented password", "zip -q -P 'PW' out.zip a.txt b.txt", true, accented);
    row("bsdtar AES-256, accented password",
        "bsdtar --format zip --options zip:encryption=aes256 --passphrase 'PW' -cf out.zip a.txt b.txt", true,
        accented);
    row("zip -P", "zip -q -P 'PW' out.zip a.txt b.txt");
    // Here zip reads standard input and writes to a pipe, where it cannot go back to fill in the
    // local header, so the sizes and the CRC follow the data. The member gets the name "-" instead
    // of a.txt, and b.txt is not in the archive.
    row("zip -P streamed", "cat a.txt | zip -q -P 'PW' - - | cat > out.zip", false);
    row("7zz ZipCrypto", "7zz a -tzip -p'PW' -mem=ZipCrypto out.zip a.txt b.txt > /dev/null");
    row("7zz AES-128 deflate", "7zz a -tzip -p'PW' -mem=AES128 out.zip a.txt b.txt > /dev/null");
    row("7zz AES-192 stored", "7zz a -tzip -p'PW' -mem=AES192 -mm=Copy out.zip a.txt b.txt > /dev/null");
    row("7zz AES-256 bzip2", "7zz a -tzip -p'PW' -mem=AES256 -mm=BZip2 out.zip a.txt b.txt > /dev/null");
    row("7zz AES-256 LZMA", "7zz a -tzip -p'PW' -mem=AES256 -mm=LZMA out.zip a.txt b.txt > /dev/null");
    row("bsdtar traditional",
        "bsdtar --format zip --options zip:encryption=traditional --passphrase 'PW' -cf out.zip a.txt b.txt");
    row("bsdtar AES-128",
        "bsdtar --format zip --options zip:encryption=aes128 --passphrase 'PW' -cf out.zip a.txt b.txt");
    row("bsdtar AES-256",
        "bsdtar --format zip --options zip:encryption=aes256 --passphrase 'PW' -cf out.zip a.txt b.txt");
    // The three numbers are the script's version, strength and method. Strength s gives a key of 8
    // + 8 * s bytes and a salt of 4 + 4 * s: 1 means 16 and 8, 2 means 24 and 12, 3 means 32 and
    // 16. Version 1 stores the CRC of the plain data, while version 2 writes 0 there and leaves
    // the check to the authentication code. The script writes one member, hence false for withB.
    row("AE-1 AES-128 stored", "python3 aes.py 'PW' 1 1 0", false);
    row("AE-2 AES-192 deflate", "python3 aes.py 'PW' 2 2 8", false);
    row("AE-1 AES-256 bzip2", "python3 aes.py 'PW' 1 3 12", false);
    row("AE-2 AES-256 xz", "python3 aes.py 'PW' 2 3 95", false);
    row("AE-1 AES-256 zstd", "python3 aes.py 'PW' 1 3 93", false);
}

// Every scheme and method the tools encrypt reads back exactly.
void TestEncryption::zipFromTools()
{
    QFETCH(QString, command);
    QFETCH(bool, withB);
    QFETCH(QString, password);
    // The whole list is checked for each row, so one missing tool skips them all, also the rows
    // that do not use it. zstd is in the list because aes.py runs it for method 93.
    const QString missing = LumTest::missingTool({"zip", "7zz", "bsdtar", "python3", "zstd"});
    if (!missing.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + missing));
    }
    OpenedZip z(makeWith(command));
    QVERIFY(z.ok);
    // Set after the archive is open: the listing of these zips is readable without a password,
    // which first matters when a member is read.
    z.zip->setPassword(password);
    const auto files = LumTest::flatten(z.zip->directory());
    QCOMPARE(files.size(), withB ? 2 : 1);
    // Taken by position, not by name, because the streamed row calls its member "-". In the other
    // rows a.txt comes first.
    const auto *a = static_cast<const LumArchiveFile *>(files.first());
    QVERIFY(a->isEncrypted());
    QCOMPARE(a->data(), m_text);
    // Reads the member a second time through a device, since data() and a caller's own reads from
    // a device both have to give the exact bytes.
    QCOMPARE(LumTest::readThroughDevice(a), m_text);
    if (withB) {
        const auto *b = static_cast<const LumArchiveFile *>(files.value(QStringLiteral("b.txt")));
        QVERIFY(b && b->isEncrypted());
        QCOMPARE(b->data(), QByteArray("short\n"));
    }
    QCOMPARE(z.zip->error(), LumArchive::NoError);
}

void TestEncryption::zipPasswordMissingOrWrong_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("said");
    const QString trad = QStringLiteral("zip -q -P 'PW' out.zip a.txt").replace(QStringLiteral("PW"), Password);
    const QString aes = QStringLiteral("7zz a -tzip -p'PW' -mem=AES256 out.zip a.txt > /dev/null")
                            .replace(QStringLiteral("PW"), Password);
    // The two texts keep the cases apart for the user: an empty password counts as none given, and
    // anything else that fails is a wrong one.
    const QString needed = QStringLiteral("a.txt is encrypted: a password is needed to read it");
    const QString wrong = QStringLiteral("a.txt: the password is wrong");
    QTest::newRow("traditional, none") << trad << QString() << needed;
    QTest::newRow("traditional, wrong") << trad << QStringLiteral("wrong horse") << wrong;
    QTest::newRow("AES, none") << aes << QString() << needed;
    QTest::newRow("AES, wrong") << aes << QStringLiteral("wrong horse") << wrong;
}

// No data and PasswordError, with a text that names the member and never
// holds the password tried.
void TestEncryption::zipPasswordMissingOrWrong()
{
    QFETCH(QString, command);
    QFETCH(QString, password);
    QFETCH(QString, said);
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("7zz");
    OpenedZip z(makeWith(command));
    QVERIFY(z.ok);
    z.zip->setPassword(password);
    const LumArchiveFile *a = z.zip->directory()->file(QStringLiteral("a.txt"));
    QVERIFY(a && a->isEncrypted());
    // No device may be handed out at all. The unique_ptr frees one that comes back against
    // expectation, so a failing test does not leak it.
    QVERIFY(!std::unique_ptr<QIODevice>(a->createDevice()));
    QVERIFY(a->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::PasswordError);
    QCOMPARE(z.zip->errorString(), said);
    // Extraction stops there as well, on one thread or several (which read
    // the archive's file on handles of their own), and leaves no file behind.
    for (const int threads : {1, 4}) {
        // Opens the out.zip that makeWith() left on disk. A new object for each thread count
        // starts without the error of the reads before, so the PasswordError below comes from
        // copyTo(). The password is set before open() here and after it above, so both orders are
        // covered.
        LumZip zip(m_work + QStringLiteral("/out.zip"));
        zip.setThreadCount(threads);
        zip.setPassword(password);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QTemporaryDir out;
        QVERIFY(!zip.directory()->copyTo(out.path()));
        QCOMPARE(zip.error(), LumArchive::PasswordError);
        QVERIFY2(zip.errorString().contains(QStringLiteral("a.txt")), qPrintable(zip.errorString()));
        // "horse" is part of the wrong password in the rows, so finding it would mean that the
        // error text gives the password away.
        QVERIFY(!zip.errorString().contains(QStringLiteral("horse")));
        QVERIFY(!QFile::exists(out.filePath(QStringLiteral("a.txt"))));
    }
}

// The handler is asked with the member's path until an answer works; an
// empty answer gives up, and a password that worked is kept.
void TestEncryption::zipPasswordHandler()
{
    LUM_REQUIRE_TOOL("7zz");
    OpenedZip z(
        makeWith(QStringLiteral("7zz a -tzip -p'%1' -mem=AES256 out.zip a.txt b.txt > /dev/null").arg(Password)));
    QVERIFY(z.ok);
    QStringList asked;
    // For a.txt the handler is asked twice: "first guess" fails and Password works. By then b.txt
    // needs no question, so asked still has two entries after it is read. Were the password not
    // kept, a third call would find answers empty and b.txt would not read.
    QStringList answers{QStringLiteral("first guess"), Password};
    z.zip->setPasswordHandler([&](const QString &path) {
        asked << path;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    });
    QCOMPARE(z.zip->directory()->file(QStringLiteral("a.txt"))->data(), m_text);
    QCOMPARE(asked, QStringList({QStringLiteral("a.txt"), QStringLiteral("a.txt")}));
    QCOMPARE(z.zip->directory()->file(QStringLiteral("b.txt"))->data(), QByteArray("short\n"));
    QCOMPARE(asked.size(), 2);

    // A new archive from the same bytes is needed, as the first one now holds the right password
    // and would not ask again.
    OpenedZip refused(z.bytes);
    int calls = 0;
    refused.zip->setPasswordHandler([&](const QString &) {
        ++calls;
        return QString();
    });
    QVERIFY(refused.zip->directory()->file(QStringLiteral("a.txt"))->data().isEmpty());
    // One call exactly: the empty answer ends the asking instead of starting another round.
    QCOMPARE(calls, 1);
    QCOMPARE(refused.zip->error(), LumArchive::PasswordError);
}

void TestEncryption::zipAlteredData_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("stored") << QStringLiteral("Copy");
    QTest::newRow("deflated") << QStringLiteral("Deflate");
}

// A byte flipped in the encrypted data is caught by the authentication code
// before the member's last bytes are handed out.
void TestEncryption::zipAlteredData()
{
    QFETCH(QString, method);
    LUM_REQUIRE_TOOL("7zz");
    QByteArray bytes = makeWith(
        QStringLiteral("7zz a -tzip -p'%1' -mem=AES256 -mm=%2 out.zip a.txt > /dev/null").arg(Password, method));
    // An empty array means that the command failed; the write to byte 200 below needs an archive
    // longer than that.
    QVERIFY(!bytes.isEmpty());
    // Past the local header and the salt, well inside the data.
    bytes[200] = char(bytes[200] ^ 0x01);
    OpenedZip z(bytes);
    QVERIFY(z.ok);
    z.zip->setPassword(Password);
    const LumArchiveFile *a = z.zip->directory()->file(QStringLiteral("a.txt"));
    QVERIFY(a);
    const QByteArray data = a->data();
    // The read may return the part before the failure, but not the whole text, so a caller cannot
    // take altered data for complete.
    QVERIFY(data.size() < m_text.size());
    QCOMPARE(z.zip->error(), method == QLatin1String("Copy") ? LumArchive::CorruptDataError : z.zip->error());
    QVERIFY(z.zip->error() == LumArchive::CorruptDataError);
    // Stored data has no structure that a flipped bit could break, so the text must name the
    // authentication code. A deflate stream may fail to decode before that code is compared, with
    // a text of its own, so that row checks just the kind of error.
    if (method == QLatin1String("Copy")) {
        QVERIFY2(z.zip->errorString().contains(QStringLiteral("authentication code")),
                 qPrintable(z.zip->errorString()));
    }
}

void TestEncryption::zipWrittenOpensInPeers_data()
{
    // An encryption of -1 stands for calling setEncryption() without an argument, which tests the
    // default. The other values are cast to int for the column and cast back in the test. The
    // thread counts 1 and 4 are spread over the ciphers and methods.
    QTest::addColumn<int>("encryption");
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("threads");
    QTest::newRow("AES-256 (the default), deflated") << -1 << int(LumZip::Deflated) << 4;
    QTest::newRow("AES-256, stored") << int(LumZip::Aes256) << int(LumZip::Stored) << 1;
    QTest::newRow("AES-128, deflated") << int(LumZip::Aes128) << int(LumZip::Deflated) << 1;
    QTest::newRow("AES-192, stored") << int(LumZip::Aes192) << int(LumZip::Stored) << 4;
    QTest::newRow("ZipCrypto, deflated") << int(LumZip::ZipCrypto) << int(LumZip::Deflated) << 4;
    QTest::newRow("ZipCrypto, stored") << int(LumZip::ZipCrypto) << int(LumZip::Stored) << 1;
    QTest::newRow("AES-256, xz") << int(LumZip::Aes256) << int(LumZip::Xz) << 4;
    QTest::newRow("AES-256, zstd") << int(LumZip::Aes256) << int(LumZip::Zstd) << 1;
    QTest::newRow("ZipCrypto, bzip2") << int(LumZip::ZipCrypto) << int(LumZip::Bzip2) << 4;
}

// What we encrypt passes 7-Zip's test and extracts in bsdtar (and, for the
// traditional cipher, in Info-ZIP's unzip) with the same password; small
// members and one large enough to be written as it comes, and the entries
// read back.
void TestEncryption::zipWrittenOpensInPeers()
{
    QFETCH(int, encryption);
    QFETCH(int, compression);
    QFETCH(int, threads);
    const QString missing = LumTest::missingTool({"7zz", "bsdtar", "unzip"});
    if (!missing.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + missing));
    }
    const QString path = m_work + QStringLiteral("/written.zip");
    QFile::remove(path);
    QByteArray large;
    // Joins pieces of 4096 bytes, taken at offsets 0, 7919, 15838 and so on, wrapped to the length
    // of m_text, until there are at least 5 MiB (5 << 20 = 5242880 bytes). That takes 1280 pieces
    // or a few more, as mid() cuts a piece short near the end of the text.
    for (int i = 0; large.size() < (5 << 20); ++i) {
        large += m_text.mid((i * 7919) % m_text.size(), 4096);
    }
    const QMap<QString, QByteArray> files{{QStringLiteral("a.txt"), m_text},
                                          {QStringLiteral("d/empty"), QByteArray()},
                                          {QStringLiteral("d/large.txt"), large}};
    {
        // The inner block ends the writer's life before the file is read back below. Password,
        // cipher, method and thread count are set before open(), so they hold from the first
        // member on.
        LumZip zip(path);
        zip.setThreadCount(threads);
        zip.setCompression(LumZip::Compression(compression));
        zip.setPassword(Password);
        if (encryption < 0) {
            zip.setEncryption();
        } else {
            zip.setEncryption(LumZip::Encryption(encryption));
        }
        QVERIFY(zip.open(QIODevice::WriteOnly));
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QVERIFY2(zip.writeFile(it.key(), it.value()), qPrintable(zip.errorString()));
        }
        QVERIFY(zip.writeSymLink(QStringLiteral("link"), QStringLiteral("a.txt")));
        // The entry is listed, and marked as encrypted, while the archive is still being written,
        // before close().
        const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a.txt"));
        QVERIFY(a && a->isEncrypted());
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    const QByteArray bytes = LumTest::readFile(path);
    // Looks for the start of a.txt in the raw file. The stored rows give this check its weight:
    // without encryption the 64 bytes would stand there as they are, while compression alone would
    // hide them too.
    QVERIFY(!bytes.contains(m_text.left(64)));

    const LumTest::ToolResult tested =
        LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), QStringLiteral("-p") + Password, path});
    QVERIFY2(tested.ok(), tested.out.constData());
    // bsdtar decrypts only stored and deflated members (7-Zip's own others too)
    const bool bsdtarReads = compression == LumZip::Stored || compression == LumZip::Deflated;
    // With bsdtarReads false the loop does not run at all, so for xz, zstd and bzip2 the peer
    // check is 7-Zip's test alone.
    for (auto it = files.cbegin(); bsdtarReads && it != files.cend(); ++it) {
        const LumTest::ToolResult bsd =
            LumTest::run(QStringLiteral("bsdtar"),
                         {QStringLiteral("--passphrase"), Password, QStringLiteral("-xOf"), path, it.key()});
        QVERIFY2(bsd.ok(), bsd.err.constData());
        QCOMPARE(bsd.out, it.value());
        // Reached for two rows, ZipCrypto deflated and ZipCrypto stored; the bzip2 row does not
        // enter the loop.
        if (encryption == LumZip::ZipCrypto) {
            const LumTest::ToolResult unzip = LumTest::run(
                QStringLiteral("unzip"), {QStringLiteral("-p"), QStringLiteral("-P"), Password, path, it.key()});
            QVERIFY2(unzip.ok(), unzip.err.constData());
            QCOMPARE(unzip.out, it.value());
        }
    }
    LumZip back(path);
    back.setPassword(Password);
    QVERIFY(back.open(QIODevice::ReadOnly));
    // The empty member counts here as well: it has to be marked as encrypted and read back as no
    // bytes.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const LumArchiveFile *f = back.directory()->file(it.key());
        QVERIFY(f && f->isEncrypted());
        QCOMPARE(f->data(), it.value());
    }
    // A link is written in the clear even in an encrypted archive, so its target does not depend
    // on the password.
    const LumArchiveEntry *link = back.directory()->entry(QStringLiteral("link"));
    QVERIFY(link && !link->isEncrypted());
    QCOMPARE(link->symLinkTarget(), QStringLiteral("a.txt"));
}

// Encryption without a password refuses the file, as any failed write
// abandons the archive: an existing file stays as it was.
void TestEncryption::zipEncryptionNeedsPassword()
{
    const QString path = m_work + QStringLiteral("/nopassword.zip");
    QVERIFY(LumTest::writeFile(path, "old"));
    // Writing a directory works without a password, as it has no data to encrypt. The refusal
    // comes at the first file, and its text gives the member's full path in the archive.
    LumZip zip(path);
    zip.setEncryption(LumZip::ZipCrypto);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeDir(QStringLiteral("d")));
    QVERIFY(!zip.writeFile(QStringLiteral("d/a.txt"), m_text));
    QCOMPARE(zip.error(), LumArchive::PasswordError);
    QCOMPARE(zip.errorString(), QStringLiteral("d/a.txt: encryption needs a password"));
    zip.close();
    // Checked after close(), the point at which a finished archive would have taken the place of
    // the old file.
    QCOMPARE(LumTest::readFile(path), QByteArray("old"));
    // The pattern also matches a temporary file whose name begins like the archive's, so one left
    // behind by the failed write would show up as a second entry.
    QCOMPARE(QDir(m_work).entryList({QStringLiteral("nopassword*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("nopassword.zip")});
}

// The options go into the 7zz command as they are; an empty string leaves 7-Zip to its default
// method. -mhe=on encrypts the listing too, -ms=off packs each file on its own, and -mx0 stores.
// In the last row, -m0 and -m1 chain two coders, so the data passes through the BCJ filter as well
// as Deflate.
void TestEncryption::sevenZipFromTools_data()
{
    QTest::addColumn<QString>("options");
    QTest::newRow("LZMA2") << QString();
    QTest::newRow("encrypted listing") << QStringLiteral("-mhe=on");
    QTest::newRow("LZMA, a folder per file") << QStringLiteral("-m0=LZMA -ms=off");
    QTest::newRow("stored") << QStringLiteral("-mx0 -mhe=on");
    QTest::newRow("BZip2") << QStringLiteral("-m0=BZip2");
    QTest::newRow("Deflate, BCJ") << QStringLiteral("-m0=BCJ -m1=Deflate");
}

// 7-Zip's AES over each coder reads back exactly, listing encrypted or not.
void TestEncryption::sevenZipFromTools()
{
    QFETCH(QString, options);
    LUM_REQUIRE_TOOL("7zz");
    const QString path = m_work + QStringLiteral("/out.7z");
    QVERIFY(!makeWith(QStringLiteral("7zz a -t7z -p'%1' %2 out.7z a.txt b.txt > /dev/null").arg(Password, options))
                 .isEmpty());
    // Holds the error state of both passes: threads > 1 serves as the index, 0 for one thread and
    // 1 for four. The states are compared after the loop.
    LumArchive::Error kinds[] = {LumArchive::NoError, LumArchive::NoError};
    for (const int threads : {1, 4}) {
        Lum7Zip sz(path);
        sz.setThreadCount(threads);
        // Has to come before open(), as the rows with -mhe=on need the password to read the
        // listing itself.
        sz.setPassword(Password);
        QVERIFY2(sz.open(QIODevice::ReadOnly), qPrintable(sz.errorString()));
        const LumArchiveFile *a = sz.directory()->file(QStringLiteral("a.txt"));
        const LumArchiveFile *b = sz.directory()->file(QStringLiteral("b.txt"));
        QVERIFY(a && b);
        QVERIFY(a->isEncrypted() && b->isEncrypted());
        QCOMPARE(a->data(), m_text);
        QCOMPARE(LumTest::readThroughDevice(a), m_text);
        QCOMPARE(b->data(), QByteArray("short\n"));
        kinds[threads > 1] = sz.error();
    }
    QCOMPARE(kinds[0], LumArchive::NoError);
    QCOMPARE(kinds[1], LumArchive::NoError);
}

// An empty options column means that just the data is encrypted, and the test chooses its path by
// that. The %1 in the two data texts is filled with the archive's path, not with a member's name
// as for zip. The listing texts have no %1 and are compared as they stand.
void TestEncryption::sevenZipPasswordMissingOrWrong_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("said");
    const QString needed = QStringLiteral("%1 is encrypted: a password is needed to read it");
    const QString wrong = QStringLiteral("%1: the password is wrong");
    QTest::newRow("data, none") << QString() << QString() << needed;
    QTest::newRow("data, wrong") << QString() << QStringLiteral("wrong horse") << wrong;
    QTest::newRow("listing, none") << QStringLiteral("-mhe=on") << QString()
                                   << QStringLiteral(
                                          "The archive's listing is encrypted: a password is needed to open it");
    QTest::newRow("listing, wrong") << QStringLiteral("-mhe=on") << QStringLiteral("wrong horse")
                                    << QStringLiteral("The password of the archive's listing is wrong");
}

// Without the right password an encrypted listing does not open; encrypted
// data lists, but reads fail with PasswordError. No text holds a password.
void TestEncryption::sevenZipPasswordMissingOrWrong()
{
    QFETCH(QString, options);
    QFETCH(QString, password);
    QFETCH(QString, said);
    LUM_REQUIRE_TOOL("7zz");
    const QString path = m_work + QStringLiteral("/out.7z");
    QVERIFY(
        !makeWith(QStringLiteral("7zz a -t7z -p'%1' %2 out.7z a.txt > /dev/null").arg(Password, options)).isEmpty());
    Lum7Zip sz(path);
    sz.setPassword(password);
    // With the listing encrypted, open() itself is what fails. There is no directory to look into
    // afterwards, so the row ends here.
    if (!options.isEmpty()) {
        QVERIFY(!sz.open(QIODevice::ReadOnly));
        QCOMPARE(sz.error(), LumArchive::PasswordError);
        QCOMPARE(sz.errorString(), said);
        return;
    }
    QVERIFY2(sz.open(QIODevice::ReadOnly), qPrintable(sz.errorString()));
    const LumArchiveFile *a = sz.directory()->file(QStringLiteral("a.txt"));
    QVERIFY(a && a->isEncrypted());
    QVERIFY(a->data().isEmpty());
    QCOMPARE(sz.error(), LumArchive::PasswordError);
    // A wrong password that passes the check of the first block (about one
    // in ten thousand) fails the decoding instead.
    QVERIFY2(sz.errorString() == said.arg(path)
                 || (!password.isEmpty()
                     && sz.errorString() == QStringLiteral("The password is wrong, or the data is damaged")),
             qPrintable(sz.errorString()));
    // Extraction must fail like the single read, and leave no a.txt that could be taken for a good
    // copy.
    QTemporaryDir out;
    QVERIFY(!sz.directory()->copyTo(out.path()));
    QCOMPARE(sz.error(), LumArchive::PasswordError);
    QVERIFY(!sz.errorString().contains(QStringLiteral("horse")));
    QVERIFY(!QFile::exists(out.filePath(QStringLiteral("a.txt"))));
}

// An encrypted listing asks the handler at open(), with the archive's name,
// until an answer decodes it.
void TestEncryption::sevenZipListingHandler()
{
    LUM_REQUIRE_TOOL("7zz");
    const QString path = m_work + QStringLiteral("/out.7z");
    QVERIFY(!makeWith(QStringLiteral("7zz a -t7z -p'%1' -mhe=on out.7z a.txt > /dev/null").arg(Password)).isEmpty());
    Lum7Zip sz(path);
    QStringList asked;
    QStringList answers{QStringLiteral("first guess"), Password};
    // Set before open(), because that is when the listing has to be decoded and the handler is
    // asked.
    sz.setPasswordHandler([&](const QString &name) {
        asked << name;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    });
    QVERIFY2(sz.open(QIODevice::ReadOnly), qPrintable(sz.errorString()));
    // The archive's path comes twice, once for "first guess" and once for Password. Reading a.txt
    // afterwards adds no third entry, as the password that opened the listing serves for the data
    // too.
    QCOMPARE(asked, QStringList({path, path}));
    QCOMPARE(sz.directory()->file(QStringLiteral("a.txt"))->data(), m_text);
    QCOMPARE(asked.size(), 2);
}

// Data and listing are encrypted independently, so each is tried alone and then both together. A
// row with neither would not fit the test, which expects an archive opened without a password to
// end in PasswordError.
void TestEncryption::sevenZipWrittenOpensInPeers_data()
{
    QTest::addColumn<bool>("data");
    QTest::addColumn<bool>("listing");
    QTest::newRow("data") << true << false;
    QTest::newRow("data and listing") << true << true;
    QTest::newRow("listing") << false << true;
}

// What we encrypt passes 7-Zip's test and extracts there with the password;
// without it, an encrypted listing does not open and encrypted data does
// not read.
void TestEncryption::sevenZipWrittenOpensInPeers()
{
    QFETCH(bool, data);
    QFETCH(bool, listing);
    LUM_REQUIRE_TOOL("7zz");
    const QString path = m_work + QStringLiteral("/written.7z");
    QFile::remove(path);
    {
        Lum7Zip sz(path);
        sz.setPassword(Password);
        sz.setEncryption(data);
        sz.setHeaderEncryption(listing);
        QVERIFY(sz.open(QIODevice::WriteOnly));
        QVERIFY(sz.writeFile(QStringLiteral("a.txt"), m_text));
        QVERIFY(sz.writeFile(QStringLiteral("d/b.txt"), "short\n"));
        QVERIFY2(sz.close(), qPrintable(sz.errorString()));
    }
    const LumTest::ToolResult tested =
        LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), QStringLiteral("-p") + Password, path});
    QVERIFY2(tested.ok(), tested.out.constData());
    const LumTest::ToolResult extracted = LumTest::run(
        QStringLiteral("7zz"),
        {QStringLiteral("x"), QStringLiteral("-so"), QStringLiteral("-p") + Password, path, QStringLiteral("a.txt")});
    QVERIFY2(extracted.ok(), extracted.err.constData());
    QCOMPARE(extracted.out, m_text);
    // 7-Zip lists an encrypted listing only with the password.
    const LumTest::ToolResult listed =
        LumTest::run(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-pwrong"), path});
    QCOMPARE(listed.ok(), !listing);

    Lum7Zip back(path);
    back.setPassword(Password);
    QVERIFY2(back.open(QIODevice::ReadOnly), qPrintable(back.errorString()));
    QCOMPARE(back.directory()->file(QStringLiteral("a.txt"))->data(), m_text);
    QCOMPARE(back.directory()->file(QStringLiteral("d/b.txt"))->data(), QByteArray("short\n"));
    // Encrypting the listing does not mark the files in it as encrypted: in the "listing" row this
    // is false, though the archive cannot be opened without the password.
    QCOMPARE(back.directory()->file(QStringLiteral("a.txt"))->isEncrypted(), data);

    // This object gets no password. With an encrypted listing open() fails; otherwise it succeeds
    // and reading a.txt gives nothing. Both ways end in PasswordError, so the last check serves
    // all three rows.
    Lum7Zip locked(path);
    QCOMPARE(locked.open(QIODevice::ReadOnly), !listing);
    if (!listing) {
        QVERIFY(locked.directory()->file(QStringLiteral("a.txt"))->data().isEmpty());
    }
    QCOMPARE(locked.error(), LumArchive::PasswordError);
}

// Encryption without a password fails close(), and the file stays as it was.
void TestEncryption::sevenZipEncryptionNeedsPassword()
{
    // Unlike LumZip, which refuses the file in writeFile(), Lum7Zip accepts it here and reports
    // the missing password in close(). A caller that ignores the result of close() would miss it.
    // The text names the archive's path, not the member.
    const QString path = m_work + QStringLiteral("/nopassword.7z");
    QVERIFY(LumTest::writeFile(path, "old"));
    Lum7Zip sz(path);
    sz.setEncryption(true);
    QVERIFY(sz.open(QIODevice::WriteOnly));
    QVERIFY(sz.writeFile(QStringLiteral("a.txt"), m_text));
    QVERIFY(!sz.close());
    QCOMPARE(sz.error(), LumArchive::PasswordError);
    QCOMPARE(sz.errorString(), path + QStringLiteral(": encryption needs a password"));
    QCOMPARE(LumTest::readFile(path), QByteArray("old"));
    QCOMPARE(QDir(m_work).entryList({QStringLiteral("nopassword.7z*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("nopassword.7z")});
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc output is
// included after it because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_GUILESS_MAIN(TestEncryption)
#include "tst_encryption.moc"
