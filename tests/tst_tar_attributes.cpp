// Tar: exact times, extended attributes and ACLs, read from and written
// for GNU tar and bsdtar, and restored by extraction.

#include "testutil_tar.h"

#include "lumacl_p.h"
#include "lumarchiveentry_p.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// A POSIX ACL as the kernel keeps it: version 2, then tag, permissions
// and id of each entry, little-endian. Made by hand, so that the fixtures
// do not depend on the conversion under test.
QByteArray aclAttribute(const QList<std::array<quint32, 3>> &entries)
{
    // The length 4 is given because the literal holds zero bytes; measured as a C string, it would
    // end after the first byte and the header would be too short.
    QByteArray value("\x02\0\0\0", 4);
    for (const auto &e : entries) {
        const quint32 words[3] = {e[0], e[1], e[2]};
        // Tag and permissions take two bytes each and the id four, so an entry is 8 bytes: {0x02,
        // 4, 1234} becomes 02 00 04 00 d2 04 00 00. Five entries after the 4-byte header make 44
        // bytes.
        value.append(char(words[0] & 0xff)).append(char(words[0] >> 8));
        value.append(char(words[1] & 0xff)).append(char(words[1] >> 8));
        for (int shift = 0; shift < 32; shift += 8) {
            value.append(char((words[2] >> shift) & 0xff));
        }
    }
    return value;
}

// The id of an entry that names no user or group; it is stored as four bytes ff.
constexpr quint32 NoId = 0xffffffff;
// user::rw- user:1234:r-- group::r-- mask::r-- other::---
const QByteArray FileAcl =
    aclAttribute({{0x01, 6, NoId}, {0x02, 4, 1234}, {0x04, 4, NoId}, {0x10, 4, NoId}, {0x20, 0, NoId}});
// The same entries in the same order as FileAcl. Tests compare this text exactly, so the order,
// the three permission letters and the final newline all count.
const QString FileAclText = QStringLiteral("user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n");
// user::rwx group::r-x group:4321:rwx mask::rwx other::r-x
const QByteArray DirAcl =
    aclAttribute({{0x01, 7, NoId}, {0x04, 5, NoId}, {0x08, 7, 4321}, {0x10, 7, NoId}, {0x20, 5, NoId}});
// Used as the default ACL of src/dir. It names a group where FileAcl names a user, so both kinds
// of named entry are covered.
const QString DirAclText = QStringLiteral("user::rwx\ngroup::r-x\ngroup:4321:rwx\nmask::rwx\nother::r-x\n");

QByteArray attribute(const QString &path, const char *name)
{
    const QByteArray encoded = QFile::encodeName(path);
    // 64 KiB is the largest attribute value Linux allows, so one call is enough and no size query
    // has to come first.
    QByteArray value(65536, '\0');
    const ssize_t n = ::lgetxattr(encoded.constData(), name, value.data(), size_t(value.size()));
    return n < 0 ? QByteArray("<none>") : value.left(n);
}

// Creates the attribute or replaces it, on a symbolic link itself rather than its target. The size
// is passed along, so values with zero bytes arrive whole. Tests also use a false result to detect
// a file system without support.
bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(), size_t(value.size()), 0) == 0;
}

// mtime and atime of path as "seconds.nanoseconds"
QString exactTimes(const QString &path)
{
    // A path that cannot be examined yields an empty string, which equals none of the expected
    // times and so fails the comparison.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return QString();
    }
    const auto text = [](const timespec &t) {
        // The nanoseconds are padded to nine digits: 5 becomes "000000005". Unpadded,
        // "1600000100.5" would look like half a second.
        return QStringLiteral("%1.%2").arg(qint64(t.tv_sec)).arg(qint64(t.tv_nsec), 9, 10, QLatin1Char('0'));
    };
    // The modification time comes first; compareRestored() relies on that when it takes the part
    // before the space.
    return text(st.st_mtim) + QLatin1Char(' ') + text(st.st_atim);
}

