#ifndef LUM_FUZZCOMMON_H
#define LUM_FUZZCOMMON_H

// Shared body of the reader fuzz targets: open the input from a buffer,
// walk the whole tree, read every file through data() and createDevice().

#include <lumarchive.h>

#include <QBuffer>
#include <QList>
#include <QLoggingCategory>

#include <memory>

namespace LumFuzz {

inline void quietLogging()
{
    static bool done = false;
    if (!done) {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        done = true;
    }
}

inline void readFile(const LumArchiveFile *file)
{
    (void)file->data();
    std::unique_ptr<QIODevice> dev(file->createDevice());
    if (dev) {
        char buffer[4096];
        while (dev->read(buffer, sizeof(buffer)) > 0) {}
    }
}

// Walks the tree with a list of pending directories: a tree thousands of
// levels deep must not overflow the stack of the sanitized build.
template<typename ReadFile = void (*)(const LumArchiveFile *)>
void readTree(const LumArchiveDirectory *root, ReadFile read = &readFile)
{
    QList<const LumArchiveDirectory *> pending{root};
    while (!pending.isEmpty()) {
        const LumArchiveDirectory *dir = pending.takeLast();
        const QStringList names = dir->entries();
        for (const QString &name : names) {
            const LumArchiveEntry *entry = dir->entry(name);
            if (!entry) {
                continue;
            }
            (void)entry->date();
            (void)entry->permissions();
            (void)entry->symLinkTarget();
            if (entry->isFile()) {
                read(static_cast<const LumArchiveFile *>(entry));
            } else if (entry->isDirectory()) {
                pending.append(static_cast<const LumArchiveDirectory *>(entry));
            }
        }
    }
}

// Archive must be a format class constructible on a QIODevice*.
template<typename Archive>
int fuzzArchive(const uint8_t *data, size_t size)
{
    quietLogging();
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    Archive archive(&buffer);
    if (archive.open(QIODevice::ReadOnly)) {
        readTree(archive.directory());
    }
    archive.close();
    return 0;
}

} // namespace LumFuzz

#endif
