/*
 * Declares an archive as a tree of entries plus a set of write calls. The public write calls are
 * not virtual; a format supplies the matching protected slots, so callers see one interface for
 * all formats. Contents go in either whole through writeFile(), or in pieces through
 * prepareWriting(), writeData() and finishWriting(), in that order. Directories hold their
 * children by pointer, while a file entry only records where its bytes lie and how many there are.
 */
#ifndef LUMARCHIVE_H
#define LUMARCHIVE_H

#include "lumarchive_export.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class LumArchiveDirectory;
class LumArchiveFile;
class LumArchiveEntry;
/* Defined in lumarchive_p.h, so its fields can change without altering the layout of LumArchive
   that clients are compiled against. */
class LumArchivePrivate;

/*!
 * Abstract base of every archive format. It holds the file name or the
 * client's device, owns the entry tree, and runs the common open, close,
 * write and extract sequences; the formats implement the protected slots.
 */
class LUMARCHIVE_EXPORT LumArchive
{
    Q_DISABLE_COPY(LumArchive)

public:
    virtual ~LumArchive();

    virtual bool open(QIODevice::OpenMode mode);
    virtual bool close();

    bool isOpen() const;
    QIODevice::OpenMode mode() const;
    QIODevice *device() const;
    QString fileName() const;
    QString errorString() const;
    const LumArchiveDirectory *directory() const;

    bool addLocalFile(const QString &fileName, const QString &destName);
    bool addLocalDirectory(const QString &path, const QString &destName);

    /* The default 040755 carries the file type as well as the access bits: 040000 marks a
       directory and 0755 is rwxr-xr-x. */
    bool writeDir(const QString &name, const QString &user = QString(), const QString &group = QString(),
                  mode_t perm = 040755, const QDateTime &atime = QDateTime(), const QDateTime &mtime = QDateTime(),
                  const QDateTime &ctime = QDateTime());
    /* The leading zero makes 0120755 octal: 0120000 is the symbolic link type and 0755 the access
       bits. */
    bool writeSymLink(const QString &name, const QString &target, const QString &user = QString(),
                      const QString &group = QString(), mode_t perm = 0120755, const QDateTime &atime = QDateTime(),
                      const QDateTime &mtime = QDateTime(), const QDateTime &ctime = QDateTime());
    /* Here perm comes before user and group, whereas writeDir(), writeSymLink() and
       prepareWriting() take it after them, so positional arguments cannot be carried over from one
       call to another. */
    bool writeFile(const QString &name, QByteArrayView data, mode_t perm = 0100644, const QString &user = QString(),
                   const QString &group = QString(), const QDateTime &atime = QDateTime(),
                   const QDateTime &mtime = QDateTime(), const QDateTime &ctime = QDateTime());
    /* A 10-byte file sent in two pieces takes prepareWriting() with size 10, writeData() with 6
       bytes, writeData() with 4, then finishWriting(10). */
    bool prepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                        mode_t perm = 0100644, const QDateTime &atime = QDateTime(),
                        const QDateTime &mtime = QDateTime(), const QDateTime &ctime = QDateTime());
    bool writeData(const char *data, qint64 size);
    /* A view built from a bare char pointer ends at the first null byte, so binary data needs a
       view with an explicit length or the overload above. */
    bool writeData(QByteArrayView data);
    bool finishWriting(qint64 size);

