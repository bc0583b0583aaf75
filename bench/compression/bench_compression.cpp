// Throughput of LumCompressionDevice against the codec libraries called
// directly with large buffers, file to file, in every codec.
// Usage: bench_compression WORKDIR [MiB] [repetitions] [codec,codec...]
//    or: bench_compression --stream compress|decompress CODEC THREADS IN OUT
//        (one file through the device with THREADS threads, for run.sh to
//        time against the peer tools)

#include <LumCompressionDevice>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

// Times compressing and decompressing a generated payload file, once through LumCompressionDevice
// and once through plain loops over zlib, bzip2, liblzma and zstd, and prints the two side by
// side. main writes the payload, hashes it, then passes each run to measure, which keeps the best
// wall and CPU time. A factory per library returns a Direct, whose two functions both run on
// directRun, the shared file loop. Decompression has to come after compression because both
// decoders read the file the device wrote, and their output must match the payload's hash. With
// --stream, streamMain instead copies one file through the device and leaves timing to the caller.
constexpr qint64 DeviceChunk = 1 << 20; // what a client would read or write at once
constexpr qint64 DirectBuffer = 1 << 20; // the direct codec loops' buffers

using Type = LumCompressionDevice::CompressionType;

// Log-like text, incompressible noise and structured binary records.
void writePayload(const QString &path, qint64 size)
{
    // The generator starts from a fixed seed, so the same size gives the same bytes on each run
    // and results can be compared between runs.
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    quint32 x = 12345;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x;
    };
    QByteArray block;
    qint64 written = 0;
    int line = 0;
    while (written < size) {
        block.clear();
        for (int i = 0; i < 400; ++i) {
            block += "2026-12-22 03:00:" + QByteArray::number(line % 60) + " host" + QByteArray::number(next() % 16)
                + " service[" + QByteArray::number(next() % 5000) + "]: request " + QByteArray::number(line)
                + " done in " + QByteArray::number(next() % 1000) + " ms\n";
            ++line;
        }
        for (int i = 0; i < 8192; ++i) {
            // The top byte is used because the low bits of a generator modulo 2^32 have short
            // periods: multiplier and increment are both odd, so the lowest bit just alternates.
            block += char(next() >> 24);
        }
        for (int i = 0; i < 4096; ++i) {
            // Values rise by 3 with up to 255 of jitter, so the largest is 4095 * 3 + 255 = 12540.
            // Two of the four bytes are therefore zero in each record, which leaves the codecs
            // something to find.
            const quint32 v = quint32(i * 3) + (next() & 0xff);
            block.append(reinterpret_cast<const char *>(&v), 4);
        }
        // The last block is cut so that the file is exactly size bytes long; throughput and ratio
        // are both computed from size, not from the file.
        const qint64 n = qMin<qint64>(block.size(), size - written);
        out.write(block.constData(), n);
        written += n;
    }
}

// Hashes the file by streaming it from the device, so a large payload is not loaded whole. The
// digest serves as an equality check between payload and round trip.
QByteArray fileHash(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(&f);
    return h.result();
}

// --- through the device ----------------------------------------------------

bool deviceCompress(Type type, const QString &in, const QString &out)
{
    QFile src(in);
    LumCompressionDevice dev(out, type);
    if (!src.open(QIODevice::ReadOnly) || !dev.open(QIODevice::WriteOnly)) {
        return false;
    }
    std::vector<char> buf(DeviceChunk);
    qint64 n;
    while ((n = src.read(buf.data(), DeviceChunk)) > 0) {
        // A short write counts as a failure, since the loop does not resend the rest of the
        // buffer.
        if (dev.write(buf.data(), n) != n) {
            return false;
        }
    }
    // The error is read after close, so that a failure while the stream is being finished counts
    // too.
    dev.close();
    return dev.error() == QFileDevice::NoError;
}

bool deviceDecompress(Type type, const QString &in, const QString &out)
{
    LumCompressionDevice dev(in, type);
    QFile dst(out);
    if (!dev.open(QIODevice::ReadOnly) || !dst.open(QIODevice::WriteOnly)) {
        return false;
    }
    std::vector<char> buf(DeviceChunk);
    qint64 n;
    while ((n = dev.read(buf.data(), DeviceChunk)) > 0) {
        dst.write(buf.data(), n);
    }
    // The loop ends on 0 at the end of the data and on -1 after a read error, so n tells the two
    // apart.
    return n == 0 && dev.error() == QFileDevice::NoError;
}

// --- through the codec libraries -----------------------------------------------

