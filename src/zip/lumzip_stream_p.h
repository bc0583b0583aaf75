#ifndef LUMZIP_STREAM_P_H
#define LUMZIP_STREAM_P_H

#include "lumstatus_p.h"

#include <memory>

class LumArchive;
class LumArchiveEntry;
class QIODevice;
class LumZipStreamPrivate;

// A zip read forward from its local headers, as it arrives through a pipe:
// an entry at a time, up to the central directory, with no seek and in
// bounded memory. Failures are set on host as well.
class LumZipStream
{
public:
    // input reads forward and waits for more where it has nothing yet.
    LumZipStream(LumArchive *host, QIODevice *input);
    ~LumZipStream();
    LumZipStream(const LumZipStream &) = delete;
    LumZipStream &operator=(const LumZipStream &) = delete;

    // Moves to the next entry: false at the central directory, and on a
    // failure, which status() then tells.
    bool next();
    const LumArchiveEntry *entry() const;
    // The current file's bytes, valid until next(); null for other entries
    // and for data that cannot be read.
    QIODevice *data();
    LumStatus status() const;

private:
    std::unique_ptr<LumZipStreamPrivate> d;
};

#endif
