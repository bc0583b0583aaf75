#ifndef LUMRESTARTDECODER_P_H
#define LUMRESTARTDECODER_P_H

#include "lumarchive_export.h"
#include "lumcompressiondevice.h"
#include "lumstatus_p.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <memory>

struct LumRestartEngine;

/*!
 * Reads the decoded bytes of a compressed file at any offset without
 * decoding from the start each time: while it decodes, it keeps points
 * where decoding can start again, and a read begins at the nearest one
 * before it. Gzip gets a point at a deflate block boundary every
 * interval() decoded bytes (the bit offset and the 32 KiB window before
 * it) and at every member; bzip2 at every stream, zstd at every frame, xz
 * at every block (all of them at once, from the file's index). Inside one
 * bzip2 stream, one zstd frame or a legacy lzma file there is no point:
 * a read there decodes from the start of that stream or frame.
 *
 * The points never hold more than indexLimit bytes: when they would, every
 * other window point goes and the interval doubles. Only what a read asks
 * for is decoded; the file is trusted to be the one listed (a change shows
 * as damage).
 */
class LUM_AUTOTEST_EXPORT LumRestartDecoder
{
public:
    /*! How much compressed input a decode reads at a time. */
    static constexpr qint64 BufferSize = 256 * 1024;
    /*! The default distance between gzip window points. */
    static constexpr qint64 DefaultInterval = 1 << 20;

    /*!
     * The points take up to \a indexLimit bytes; the bytes last decoded
     * from a point on are kept up to \a keepLimit bytes, so that reading
     * backwards within them (the file before the one just read) decodes
     * nothing again (for xz up to a block, within four times the limit).
     */
    LumRestartDecoder(const QString &fileName, LumCompressionDevice::CompressionType type, qint64 indexLimit,
                      qint64 keepLimit = 0);
    ~LumRestartDecoder();
    Q_DISABLE_COPY(LumRestartDecoder)

    /*! Opens the file (and reads an xz file's index); false with status(). */
    bool open();
    /*! The decoded size where reads end, once known; -1 (the default) reads to the end of the data. */
    void setDecodedSize(qint64 size) { m_end = size; }
    /*!
     * Up to \a maxSize decoded bytes from the decoded offset \a pos into
     * \a data: their count, 0 at the end, -1 on failure (status()).
     */
    qint64 read(qint64 pos, char *data, qint64 maxSize);

    /*! Ok, or why the last read failed: damaged or cut data, or the file unreadable. */
    const LumStatus &status() const { return m_status; }
    /*! The distance between window points now. */
    qint64 interval() const { return m_interval; }
    void setInterval(qint64 bytes) { m_interval = qMax<qint64>(64 * 1024, bytes); }
    /*! How many restart points are kept, and the bytes they hold. */
    int pointCount() const { return int(m_points.size()); }
    qint64 indexBytes() const { return m_indexBytes; }
    /*! Every byte decoded so far, skipped ones included (what the reads cost). */
    qint64 decodedTotal() const { return m_decodedTotal; }
    /*! The decoded offsets where decoding can start again, in order; the first is 0. */
    QList<qint64> pointOffsets() const;
    /*!
     * The CRC-32 that the decoded bytes from \a from to \a to must have, as
     * the decode that took the points saw them: true and *\a crc when both
     * are points (or \a to the data's end) of one gzip member.
     */
    bool stretchCrc(qint64 from, qint64 to, quint32 *crc) const;
    /*! The compressed offset the decoder has read up to. */
    qint64 compressedPos() const;
    /*! Keeps up to \a bytes of what was decoded last from now on (see the constructor). */
    void setKeepLimit(qint64 bytes) { m_keepLimit = qMax<qint64>(0, bytes); }
    /*!
     * A decoder of the same file that starts from this one's points and
     * never adds any, so that several threads can each decode a stretch
     * between two of them. Nothing is kept; open() it first.
     */
    std::unique_ptr<LumRestartDecoder> frozenCopy() const;
    /*! Takes the input buffer now, on the calling thread, rather than at the first read. */
    void takeBuffer() { m_buffer.resize(BufferSize); }

private:
    friend struct LumRestartEngine;
    struct Point {
        qint64 out = 0; // decoded offset
        qint64 in = 0; // compressed offset of the first whole byte
        int bits = 0; // gzip: bits of the byte before in still to decode; xz: the check type
        QByteArray window; // gzip inside a member: the 32 KiB before
        bool block = false; // xz: a block starts here, not a stream
        // gzip: the CRC-32 of the member's bytes before the point, and which
        // member of the file it is (-1: not known, as for points taken by a
        // decode that did not start at the beginning)
        quint32 crc = 0;
        int member = 0;
    };

    bool restartAt(int index);
    bool filterStep(LumRestartEngine &e, const char *in, qint64 inSize, char *out, qint64 outSize, qint64 *produced);
    int pointBefore(qint64 pos) const;
    qint64 decode(char *data, qint64 maxSize);
    // Keeps a point at the decoder's position when the last one is far enough behind.
    void addPoint(Point point, qint64 spacing);
    void thin();
    bool readIndex();
    // Fills the input buffer from the file at compressed offset m_inPos.
    qint64 fill();
    void fail(const LumStatus &status);
    void keep(const char *data, qint64 size);

    QFile m_file;
    LumCompressionDevice::CompressionType m_type;
    qint64 m_indexLimit;
    qint64 m_keepLimit;
    // the bytes decoded last, from m_keptStart on
    QByteArray m_kept;
    qint64 m_keptStart = 0;
    qint64 m_interval = DefaultInterval;
    qint64 m_end = -1;
    QList<Point> m_points;
    qint64 m_indexBytes = 0;
    qint64 m_decodedTotal = 0;
    std::unique_ptr<LumRestartEngine> m_engine;
    // the decoder's position: decoded offset, and the compressed offset of the input buffer's start
    qint64 m_out = -1;
    qint64 m_bufferPos = 0;
    QByteArray m_buffer;
    qint64 m_bufferFill = 0;
    int m_current = -1; // the xz block being decoded
    bool m_frozen = false;
    int m_member = 0; // the gzip member being decoded, -1 when not known
    Point m_lastEnd; // where the last member seen ended, its CRC and index
    bool m_lastEndSeen = false;
    LumStatus m_status;
};

#endif
