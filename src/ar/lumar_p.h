#ifndef LUMAR_P_H
#define LUMAR_P_H

#include <QByteArray>
#include <QString>

// One member's 60-byte header, as the ar format lays it out: space-padded
// ASCII fields, then "`\n"; the data follows, padded to an even offset.
struct LumArHeader {
    QByteArray name; // as stored, cut at a NUL
    int time = 0;
    int mode = 0;
    qint64 size = 0;

    static constexpr qint64 MagicLength = 7; // "!<arch>" (the line feed is skipped as padding)
    static constexpr qint64 Size = 60;

    enum class Parsed { Ok, BadMagic, BadSize };
    // Parses the Size bytes of a header.
    static Parsed parse(const QByteArray &bytes, LumArHeader *header);
    // The long-name table's text for a "/123" name, in *name; false when
    // the table has no such place.
    static bool resolveLongName(const QByteArray &longNames, QByteArray *name);
    // The name a member's entry gets; empty for one that names no file.
    static QByteArray entryName(const QByteArray &name);
};

#endif
