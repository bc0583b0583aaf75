#ifndef LUMZIP_CRYPTO_P_H
#define LUMZIP_CRYPTO_P_H

// Encrypted zip members: the traditional PKWARE cipher and WinZip's AES,
// as a layer between a member's compressed bytes and the file.

#include "lumcrypto_p.h"
#include "lumstatus_p.h"

#include <QCoreApplication>
#include <QIODevice>

#include <functional>
#include <memory>

// How a member is encrypted, as its record says.
struct LumZipEncryption {
    // Small fields: every zip entry holds one of these.
    enum Scheme : quint8 { None, Traditional, Aes, Unsupported };
    Scheme scheme = None;
    quint8 aesStrength = 0; // 1, 2, 3: AES-128, -192, -256
    quint8 aesVersion = 0; // 1: AE-1 (CRC kept), 2: AE-2 (CRC zero)
    quint16 method = 0; // the compression below the encryption
    // Traditional: what the last one or two header bytes must be (the CRC's
    // high bytes, or the DOS time's with a data descriptor).
    quint16 check = 0;
    bool twoByteCheck = false;
    bool utf8Names = false; // the name flag, which decides the password's encoding

    static LumZipEncryption fromRecord(quint16 flags, int method, const QByteArray &extra, quint32 crc, quint16 dosTime,
                                       int versionNeeded);
    bool isEncrypted() const { return scheme != None; }
    // The AES key size in bytes, its salt's, and the bytes around the data.
    int keySize() const { return 8 + 8 * aesStrength; }
    int saltSize() const { return 4 + 4 * aesStrength; }
    qint64 overhead() const;
    // Whether the CRC-32 of the record is the data's (AE-2 stores none).
    bool crcKept() const { return scheme != Aes || aesVersion == 1; }
};

// What reading an encrypted member needs: how it is encrypted, where its
// passwords come from (password(false) for the first try, password(true)
// after one that failed; empty gives up), whom to tell the one that worked,
// and the member's path for the texts. status tells why it failed.
struct LumZipDecryption {
    LumZipEncryption encryption;
    std::function<QString(bool lastWasWrong)> password;
    std::function<void(const QString &)> worked;
    QString path;
    LumStatus status;
    // The keys are made at the first read, which fails when the password
    // is wrong: for devices read on other threads, with no one to ask.
    bool deferred = false;
    // The source reads forward only: the AES authentication code is read
    // where the data ends, once it is reached.
    bool codeAfterData = false;
    // The data's size follows it: it ends where the source does.
    bool endsWithSource = false;
};

namespace LumZipCrypto {
// The member's compressed bytes, decrypted, from the encrypted data at
// start (compressedSize bytes with the encryption's header and code), or
// null with decryption.status telling why (PasswordError for a missing or
// wrong password, the text naming the path). The device takes source over
// when ownsSource (also when it fails).
QIODevice *openDecrypted(QIODevice *source, bool ownsSource, qint64 start, qint64 compressedSize,
                         LumZipDecryption &decryption);
// Reads the rest of a device made by openDecrypted(), so that the AES
// authentication code is checked; false with its status when it fails.
bool authenticateRest(QIODevice *decrypted, LumStatus *status);
} // namespace LumZipCrypto

// Encrypts a member as it is written: the header (salt and password
// verifier, or the traditional 12 bytes) first, then the data, then for AES
// the authentication code.
class LumZipEncryptor
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)

public:
    // scheme Traditional or Aes (with strength 1 to 3); check: the two
    // bytes the traditional header ends with.
    static std::unique_ptr<LumZipEncryptor> create(LumZipEncryption::Scheme scheme, int aesStrength,
                                                   const QString &password, bool utf8Names, quint16 check);
    ~LumZipEncryptor();
    // The bytes that go in front of the data.
    QByteArray header() const { return m_header; }
    // Encrypts in place.
    void encrypt(char *data, qint64 size);
    // The bytes that go after the data (the AES code; none for traditional).
    QByteArray trailer();
    qint64 overhead() const;

private:
    LumZipEncryptor() = default;

    LumZipEncryption::Scheme m_scheme = LumZipEncryption::None;
    QByteArray m_header;
    std::unique_ptr<LumZipCryptoKeys> m_keys;
    LumAesCtr m_ctr;
    LumHmacSha1 m_mac;
};

namespace LumZipLayout {
namespace ExtraId {
constexpr quint16 WinZipAes = 0x9901;
}
constexpr int AesExtraSize = 7; // version, "AE", strength, method
constexpr int AesVerifierSize = 2;
constexpr int AesCodeSize = 10;
constexpr int AesIterations = 1000;
constexpr int TraditionalHeaderSize = 12;
constexpr int VersionAes = 51;
constexpr int AesFieldSize = 4 + AesExtraSize;
// The WinZip AES extra field of an AE-2 member of strength over method.
QByteArray aesField(int strength, quint16 method);
} // namespace LumZipLayout

#endif
