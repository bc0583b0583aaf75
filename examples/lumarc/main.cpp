// lumarc: a small command-line client of LumArchive; `lumarc --help` tells
// what it does.

#include <LumArchive>
#include <LumArchiveDirectory>
#include <LumArchiveFile>
#include <Lum7Zip>
#include <LumZip>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fnmatch.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// main returns these as the process status, and Description spells out the same numbers for the
// user, so a change here needs one there.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
// As a shell reports a command stopped by SIGINT.
constexpr int ExitCanceled = 128 + SIGINT;

// main turns this into a QString with fromLatin1, so a character outside Latin-1 would come out
// garbled. The parser prints it in the help text, ahead of the options.
const char Description[] = "Lists, extracts, prints and creates archives: tar (plain, gzip, bzip2, xz,\n"
                           "lzma, zstd), zip, 7z, ar and Qt rcc files. The format of an existing\n"
                           "archive comes from its content, else from its name; a new archive's from\n"
                           "its name (.tar, .tar.gz/.tgz, .tar.bz2, .tar.xz, .tar.lzma, .tar.zst, .zip,\n"
                           ".7z).\n"
                           "\n"
                           "Commands:\n"
                           "  list ARCHIVE            the entries in archive order, like \"tar -tv\":\n"
                           "                          mode, owner/group, size, date, name\n"
                           "  extract ARCHIVE DIR     everything into DIR (created when missing), like\n"
                           "                          tar: modification times and permission bits as\n"
                           "                          recorded, and owner and group when run as root;\n"
                           "                          an entry that fails is reported and the others\n"
                           "                          are extracted all the same. Nothing is written\n"
                           "                          outside DIR.\n"
                           "                          With --xattrs also their extended attributes\n"
                           "                          and ACLs, which tar archives made by create\n"
                           "                          always store.\n"
                           "  cat ARCHIVE PATH        the bytes of one file to standard output\n"
                           "  create ARCHIVE FILE...  a new archive of the files and directories given;\n"
                           "                          ARCHIVE is replaced only when all went well. A\n"
                           "                          file's second name is stored as a hard link, and\n"
                           "                          FIFOs and devices as such (tar only; sockets are\n"
                           "                          skipped)\n"
                           "\n"
                           "Options of create:\n"
                           "  --exclude PATTERN       leaves out what PATTERN matches (a glob, where *\n"
                           "                          also matches /), tested on the archive path and\n"
                           "                          on every tail of it after a /, as tar does; a\n"
                           "                          directory left out is not entered. May be given\n"
                           "                          more than once\n"
                           "  --one-file-system       does not enter directories on other file systems\n"
                           "Options of extract:\n"
                           "  --special-files         creates FIFOs and, as root, device nodes; without\n"
                           "                          it they are skipped with a warning\n"
                           "\n"
                           "Encryption: --password reads encrypted zip members (traditional or AES)\n"
                           "and 7z archives, and makes create encrypt: zip members with AES-256, a 7z\n"
                           "archive's data with AES-256. Without it, an encrypted archive read on a\n"
                           "terminal asks for the password (not shown as it is typed).\n"
                           "\n"
                           "Progress: on a terminal, long work (reading a compressed archive,\n"
                           "extracting, adding, compressing) shows a bar on standard error with the\n"
                           "percentage, bytes done of the total, rate and time left. Nothing is shown\n"
                           "when standard error is not a terminal.\n"
                           "\n"
                           "Ctrl-C stops cleanly: a file being extracted is removed (files completed\n"
                           "before stay), an archive being created is left as it was; lumarc then says\n"
                           "\"canceled\" and exits with status 130.\n"
                           "\n"
                           "Exit status: 0 success, 1 failure, 2 wrong usage, 130 canceled.";

// Set by the signal handler, read by the progress handler; lock-free, so
// touching it from a signal handler is safe.
std::atomic<bool> interrupted{false};
// A handler that had to wait for a lock held by the very code it interrupted would never return,
// so a platform without a lock-free bool fails to build.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int)
{
    // Storing the flag is all that happens here, as printing or freeing memory is not allowed in a
    // signal handler. The work stops later, where the flag is polled: in the progress handler,
    // listDirectory, cat and create.
    interrupted.store(true);
}