protected:
    explicit LumArchive(const QString &fileName);
    explicit LumArchive(QIODevice *device);

    virtual bool openArchive(QIODevice::OpenMode mode) = 0;
    virtual bool closeArchive() = 0;
    virtual LumArchiveDirectory *rootDir();
    virtual bool doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                            const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime) = 0;
    virtual bool doWriteSymLink(const QString &name, const QString &target, const QString &user,
                                const QString &group, mode_t perm, const QDateTime &atime, const QDateTime &mtime,
                                const QDateTime &ctime) = 0;
    virtual bool doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                                  mode_t perm, const QDateTime &atime, const QDateTime &mtime,
                                  const QDateTime &ctime) = 0;
    /* Unlike the other write slots this one has a base version, so a format may leave it alone;
       LumZip, which can deflate its entries, overrides it. */
    virtual bool doWriteData(const char *data, qint64 size);
    virtual bool doFinishWriting(qint64 size) = 0;
    virtual bool createDevice(QIODevice::OpenMode mode);
    /* Extension point: id selects an operation and data points to its arguments, so behaviour can
       be added without a new virtual function, which would change the vtable existing binaries
       rely on. */
    virtual void virtual_hook(int id, void *data);

    void setErrorString(const QString &errorStr);
    void setDevice(QIODevice *dev);
    void setRootDir(LumArchiveDirectory *rootDir);
    LumArchiveDirectory *findOrCreate(const QString &path);
    void abortSave();

    /* The count is unsigned, so a time before its starting point cannot be expressed: passing -1
       converts to 4294967295. */
    static QDateTime dateTimeFromSeconds(quint32 seconds);

private:
    friend class LumArchivePrivate;
    LumArchivePrivate *const d;
};

class LumArchiveEntryPrivate;

/*!
 * One node of an archive's entry tree: name, date, permissions, owner,
 * group and link target. Entries know their archive, not their parent.
 */
class LUMARCHIVE_EXPORT LumArchiveEntry
{
    Q_DISABLE_COPY(LumArchiveEntry)

public:
    LumArchiveEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                    const QString &user, const QString &group, const QString &symlink);
    virtual ~LumArchiveEntry();

    QDateTime date() const;
    QString name() const;
    mode_t permissions() const;
    QString user() const;
    QString group() const;
    QString symLinkTarget() const;

    virtual bool isFile() const;
    virtual bool isDirectory() const;

protected:
    LumArchive *archive() const;
    virtual void virtual_hook(int id, void *data);

private:
    LumArchiveEntryPrivate *const d;
};

class LumArchiveFilePrivate;

/*!
 * A file entry whose bytes lie at position() in the archive's device and
 * are size() bytes long. Formats derive from it to decode their data.
 */
class LUMARCHIVE_EXPORT LumArchiveFile : public LumArchiveEntry
{
public:
    LumArchiveFile(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                   const QString &user, const QString &group, const QString &symlink, qint64 pos, qint64 size);
    ~LumArchiveFile() override;

    qint64 position() const;
    qint64 size() const;
    void setSize(qint64 s);

    virtual QByteArray data() const;
    virtual QIODevice *createDevice() const;

    bool copyTo(const QString &dest) const;

    bool isFile() const override;

protected:
    void virtual_hook(int id, void *data) override;

private:
    /* Separate from the private d of LumArchiveEntry: inside this class the name means the file's
       own data, and the base's is out of reach. */
    LumArchiveFilePrivate *const d;
};

class LumArchiveDirectoryPrivate;

/*!
 * A directory entry; it owns its children, keyed by name.
 */
class LUMARCHIVE_EXPORT LumArchiveDirectory : public LumArchiveEntry
{
public:
    LumArchiveDirectory(LumArchive *archive, const QString &name, int access, const QDateTime &date,
                        const QString &user, const QString &group, const QString &symlink);
    ~LumArchiveDirectory() override;

    QStringList entries() const;
    /* The result points into the tree, which keeps ownership: callers must not delete it or use it
       after the entry is gone. */
    const LumArchiveEntry *entry(const QString &name) const;
    const LumArchiveFile *file(const QString &name) const;

    void addEntry(LumArchiveEntry *entry);
    bool addEntryV2(LumArchiveEntry *entry);
    void removeEntry(LumArchiveEntry *entry);

    bool copyTo(const QString &dest, bool recursive = true) const;

    bool isDirectory() const override;

protected:
    void virtual_hook(int id, void *data) override;

private:
    friend class LumArchiveDirectoryPrivate;
    friend class LumArchive;
    LumArchiveDirectoryPrivate *const d;
};

#endif
