#ifndef LUMCALLBACK_P_H
#define LUMCALLBACK_P_H

#include <utility>

/*!
 * Calls the caller's \a callback with \a args and returns its answer. The
 * library itself never throws, but a caller's callback may: unwinding
 * through the library would leave worker jobs running on freed state, so a
 * throw stops here, sets \a threw and answers false (stop).
 *
 * Every std::function the API takes is called through this, and only this
 * place catches.
 */
template<typename Callback, typename... Args>
bool lumCallHandler(const Callback &callback, bool *threw, Args &&...args) noexcept
{
    try {
        return callback(std::forward<Args>(args)...);
    } catch (...) {
        *threw = true;
        return false;
    }
}

/*!
 * As lumCallHandler(), for a \a callback that answers with a value: a throw
 * sets \a threw and answers a default-made value.
 */
template<typename Result, typename Callback, typename... Args>
Result lumCallForValue(const Callback &callback, bool *threw, Args &&...args) noexcept
{
    try {
        return callback(std::forward<Args>(args)...);
    } catch (...) {
        *threw = true;
        return Result();
    }
}

#endif
