#ifndef LUM7ZIP_CODERS_P_H
#define LUM7ZIP_CODERS_P_H

// The coders of a 7z folder as a chain of pull sources: each source hands
// out decoded bytes as they are asked for, so that a folder can be read
// from start to end without holding its packed or its decoded data whole.

#include "lum7zip_p.h"
#include "lumstatus_p.h"

#include <functional>
#include <memory>

class Lum7zSource
{
public:
    virtual ~Lum7zSource() = default;
    // Up to max bytes into buf: 0 at the end, -1 after a failure (the
    // pipeline's status tells which).
    virtual qint64 read(char *buf, qint64 max) = 0;
};

// Reads count bytes of the archive at offset into buf; the number read or -1.
using Lum7zReadAt = std::function<qint64(qint64 offset, char *buf, qint64 count)>;

// Called with the bytes each step of decoding produced; false stops it.
using Lum7zProgress = std::function<bool(qint64 produced)>;

// A run of an LZMA2 stream's chunks that starts with a dictionary reset:
// it decodes without anything before it.
struct Lum7zLzma2Segment {
    qint64 packedOffset = 0; // within the folder's packed stream
    qint64 packedSize = 0;
    quint64 outOffset = 0;
    quint64 outSize = 0;
};

namespace Lum7zCoders {

// The name of the first coder of folder that cannot be decoded ("PPMd",
// "AES-256 + SHA-256", ...), or an empty string when every coder can.
QString unsupportedMethod(const Lum7ZipPrivate::Folder &folder);

// The display name of a method id.
QString methodName(quint64 methodId);

// A source of the folder's final output, at most its unpack size long; null
// with status set when the folder's coders do not form a chain that can be
// decoded. A dictionary is trimmed to what the coder's output and packed
// bytes can use, so a codec allocates no more than the data can justify; a
// PPMd model above memoryLimit (negative: none) is refused.
std::unique_ptr<Lum7zSource> folderSource(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                                          const Lum7zReadAt &readAt, LumStatus *status, qint64 memoryLimit = -1);

// Reads the whole output of folder into out (at most limit bytes are
// accepted) and checks its size and CRC. progress, when set, hears of every
// step of at most a MiB; when it returns false decoding stops with
// CanceledError.
bool decodeFolder(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                  const Lum7zReadAt &readAt, qint64 limit, QByteArray *out, LumStatus *status,
                  const Lum7zProgress &progress = {});

// The memory the decoders of folder take, their (trimmed) LZMA and LZMA2
// dictionaries and PPMd models above all; what the output takes is the caller's to add.
quint64 decoderMemory(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed);
// The same for one segment of lzma2Segments().
quint64 segmentMemory(const Lum7ZipPrivate::Folder &folder, const Lum7zLzma2Segment &segment);

// The segments of a folder that is a single LZMA2 coder, as its chunk
// headers tell; empty when the folder is another kind, or when its chunks
// do not add up to its size (the whole folder is then decoded in one go,
// which reports the damage).
QList<Lum7zLzma2Segment> lzma2Segments(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                                       const Lum7zReadAt &readAt);

// Decodes one segment of lzma2Segments() into out, exactly its outSize bytes.
bool decodeLzma2Segment(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                        const Lum7zLzma2Segment &segment, const Lum7zReadAt &readAt, char *out, LumStatus *status,
                        const Lum7zProgress &progress = {});

} // namespace Lum7zCoders

#endif