bool setExactTimes(const QString &path, qint64 mtime, long mtimeNs, qint64 atime, long atimeNs)
{
    // utimensat() wants the access time first, the reverse of this function's parameters.
    const timespec times[2] = {{time_t(atime), atimeNs}, {time_t(mtime), mtimeNs}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

// Both directions of the exchange share one fixture: makeSource() builds the tree, a peer or
// LumTar packs it, compareEntries() checks what LumTar lists and compareRestored() what an
// extraction left on disk. A change to the values in makeSource() therefore needs the same change
// in both compare methods. Separate tests with hand-made headers cover refused and root-only
// attributes, and the ACL text conversions are tested without any archive.
class TarAttributesTest : public QObject, protected TarFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void extractPeerArchives_data();
    void extractPeerArchives();
    void extractRefusedAttributesWarn();
    void extractTrustedOnlyAsRoot();
    void aclConversions_data();
    void aclConversions();
    void writtenReadByPeers_data();
    void writtenReadByPeers();

private:
    // Makes src/file (two user attributes, an access ACL, exact times) and
    // src/dir (a default ACL); skips where the file system cannot keep
    // them.
    void makeSource(const QString &src);
    // What makeSource() made, as entries of root and as restored below out.
    void compareEntries(const LumArchiveDirectory *root);
    // Leaves the access time unchecked, since reading a file may move it; extractPeerArchives()
    // checks that one itself before calling this.
    void compareRestored(const QString &out);
};

void TarAttributesTest::initTestCase()
{
    prepare();
    // extractTrustedOnlyAsRoot() forks and runs a whole extraction in the child, and fork()
    // carries over only the calling thread.
    forkBeforePoolThreads();
}

// The order matters: content first, then attributes and ACLs, then the mode, and the times last,
// because writing the content sets a new modification time.
void TarAttributesTest::makeSource(const QString &src)
{
    QVERIFY(QDir().mkpath(src + QStringLiteral("/dir")));
    const QString file = src + QStringLiteral("/file");
    QVERIFY(writeFile(file, "attributes\n"));
    if (!setAttribute(file, "user.comment", "hello")) {
        QSKIP("the file system keeps no user attributes");
    }
    // A zero byte, a byte that is not valid UTF-8, an equals sign and a newline: a pax record has
    // the form "length key=value" plus a newline, so a reader that searched for delimiters instead
    // of using the length would break this value.
    QVERIFY(setAttribute(file, "user.bin", QByteArray("\0\1\xff=\n", 5)));
    if (!setAttribute(file, "system.posix_acl_access", FileAcl)) {
        QSKIP("the file system keeps no ACLs");
    }
    // Only directories can have a default ACL. A failure here is a real one, as the file system
    // has just accepted an ACL on the file.
    QVERIFY(setAttribute(src + QStringLiteral("/dir"), "system.posix_acl_default", DirAcl));
    // On a file with an ACL, the group bits of chmod() set the mask entry. 0640 gives owner 6,
    // mask 4 and other 0, just what FileAcl holds, so the ACL stays as it was.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0640) == 0);
    QVERIFY(setExactTimes(file, 1600000000, 123456789, 1500000000, 987654321));
    // Five nanoseconds show up a lost leading zero or a time rounded to micro- or milliseconds.
    QVERIFY(setExactTimes(src + QStringLiteral("/dir"), 1600000100, 5, 1600000100, 5));
}

void TarAttributesTest::compareEntries(const LumArchiveDirectory *root)
{
    const LumArchiveFile *file = root->file(QStringLiteral("file"));
    const LumArchiveEntry *dir = root->entry(QStringLiteral("dir"));
    QVERIFY(file && dir);
    // The whole map is compared, so an ACL that also turned up here as a system.posix_acl_access
    // attribute would fail the test.
    QCOMPARE(file->extendedAttributes(),
             (QMap<QByteArray, QByteArray>{{"user.bin", QByteArray("\0\1\xff=\n", 5)}, {"user.comment", "hello"}}));
    QCOMPARE(file->acl(), FileAclText);
    // With true, acl() gives the default ACL, which a plain file does not have.
    QCOMPARE(file->acl(true), QString());
    QCOMPARE(dir->acl(true), DirAclText);
    // QDateTime keeps milliseconds, so 123456789 ns is cut to 123 ms; the full precision is
    // checked on disk by compareRestored().
    QCOMPARE(file->date().toMSecsSinceEpoch(), qint64(1600000000123));
    QVERIFY(file->accessTime().isValid());
    // The kernel sets the change time itself, so there is no fixed value to expect.
    QVERIFY(file->changeTime().isValid());
}

void TarAttributesTest::compareRestored(const QString &out)
{
    const QString file = out + QStringLiteral("/file");
    QCOMPARE(exactTimes(file).section(QLatin1Char(' '), 0, 0), QStringLiteral("1600000000.123456789"));
    QCOMPARE(readFile(file), QByteArray("attributes\n"));
    QCOMPARE(attribute(file, "user.comment"), QByteArray("hello"));
    QCOMPARE(attribute(file, "user.bin"), QByteArray("\0\1\xff=\n", 5));
    QCOMPARE(attribute(file, "system.posix_acl_access"), FileAcl);
    QCOMPARE(diskMeta(file).mode, mode_t(0640));
    QCOMPARE(attribute(out + QStringLiteral("/dir"), "system.posix_acl_default"), DirAcl);
    // Creating anything inside a folder moves its modification time, so this holds only if the
    // folder's time is set after its contents are in place.
    QCOMPARE(exactTimes(out + QStringLiteral("/dir")).section(QLatin1Char(' '), 0, 0),
             QStringLiteral("1600000100.000000005"));
}

void TarAttributesTest::extractPeerArchives_data()
{
    QTest::addColumn<QString>("create");
    QTest::newRow("GNU tar") << QStringLiteral("tar --xattrs --xattrs-include=user.* --acls --format=pax");
    // Each row is only the start of a command; the test appends the archive and the source folder.
    QTest::newRow("bsdtar") << QStringLiteral("bsdtar --xattrs --acls --format=pax");
}

// The peers' records read back as they were on disk, and extraction puts
// them back to the nanosecond.
void TarAttributesTest::extractPeerArchives()
{
    QFETCH(QString, create);
    const QString src = path(QStringLiteral("peer-src"));
    // Rows share these paths, so what the row before left must go, or it could pass for this row's
    // result.
    QDir(src).removeRecursively();
    makeSource(src);
    const QString archive = path(QStringLiteral("peer.tar"));
    QFile::remove(archive);
    // With -C the members are stored as "file" and "dir" at the top of the archive, where
    // compareEntries() looks for them. arg() applies to the appended part only, not to the row's
    // command.
    shell(create + QStringLiteral(" -cf %1 -C %2 file dir").arg(archive, src));

    LumTar tar(archive);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    compareEntries(tar.directory());
    // 987654321 ns cut to milliseconds is 987.
    QCOMPARE(tar.directory()->file(QStringLiteral("file"))->accessTime().toMSecsSinceEpoch(), qint64(1500000000987));

    const QString all = path(QStringLiteral("peer-all"));
    QDir(all).removeRecursively();
    QVERIFY2(tar.directory()->copyTo(all,
                                     LumArchive::RestoreTimes | LumArchive::RestorePermissions
                                         | LumArchive::RestoreExtendedAttributes),
             qPrintable(tar.errorString()));
    // the access time first: reading the file moves one this old
    QCOMPARE(exactTimes(all + QStringLiteral("/file")), QStringLiteral("1600000000.123456789 1500000000.987654321"));
    compareRestored(all);

    // an ACL does not widen the mode past the umask without
    // RestorePermissions
    const QString masked = path(QStringLiteral("peer-masked"));
    QDir(masked).removeRecursively();
    // The umask belongs to the whole process, so the result is kept in a variable and the old mask
    // put back before any check can return early.
    const mode_t oldMask = ::umask(077);
    const bool maskedOk = tar.directory()->copyTo(masked, LumArchive::RestoreExtendedAttributes);
    ::umask(oldMask);
    QVERIFY2(maskedOk, qPrintable(tar.errorString()));
    QCOMPARE(attribute(masked + QStringLiteral("/file"), "user.comment"), QByteArray("hello"));
    // 0640 without the bits of 077 is 0600. Restoring the ACL's mask of r-- unchanged would have
    // brought the group bit back and given 0640.
    QCOMPARE(diskMeta(masked + QStringLiteral("/file")).mode, mode_t(0600));

    // without the options: none of it
    const QString plain = path(QStringLiteral("peer-plain"));
    QDir(plain).removeRecursively();
    QVERIFY2(tar.directory()->copyTo(plain), qPrintable(tar.errorString()));
    QCOMPARE(readFile(plain + QStringLiteral("/file")), QByteArray("attributes\n"));
    QCOMPARE(attribute(plain + QStringLiteral("/file"), "user.comment"), QByteArray("<none>"));
    QCOMPARE(attribute(plain + QStringLiteral("/file"), "system.posix_acl_access"), QByteArray("<none>"));
    QCOMPARE(attribute(plain + QStringLiteral("/dir"), "system.posix_acl_default"), QByteArray("<none>"));
    // Only the seconds are compared: without RestoreTimes the file must not carry the archived
    // time.
    QVERIFY(!exactTimes(plain + QStringLiteral("/file")).startsWith(QLatin1String("1600000000.")));
}

// What the system refuses (a name in no namespace, an ACL naming a user
// it does not know) is a warning; the rest is restored and the
// extraction succeeds.
void TarAttributesTest::extractRefusedAttributesWarn()
{
    const QString probe = path(QStringLiteral("probe"));
    QVERIFY(writeFile(probe, "x"));
    if (!setAttribute(probe, "user.probe", "1")) {
        QSKIP("the file system keeps no user attributes");
    }
    // The pax records apply to the entry right after them. The 1024 zero bytes are the two empty
    // blocks that end a tar.
    QByteArray data = paxHeader({{"SCHILY.xattr.nonamespace", "refused"},
                                 {"SCHILY.xattr.user.kept", "yes"},
                                 {"SCHILY.acl.access",
                                  "user::rw-,user:no-such-user-here:r--,group::r--,mask::r--,"
                                  "other::---"}})
        + entryBlocks("file", "abc") + QByteArray(1024, '\0');
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const QString out = path(QStringLiteral("refused"));
    QDir(out).removeRecursively();
    // Qt Test fails a test when an announced message does not arrive, so these two lines also
    // demand the warnings. They must precede the extraction that causes them.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("attribute \"nonamespace\" of .*file")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Leaving out the ACL of .*file")));
    QVERIFY2(tar.directory()->copyTo(out, LumArchive::RestoreExtendedAttributes), qPrintable(tar.errorString()));
    QCOMPARE(readFile(out + QStringLiteral("/file")), QByteArray("abc"));
    QCOMPARE(attribute(out + QStringLiteral("/file"), "user.kept"), QByteArray("yes"));
    // One unknown name drops the whole ACL, not just its own entry.
    QCOMPARE(attribute(out + QStringLiteral("/file"), "system.posix_acl_access"), QByteArray("<none>"));
    QCOMPARE(tar.error(), LumArchive::NoError);
}

// trusted.* and security.* attributes are root's: another user's
// extraction leaves them out and restores the rest.
void TarAttributesTest::extractTrustedOnlyAsRoot()
{
    QTemporaryDir outer;
    const QString probe = outer.filePath(QStringLiteral("probe"));
    QVERIFY(writeFile(probe, "x"));
    if (!setAttribute(probe, "user.probe", "1")) {
        QSKIP("the file system keeps no user attributes");
    }
    QByteArray data = paxHeader({{"SCHILY.xattr.trusted.lum", "t"}, {"SCHILY.xattr.user.lum", "u"}})
        + entryBlocks("file", "abc") + QByteArray(1024, '\0');
    // Each call opens its own buffer and archive over the same bytes, so the extractions by root
    // and by the child share no reading state.
    const auto extract = [&data](const QString &dest) {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        tar.setThreadCount(1);
        return tar.open(QIODevice::ReadOnly) && tar.directory()->copyTo(dest, LumArchive::RestoreExtendedAttributes);
    };
    const QString out = outer.filePath(QStringLiteral("user"));
    // Made beforehand so that, when running as root, it can be handed over to the unprivileged
    // user who extracts into it.
    QVERIFY(QDir().mkpath(out));
    if (::geteuid() != 0) {
        QVERIFY(extract(out));
    } else {
        const QString asRoot = outer.filePath(QStringLiteral("root"));
        QVERIFY(extract(asRoot));
        QCOMPARE(attribute(asRoot + QStringLiteral("/file"), "trusted.lum"), QByteArray("t"));
        QCOMPARE(attribute(asRoot + QStringLiteral("/file"), "user.lum"), QByteArray("u"));
        const struct passwd *nobody = ::getpwnam("nobody");
        if (!nobody) {
            QSKIP("needs the user nobody");
        }
        // A QTemporaryDir is open to its owner alone; without this the child could not reach its
        // folder inside.
        QCOMPARE(::chmod(QFile::encodeName(outer.path()).constData(), 0755), 0);
        QCOMPARE(::chown(QFile::encodeName(out).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        // getpwnam() returns a pointer to storage that later lookups may overwrite, so the ids are
        // copied.
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        // A process that gives up root with setuid() cannot take it back, so a child does it and
        // the test itself stays root.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The group goes first: once the user is changed, the process may no longer change its
            // group.
            if (::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(3);
            }
            // left out by us, not only refused by the kernel
            static bool saidRootOnly = false;
            // The handler is a plain function pointer, so the lambda cannot capture and the flag
            // has to be static. The |= keeps a match when other messages follow.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                saidRootOnly |=
                    text.contains(QLatin1String("\"trusted.lum\"")) && text.contains(QLatin1String("only root"));
            });
            // The child leaves through _exit() with its result as the status, so it neither
            // returns into the test framework nor runs the parent's exit handlers.
            const bool ok = extract(out);
            ::_exit(ok && saidRootOnly ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // 1 means the extraction failed or the expected warning was missing, 3 that the child
        // could not change its ids.
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    QCOMPARE(readFile(out + QStringLiteral("/file")), QByteArray("abc"));
    QCOMPARE(attribute(out + QStringLiteral("/file"), "user.lum"), QByteArray("u"));
    QCOMPARE(attribute(out + QStringLiteral("/file"), "trusted.lum"), QByteArray("<none>"));
}

void TarAttributesTest::aclConversions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("attribute"); // empty: refused
    QTest::addColumn<QString>("normalized");
    QTest::newRow("getfacl form") << FileAclText << FileAcl << FileAclText;
    // Commas instead of newlines, the named user after the other entries and its id repeated at
    // the end; the normalized text moves it behind the owner and drops the extra id.
    QTest::newRow("bsdtar form") << QStringLiteral("user::rw-,group::r--,other::---,user:1234:r--:1234,mask::r--")
                                 << FileAcl << FileAclText;
    QTest::newRow("abbreviated, comments")
        << QStringLiteral("# file: x\nu::rw-\nu:1234:r\ng::r\nm::r--\no::-\n") << FileAcl << FileAclText;
    // named entries go to the kernel in the order of their ids
    QTest::newRow("ids out of order")
        << QStringLiteral("user::rwx\ngroup::r-x\ngroup:4321:rwx\ngroup:17:r--\nmask::rwx\nother::r-x\n")
        << aclAttribute(
               {{0x01, 7, NoId}, {0x04, 5, NoId}, {0x08, 4, 17}, {0x08, 7, 4321}, {0x10, 7, NoId}, {0x20, 5, NoId}})
        << QStringLiteral("user::rwx\ngroup::r-x\ngroup:4321:rwx\ngroup:17:r--\nmask::rwx\nother::r-x\n");
    // The text can still be normalized, as that needs no id; only the conversion to the attribute,
    // which stores numbers, is refused.
    QTest::newRow("unknown user") << QStringLiteral("user::rw-,user:no-such-user-here:r--,group::r--,other::---")
                                  << QByteArray()
                                  << QStringLiteral("user::rw-\nuser:no-such-user-here:r--\ngroup::r--\nother::---\n");
    QTest::newRow("bad permissions") << QStringLiteral("user::rwz\n") << QByteArray() << QString();
    QTest::newRow("bad tag") << QStringLiteral("owner::rw-\n") << QByteArray() << QString();
}

// The text forms the peers write become the kernel's attribute and back.
void TarAttributesTest::aclConversions()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, attribute);
    QFETCH(QString, normalized);
    QCOMPARE(LumAcl::normalized(text), normalized);
    QByteArray value;
    // The conversion must succeed exactly when the row gives an attribute; an empty one stands for
    // a refusal.
    QCOMPARE(LumAcl::toAttribute(text, &value), !attribute.isEmpty());
    if (!attribute.isEmpty()) {
        // Compared as hex so that a failure prints readable bytes.
        QCOMPARE(value.toHex(), attribute.toHex());
        QCOMPARE(LumAcl::normalized(LumAcl::fromAttribute(value)),
                 LumAcl::normalized(LumAcl::fromAttribute(attribute)));
    }
}

