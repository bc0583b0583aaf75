#ifndef LUMRESTARTSEGMENTS_P_H
#define LUMRESTARTSEGMENTS_P_H

#include "lumarchive_export.h"
#include "lumjobs_p.h"
#include "lumstatus_p.h"

#include <QIODevice>
#include <QList>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class LumRestartDecoder;

/*!
 * The decoded bytes of a compressed file, from its start to \a end, read
 * in order while several threads decode ahead: every stretch between two
 * restart points of a listed file is a job of its own, so one long gzip
 * member decodes as fast as the threads allow instead of at one zlib's
 * pace. A stretch must decode to exactly the length the points say; if the
 * file changed since it was listed, that shows as a failure.
 *
 * Memory: the stretches in flight and the one being read, within a 32nd
 * of \a memoryLimit.
 */
class LUM_AUTOTEST_EXPORT LumRestartSegments : public QIODevice, public LumStatusSource
{
public:
    LumRestartSegments(const LumRestartDecoder &points, qint64 end, const LumJobContext &context, qint64 memoryLimit);
    ~LumRestartSegments() override;
    Q_DISABLE_COPY(LumRestartSegments)

    /*! Whether the points give \a threads enough stretches to share, within \a memoryLimit. */
    static bool worthIt(const LumRestartDecoder &points, qint64 end, int threads, qint64 memoryLimit);

    bool isSequential() const override { return true; }
    /*! Ok, or why a stretch could not be decoded. */
    LumStatus status() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    struct Stretch;
    static QList<qint64> bounds(const QList<qint64> &points, qint64 end);
    static int inFlightFor(const QList<qint64> &bounds, int threads, qint64 memoryLimit);
    void decodeStretch(Stretch &stretch);
    std::unique_ptr<LumRestartDecoder> takeDecoder();
    void giveDecoder(std::unique_ptr<LumRestartDecoder> decoder);
    bool fillCurrent();

    const LumRestartDecoder &m_points;
    QList<qint64> m_bounds;
    LumBufferPool m_buffers;
    LumOrderedJobs m_jobs;
    std::mutex m_decodersMutex;
    std::vector<std::unique_ptr<LumRestartDecoder>> m_decoders;
    std::deque<QByteArray> m_ready;
    QByteArray m_current;
    qint64 m_currentPos = 0;
    qsizetype m_next = 0;
    bool m_finished = false;
    LumStatus m_failure;
};

#endif
