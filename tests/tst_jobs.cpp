// The job engine every parallel path runs on: order, bounds, failures,
// cancel, pools that are small or busy, and reused buffers.

#include "lumcompressiondevice.h"
#include "lumjobs_p.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <thread>

class TestJobs : public QObject
{
    Q_OBJECT

private slots:
    void orderedResults_data();
    void orderedResults();
    void firstFailureWins();
    void parallelForCancel_data();
    void parallelForCancel();
    void parallelForStopsOnFailure();
    void nestedOnOneThread();
    void busyPool();
    void longJobOnOneThread();
    void writeBehindOnSmallPool_data();
    void writeBehindOnSmallPool();
    void buffersReused();
    void memoryBudget();
};

void TestJobs::orderedResults_data()
{
    QTest::addColumn<int>("poolThreads");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("maxInFlight");
    QTest::newRow("one thread") << 4 << 1 << 0;
    QTest::newRow("four threads") << 4 << 4 << 0;
    QTest::newRow("three in flight") << 8 << 8 << 3;
    QTest::newRow("pool of one") << 1 << 4 << 0;
}

void TestJobs::orderedResults()
{
    QFETCH(int, poolThreads);
    QFETCH(int, threads);
    QFETCH(int, maxInFlight);
    QThreadPool pool;
    pool.setMaxThreadCount(poolThreads);
    const LumJobContext context(&pool, threads);
    LumOrderedJobs jobs(context, maxInFlight);
    const int bound = maxInFlight > 0 ? maxInFlight : 2 * threads;
    const Qt::HANDLE caller = QThread::currentThreadId();
    QList<int> consumed;
    bool consumedOnCaller = true;
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        auto result = std::make_shared<int>(-1);
        // Later jobs finish first now and then: order must not follow timing.
        const auto work = [i, result] {
            if (i % 3 == 0) {
                QThread::usleep(500);
            }
            *result = i;
        };
        const auto consume = [&consumed, &consumedOnCaller, caller, result] {
            consumedOnCaller = consumedOnCaller && QThread::currentThreadId() == caller;
            consumed.append(*result);
            return true;
        };
        QVERIFY(jobs.submit(work, consume));
        QVERIFY(jobs.inFlight() <= bound);
    }
    QVERIFY(jobs.finish());
    QCOMPARE(jobs.inFlight(), 0);
    QVERIFY(consumedOnCaller);
    QList<int> expected;
    for (int i = 0; i < count; ++i) {
        expected.append(i);
    }
    QCOMPARE(consumed, expected);
}

void TestJobs::firstFailureWins()
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    LumOrderedJobs jobs(LumJobContext(&pool, 4));
    std::atomic<int> started{0};
    QList<int> consumed;
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        const auto work = [&jobs, &started, i] {
            ++started;
            if (i == 5) {
                jobs.status().fail(LumArchive::WriteError, QStringLiteral("first"));
            }
        };
        refused = !jobs.submit(work, [&consumed, i] {
            consumed.append(i);
            return true;
        });
    }
    QVERIFY(refused);
    QVERIFY(!jobs.finish());
    QVERIFY(jobs.stopped());
    // A later failure does not replace the first.
    jobs.status().fail(LumArchive::ReadError, QStringLiteral("second"));
    QCOMPARE(jobs.status().status(), LumStatus(LumArchive::WriteError, QStringLiteral("first")));
    // Only jobs before the failing one are consumed, in order.
    QVERIFY(consumed.size() <= 5);
    for (int i = 0; i < consumed.size(); ++i) {
        QCOMPARE(consumed.at(i), i);
    }
    QVERIFY(started.load() < 1000);

    // A consumer that says stop stops the queue the same way.
    LumOrderedJobs serial(LumJobContext(&pool, 1));
    QVERIFY(serial.submit([] {}, [] { return true; }));
    QVERIFY(!serial.submit([] {}, [] { return false; }));
    QVERIFY(!serial.submit([] {}, [] { return true; }));
}

void TestJobs::parallelForCancel_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("four threads") << 4;
}