// Feeds `in` to `step` in DirectBuffer pieces; `step(input, size, last, sink)`
// runs the codec until the piece is consumed (and, when last, the stream ends).
using Sink = std::function<void(const char *, size_t)>;
using Step = std::function<bool(const char *, size_t, bool, const Sink &)>;

// Copies in to out through step and stops after the call that had last set. An empty input still
// gets one call, with size 0 and last true, which lets a compressor write a valid empty stream.
bool directRun(const QString &in, const QString &out, const Step &step)
{
    QFile src(in);
    QFile dst(out);
    if (!src.open(QIODevice::ReadOnly) || !dst.open(QIODevice::WriteOnly)) {
        return false;
    }
    std::vector<char> buf(DirectBuffer);
    const Sink sink = [&dst](const char *p, size_t n) { dst.write(p, qint64(n)); };
    for (;;) {
        const qint64 n = src.read(buf.data(), DirectBuffer);
        if (n < 0) {
            return false;
        }
        // Asked after the read and before the step, so the flag arrives with the final data: a
        // file of exactly 2 MiB gives two calls, the second with 1 MiB and last true.
        const bool last = src.atEnd();
        if (!step(buf.data(), size_t(n), last, sink)) {
            return false;
        }
        if (last) {
            return true;
        }
    }
}

// One library's pair of file-to-file functions, each returning true on success. Each call creates
// and frees its own codec state, so repetitions share nothing and the setup is part of the
// measured time.
struct Direct {
    std::function<bool(const QString &, const QString &)> compress;
    std::function<bool(const QString &, const QString &)> decompress;
};

Direct zlibDirect()
{
    Direct d;
    d.compress = [](const QString &in, const QString &out) {
        z_stream zs = {};
        // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
        // own; 15 is the largest window, 32 KiB.
        deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        std::vector<char> obuf(DirectBuffer);
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool last, const Sink &sink) {
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
            zs.avail_in = uInt(n);
            int r;
            // A full output buffer means deflate may hold more, so it is called again even with no
            // input left. On the last piece the loop goes on until the trailer is out, which
            // Z_STREAM_END reports.
            do {
                zs.next_out = reinterpret_cast<Bytef *>(obuf.data());
                zs.avail_out = uInt(obuf.size());
                r = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
                sink(obuf.data(), obuf.size() - zs.avail_out);
            } while (zs.avail_out == 0 || (last && r != Z_STREAM_END));
            // Z_BUF_ERROR must pass here: it comes back when the previous call filled the buffer
            // exactly and nothing was left to do, and the stream can still go on.
            return r != Z_STREAM_ERROR;
        });
        deflateEnd(&zs);
        return ok;
    };
    d.decompress = [](const QString &in, const QString &out) {
        z_stream zs = {};
        // Adding 32 makes inflate detect a zlib or gzip header by itself.
        inflateInit2(&zs, 15 + 32);
        std::vector<char> obuf(DirectBuffer);
        // Kept outside the step because a member may end exactly at the end of a piece; the reset
        // then waits until the next piece brings more bytes.
        bool ended = false;
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool, const Sink &sink) {
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
            zs.avail_in = uInt(n);
            // Looping on the input is enough. Output still pending when a piece runs out comes
            // with the next piece, and the trailer at the end of a member is consumed after its
            // data has been delivered.
            while (zs.avail_in > 0) {
                // a member may follow the one that ended, as gzip reads them
                if (ended) {
                    inflateReset(&zs);
                    ended = false;
                }
                zs.next_out = reinterpret_cast<Bytef *>(obuf.data());
                zs.avail_out = uInt(obuf.size());
                const int r = inflate(&zs, Z_NO_FLUSH);
                sink(obuf.data(), obuf.size() - zs.avail_out);
                if (r == Z_STREAM_END) {
                    ended = true;
                } else if (r != Z_OK && r != Z_BUF_ERROR) {
                    return false;
                }
            }
            return true;
        });
        inflateEnd(&zs);
        // Running out of input without an error is not success: a file cut inside its second
        // member leaves ended false, because the reset cleared it.
        return ok && ended;
    };
    return d;
}

