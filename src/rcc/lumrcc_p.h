#ifndef LUMRCC_P_H
#define LUMRCC_P_H

#include "lumarchive.h"

// A file in the registered resource tree; its bytes come from Qt's resource
// system, not from the archive's device.
class LumRccFileEntry : public LumArchiveFile
{
public:
    LumRccFileEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                    const QString &user, const QString &group, qint64 size, const QString &resourcePath);
    ~LumRccFileEntry() override;

    QByteArray data() const override;
    QIODevice *createDevice() const override;

private:
    QString m_resourcePath;
};

#endif