void TestJobs::parallelForCancel()
{
    QFETCH(int, threads);
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    constexpr qsizetype count = 10000;
    std::atomic<int> startedItems{0};
    std::atomic<int> finishedItems{0};
    int ticks = 0;
    const Qt::HANDLE caller = QThread::currentThreadId();
    bool tickOnCaller = true;
    std::atomic<bool> callerFlagRight{true};
    const bool completed = lumParallelFor(
        LumJobContext(&pool, threads), count,
        [&](qsizetype, bool onCaller) {
            if (onCaller != (QThread::currentThreadId() == caller)) {
                callerFlagRight = false;
            }
            ++startedItems;
            QThread::usleep(100);
            ++finishedItems;
        },
        [&] {
            tickOnCaller = tickOnCaller && QThread::currentThreadId() == caller;
            return ++ticks < 3;
        });
    QVERIFY(!completed);
    QVERIFY(tickOnCaller);
    QVERIFY(callerFlagRight.load());
    QCOMPARE(ticks, 3); // nothing asks again once it said stop
    QVERIFY(startedItems.load() < count);
    QCOMPARE(finishedItems.load(), startedItems.load()); // running ones finished

    // Without a tick every item runs once.
    std::vector<std::atomic<int>> seen(100);
    QVERIFY(lumParallelFor(LumJobContext(&pool, threads), qsizetype(seen.size()),
                           [&](qsizetype i, bool) { ++seen[size_t(i)]; }));
    for (const std::atomic<int> &n : seen) {
        QCOMPARE(n.load(), 1);
    }
}

void TestJobs::parallelForStopsOnFailure()
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    LumSharedStatus status;
    std::atomic<int> startedItems{0};
    lumParallelFor(
        LumJobContext(&pool, 4), 10000,
        [&](qsizetype i, bool) {
            ++startedItems;
            if (i == 10) {
                status.fail(LumArchive::CorruptDataError, QStringLiteral("broken"));
            }
            QThread::usleep(50);
        },
        {}, &status);
    QVERIFY(status.failed());
    QCOMPARE(status.status().kind(), LumArchive::CorruptDataError);
    QVERIFY(startedItems.load() < 10000);
}

// A pool of one thread whose jobs wait for jobs of their own on the same
// pool: whoever waits runs what no thread has taken.
void TestJobs::nestedOnOneThread()
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    const LumJobContext context(&pool, 4);
    std::atomic<int> inner{0};
    std::atomic<int> refused{0};
    QVERIFY(lumParallelFor(context, 8, [&](qsizetype, bool) {
        LumOrderedJobs jobs(context);
        for (int k = 0; k < 8; ++k) {
            if (!jobs.submit([&inner] { ++inner; }, [] { return true; })) {
                ++refused;
            }
        }
        if (!jobs.finish() || !lumParallelFor(context, 4, [&](qsizetype, bool) { ++inner; })) {
            ++refused;
        }
    }));
    QCOMPARE(refused.load(), 0);
    QCOMPARE(inner.load(), 8 * 12);
}

// Every thread of the pool is taken by work that waits for the test: the
// caller's thread does everything itself.
void TestJobs::busyPool()
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    QSemaphore release;
    QSemaphore blocking;
    for (int i = 0; i < 2; ++i) {
        pool.start([&] {
            blocking.release();
            release.acquire();
        });
    }
    blocking.acquire(2);
    const LumJobContext context(&pool, 4);
    LumOrderedJobs jobs(context);
    int sum = 0;
    for (int i = 0; i < 20; ++i) {
        auto value = std::make_shared<int>(0);
        QVERIFY(jobs.submit([value, i] { *value = i; },
                            [&sum, value] {
                                sum += *value;
                                return true;
                            }));
    }
    QVERIFY(jobs.finish());
    QCOMPARE(sum, 190);
    std::atomic<int> items{0};
    QVERIFY(lumParallelFor(context, 50, [&](qsizetype, bool) { ++items; }));
    QCOMPARE(items.load(), 50);
    LumLongJob longJob;
    QVERIFY(!longJob.start(&pool, [] {}));
    QVERIFY(!longJob.isRunning());
    release.release(2);
    pool.waitForDone();
}

void TestJobs::longJobOnOneThread()
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QSemaphore go;
    std::atomic<bool> ran{false};
    LumLongJob longJob;
    QVERIFY(longJob.start(&pool, [&] {
        go.acquire();
        ran = true;
    }));
    QVERIFY(longJob.isRunning());
    // The long job holds the only thread; other jobs still get done here.
    std::atomic<int> items{0};
    QVERIFY(lumParallelFor(LumJobContext(&pool, 4), 10, [&](qsizetype, bool) { ++items; }));
    QCOMPARE(items.load(), 10);
    LumLongJob second;
    QVERIFY(!second.start(&pool, [] {}));
    go.release();
    longJob.wait();
    QVERIFY(ran.load());
    QVERIFY(!longJob.isRunning());
}

