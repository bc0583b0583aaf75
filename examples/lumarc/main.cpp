// lumarc: a small command-line client of LumArchive.
//
//   lumarc list ARCHIVE            entries, like "tar tv"
//   lumarc extract ARCHIVE DIR     everything into DIR
//   lumarc cat ARCHIVE PATH        one file's bytes to standard output
//   lumarc create ARCHIVE FILE...  a new archive, format from the name

#include <Lum7Zip>
#include <LumAr>
#include <LumRcc>
#include <LumTar>
#include <LumZip>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

struct Format {
    const char *name;
    // Recognises the format from the first 1024 bytes of the file.
    std::function<bool(const QByteArray &head)> matches;
    QStringList suffixes;
    std::function<LumArchive *(const QString &fileName)> make;
};

QStringList suffixes(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *s : list) {
        result.append(QString::fromLatin1(s));
    }
    return result;
}

const QList<Format> &formats()
{
    // One entry per format; content is tried first, then the name.
    static const QList<Format> list = {
        {"ar", [](const QByteArray &h) { return h.startsWith("!<arch>"); }, suffixes({".a", ".ar", ".deb"}),
         [](const QString &f) -> LumArchive * { return new LumAr(f); }},
        {"7z", [](const QByteArray &h) { return h.startsWith("7z\xBC\xAF\x27\x1C"); }, suffixes({".7z"}),
         [](const QString &f) -> LumArchive * { return new Lum7Zip(f); }},
        {"rcc", [](const QByteArray &h) { return h.startsWith("qres"); }, suffixes({".rcc"}),
         [](const QString &f) -> LumArchive * { return new LumRcc(f); }},
        // plain ustar, or a compressed stream (LumTar detects which itself)
        {"tar",
         [](const QByteArray &h) {
             return h.mid(257, 5) == "ustar" || h.startsWith("\x1f\x8b") || h.startsWith("BZh")
                 || h.startsWith("\xfd" "7zXZ") || h.startsWith("\x28\xb5\x2f\xfd");
         },
         suffixes({".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".tar.lzma", ".tar.zst"}),
         [](const QString &f) -> LumArchive * { return new LumTar(f); }},
        {"zip", [](const QByteArray &h) { return h.startsWith("PK\3\4") || h.startsWith("PK\5\6"); },
         suffixes({".zip"}), [](const QString &f) -> LumArchive * { return new LumZip(f); }},
    };
    return list;
}

const Format *formatByName(const QString &fileName)
{
    for (const Format &format : formats()) {
        for (const QString &suffix : format.suffixes) {
            if (fileName.endsWith(suffix, Qt::CaseInsensitive)) {
                return &format;
            }
        }
    }
    return nullptr;
}

const Format *formatByContent(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray head = file.read(1024);
    for (const Format &format : formats()) {
        if (format.matches(head)) {
            return &format;
        }
    }
    return nullptr;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "lumarc: %s\n", qPrintable(message));
    return 1;
}

std::unique_ptr<LumArchive> openArchive(const QString &fileName, QString *error)
{
    const Format *format = formatByContent(fileName);
    if (!format) {
        format = formatByName(fileName);
    }
    if (!format) {
        *error = QStringLiteral("%1: unknown archive format").arg(fileName);
        return nullptr;
    }
    std::unique_ptr<LumArchive> archive(format->make(fileName));
    if (!archive->open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(fileName, archive->errorString());
        return nullptr;
    }
    return archive;
}

QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    QString text(10, QLatin1Char('-'));
    if (!e->symLinkTarget().isEmpty()) {
        text[0] = QLatin1Char('l');
    } else if (e->isDirectory()) {
        text[0] = QLatin1Char('d');
    }
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i)) {
            text[i + 1] = QLatin1Char(letters[i]);
        }
    }
    return text;
}

void listDirectory(const LumArchiveDirectory *dir, const QString &prefix)
{
    QStringList names = dir->entries();
    names.sort();
    for (const QString &name : std::as_const(names)) {
        const LumArchiveEntry *e = dir->entry(name);
        const QString path = prefix + name;
        const qint64 size = e->isFile() ? static_cast<const LumArchiveFile *>(e)->size() : 0;
        const QString date = e->date().isValid() ? e->date().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                                 : QStringLiteral("----------------");
        QString line = QStringLiteral("%1 %2/%3 %4 %5 %6")
                           .arg(permissionText(e), e->user(), e->group())
                           .arg(size, 10)
                           .arg(date, path + (e->isDirectory() ? QStringLiteral("/") : QString()));
        if (!e->symLinkTarget().isEmpty()) {
            line += QStringLiteral(" -> ") + e->symLinkTarget();
        }
        std::printf("%s\n", qPrintable(line));
        if (e->isDirectory()) {
            listDirectory(static_cast<const LumArchiveDirectory *>(e), path + QLatin1Char('/'));
        }
    }
}

int create(const QString &fileName, const QStringList &inputs)
{
    const Format *format = formatByName(fileName);
    if (!format) {
        return fail(QStringLiteral("%1: cannot tell the format from the name").arg(fileName));
    }
    std::unique_ptr<LumArchive> archive(format->make(fileName));
    if (!archive->open(QIODevice::WriteOnly)) {
        return fail(QStringLiteral("%1: %2").arg(fileName, archive->errorString()));
    }
    for (const QString &input : inputs) {
        const QFileInfo info(input);
        const QString name = info.fileName();
        bool ok;
        if (info.isDir() && !info.isSymLink()) {
            ok = archive->writeDir(name, info.owner(), info.group(), 0755,
                                   info.fileTime(QFileDevice::FileAccessTime),
                                   info.fileTime(QFileDevice::FileModificationTime),
                                   info.fileTime(QFileDevice::FileBirthTime))
                && archive->addLocalDirectory(input, name);
        } else {
            ok = archive->addLocalFile(input, name);
        }
        if (!ok) {
            return fail(QStringLiteral("%1: %2").arg(fileName, archive->errorString()));
        }
    }
    if (!archive->close()) {
        return fail(QStringLiteral("%1: %2").arg(fileName, archive->errorString()));
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: lumarc list ARCHIVE\n"
                 "       lumarc extract ARCHIVE DIR\n"
                 "       lumarc cat ARCHIVE PATH\n"
                 "       lumarc create ARCHIVE FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        return usage();
    }
    const QString command = args.at(0);
    const QString fileName = args.at(1);
    if (command == QLatin1String("create")) {
        return args.size() < 3 ? usage() : create(fileName, args.mid(2));
    }
    if ((command == QLatin1String("list") && args.size() != 2)
        || ((command == QLatin1String("extract") || command == QLatin1String("cat")) && args.size() != 3)) {
        return usage();
    }
    QString error;
    const auto archive = openArchive(fileName, &error);
    if (!archive) {
        return fail(error);
    }
    if (command == QLatin1String("list")) {
        listDirectory(archive->directory(), QString());
        return 0;
    }
    if (command == QLatin1String("extract")) {
        if (!archive->directory()->copyTo(args.at(2))) {
            return fail(QStringLiteral("%1: extraction into %2 failed").arg(fileName, args.at(2)));
        }
        return 0;
    }
    if (command == QLatin1String("cat")) {
        const LumArchiveFile *file = archive->directory()->file(args.at(2));
        if (!file) {
            return fail(QStringLiteral("%1: no file %2").arg(fileName, args.at(2)));
        }
        const QByteArray bytes = file->data();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        return 0;
    }
    return usage();
}
