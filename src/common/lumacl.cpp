/*
 * Converts ACLs between their text form and the kernel's binary attribute, and brings text into
 * one fixed order and spelling. Both forms pass through a list of Entry values sorted by tag, so
 * text made from an attribute looks like normalized text. Going back to binary, names are turned
 * into ids and the entries are sorted once more, by id within a tag. Names and ids are looked up
 * among this system's accounts, so the same text can give other ids elsewhere. No state is kept
 * between calls.
 */
#include "lumacl_p.h"

#include "lumaccounts_p.h"

#include <QList>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// The kernel's attribute layout: a version word, then per entry a 16-bit
// tag, 16-bit permissions and a 32-bit id, all little-endian.
constexpr quint32 AttributeVersion = 2;
constexpr int EntrySize = 8;
// The id written for entries that name no particular user or group.
constexpr quint32 NoId = 0xffffffff;

// These values are read from and written to the attribute unchanged, so they cannot be renumbered.
enum Tag : quint16 {
    UserObj = 0x01,
    User = 0x02,
    GroupObj = 0x04,
    Group = 0x08,
    Mask = 0x10,
    Other = 0x20,
};

// getfacl's order of the tags
int rank(quint16 tag)
{
    switch (tag) {
    case UserObj:
        return 0;
    case User:
        return 1;
    case GroupObj:
        return 2;
    case Group:
        return 3;
    case Mask:
        return 4;
    // Other and unknown tags share rank 5; fromAttribute() relies on this to find the unknown
    // ones.
    default:
        return 5;
    }
}

// One line of a text ACL. The qualifier is the name or number of a user or group, and perms holds
// the three characters made by permsText().
struct Entry {
    quint16 tag = 0;
    QString qualifier;
    QString perms;
};

// The words "user" and "group" each stand for two tags, told apart by the qualifier: "user::rwx"
// is the owner, "user:joe:rwx" a named user.
bool parseTag(const QString &word, bool hasQualifier, quint16 *tag)
{
    if (word == QLatin1String("user") || word == QLatin1String("u")) {
        *tag = hasQualifier ? User : UserObj;
    } else if (word == QLatin1String("group") || word == QLatin1String("g")) {
        *tag = hasQualifier ? Group : GroupObj;
    } else if (word == QLatin1String("mask") || word == QLatin1String("m")) {
        *tag = Mask;
    } else if (word == QLatin1String("other") || word == QLatin1String("o")) {
        *tag = Other;
    } else {
        return false;
    }
    return true;
}

QString tagName(quint16 tag)
{
    switch (tag) {
    case UserObj:
    case User:
        return QStringLiteral("user");
    case GroupObj:
    case Group:
        return QStringLiteral("group");
    case Mask:
        return QStringLiteral("mask");
    default:
        return QStringLiteral("other");
    }
}

// "rwx" with '-' for what is not granted; also takes the letters in any
// order and missing dashes, as setfacl does.
bool parsePerms(const QString &text, quint16 *perms)
{
    *perms = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('r')) {
            *perms |= 4;
        } else if (c == QLatin1Char('w')) {
            *perms |= 2;
        } else if (c == QLatin1Char('x')) {
            *perms |= 1;
        } else if (c != QLatin1Char('-')) {
            return false;
        }
    }
    // Empty text is refused, while "---" is valid and grants nothing. "xr" gives 5, which
    // permsText() writes as "r-x".
    return !text.isEmpty();
}

QString permsText(quint16 perms)
{
    return QString(QLatin1Char(perms & 4 ? 'r' : '-')) + QLatin1Char(perms & 2 ? 'w' : '-')
        + QLatin1Char(perms & 1 ? 'x' : '-');
}

// The entries of a text ACL; comments and blanks are skipped.
bool parseText(const QString &text, QList<Entry> *entries)
{
    QString plain = text;
    // With commas turned into line ends, the short form "u::rwx,g::r-x" goes through the same loop
    // as the long one.
    plain.replace(QLatin1Char(','), QLatin1Char('\n'));
    const QStringList lines = plain.split(QLatin1Char('\n'));
    for (QString line : lines) {
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            line.truncate(hash);
        }
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        // bsdtar adds the numeric id as a fourth field
        const QStringList fields = line.split(QLatin1Char(':'));
        Entry entry;
        quint16 perms = 0;
        // In "user:joe:rwx:1001" the fourth field is accepted but not used. "default:user::rwx"
        // has four fields as well, but fails on its tag word. One bad line refuses the whole text,
        // and the list may then hold the earlier lines, so callers must not use it.
        if (fields.size() < 3 || fields.size() > 4
            || !parseTag(fields.at(0).trimmed(), !fields.at(1).isEmpty(), &entry.tag)
            || !parsePerms(fields.at(2).trimmed(), &perms)) {
            return false;
        }
        entry.qualifier = fields.at(1).trimmed();
        entry.perms = permsText(perms);
        entries->append(entry);
    }
    // The sort is stable, so named entries with the same tag keep the order in which they were
    // given.
    std::stable_sort(entries->begin(), entries->end(),
                     [](const Entry &a, const Entry &b) { return rank(a.tag) < rank(b.tag); });
    return true;
}

