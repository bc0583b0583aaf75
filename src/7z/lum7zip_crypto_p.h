#ifndef LUM7ZIP_CRYPTO_P_H
#define LUM7ZIP_CRYPTO_P_H

// 7z's AES-256 coder: CBC over the bytes of the coder below it, with a key
// made by SHA-256 from the password (see LumCrypto::sevenZipKey()).

#include "lum7zip_coders_p.h"
#include "lumcrypto_p.h"

#include <QMutex>

// The password of an archive as its AES coders use it, and the keys made
// from it, kept per salt and round count (deriving one takes a while).
class Lum7zKeys
{
public:
    explicit Lum7zKeys(const QString &password);
    // The key for the coder properties cycles and salt.
    LumSecret key(int cyclesPower, const QByteArray &salt);

private:
    struct Derived {
        int cyclesPower;
        QByteArray salt;
        std::shared_ptr<LumSecret> key;
    };
    QMutex m_lock;
    LumSecret m_password; // UTF-16LE
    QList<Derived> m_derived;
};

namespace Lum7zAes {
// The round count, salt and IV (zero-padded to 16 bytes) of the properties
// of an AES coder; false when they are broken.
bool parseProperties(const QByteArray &properties, int *cyclesPower, QByteArray *salt, QByteArray *iv);
// Whether a coder of folder is AES.
bool isEncrypted(const Lum7ZipPrivate::Folder &folder);
// A source decrypting input, the packed bytes of coder, limit bytes long
// (the padding after them is dropped); null with status set when the
// coder's properties are broken or there is no password.
std::unique_ptr<Lum7zSource> decrypter(std::unique_ptr<Lum7zSource> input, const Lum7ZipPrivate::Coder &coder,
                                       quint64 limit, const std::shared_ptr<Lum7zKeys> &keys, LumStatus *status);
// Decrypts the first block of the folder with keys and checks that the
// coder above AES could start with it: false means the password is
// wrong. Folders where that coder has nothing to check pass.
bool firstBlockFits(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                    const Lum7zReadAt &readAt);
// Encrypts data (padded with zeros to whole blocks) with a key made from
// password, a new salt-free random IV and 2^19 rounds; properties receives
// the coder's properties. Empty on failure.
QByteArray encrypt(const QByteArray &data, const QString &password, QByteArray *properties);
} // namespace Lum7zAes

// The same encryption for a packed stream as it is written: whole blocks
// go out as they fill, the last one padded with zeros at finish().
class Lum7zAesStream
{
public:
    // false when the key or the random IV cannot be made
    bool start(const QString &password, QByteArray *properties);
    // Appends to out what can go out of data now.
    bool encrypt(const char *data, qint64 size, QByteArray *out);
    bool finish(QByteArray *out);

private:
    LumAesCbc m_cipher;
    QByteArray m_pending;
};

#endif
