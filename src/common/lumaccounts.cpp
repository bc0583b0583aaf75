#include "lumaccounts_p.h"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {
// A group with a great many members needs a large buffer; past this one
// the entry counts as not found rather than growing without end.
constexpr size_t MaxBuffer = size_t(16) << 20;

// Runs lookup(entry, buffer, size, result) with a buffer as large as the
// system suggests, doubled while it is too small, and hands a found entry
// to take() while its strings are still valid.
template<typename Entry, typename Lookup, typename Take>
bool lookUp(int sizeHint, Lookup lookup, Take take)
{
    const long hint = ::sysconf(sizeHint);
    std::vector<char> buffer(hint > 0 ? size_t(hint) : size_t(1024));
    for (;;) {
        Entry entry;
        Entry *result = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < MaxBuffer) {
            buffer.resize(buffer.size() * 2);
        } else if (error != EINTR) {
            if (error != 0 || !result) {
                return false;
            }
            take(*result);
            return true;
        }
    }
}
} // namespace

QString LumAccounts::userName(uid_t uid)
{
    QString name;
    lookUp<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [uid](passwd *entry, char *buffer, size_t size, passwd **result) {
            return ::getpwuid_r(uid, entry, buffer, size, result);
        },
        [&name](const passwd &entry) { name = QString::fromLocal8Bit(entry.pw_name ? entry.pw_name : ""); });
    return name;
}

QString LumAccounts::groupName(gid_t gid)
{
    QString name;
    lookUp<group>(
        _SC_GETGR_R_SIZE_MAX,
        [gid](group *entry, char *buffer, size_t size, group **result) {
            return ::getgrgid_r(gid, entry, buffer, size, result);
        },
        [&name](const group &entry) { name = QString::fromLocal8Bit(entry.gr_name ? entry.gr_name : ""); });
    return name;
}

bool LumAccounts::userId(const QByteArray &name, uid_t *uid)
{
    return lookUp<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [&name](passwd *entry, char *buffer, size_t size, passwd **result) {
            return ::getpwnam_r(name.constData(), entry, buffer, size, result);
        },
        [uid](const passwd &entry) { *uid = entry.pw_uid; });
}

bool LumAccounts::groupId(const QByteArray &name, gid_t *gid)
{
    return lookUp<group>(
        _SC_GETGR_R_SIZE_MAX,
        [&name](group *entry, char *buffer, size_t size, group **result) {
            return ::getgrnam_r(name.constData(), entry, buffer, size, result);
        },
        [gid](const group &entry) { *gid = entry.gr_gid; });
}
