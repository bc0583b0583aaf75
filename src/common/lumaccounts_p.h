#ifndef LUMACCOUNTS_P_H
#define LUMACCOUNTS_P_H

// This system's users and groups by id and by name. The lookups use the
// reentrant calls, so archives read or extracted on different threads never
// share the C library's one static entry.

#include "lumarchive_export.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace LumAccounts {
/*! The name of user \a uid, empty when this system has no such user. */
LUM_AUTOTEST_EXPORT QString userName(uid_t uid);
/*! The name of group \a gid, empty when this system has no such group. */
LUM_AUTOTEST_EXPORT QString groupName(gid_t gid);
/*! Sets \a uid to the user named \a name; false when there is none. */
LUM_AUTOTEST_EXPORT bool userId(const QByteArray &name, uid_t *uid);
/*! Sets \a gid to the group named \a name; false when there is none. */
LUM_AUTOTEST_EXPORT bool groupId(const QByteArray &name, gid_t *gid);
} // namespace LumAccounts

#endif