// Ctrl-C (and a plain kill) ask the running operation to stop; a second one
// ends the program at once, as SA_RESETHAND restores the default action.
void installInterruptHandler()
{
    // The empty braces zero the fields not set below. SA_RESTART lets many interrupted system
    // calls resume instead of failing with EINTR, so a Ctrl-C does not pass for a read or write
    // error.
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QString byteText(qint64 bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    // The unit stops at TiB, the last in the table, so larger values just grow: 2048 TiB prints as
    // "2048.0 TiB". 1536 bytes are divided once and give "1.5 KiB", while 1023 stay "1023 B".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? QStringLiteral("%1 B").arg(bytes)
                     : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString durationText(qint64 seconds)
{
    // Minutes are padded to two digits only when hours stand before them: 75 seconds give "1:15",
    // and 3725 give "02:05" here and "1:02:05" below.
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg(seconds / 60 % 60, seconds >= 3600 ? 2 : 1, 10, QLatin1Char('0'))
                                          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return seconds >= 3600 ? QStringLiteral("%1:%2").arg(seconds / 3600).arg(minutesAndSeconds) : minutesAndSeconds;
}

int terminalWidth()
{
    struct winsize size = {};
    // Asked again at each draw, so the bar follows a resized window. A terminal that reports 0
    // columns gets the default of 80 as well.
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// The progress bar on standard error; it draws only on a terminal, only for
// work that lasts (so that quick steps do not flicker), and at most ten
// times a second.
class ProgressBar
{
public:
    ProgressBar()
        : m_draw(::isatty(STDERR_FILENO) == 1)
    {
    }
    // Covers the paths that leave main without an explicit clear.
    ~ProgressBar() { clear(); }

    // A new stage of the work: the figures start again.
    void begin(const QString &label)
    {
        // Wipes the old stage's bar, which also clears m_shown, so the new stage has to last
        // QuietMilliseconds before it shows anything. Nothing is drawn here; that waits for
        // update.
        clear();
        m_label = label;
        m_lastDone = 0;
        m_started.start();
        m_drawn.invalidate();
    }

    void update(qint64 done, qint64 total)
    {
        if (!m_draw) {
            return;
        }
        // The library starts again from 0 for each file given to create.
        if (done < m_lastDone) {
            // The rate is done divided by the time since m_started, so a count that falls back
            // needs a new clock, or the new file's few bytes would be spread over the old file's
            // time. A bar already on screen stays there.
            m_started.start();
        }
        m_lastDone = done;
        // A negative total counts as unknown and never as the end. At the end the ten-per-second
        // limit is waived, so that the last figures are shown, but the quiet period still holds.
        const bool atEnd = total >= 0 && done >= total;
        // The quiet period applies until the first draw of a stage: an update at 250 ms is
        // dropped, one at 350 ms draws, and later ones face just the limit below.
        if (!m_shown && m_started.elapsed() < QuietMilliseconds) {
            return;
        }
        // begin invalidates m_drawn, so a stage's first draw is not held back by the previous
        // stage's last one.
        if (m_drawn.isValid() && m_drawn.elapsed() < 100 && !atEnd) {
            return;
        }
        m_drawn.start();
        draw(done, total);
    }

    // Takes the bar off the line, so that other output starts clean.
    void clear()
    {
        if (m_shown) {
            // Carriage return goes to the start of the line and the escape sequence erases from
            // there to its end. Messages go to the same stream, so callers clear before they print
            // one.
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            m_shown = false;
        }
    }

private:
    void draw(qint64 done, qint64 total)
    {
        // At least one millisecond is assumed, which keeps the division for the rate from being by
        // zero.
        const double seconds = qMax<qint64>(1, m_started.elapsed()) / 1000.0;
        const double rate = done / seconds;
        QString figures;
        // Stays -1 when the total is zero or unknown; then no bar is drawn, just the bytes done
        // and the rate.
        int percent = -1;
        if (total > 0) {
            percent = int(qMin<qint64>(100, done * 100 / total));
            figures = QStringLiteral(" %1% %2 / %3  %4/s")
                          .arg(percent, 3)
                          .arg(byteText(done), byteText(total), byteText(qint64(rate)));
            if (done < total && rate > 0) {
                // The added second rounds up, so that work still to do never shows as 0:00: 10 MiB
                // left at 4 MiB/s is 2.5 seconds, cut to 2 and shown as 0:03.
                figures += QStringLiteral("  %1 left").arg(durationText(qint64((total - done) / rate) + 1));
            }
        } else {
            figures = QStringLiteral(" %1  %2/s").arg(byteText(done), byteText(qint64(rate)));
        }
        // The figures get a fixed width, so that the bar does not jump.
        figures = figures.leftJustified(FiguresWidth);
        QString line = m_label;
        // The 4 columns are the " [" and "]" around the bar and one left free at the edge. With 80
        // columns, "extracting" takes 10 and the figures 56, which leaves 10, just enough for a
        // bar; a narrower terminal gets the label and figures alone.
        const int barWidth = terminalWidth() - int(line.size()) - FiguresWidth - 4;
        if (percent >= 0 && barWidth >= 10) {
            const int filled = barWidth * percent / 100;
            line += QStringLiteral(" [") + QString(filled, QLatin1Char('#'))
                + QString(barWidth - filled, QLatin1Char('.')) + QLatin1Char(']');
        }
        line += figures;
        // The line is cut one column short of the width: if it wrapped, the next carriage return
        // would reach only the start of its last row and leave the rest behind. The erase removes
        // what a longer earlier line left.
        std::fprintf(stderr, "\r%s\033[K", qPrintable(line.left(terminalWidth() - 1)));
        std::fflush(stderr);
        m_shown = true;
    }

    static constexpr int FiguresWidth = 56;
    static constexpr qint64 QuietMilliseconds = 300;

    const bool m_draw;
    bool m_shown = false;
    QString m_label;
    qint64 m_lastDone = 0;
    QElapsedTimer m_started;
    QElapsedTimer m_drawn;
};

int fail(const QString &message)
{
    // The return value lets a caller print and leave in one statement, as in "return fail(...)".
    std::fprintf(stderr, "lumarc: %s\n", qPrintable(message));
    return ExitFailure;
}

int usage(const QString &problem)
{
    std::fprintf(stderr,
                 "lumarc: %s\n"
                 "usage: lumarc [-j N] list|extract|cat|create ARCHIVE [DIR|PATH|FILE...]\n"
                 "Try 'lumarc --help' for more.\n",
                 qPrintable(problem));
    return ExitUsage;
}

int canceled()
{
    std::fprintf(stderr, "lumarc: canceled\n");
    return ExitCanceled;
}

// The end of a failed step: "canceled" when the user asked for it.
int failed(const LumArchive &archive)
{
    // The flag is tested as well as the error code, because a stop asked for by the user can
    // surface as some other error; it is reported as canceled all the same.
    if (archive.error() == LumArchive::CanceledError || interrupted.load()) {
        return canceled();
    }
    return fail(QStringLiteral("%1: %2").arg(archive.fileName(), archive.errorString()));
}

// The archive object for fileName, with the progress bar and Ctrl-C wired to
// it; null (the reason printed) when no format fits.
std::unique_ptr<LumArchive> makeArchive(const QString &fileName, int threads, ProgressBar *bar)
{
    // The object is not opened here: main and create do that once the password and the other
    // settings are in place.
    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(fileName);
    if (!archive) {
        fail(QStringLiteral("%1: not an archive of a known format").arg(fileName));
        return nullptr;
    }
    archive->setThreadCount(threads);
    // The lambda keeps a plain pointer to the bar, so the bar must outlive the archive. Returning
    // false asks the running operation to stop, and failed then reports it as canceled.
    archive->setProgressHandler([bar](qint64 done, qint64 total) {
        if (interrupted.load()) {
            return false;
        }
        bar->update(done, total);
        return true;
    });
    return archive;
}

// Asks for the password of what on the terminal, without echoing it; empty
// when standard input is no terminal or nothing was typed.
QString askPassword(const QString &what)
{
    if (::isatty(STDIN_FILENO) != 1) {
        return QString();
    }
    // The prompt goes to standard error because standard output may be carrying the bytes of cat
    // or a listing.
    std::fprintf(stderr, "Password for %s: ", qPrintable(what));
    std::fflush(stderr);
    termios saved = {};
    // Remembers whether the settings could be read; without them there is nothing to restore, so
    // echo is then left as it is.
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        // The change is made on a copy, so that saved can put back exactly what was there.
        // TCSAFLUSH also drops input typed before the prompt.
        termios silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof(line), stdin) != nullptr;
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // The Enter that ended the input was not echoed, so the cursor is still on the prompt's line.
    std::fprintf(stderr, "\n");
    QString password = read ? QString::fromLocal8Bit(line) : QString();
    std::fill(std::begin(line), std::end(line), '\0');
    // fgets keeps the line end, which is not part of the password; leading and trailing spaces are
    // kept.
    while (password.endsWith(QLatin1Char('\n')) || password.endsWith(QLatin1Char('\r'))) {
        password.chop(1);
    }
    return password;
}

// The password given, for reading and for creating encrypted archives; a
// terminal is asked when an archive needs one and none was given.
void usePassword(LumArchive &archive, const QString &password, bool given)
{
    // given is passed apart from the text, so that using the option at all rules out the prompt.
    // This runs before the archive is opened, for reading and creating alike, as opening may
    // already need the password.
    if (given) {
        archive.setPassword(password);
        if (auto *zip = dynamic_cast<LumZip *>(&archive)) {
            zip->setEncryption(LumZip::Aes256);
        } else if (auto *sevenZip = dynamic_cast<Lum7Zip *>(&archive)) {
            sevenZip->setEncryption(true);
        }
        return;
    }
    // Only registered here; the terminal is not touched until the archive calls the handler.
    archive.setPasswordHandler([](const QString &what) { return askPassword(what); });
}

// The mode column of "tar -tv".
QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    // File, Directory, SymLink, HardLink, Fifo, CharDevice, BlockDevice, Socket
    const char *typeLetters = "-dlhpcbs";
    QString text(10, QLatin1Char('-'));
    // The entry type is used as an index, so typeLetters must follow the order of the type enum; a
    // new type needs its letter at the same place.
    text[0] = QLatin1Char(typeLetters[e->type()]);
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // 0400 is the owner's read bit, and each shift moves to the next right, down to 0001,
        // execute for others. Mode 0640 thus gives "rw-r-----" after the type letter.
        if (mode & (0400 >> i)) {
            text[i + 1] = QLatin1Char(letters[i]);
        }
    }
    // setuid, setgid and sticky take the place of an x, upper case without it.
    const struct {
        mode_t bit;
        // Column 0 holds the type letter, so the three execute letters stand at 3, 6 and 9.
        int column;
        char letter;
    } special[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
    for (const auto &s : special) {
        if (mode & s.bit) {
            // Must come after the loop that fills in the x letters, since it reads them: 04755
            // gives "rwsr-xr-x", 04644 gives "rwSr--r--".
            const bool executable = text[s.column] == QLatin1Char('x');
            text[s.column] = QLatin1Char(executable ? s.letter : char(s.letter - 'a' + 'A'));
        }
    }
    return text;
}

// One line per entry, depth first in the order the entries were added, which
// is the archive's order.
bool listDirectory(const LumArchiveDirectory *dir, const QString &prefix)
{
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        // Listing works on the tree already read and does not rely on the progress handler, so the
        // flag is polled here. This is the sole source of a false result, which is why list takes
        // false to mean canceled.
        if (interrupted.load()) {
            return false;
        }
        const LumArchiveEntry *e = dir->entry(name);
        const QString path = prefix + name;
        // The cast relies on isFile just before it; other entries keep a null pointer and show
        // size 0, or device numbers.
        const auto *file = e->isFile() ? static_cast<const LumArchiveFile *>(e) : nullptr;
        // The dashes are as wide as a formatted date, 16 characters, so the names stay aligned.
        const QString date = e->date().isValid() ? e->date().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                                 : QStringLiteral("----------------");
        const bool device = e->type() == LumArchiveEntry::CharDevice || e->type() == LumArchiveEntry::BlockDevice;
        // devices show their numbers where files show their size
        const QString size = device ? QStringLiteral("%1,%2").arg(e->deviceMajor()).arg(e->deviceMinor())
                                    : QString::number(file ? file->size() : 0);
        // The path goes in with the last arg call, so a name that contains "%1" is printed as it
        // is and not taken for a placeholder.
        QString line = QStringLiteral("%1 %2/%3 %4 %5 %6")
                           .arg(permissionText(e), e->user(), e->group())
                           .arg(size, 10)
                           .arg(date, path + (e->isDirectory() ? QStringLiteral("/") : QString()));
        // A hard link keeps the name it refers to in symLinkTarget too, so the entry type decides
        // the wording.
        if (!e->symLinkTarget().isEmpty()) {
            line += (e->type() == LumArchiveEntry::HardLink ? QStringLiteral(" link to ") : QStringLiteral(" -> "))
                + e->symLinkTarget();
        }
        std::printf("%s\n", qPrintable(line));
        if (e->isDirectory() && !listDirectory(static_cast<const LumArchiveDirectory *>(e), path + QLatin1Char('/'))) {
            return false;
        }
    }
    return true;
}

