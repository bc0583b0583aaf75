#ifndef LUM_FUZZCOMMON_H
#define LUM_FUZZCOMMON_H

// Shared body of the reader fuzz targets: open the input from a buffer,
// walk the whole tree, read every file through data() and createDevice().

#include <lumarchive.h>

#include <QBuffer>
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

inline void readTree(const LumArchiveDirectory *dir, int depth = 0)
{
    if (depth > 3000) {
        return;
    }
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
            const auto *file = static_cast<const LumArchiveFile *>(entry);
            (void)file->data();
            std::unique_ptr<QIODevice> dev(file->createDevice());
            if (dev) {
                char buffer[4096];
                while (dev->read(buffer, sizeof(buffer)) > 0) {}
            }
        } else if (entry->isDirectory()) {
            readTree(static_cast<const LumArchiveDirectory *>(entry), depth + 1);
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
