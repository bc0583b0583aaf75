#ifndef LUMCRYPTO_P_H
#define LUMCRYPTO_P_H

// The cryptography of encrypted zip and 7z archives, on OpenSSL's libcrypto:
// AES in WinZip's counter mode and in 7-Zip's CBC mode, PBKDF2-HMAC-SHA1,
// HMAC-SHA1, 7-Zip's SHA-256 key derivation and the traditional PKWARE
// cipher. Keys and password bytes live in LumSecret, which wipes them.

#include "lumarchive_export.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_cipher_ctx_st;

namespace LumCrypto {
// Overwrites size bytes at data in a way the compiler keeps.
LUM_AUTOTEST_EXPORT void wipe(void *data, size_t size);
// Wipes the characters of text (when it is not shared) and clears it.
LUM_AUTOTEST_EXPORT void wipe(QString &text);
// size bytes from the system's cryptographic random source.
LUM_AUTOTEST_EXPORT bool randomBytes(char *out, int size);
// Compares size bytes in a time that does not depend on where they differ.
LUM_AUTOTEST_EXPORT bool equal(const char *a, const char *b, size_t size);
} // namespace LumCrypto

// A byte buffer for keys and passwords, wiped when it goes.
class LUM_AUTOTEST_EXPORT LumSecret
{
public:
    LumSecret() = default;
    explicit LumSecret(int size)
        : bytes(size, '\0')
    {
    }
    explicit LumSecret(QByteArray data)
        : bytes(std::move(data))
    {
    }
    ~LumSecret() { clear(); }
    LumSecret(const LumSecret &) = delete;
    LumSecret &operator=(const LumSecret &) = delete;
    LumSecret(LumSecret &&other) noexcept
        : bytes(std::move(other.bytes))
    {
    }
    LumSecret &operator=(LumSecret &&other) noexcept
    {
        clear();
        bytes = std::move(other.bytes);
        return *this;
    }

    void clear();
    const char *constData() const { return bytes.constData(); }
    char *data() { return bytes.data(); }
    int size() const { return int(bytes.size()); }
    bool isEmpty() const { return bytes.isEmpty(); }
    QByteArray left(int n) const { return bytes.left(n); }
    const QByteArray &array() const { return bytes; }

    // The password as UTF-8, as WinZip AES and 7-Zip's zip writer take it.
    static LumSecret utf8(const QString &password);
    // The password as UTF-16LE, as 7z takes it.
    static LumSecret utf16(const QString &password);
    // The password as code page 437 where it can be, else as UTF-8: what the
    // traditional zip cipher takes for names without the UTF-8 flag.
    static LumSecret cp437OrUtf8(const QString &password);

private:
    QByteArray bytes;
};

namespace LumCrypto {
// PBKDF2 with HMAC-SHA1: length bytes derived from password and salt.
LUM_AUTOTEST_EXPORT LumSecret pbkdf2Sha1(const LumSecret &password, const QByteArray &salt, int iterations, int length);
// 7-Zip's AES key: SHA-256 over 2^cyclesPower rounds of salt, the UTF-16LE
// password and the 64-bit round number (cyclesPower 63: salt and password
// themselves, padded to 32 bytes).
LUM_AUTOTEST_EXPORT LumSecret sevenZipKey(const LumSecret &utf16Password, const QByteArray &salt, int cyclesPower);
} // namespace LumCrypto

// AES in the counter mode of WinZip: a little-endian block counter that
// starts at 1. Encrypting and decrypting are the same operation.
class LUM_AUTOTEST_EXPORT LumAesCtr
{
public:
    LumAesCtr();
    ~LumAesCtr();
    // A key of 16, 24 or 32 bytes.
    bool setKey(const LumSecret &key);
    // Starts the key stream anew.
    void reset();
    void apply(char *data, qint64 size);

private:
    bool refill();

    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st *)> m_ctx;
    quint64 m_counter = 1;
    QByteArray m_stream; // key stream generated ahead
    qsizetype m_used = 0;
};

// AES-256 in CBC mode without padding, as 7z uses it.
class LUM_AUTOTEST_EXPORT LumAesCbc
{
public:
    LumAesCbc();
    ~LumAesCbc();
    bool start(const LumSecret &key, const QByteArray &iv, bool encrypt);
    // size is a multiple of 16; in and out may be the same.
    bool apply(const char *in, char *out, qint64 size);

private:
    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st *)> m_ctx;
};

// HMAC-SHA1, computed as data passes.
class LUM_AUTOTEST_EXPORT LumHmacSha1
{
public:
    LumHmacSha1();
    ~LumHmacSha1();
    bool start(const LumSecret &key);
    void update(const char *data, qint64 size);
    // The 20-byte code.
    QByteArray finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The traditional PKWARE stream cipher.
class LUM_AUTOTEST_EXPORT LumZipCryptoKeys
{
public:
    explicit LumZipCryptoKeys(const LumSecret &password);
    ~LumZipCryptoKeys();
    void decrypt(char *data, qint64 size);
    void encrypt(char *data, qint64 size);

private:
    void update(uchar c);
    uchar streamByte() const;

    quint32 m_keys[3];
};

#endif