int list(LumArchive &archive)
{
    if (!listDirectory(archive.directory(), QString())) {
        return canceled();
    }
    return 0;
}

int extract(LumArchive &archive, const QString &dest, bool specialFiles, bool attributes, ProgressBar &bar)
{
    // What tar restores by default; owners only for root, as with tar.
    LumArchive::ExtractOptions options =
        LumArchive::RestoreTimes | LumArchive::RestorePermissions | LumArchive::KeepGoing;
    if (attributes) {
        options |= LumArchive::RestoreExtendedAttributes;
    }
    // The effective user is what counts for the right to change owners, so a program run through
    // sudo qualifies.
    if (::geteuid() == 0) {
        options |= LumArchive::RestoreOwnership;
    }
    if (specialFiles) {
        options |= LumArchive::RestoreSpecialFiles;
    }
    bar.begin(QStringLiteral("extracting"));
    const bool ok = archive.directory()->copyTo(dest, options);
    // Cleared before failed prints, or the message would land on the end of the bar.
    bar.clear();
    return ok ? 0 : failed(archive);
}

int cat(LumArchive &archive, const QString &path)
{
    const LumArchiveFile *file = archive.directory()->file(path);
    if (!file) {
        return fail(QStringLiteral("%1: no file %2").arg(archive.fileName(), path));
    }
    // The caller owns the device that createDevice returns; the pointer frees it on each of the
    // returns below.
    const std::unique_ptr<QIODevice> device(file->createDevice());
    if (!device || !device->open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("%1: cannot read %2").arg(archive.fileName(), path));
    }
    // Left uninitialized because read fills it first and only the n bytes it returned are written
    // out.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        // This loop reads the device itself, so it polls the flag once per block of up to 64 KiB.
        if (interrupted.load()) {
            return canceled();
        }
        // A negative count is an error and 0 is the end of the data; the size check after the loop
        // tells whether that end came too early.
        const qint64 n = device->read(buffer.data(), buffer.size());
        if (n < 0) {
            return fail(QStringLiteral("%1: cannot read %2: %3").arg(archive.fileName(), path, device->errorString()));
        }
        if (n == 0) {
            break;
        }
        if (std::fwrite(buffer.constData(), 1, size_t(n), stdout) != size_t(n)) {
            return fail(QStringLiteral("cannot write to standard output"));
        }
        total += n;
    }
    // stdout is buffered, so a full disk or other write error may show only when the rest is
    // flushed.
    if (std::fflush(stdout) != 0) {
        return fail(QStringLiteral("cannot write to standard output"));
    }
    // Data that stops early without a read error is caught here: 600 bytes of a 1000-byte file
    // fail, although those 600 are already written and the exit status alone tells a pipeline.
    if (total != file->size()) {
        return fail(QStringLiteral("%1: %2 ends after %3 of %4 bytes")
                        .arg(archive.fileName(), path)
                        .arg(total)
                        .arg(file->size()));
    }
    return 0;
}

