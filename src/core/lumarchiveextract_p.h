#ifndef LUMARCHIVEEXTRACT_P_H
#define LUMARCHIVEEXTRACT_P_H

#include "lumarchive.h"
#include "lumarchive_export.h"

#include <memory>

class LumStatus;

// Extraction of entries that come one at a time, in archive order, with
// the safety rules and options of LumArchiveDirectory::copyTo(): files are
// written as they come, directory metadata and links are applied by
// finish(). Failures, progress and cancel go to the archive given, as for
// copyTo().
class LUM_AUTOTEST_EXPORT LumStreamExtraction
{
public:
    LumStreamExtraction(LumArchive *archive, LumArchive::ExtractOptions options);
    ~LumStreamExtraction();
    LumStreamExtraction(const LumStreamExtraction &) = delete;
    LumStreamExtraction &operator=(const LumStreamExtraction &) = delete;

    // Creates dest when missing; false when that fails or the progress
    // handler cancels at once. total is what progress counts to, -1 when
    // it is not known.
    bool begin(const QString &dest, qint64 total = -1);
    // entry at path in the archive; data holds a file's bytes (read to
    // their end here) and may be null for other entries. False once the
    // extraction has stopped: a failure without KeepGoing, or a cancel.
    bool add(const LumArchiveEntry *entry, const QString &path, QIODevice *data);
    // The source of the entries failed at this point of the archive.
    void sourceFailed(const LumStatus &status);
    // Makes the links, applies the directories' metadata and sets the
    // archive's error as copyTo() does; the result of the whole extraction.
    bool finish();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif
