#ifndef LUM_FUZZCOMMON_H
#define LUM_FUZZCOMMON_H

// Shared body of the reader fuzz targets: open the input from a buffer,
// walk the whole tree, read every file through data() and createDevice().

#include <LumFilterBase>
#include <lumarchive.h>

#include <QBuffer>
#include <QList>
#include <QLoggingCategory>

#include <algorithm>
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

// Decodes the size bytes at data with filter, inStep bytes of input and
// outStep of output space at a time, until it ends, fails, stops making
// progress or has given cap bytes.
inline void decodeInSteps(LumFilterBase *filter, const char *data, uint size, uint inStep, uint outStep, qint64 cap)
{
    QByteArray out(int(outStep), Qt::Uninitialized);
    qint64 total = 0;
    while (total < cap) {
        const uint give = std::min(size, inStep);
        filter->setInputBuffer(data, give);
        filter->setOutputBuffer(out.data(), outStep);
        const LumFilterBase::StepResult r = filter->decodeStep();
        const uint taken = give - filter->inputRemaining();
        data += taken;
        size -= taken;
        const uint produced = outStep - filter->outputRemaining();
        total += produced;
        if (r != LumFilterBase::StepOk || (taken == 0 && produced == 0)) {
            break;
        }
    }
}

} // namespace LumFuzz

#endif
