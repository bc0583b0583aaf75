#ifndef LUMXZFILTER_P_H
#define LUMXZFILTER_P_H

#include "lumfilterbase.h"
#include "lumstatus_p.h"

#include <QList>

class LumXzFilterPrivate;

/*! One coder of a raw liblzma chain, named by its 7z method id. */
struct LumLzmaCoder {
    quint64 methodId = 0; //!< 7z method id (LumCodecs::MethodId)
    QByteArray properties; //!< the coder's property bytes as 7z and zip store them
    /// LZMA1 only: the decoded size when known (the stream may then lack an end marker), else -1
    qint64 unpackSize = -1;
};

/*! Encoder settings for LZMA and LZMA2; 0 keeps the preset's value. */
struct LumLzmaEncoderOptions {
    int preset = 6; //!< 0..9, optionally with LZMA_PRESET_EXTREME
    quint32 dictionarySize = 0; //!< bytes
    int niceLength = 0; //!< nice match length
    int depth = 0; //!< match finder depth
};

/*!
 * How a LumXzFilter codes once openStream() opens it (see
 * LumXzFilter::setCoding()). The default is the xz container.
 */
struct LumLzmaCoding {
    enum Kind {
        XzContainer, //!< decoding xz or legacy lzma (detected); encoding xz
        LegacyLzma, //!< decoding as XzContainer; encoding the legacy .lzma format
        RawChain, //!< a raw chain of coders, without container
        ZipLzma, //!< zip's LZMA: a 4-byte header, 5 property bytes, then raw LZMA1
        Lzip //!< decoding one lzip member; no encoding
    };
    Kind kind = XzContainer;
    /// RawChain: coders from the uncompressed side to the packed side (the
    /// last one is LZMA or LZMA2). When encoding, the last coder's
    /// properties are ignored and `encoder` applies.
    QList<LumLzmaCoder> chain;
    LumLzmaEncoderOptions encoder;
    /// XzContainer: worker threads (1 = none); encoding with more than one
    /// cuts the stream into blocks of blockSize bytes.
    int threads = 1;
    quint64 blockSize = 0;
    /// ZipLzma decoding: the decoded size when known, else -1 (then an end
    /// marker must end the data).
    qint64 unpackSize = -1;
    /// XzContainer and LegacyLzma decoding: the most memory the decoder may
    /// take. A stream that needs more fails with UnsupportedError (see
    /// LumXzFilter::status()). The default is above what the largest
    /// dictionary xz writes (1.5 GiB) takes, so that every file xz makes
    /// decodes; the memory is touched only as far as the output reaches.
    quint64 memoryLimit = DefaultMemoryLimit;
    static constexpr quint64 DefaultMemoryLimit = quint64(2) << 30;
};

/*!
 * Xz and legacy lzma through liblzma. openStream() decodes either container
 * (detected) and encodes xz; openCodec() also opens the raw codings of 7z,
 * and setCoding() makes openStream() open any coding liblzma offers.
 */
// Exported for the tests and fuzz targets, which drive the raw codings directly.
class LUM_AUTOTEST_EXPORT LumXzFilter : public LumFilterBase, public LumStatusSource
{
public:
    enum XzMethod : quint32 {
        AutoContainer = 0, //!< xz or lzma-alone container (decoding), xz (encoding)
        RawLzma = 1, //!< LZMA1, 5 property bytes; decoding only
        RawLzma2 = 2, //!< LZMA2, 1 property byte when decoding; preset 6 when encoding
        RawBcjLzma = 3, //!< x86 BCJ then LZMA1; the 5 property bytes are optional; decoding only
        RawBcjLzma2 = 4 //!< x86 BCJ then LZMA2, 1 property byte; decoding only
    };

    LumXzFilter();
    ~LumXzFilter() override;

    bool openStream(int mode) override;
    int streamMode() override;
    bool terminate() override;
    void reset() override;
    bool checkHeader() override;
    bool putHeader(const QByteArray &fileName) override;
    void setOutputBuffer(char *data, uint maxLength) override;
    void setInputBuffer(const char *data, uint size) override;
    uint inputRemaining() const override;
    uint outputRemaining() const override;
    StepResult decodeStep() override;
    StepResult encodeStep(bool finish) override;

    /*!
     * The coding that openStream() and reset() open from now on; the
     * default is the xz container. Takes effect at the next openStream().
     */
    void setCoding(const LumLzmaCoding &coding);
    /*! The coding openStream() opens. */
    LumLzmaCoding coding() const;
    /*! The kind of coding open now (openCodec() may have chosen another). */
    LumLzmaCoding::Kind openKind() const;
    /*!
     * Why the last decodeStep() failed when the reason is not damaged data:
     * the stream needs more memory than LumLzmaCoding::memoryLimit allows
     * (UnsupportedError, with both amounts in the text). Success otherwise.
     */
    LumStatus status() const override;

protected:
    void virtual_hook(int id, void *data) override;

public:
    /*!
     * Opens the codec for \a mode (1 decode, 2 encode) with \a method, one of
     * XzMethod; \a properties are the coder's property bytes as
     * lzma_properties_decode() expects them. Drops unconsumed input. A later
     * reset() returns to the coding of openStream().
     */
    virtual bool openCodec(int mode, uint method, const QByteArray &properties);

private:
    Q_DISABLE_COPY(LumXzFilter)
    LumXzFilterPrivate *const d;
};

#endif
