#ifndef LUMACL_P_H
#define LUMACL_P_H

// POSIX ACLs in the two forms they travel in: the text getfacl prints and
// tar's SCHILY.acl records carry, and the system.posix_acl_access and
// system.posix_acl_default attributes Linux keeps them in.

#include "lumarchive_export.h"

#include <QByteArray>
#include <QString>

namespace LumAcl {
/*!
 * \a text (entries separated by newlines or commas, tags possibly
 * abbreviated, bsdtar's trailing numeric ids included) in the form getfacl
 * prints: one "tag:qualifier:perms" entry per line, in getfacl's order,
 * each line ended by a newline. Empty when \a text holds no entry.
 */
LUM_AUTOTEST_EXPORT QString normalized(const QString &text);
/*!
 * The text form of the attribute value \a value; empty when it is no ACL.
 * Qualifiers are the names this system has for the ids, else the ids.
 */
LUM_AUTOTEST_EXPORT QString fromAttribute(const QByteArray &value);
/*!
 * The attribute value for the ACL \a text; false when an entry cannot be
 * understood or names a user or group this system does not know.
 */
LUM_AUTOTEST_EXPORT bool toAttribute(const QString &text, QByteArray *value);
/*! Names of the attributes that hold the access and the default ACL. */
inline const char *attributeName(bool defaultAcl)
{
    return defaultAcl ? "system.posix_acl_default" : "system.posix_acl_access";
}
} // namespace LumAcl

#endif