void TestJobs::writeBehindOnSmallPool_data()
{
    QTest::addColumn<int>("poolThreads");
    QTest::addColumn<int>("type");
    QTest::newRow("gzip, pool of one") << 1 << int(LumCompressionDevice::GzipCompression);
    QTest::newRow("bzip2, pool of one") << 1 << int(LumCompressionDevice::Bzip2Compression);
    QTest::newRow("gzip, pool of two") << 2 << int(LumCompressionDevice::GzipCompression);
}

// A compressed file written with threads on a tiny pool (where the
// write-behind may take the only thread) gives the bytes of one thread.
void TestJobs::writeBehindOnSmallPool()
{
    QFETCH(int, poolThreads);
    QFETCH(int, type);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray data;
    for (qint64 i = 0; data.size() < 3 * 1024 * 1024; ++i) {
        data += QByteArray::number(i * 7919 % 100003) + ' ';
    }
    QThreadPool pool;
    pool.setMaxThreadCount(poolThreads);
    const auto compress = [&](int threads, const QString &name) {
        const QString path = dir.filePath(name);
        LumCompressionDevice dev(path, LumCompressionDevice::CompressionType(type));
        dev.setThreadCount(threads);
        dev.setThreadPool(&pool);
        if (!dev.open(QIODevice::WriteOnly) || dev.write(data) != data.size()) {
            return QByteArray();
        }
        dev.close();
        QFile file(path);
        QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // The gzip header's time is the clock's, not the data's.
        if (type == LumCompressionDevice::GzipCompression && bytes.size() > 8) {
            bytes.remove(4, 4);
        }
        return bytes;
    };
    const QByteArray serial = compress(1, QStringLiteral("one"));
    QVERIFY(!serial.isEmpty());
    QCOMPARE(compress(4, QStringLiteral("four")), serial);
}

void TestJobs::buffersReused()
{
    LumBufferPool buffers(2);
    QByteArray first = buffers.take(4096);
    QCOMPARE(first.size(), 4096);
    const char *memory = first.constData();
    buffers.give(std::move(first));
    QCOMPARE(buffers.kept(), size_t(1));
    QByteArray again = buffers.take(1000);
    QCOMPARE(again.constData(), memory); // the same memory, not a fresh one
    QCOMPARE(buffers.kept(), size_t(0));

    // A shared buffer would be copied on the next write: not kept.
    QByteArray shared = again;
    buffers.give(std::move(again));
    QCOMPARE(buffers.kept(), size_t(0));
    // At most as many as asked for are kept.
    for (int i = 0; i < 4; ++i) {
        buffers.give(QByteArray(16, 'x'));
    }
    QCOMPARE(buffers.kept(), size_t(2));

    // A state given back is the one the next job takes.
    struct Counter {
        int uses = 0;
    };
    LumStatePool<Counter> states;
    std::unique_ptr<Counter> state = states.take();
    ++state->uses;
    const Counter *kept = state.get();
    states.give(std::move(state));
    state = states.take();
    QCOMPARE(state.get(), kept);
    QCOMPARE(state->uses, 1);
    QCOMPARE(states.kept(), size_t(0));
    QVERIFY(states.take().get() != kept); // a second one at once is new
}

// Shares wait while the others hold too much; one above the limit runs
// alone; a thread that holds a share never waits for itself.
void TestJobs::memoryBudget()
{
    LumMemoryBudget budget(1000);
    {
        const LumMemoryBudget::Share big(&budget, 5000);
        const LumMemoryBudget::Share second(&budget, 600); // the same thread: no waiting
        QCOMPARE(budget.peak(), 5600);
    }
    LumMemoryBudget shared(1000);
    {
        const LumMemoryBudget::Share a(&shared, 400);
        std::thread other([&] { const LumMemoryBudget::Share b(&shared, 500); });
        other.join(); // fits beside a
        QCOMPARE(shared.peak(), 900);
    }
    std::atomic<bool> taken{false};
    auto first = std::make_unique<LumMemoryBudget::Share>(&shared, 600);
    std::thread other([&] {
        const LumMemoryBudget::Share share(&shared, 600);
        taken = true;
    });
    QVERIFY(!taken);
    first.reset(); // lets the other thread go on
    other.join();
    QVERIFY(taken);
    QCOMPARE(shared.peak(), 900); // the two never held 1200 at once
}

QTEST_GUILESS_MAIN(TestJobs)
#include "tst_jobs.moc"