// Whether a --exclude pattern matches archivePath or a tail of it after a
// "/", as tar's default (unanchored, "*" matching "/") has it.
bool excluded(const QStringList &patterns, const QString &archivePath)
{
    const QByteArray path = QFile::encodeName(archivePath);
    for (const QString &pattern : patterns) {
        const QByteArray glob = QFile::encodeName(pattern);
        for (qsizetype start = 0; start >= 0;) {
            // Without FNM_PATHNAME a * also matches a slash. An error from fnmatch is not 0 either
            // and counts as no match.
            if (::fnmatch(glob.constData(), path.constData() + start, 0) == 0) {
                return true;
            }
            const qsizetype slash = path.indexOf('/', start);
            start = slash < 0 ? -1 : slash + 1;
        }
    }
    return false;
}

// Adds one command-line input: a directory with its own entry and all below
// it, else a file or link. An input the patterns exclude is left out.
bool addInput(LumArchive &archive, const QString &input, const QStringList &excludes)
{
    const QString path = QDir::cleanPath(input);
    // The archive name is the last part of the absolute path: "a/b/c" is stored as "c", and "."
    // under the name of the current directory. For "/" it is empty.
    const QString name = QFileInfo(QFileInfo(path).absoluteFilePath()).fileName();
    if (excluded(excludes, name)) {
        return true;
    }
    struct stat st;
    // lstat does not follow links, so a link to a directory is added as a link and not walked.
    // cleanPath has removed a trailing slash, which would otherwise make lstat follow it.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const QFileInfo info(path);
        // The directory's own entry comes first, then what is below it. The root directory has no
        // name to store, so its contents go in directly.
        return (name.isEmpty()
                || archive.writeDir(
                    name, info.owner(), info.group(), st.st_mode & 07777, info.fileTime(QFileDevice::FileAccessTime),
                    info.fileTime(QFileDevice::FileModificationTime), info.fileTime(QFileDevice::FileBirthTime)))
            && archive.addLocalDirectory(path, name);
    }
    return archive.addLocalFile(path, name);
}

