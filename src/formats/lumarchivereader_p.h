#ifndef LUMARCHIVEREADER_P_H
#define LUMARCHIVEREADER_P_H

#include "lumarchive.h"

class QIODevice;

// Extracts the tar in input, compressed as the MIME name mimeType says,
// into dest in one pass over it, as LumArchiveDirectory::copyTo() of the
// whole tree does: failures, progress and cancel go to archive, whose tree
// lists the same members and gives the progress total. An empty mimeType
// means input gives the tar itself, decoded (a LumStatusSource says why
// its reads fail).
bool lumExtractTarInOnePass(LumArchive *archive, QIODevice *input, const QString &mimeType, const QString &dest,
                            LumArchive::ExtractOptions options);

#endif