QString joined(const QList<Entry> &entries)
{
    QString text;
    for (const Entry &entry : entries) {
        text += tagName(entry.tag) + QLatin1Char(':') + entry.qualifier + QLatin1Char(':') + entry.perms
            + QLatin1Char('\n');
    }
    return text;
}

} // namespace

namespace LumAcl {

// The result is empty both for text that cannot be parsed and for text without entries.
QString normalized(const QString &text)
{
    QList<Entry> entries;
    return parseText(text, &entries) ? joined(entries) : QString();
}

QString fromAttribute(const QByteArray &value)
{
    // The size must be the version word plus whole entries: 28 bytes hold (28 - 4) / 8 = 3. The
    // length is tested first, so the version is not read from a value shorter than 4 bytes.
    if (value.size() < 4 || (value.size() - 4) % EntrySize != 0
        || qFromLittleEndian<quint32>(value.constData()) != AttributeVersion) {
        return QString();
    }
    QList<Entry> entries;
    for (qsizetype at = 4; at < value.size(); at += EntrySize) {
        const char *raw = value.constData() + at;
        Entry entry;
        entry.tag = qFromLittleEndian<quint16>(raw);
        entry.perms = permsText(qFromLittleEndian<quint16>(raw + 2));
        const quint32 id = qFromLittleEndian<quint32>(raw + 4);
        // A single unknown tag rejects the whole attribute; otherwise tagName() would present it
        // as "other".
        if (rank(entry.tag) == 5 && entry.tag != Other) {
            return QString();
        }
        if (entry.tag == User || entry.tag == Group) {
            const QString name =
                entry.tag == User ? LumAccounts::userName(uid_t(id)) : LumAccounts::groupName(gid_t(id));
            // An id without an account here is kept as its number, which toAttribute() can turn
            // back into an id.
            entry.qualifier = name.isEmpty() ? QString::number(id) : name;
        }
        entries.append(entry);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return rank(a.tag) < rank(b.tag); });
    return joined(entries);
}

bool toAttribute(const QString &text, QByteArray *value)
{
    QList<Entry> entries;
    // Text with nothing but comments or blanks parses, but has no entries to store and fails here.
    if (!parseText(text, &entries) || entries.isEmpty()) {
        return false;
    }
    struct Raw {
        quint16 tag;
        quint16 perms;
        quint32 id;
    };
    QList<Raw> raw;
    for (const Entry &entry : std::as_const(entries)) {
        Raw r{entry.tag, 0, NoId};
        parsePerms(entry.perms, &r.perms);
        if (entry.tag == User || entry.tag == Group) {
            bool numeric = false;
            const uint number = entry.qualifier.toUInt(&numeric);
            const QByteArray name = entry.qualifier.toLocal8Bit();
            uid_t uid = 0;
            gid_t gid = 0;
            // The name is looked up before the number is used, so an account whose name is "1000"
            // wins over the id 1000. A qualifier that is neither a known name nor a number fails
            // the whole conversion.
            if (entry.tag == User && LumAccounts::userId(name, &uid)) {
                r.id = quint32(uid);
            } else if (entry.tag == Group && LumAccounts::groupId(name, &gid)) {
                r.id = quint32(gid);
            } else if (numeric) {
                r.id = quint32(number);
            } else {
                return false;
            }
        }
        raw.append(r);
    }
    // the kernel takes named entries only in the order of their ids
    std::stable_sort(raw.begin(), raw.end(), [](const Raw &a, const Raw &b) {
        // Ids are compared only within one tag: users 1002 and 1001 come out as 1001, 1002, and
        // both stay ahead of the groups.
        return rank(a.tag) != rank(b.tag) ? rank(a.tag) < rank(b.tag) : a.id < b.id;
    });
    // The output is first changed here, so a failed call leaves it as it was. Three entries need 4
    // + 3 * 8 = 28 bytes.
    value->resize(4 + raw.size() * EntrySize);
    char *out = value->data();
    qToLittleEndian<quint32>(AttributeVersion, out);
    out += 4;
    for (const Raw &r : std::as_const(raw)) {
        // Writing field by field fixes the offsets and the byte order whatever the host's own
        // layout is.
        qToLittleEndian<quint16>(r.tag, out);
        qToLittleEndian<quint16>(r.perms, out + 2);
        qToLittleEndian<quint32>(r.id, out + 4);
        out += EntrySize;
    }
    return true;
}

} // namespace LumAcl