// Gives up an archive being created: the target file stays as it was.
void abandon(LumArchive &archive)
{
    if (auto *save = qobject_cast<QSaveFile *>(archive.device())) {
        // Must come before close: a QSaveFile whose writing was canceled does not replace its
        // target.
        save->cancelWriting();
    }
    archive.close();
}

int create(LumArchive &archive, const QStringList &inputs, const QStringList &excludes, ProgressBar &bar)
{
    if (!archive.open(QIODevice::WriteOnly)) {
        return failed(archive);
    }
    if (!excludes.isEmpty()) {
        // The filter covers what is found below the inputs, while addInput tests the inputs
        // themselves. It returns true to keep an entry, hence the negation, and holds its own copy
        // of the patterns.
        archive.setAddFilter(
            [excludes](const QString &, const QString &archivePath) { return !excluded(excludes, archivePath); });
    }
    // Times to the second, as Info-ZIP writes them, not DOS's two seconds.
    if (auto *zip = dynamic_cast<LumZip *>(&archive)) {
        zip->setExtraField(LumZip::TimestampField);
    }
    for (const QString &input : inputs) {
        bar.begin(QStringLiteral("adding"));
        const bool added = addInput(archive, input, excludes);
        bar.clear();
        // The flag is checked even after success, as an input can be finished or left out without
        // the progress handler noticing a Ctrl-C. The first failure gives up the whole archive.
        if (!added || interrupted.load()) {
            // The status is worked out and printed before abandon, whose close could change the
            // archive's error.
            const int status = failed(archive);
            abandon(archive);
            return status;
        }
    }
    bar.begin(QStringLiteral("writing"));
    // Closing still has data to write and can fail, so its result decides the exit status.
    const bool closed = archive.close();
    bar.clear();
    return closed ? 0 : failed(archive);
}

} // namespace

