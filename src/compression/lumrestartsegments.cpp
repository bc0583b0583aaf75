#include "lumrestartsegments_p.h"

#include "lumcodecs_p.h"
#include "lumrestartdecoder_p.h"

#include <QCoreApplication>

#include <cstring>

namespace {

// A stretch short of this is joined to the next: a job must be worth more
// than handing it over.
constexpr qint64 MinStretch = 1 << 20;
// Four decoders outpace whoever writes what they decode.
constexpr qint64 MostInFlight = 4;
// Stretches are held whole: points further apart (a long archive whose
// points thinned out to fit their share of memory) are decoded on one
// thread instead, as the heap would keep far more than the stretches.
constexpr qint64 MaxStretch = 4 << 20;

} // namespace

struct LumRestartSegments::Stretch {
    qint64 from = 0;
    qint64 length = 0;
    QByteArray data;
    LumStatus failure;
};

LumRestartSegments::LumRestartSegments(const LumRestartDecoder &points, qint64 end, const LumJobContext &context,
                                       qint64 memoryLimit)
    : m_points(points)
    , m_bounds(bounds(points.pointOffsets(), end))
    , m_buffers(size_t(MostInFlight + 1))
    , m_jobs(context, qMax(1, inFlightFor(m_bounds, context.threads(), memoryLimit)))
{
    // made here, as the buffers are: what a job's thread takes stays with
    // that thread's heap once freed
    const int decoders = inFlightFor(m_bounds, context.threads(), memoryLimit);
    for (int i = 0; i < decoders; ++i) {
        std::unique_ptr<LumRestartDecoder> decoder = m_points.frozenCopy();
        decoder->open();
        decoder->takeBuffer();
        m_decoders.push_back(std::move(decoder));
    }
    setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

LumRestartSegments::~LumRestartSegments()
{
    m_jobs.abandon();
}

QList<qint64> LumRestartSegments::bounds(const QList<qint64> &points, qint64 end)
{
    QList<qint64> result{0};
    for (const qint64 p : points) {
        if (p >= end) {
            break;
        }
        if (p - result.constLast() >= MinStretch) {
            result.append(p);
        }
    }
    if (end > result.constLast()) {
        result.append(end);
    }
    return result;
}

// Stretches are held whole until read: the one being read and those in
// flight fit a 32nd of the memory limit, at most MostInFlight ahead. One
// ahead already keeps a decoder busy beside whoever writes the bytes.
int LumRestartSegments::inFlightFor(const QList<qint64> &bounds, int threads, qint64 memoryLimit)
{
    qint64 longest = 1;
    for (qsizetype i = 1; i < bounds.size(); ++i) {
        longest = qMax(longest, bounds.at(i) - bounds.at(i - 1));
    }
    const qint64 most = qMin<qint64>(MostInFlight, 2 * qint64(LumJobContext::effectiveThreads(threads)));
    const qint64 fits = memoryLimit > 0 ? memoryLimit / 32 / longest - 1 : most;
    return int(qBound<qint64>(0, fits, most));
}

bool LumRestartSegments::worthIt(const LumRestartDecoder &points, qint64 end, int threads, qint64 memoryLimit)
{
    const int effective = LumJobContext::effectiveThreads(threads);
    if (effective < 2 || end <= 0) {
        return false;
    }
    const QList<qint64> b = bounds(points.pointOffsets(), end);
    for (qsizetype i = 1; i < b.size(); ++i) {
        if (b.at(i) - b.at(i - 1) > MaxStretch) {
            return false;
        }
    }
    return b.size() > 2 && inFlightFor(b, threads, memoryLimit) >= 1;
}

LumStatus LumRestartSegments::status() const
{
    return m_failure;
}

std::unique_ptr<LumRestartDecoder> LumRestartSegments::takeDecoder()
{
    std::lock_guard<std::mutex> lock(m_decodersMutex);
    if (!m_decoders.empty()) {
        std::unique_ptr<LumRestartDecoder> decoder = std::move(m_decoders.back());
        m_decoders.pop_back();
        return decoder;
    }
    std::unique_ptr<LumRestartDecoder> decoder = m_points.frozenCopy();
    decoder->open();
    return decoder;
}

void LumRestartSegments::giveDecoder(std::unique_ptr<LumRestartDecoder> decoder)
{
    std::lock_guard<std::mutex> lock(m_decodersMutex);
    m_decoders.push_back(std::move(decoder));
}

void LumRestartSegments::decodeStretch(Stretch &stretch)
{
    std::unique_ptr<LumRestartDecoder> decoder = takeDecoder();
    qint64 done = 0;
    while (done < stretch.length && decoder->status().isOk()) {
        const qint64 got = decoder->read(stretch.from + done, stretch.data.data() + done, stretch.length - done);
        if (got <= 0) {
            break;
        }
        done += got;
    }
    if (done < stretch.length) {
        // the file is shorter, or differs, from when it was listed
        stretch.failure = decoder->status().failed()
            ? decoder->status()
            : LumStatus::cutShort(
                QCoreApplication::translate("LumCompressionDevice", "The compressed data ends unexpectedly"));
        return;
    }
    // A long gzip member has its CRC only at its end: each stretch is
    // checked against what the listing saw instead, so that a file changed
    // since then fails as damaged.
    quint32 expected = 0;
    if (m_points.stretchCrc(stretch.from, stretch.from + stretch.length, &expected)
        && LumCodecs::updateCrc32(0, stretch.data.constData(), stretch.length) != expected) {
        stretch.failure =
            LumStatus(LumArchive::CorruptDataError,
                      QCoreApplication::translate("LumCompressionDevice", "The compressed data is damaged"));
        return;
    }
    giveDecoder(std::move(decoder));
}

// Brings the next decoded stretch to m_current, starting jobs ahead of it.
// The stretches before a failed one still come, so that the failure shows
// where its bytes would have been.
bool LumRestartSegments::fillCurrent()
{
    for (;;) {
        if (!m_ready.empty()) {
            m_buffers.give(std::move(m_current));
            m_current = std::move(m_ready.front());
            m_ready.pop_front();
            m_currentPos = 0;
            return true;
        }
        if (m_failure.failed()) {
            setErrorString(m_failure.text());
            return false;
        }
        if (m_next + 1 < m_bounds.size()) {
            auto stretch = std::make_shared<Stretch>();
            stretch->from = m_bounds.at(m_next);
            stretch->length = m_bounds.at(m_next + 1) - stretch->from;
            stretch->data = m_buffers.take(qsizetype(stretch->length));
            ++m_next;
            m_jobs.submit([this, stretch] { decodeStretch(*stretch); },
                          [this, stretch] {
                              if (stretch->failure.failed()) {
                                  m_failure = stretch->failure;
                                  return false;
                              }
                              m_ready.push_back(std::move(stretch->data));
                              return true;
                          });
            continue;
        }
        if (!m_finished) {
            m_finished = true;
            m_jobs.finish();
            continue;
        }
        return false;
    }
}

qint64 LumRestartSegments::readData(char *data, qint64 maxSize)
{
    if (m_currentPos >= m_current.size() && !fillCurrent()) {
        return m_failure.failed() ? -1 : 0;
    }
    const qint64 n = qMin(maxSize, qint64(m_current.size()) - m_currentPos);
    std::memcpy(data, m_current.constData() + m_currentPos, size_t(n));
    m_currentPos += n;
    return n;
}
