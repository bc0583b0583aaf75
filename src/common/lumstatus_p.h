#ifndef LUMSTATUS_P_H
#define LUMSTATUS_P_H

#include "lumarchive.h"

#include <QMutex>
#include <QString>

#include <atomic>

/*!
    \internal
    How an operation ended: an error kind and the text that tells a user
    why, set together. Hooks, codecs, devices and workers return or hold
    one; the archive takes it as it is, so the kind is decided where the
    failure is detected and never guessed from the text later.
*/
class LumStatus
{
public:
    LumStatus() = default;
    LumStatus(LumArchive::Error kind, const QString &text)
        : m_kind(kind)
        , m_text(text)
    {
    }

    static LumStatus success() { return LumStatus(); }

    bool isOk() const { return m_kind == LumArchive::NoError; }
    bool failed() const { return m_kind != LumArchive::NoError; }
    LumArchive::Error kind() const { return m_kind; }
    const QString &text() const { return m_text; }

    /*!
        Records \a other unless a failure is recorded already: the first
        failure is the one that tells what happened. Returns true when this
        status is still a success.
    */
    bool update(const LumStatus &other)
    {
        if (isOk() && other.failed()) {
            *this = other;
        }
        return isOk();
    }
    /*! As update(LumStatus(kind, text)); returns false, for "return fail(...)". */
    bool fail(LumArchive::Error kind, const QString &text)
    {
        update(LumStatus(kind, text));
        return false;
    }

    bool operator==(const LumStatus &other) const { return m_kind == other.m_kind && m_text == other.m_text; }
    bool operator!=(const LumStatus &other) const { return !(*this == other); }

private:
    LumArchive::Error m_kind = LumArchive::NoError;
    QString m_text;
};

/*!
    \internal
    A status that several threads may fail at once; the first failure wins.
    failed() is a cheap check for workers that should stop early.
*/
class LumSharedStatus
{
public:
    bool failed() const { return m_failed.load(std::memory_order_acquire); }

    void update(const LumStatus &status)
    {
        if (status.isOk() || failed()) {
            return;
        }
        QMutexLocker lock(&m_mutex);
        if (m_status.isOk()) {
            m_status = status;
            m_failed.store(true, std::memory_order_release);
        }
    }
    void fail(LumArchive::Error kind, const QString &text) { update(LumStatus(kind, text)); }

    LumStatus status() const
    {
        QMutexLocker lock(&m_mutex);
        return m_status;
    }

private:
    mutable QMutex m_mutex;
    LumStatus m_status;
    std::atomic<bool> m_failed{false};
};

#endif