int main(int argc, char **argv)
{
    // First of all, so that an early Ctrl-C does not kill the program halfway.
    installInterruptHandler();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumarc"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    const QCommandLineOption threadsOption(
        {QStringLiteral("j"), QStringLiteral("threads")},
        QStringLiteral("Use up to <n> threads for compressing and extracting: 0 (the default) one per core, "
                       "1 none besides the main thread."),
        QStringLiteral("n"), QStringLiteral("0"));
    parser.addOption(threadsOption);
    const QCommandLineOption excludeOption(QStringLiteral("exclude"),
                                           QStringLiteral("create: leave out what <pattern> matches (see above)."),
                                           QStringLiteral("pattern"));
    parser.addOption(excludeOption);
    const QCommandLineOption oneFileSystemOption(
        QStringLiteral("one-file-system"), QStringLiteral("create: do not enter directories on other file systems."));
    parser.addOption(oneFileSystemOption);
    const QCommandLineOption specialFilesOption(QStringLiteral("special-files"),
                                                QStringLiteral("extract: create FIFOs and (as root) device nodes."));
    parser.addOption(specialFilesOption);
    const QCommandLineOption xattrsOption(
        QStringLiteral("xattrs"),
        QStringLiteral("When extracting, restore extended attributes and ACLs as well (security.* and trusted.* "
                       "only as root); what the file system refuses is reported and left out."));
    parser.addOption(xattrsOption);
    const QCommandLineOption passwordOption(
        {QStringLiteral("p"), QStringLiteral("password")},
        QStringLiteral("The password of an encrypted archive; create encrypts with it."), QStringLiteral("password"));
    parser.addOption(passwordOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("list, extract, cat or create"));
    parser.addPositionalArgument(QStringLiteral("archive"), QStringLiteral("The archive file."));
    parser.addPositionalArgument(QStringLiteral("args"), QStringLiteral("DIR, PATH or FILE..., as the command needs."),
                                 QStringLiteral("[args...]"));
    // parse, unlike process, neither prints nor exits, so wrong options can end with this
    // program's usage status; in return, help has to be handled by hand below.
    if (!parser.parse(app.arguments())) {
        return usage(parser.errorText());
    }
    // Comes before the argument checks, so that --help works without a command.
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }
    bool threadsOk = false;
    const int threads = parser.value(threadsOption).toInt(&threadsOk);
    const QStringList args = parser.positionalArguments();
    // value gives an empty string when there are no arguments, where at would be out of range.
    const QString command = args.value(0);
    // Counts the command and the archive too. A positive number is exact, a negative one a
    // minimum, and 0 marks an unknown command: "create a.tar" has 2 arguments where at least 3 are
    // needed, and "extract" with 4 has one too many.
    const qsizetype wanted = command == QLatin1String("list")                    ? 2
        : command == QLatin1String("extract") || command == QLatin1String("cat") ? 3
        : command == QLatin1String("create")                                     ? -3
                                                                                 : 0;
    // toInt returns 0 for text that is no number, which is also the valid default, so threadsOk
    // has to tell them apart.
    if (!threadsOk || threads < 0) {
        return usage(QStringLiteral("the thread count must be a number, 0 or more"));
    }
    if (wanted == 0) {
        return usage(command.isEmpty() ? QStringLiteral("no command given")
                                       : QStringLiteral("unknown command %1").arg(command));
    }
    if ((wanted > 0 && args.size() != wanted) || (wanted < 0 && args.size() < -wanted)) {
        return usage(QStringLiteral("wrong number of arguments for %1").arg(command));
    }

    // Declared before the archive and so destroyed after it, since the archive's progress handler
    // points to it.
    ProgressBar bar;
    // at(1) and the later at(2) are in range because of the count check above.
    const std::unique_ptr<LumArchive> archive = makeArchive(args.at(1), threads, &bar);
    if (!archive) {
        return ExitFailure;
    }
    usePassword(*archive, parser.value(passwordOption), parser.isSet(passwordOption));
    // create opens the archive for writing itself, so it must branch off before the open for
    // reading below.
    if (command == QLatin1String("create")) {
        archive->setStayOnFileSystem(parser.isSet(oneFileSystemOption));
        return create(*archive, args.mid(2), parser.values(excludeOption), bar);
    }
    bar.begin(QStringLiteral("reading"));
    const bool opened = archive->open(QIODevice::ReadOnly);
    bar.clear();
    if (!opened) {
        return failed(*archive);
    }
    if (command == QLatin1String("list")) {
        return list(*archive);
    }
    if (command == QLatin1String("extract")) {
        return extract(*archive, args.at(2), parser.isSet(specialFilesOption), parser.isSet(xattrsOption), bar);
    }
    // The commands were checked above and the other three have returned, so this is cat.
    return cat(*archive, args.at(2));
}