Direct bzip2Direct()
{
    Direct d;
    d.compress = [](const QString &in, const QString &out) {
        bz_stream bs = {};
        // The 5 is the block size in units of 100 kB, so blocks hold 500 kB; the final 0 selects
        // the library's default work factor.
        BZ2_bzCompressInit(&bs, 5, 0, 0);
        std::vector<char> obuf(DirectBuffer);
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool last, const Sink &sink) {
            bs.next_in = const_cast<char *>(p);
            bs.avail_in = uint(n);
            int r;
            // Unlike the deflate loop, this one goes by the remaining input and not by a full
            // output buffer: BZ_RUN with nothing to do returns BZ_PARAM_ERROR, which would fail
            // the run. Output still held back comes with the next piece or with BZ_FINISH.
            do {
                bs.next_out = obuf.data();
                bs.avail_out = uint(obuf.size());
                r = BZ2_bzCompress(&bs, last ? BZ_FINISH : BZ_RUN);
                sink(obuf.data(), obuf.size() - bs.avail_out);
            } while (r >= 0 && (bs.avail_in > 0 || (last && r != BZ_STREAM_END)));
            // bzlib's errors are negative, while its progress codes, such as BZ_RUN_OK and
            // BZ_STREAM_END, are positive.
            return r >= 0;
        });
        BZ2_bzCompressEnd(&bs);
        return ok;
    };
    d.decompress = [](const QString &in, const QString &out) {
        bz_stream bs = {};
        BZ2_bzDecompressInit(&bs, 0, 0);
        std::vector<char> obuf(DirectBuffer);
        bool ended = false;
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool, const Sink &sink) {
            bs.next_in = const_cast<char *>(p);
            bs.avail_in = uint(n);
            // Decoding stops at the end of the first stream and later bytes are skipped, unlike in
            // the gzip loop. Calling the decoder again after the end without a new init would be a
            // sequence error.
            while (!ended && (bs.avail_in > 0)) {
                bs.next_out = obuf.data();
                bs.avail_out = uint(obuf.size());
                const int r = BZ2_bzDecompress(&bs);
                sink(obuf.data(), obuf.size() - bs.avail_out);
                if (r == BZ_STREAM_END) {
                    ended = true;
                } else if (r != BZ_OK) {
                    return false;
                }
            }
            return true;
        });
        BZ2_bzDecompressEnd(&bs);
        return ok && ended;
    };
    return d;
}

Direct xzDirect()
{
    Direct d;
    d.compress = [](const QString &in, const QString &out) {
        lzma_stream ls = LZMA_STREAM_INIT;
        if (lzma_easy_encoder(&ls, 6, LZMA_CHECK_CRC32) != LZMA_OK) {
            return false;
        }
        std::vector<uint8_t> obuf(DirectBuffer);
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool last, const Sink &sink) {
            ls.next_in = reinterpret_cast<const uint8_t *>(p);
            ls.avail_in = n;
            lzma_ret r;
            // Goes on while input is left or the output buffer came back full. On the last piece
            // LZMA_OK means the stream is not finished yet, so the loop runs until LZMA_STREAM_END
            // or an error.
            do {
                ls.next_out = obuf.data();
                ls.avail_out = obuf.size();
                r = lzma_code(&ls, last ? LZMA_FINISH : LZMA_RUN);
                sink(reinterpret_cast<const char *>(obuf.data()), obuf.size() - ls.avail_out);
            } while (r == LZMA_OK && (ls.avail_in > 0 || ls.avail_out == 0 || last));
            return r == LZMA_OK || r == LZMA_STREAM_END;
        });
        lzma_end(&ls);
        return ok;
    };
    d.decompress = [](const QString &in, const QString &out) {
        lzma_stream ls = LZMA_STREAM_INIT;
        // The decoder accepts .xz and .lzma input and may use up to 100 MiB (104857600 bytes); a
        // stream needing more returns an error that fails the run. Without flags it decodes a
        // single stream.
        if (lzma_auto_decoder(&ls, 104857600, 0) != LZMA_OK) {
            return false;
        }
        std::vector<uint8_t> obuf(DirectBuffer);
        bool ended = false;
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool, const Sink &sink) {
            ls.next_in = reinterpret_cast<const uint8_t *>(p);
            ls.avail_in = n;
            while (!ended && ls.avail_in > 0) {
                ls.next_out = obuf.data();
                ls.avail_out = obuf.size();
                const lzma_ret r = lzma_code(&ls, LZMA_RUN);
                sink(reinterpret_cast<const char *>(obuf.data()), obuf.size() - ls.avail_out);
                if (r == LZMA_STREAM_END) {
                    ended = true;
                } else if (r != LZMA_OK) {
                    return false;
                }
            }
            return true;
        });
        lzma_end(&ls);
        return ok && ended;
    };
    return d;
}