void TarAttributesTest::writtenReadByPeers_data()
{
    QTest::addColumn<QString>("extract");
    // Unlike the rows for creating, these are complete commands: %1 is the archive and %2 the
    // target folder. The p makes tar restore the stored modes regardless of the umask.
    QTest::newRow("GNU tar") << QStringLiteral("tar --xattrs --xattrs-include=* --acls -xpf %1 -C %2");
    QTest::newRow("bsdtar") << QStringLiteral("bsdtar --xattrs --acls -xpf %1 -C %2");
}

// What we store of local files the peers restore: attributes, ACLs and
// the modification time to the nanosecond; and we read it back as it was.
void TarAttributesTest::writtenReadByPeers()
{
    QFETCH(QString, extract);
    const QString src = path(QStringLiteral("ours-src"));
    QDir(src).removeRecursively();
    makeSource(src);
    const QString archive = path(QStringLiteral("ours.tar"));
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY2(tar.addLocalDirectory(src, QString()), qPrintable(tar.errorString()));
        // Closed and checked before the peer runs, since the archive is complete only after that.
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    const QString out = path(QStringLiteral("ours-out"));
    QDir(out).removeRecursively();
    // tar changes into the -C folder but does not create it.
    QVERIFY(QDir().mkpath(out));
    shell(extract.arg(archive, out));
    compareRestored(out);

    LumTar tar(archive);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    compareEntries(tar.directory());
    // and our own extraction of it
    const QString again = path(QStringLiteral("ours-again"));
    QDir(again).removeRecursively();
    QVERIFY2(tar.directory()->copyTo(again,
                                     LumArchive::RestoreTimes | LumArchive::RestorePermissions
                                         | LumArchive::RestoreExtendedAttributes),
             qPrintable(tar.errorString()));
    // Our own extraction is held to the same checks as the peer's, so a difference between the two
    // points to the reading side.
    compareRestored(again);
}

QTEST_GUILESS_MAIN(TarAttributesTest)
#include "tst_tar_attributes.moc"