Direct zstdDirect()
{
    Direct d;
    d.compress = [](const QString &in, const QString &out) {
        // No parameter is set on the context, so it compresses at the library's default level.
        ZSTD_CStream *cs = ZSTD_createCStream();
        std::vector<char> obuf(DirectBuffer);
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool last, const Sink &sink) {
            ZSTD_inBuffer input = {p, n, 0};
            size_t r;
            do {
                ZSTD_outBuffer output = {obuf.data(), obuf.size(), 0};
                // The result counts bytes still to be flushed when ending the frame, so the last
                // piece repeats until it is 0. With ZSTD_e_continue it is merely a hint, and the
                // loop looks at the consumed input instead.
                r = ZSTD_compressStream2(cs, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
                if (ZSTD_isError(r)) {
                    return false;
                }
                sink(obuf.data(), output.pos);
            } while (input.pos < input.size || (last && r != 0));
            return true;
        });
        ZSTD_freeCStream(cs);
        return ok;
    };
    d.decompress = [](const QString &in, const QString &out) {
        ZSTD_DStream *ds = ZSTD_createDStream();
        std::vector<char> obuf(DirectBuffer);
        bool ended = false;
        const bool ok = directRun(in, out, [&](const char *p, size_t n, bool, const Sink &sink) {
            ZSTD_inBuffer input = {p, n, 0};
            // The decoder can hold decoded data after taking all its input, so input alone does
            // not end this loop. It stops when the input is used up and the output buffer was not
            // filled.
            while (!ended) {
                ZSTD_outBuffer output = {obuf.data(), obuf.size(), 0};
                const size_t r = ZSTD_decompressStream(ds, &output, &input);
                if (ZSTD_isError(r)) {
                    return false;
                }
                sink(obuf.data(), output.pos);
                // Zero means that a frame is fully decoded and flushed; whatever follows that
                // frame is not decoded.
                ended = r == 0;
                if (input.pos == input.size && output.pos < output.size) {
                    break;
                }
            }
            return true;
        });
        ZSTD_freeDStream(ds);
        return ok && ended;
    };
    return d;
}

// Both values start far above any real run, so the first measurement replaces them. The two
// minimums are kept apart and may come from different runs.
struct Timing {
    double wall = 1e30; // seconds, best run
    double cpu = 1e30; // CPU seconds of this process, best run: less disturbed by other load
};

// This clock adds up the CPU time of all threads in the process, so a codec working on several
// threads can show more CPU time than wall time.
double cpuNow()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs once and lowers t where this run was faster: wall times of 1.3, 1.1 and 1.2 s leave 1.1. A
// failed run ends the whole program, so its time never enters a result.
void measure(Timing &t, const char *what, const std::function<bool()> &run)
{
    QElapsedTimer timer;
    const double cpu0 = cpuNow();
    timer.start();
    if (!run()) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
    t.wall = qMin(t.wall, double(timer.nsecsElapsed()) / 1e9);
    t.cpu = qMin(t.cpu, cpuNow() - cpu0);
}

// --stream: one file through the device, file to file.
int streamMain(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s --stream compress|decompress gzip|bzip2|xz|zstd|lz4|lzip THREADS IN OUT\n",
                     argv[0]);
        return 2;
    }
    const QByteArray direction = argv[2];
    const QByteArray codec = argv[3];
    // lz4 and lzip can be chosen here but not in the table, where each codec needs a direct
    // counterpart.
    const Type type = codec == "gzip" ? LumCompressionDevice::GzipCompression
        : codec == "bzip2"            ? LumCompressionDevice::Bzip2Compression
        : codec == "xz"               ? LumCompressionDevice::XzCompression
        : codec == "zstd"             ? LumCompressionDevice::ZstdCompression
        : codec == "lz4"              ? LumCompressionDevice::Lz4Compression
        : codec == "lzip"             ? LumCompressionDevice::LzipCompression
                                      : LumCompressionDevice::NoCompression;
    const QString in = QString::fromLocal8Bit(argv[5]);
    const QString out = QString::fromLocal8Bit(argv[6]);
    const bool compressing = direction == "compress";
    // plain is the uncompressed file and dev the compressed one in both directions; only their
    // roles as source and target change.
    QFile plain(compressing ? in : out);
    LumCompressionDevice dev(compressing ? out : in, type);
    dev.setThreadCount(atoi(argv[4]));
    if (!plain.open(compressing ? QIODevice::ReadOnly : QIODevice::WriteOnly)
        || !dev.open(compressing ? QIODevice::WriteOnly : QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open\n");
        return 1;
    }
    // Casting one arm gives the conditional the common type QIODevice, so a single copy loop
    // serves both directions.
    QIODevice &from = compressing ? static_cast<QIODevice &>(plain) : dev;
    QIODevice &to = compressing ? static_cast<QIODevice &>(dev) : plain;
    std::vector<char> buf(DeviceChunk);
    qint64 n;
    while ((n = from.read(buf.data(), DeviceChunk)) > 0) {
        if (to.write(buf.data(), n) != n) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
    }
    // Closed before the error is checked, so that problems in finishing the compressed file reach
    // the exit code.
    dev.close();
    plain.close();
    return n == 0 && dev.error() == QFileDevice::NoError ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--stream") == 0) {
        QCoreApplication app(argc, argv);
        return streamMain(argc, argv);
    }
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [MiB] [repetitions]\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // The shift applies to the whole conditional and turns MiB into bytes: the default 64 becomes
    // 67108864.
    const qint64 size = (argc > 2 ? atoll(argv[2]) : 64) << 20;
    const int reps = argc > 3 ? atoi(argv[3]) : 3;
    // An empty list means no filter, so all codecs of the table run.
    const QStringList only = argc > 4 ? QString::fromLocal8Bit(argv[4]).split(QLatin1Char(',')) : QStringList();
    const QString payload = dir + QStringLiteral("/payload.bin");
    writePayload(payload, size);
    const QByteArray payloadHash = fileHash(payload);
    // Decimal megabytes, unlike the MiB of the argument: 64 MiB counts as 67.1 MB in the rates.
    const double mb = double(size) / 1e6;

    struct Codec {
        const char *name;
        Type type;
        Direct direct;
    };
    // A new row needs both a device type and a Direct, as the loop below calls both; the name also
    // becomes the file suffix and the filter word.
    const Codec codecs[] = {
        {"gzip", LumCompressionDevice::GzipCompression, zlibDirect()},
        {"bzip2", LumCompressionDevice::Bzip2Compression, bzip2Direct()},
        {"xz", LumCompressionDevice::XzCompression, xzDirect()},
        {"zstd", LumCompressionDevice::ZstdCompression, zstdDirect()},
    };
    std::printf("payload %.1f MB mixed text and binary, best of %d runs, MB/s of uncompressed data, size = "
                "compressed/original\n",
                mb, reps);
    std::printf("%-6s %-10s %29s %29s\n", "", "", "--------- wall time --------", "---------- CPU time ---------");
    std::printf("%-6s %-10s %9s %9s %8s %9s %9s %8s %7s\n", "codec", "direction", "device", "direct", "dev/dir",
                "device", "direct", "dev/dir", "size");
    for (const Codec &c : codecs) {
        if (!only.isEmpty() && !only.contains(QLatin1String(c.name))) {
            continue;
        }
        const QString ours = dir + QStringLiteral("/device.") + QLatin1String(c.name);
        const QString theirs = dir + QStringLiteral("/direct.") + QLatin1String(c.name);
        const QString back = dir + QStringLiteral("/back.bin");
        Timing devC, dirC, devD, dirD;
        // Device and direct runs alternate, so a slow change in the machine's load affects both
        // sides alike.
        for (int i = 0; i < reps; ++i) {
            measure(devC, "device compression", [&] { return deviceCompress(c.type, payload, ours); });
            measure(dirC, "direct compression", [&] { return c.direct.compress(payload, theirs); });
        }
        // Both decoders read the same file, the one the device wrote.
        for (int i = 0; i < reps; ++i) {
            measure(devD, "device decompression", [&] { return deviceDecompress(c.type, ours, back); });
            // Hashed outside measure, so the check costs no measured time. It has to come before
            // the direct decoder overwrites the same file.
            if (fileHash(back) != payloadHash) {
                std::fprintf(stderr, "%s: device round trip differs\n", c.name);
                return 1;
            }
            measure(dirD, "direct decompression", [&] { return c.direct.decompress(ours, back); });
            if (fileHash(back) != payloadHash) {
                std::fprintf(stderr, "%s: direct decoding of the device's stream differs\n", c.name);
                return 1;
            }
        }
        // Taken from the device's file; the size the direct codec reached is not printed.
        const double ratio = double(QFile(ours).size()) / double(size);
        // The dev/dir columns divide the direct time by the device time, so above 1 the device is
        // faster: 2.0 s direct against 1.6 s gives 1.250.
        auto row = [&](const char *direction, const Timing &dev, const Timing &dir) {
            std::printf("%-6s %-10s %9.1f %9.1f %8.3f %9.1f %9.1f %8.3f %7.3f\n", c.name, direction, mb / dev.wall,
                        mb / dir.wall, dir.wall / dev.wall, mb / dev.cpu, mb / dir.cpu, dir.cpu / dev.cpu, ratio);
        };
        row("compress", devC, dirC);
        row("decompress", devD, dirD);
        // Makes a finished codec's rows appear at once even when the output goes to a pipe or
        // file.
        std::fflush(stdout);
    }
    return 0;
}
