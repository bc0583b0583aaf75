/*
 * Turns passwords into keys and runs the zip and 7z ciphers over the caller's buffers. A password
 * first becomes bytes in a LumSecret, in the encoding its format wants; those bytes then go
 * through a key derivation or straight into the key words of the traditional cipher. The cipher
 * and HMAC objects carry state from call to call, so a stream can be fed in pieces, in order, once
 * setKey() or start() has succeeded. A failed key derivation yields an empty secret.
 */
#include "lumcrypto_p.h"

#include "lumcp437_p.h"

#include <QStringEncoder>
#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {
// Key stream made ahead in one call: AES-NI works on many blocks at once.
constexpr int StreamBlocks = 4096;

void freeCipher(evp_cipher_ctx_st *ctx)
{
    EVP_CIPHER_CTX_free(ctx);
}

// The counter mode is built from ECB over blocks of counters, because OpenSSL's own CTR mode
// counts big-endian and the counter here is little-endian. A null result for other key sizes makes
// setKey() fail.
const EVP_CIPHER *aesEcb(int keySize)
{
    switch (keySize) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

// The HMAC implementation, fetched once.
EVP_MAC *hmac()
{
    // Initialised once even with several threads calling; if the fetch fails, the pointer stays
    // null and LumHmacSha1::start() returns false.
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
} // namespace

void LumCrypto::wipe(void *data, size_t size)
{
    if (data && size) {
        OPENSSL_cleanse(data, size);
    }
}

void LumCrypto::wipe(QString &text)
{
    // Calling data() on a shared string would first copy it and then wipe only the copy, so a
    // shared string merely drops its reference.
    if (!text.isDetached()) {
        text.clear();
        return;
    }
    wipe(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

bool LumCrypto::randomBytes(char *out, int size)
{
    return RAND_bytes(reinterpret_cast<unsigned char *>(out), size) == 1;
}

bool LumCrypto::equal(const char *a, const char *b, size_t size)
{
    return CRYPTO_memcmp(a, b, size) == 0;
}

void LumSecret::clear()
{
    // As for strings, writing to shared bytes would detach them and wipe the new copy, so they are
    // overwritten only when this secret is their sole holder.
    if (bytes.isDetached()) {
        LumCrypto::wipe(bytes.data(), size_t(bytes.size()));
    }
    bytes.clear();
}

LumSecret LumSecret::utf8(const QString &password)
{
    // Into a buffer of its own: QString::toUtf8() may leave copies behind.
    QStringEncoder encoder(QStringEncoder::Utf8);
    // requiredSpace() is an upper bound, so the array is cut to what the encoder really wrote.
    QByteArray out(encoder.requiredSpace(password.size()), Qt::Uninitialized);
    char *end = encoder.appendToBuffer(out.data(), password);
    out.truncate(end - out.constData());
    return LumSecret(std::move(out));
}

LumSecret LumSecret::utf16(const QString &password)
{
    QByteArray out(password.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < password.size(); ++i) {
        // Works on UTF-16 units, so a surrogate pair stays two units of two bytes each. The low
        // byte goes first: 0x0041 becomes 41 00.
        qToLittleEndian<quint16>(password.at(i).unicode(), out.data() + 2 * i);
    }
    return LumSecret(std::move(out));
}

LumSecret LumSecret::cp437OrUtf8(const QString &password)
{
    LumSecret out(int(password.size()));
    for (qsizetype i = 0; i < password.size(); ++i) {
        const char16_t c = password.at(i).unicode();
        if (c < 0x80) {
            out.data()[i] = char(c);
            continue;
        }
        const char16_t *found = std::find(std::begin(lumCp437High), std::end(lumCp437High), c);
        if (found == std::end(lumCp437High)) {
            // One character outside the table restarts the whole password as UTF-8, so the two
            // encodings are not mixed in one result.
            return utf8(password);
        }
        // The table begins at byte 0x80, so a match at index 2 gives 0x82.
        out.data()[i] = char(0x80 + (found - std::begin(lumCp437High)));
    }
    return out;
}

LumSecret LumCrypto::pbkdf2Sha1(const LumSecret &password, const QByteArray &salt, int iterations, int length)
{
    LumSecret out(length);
    if (PKCS5_PBKDF2_HMAC_SHA1(password.constData(), password.size(),
                               reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), iterations,
                               length, reinterpret_cast<unsigned char *>(out.data()))
        != 1) {
        return LumSecret();
    }
    return out;
}

LumSecret LumCrypto::sevenZipKey(const LumSecret &utf16Password, const QByteArray &salt, int cyclesPower)
{
    LumSecret key(32);
    // No hashing here: the key starts as 32 zero bytes and takes the first 32 bytes of salt and
    // password. An 8-byte salt with a 5-character password fills 18 bytes and leaves 14 zero.
    if (cyclesPower == 0x3F) {
        const QByteArray both = salt + utf16Password.array();
        LumSecret joined(both);
        std::memcpy(key.data(), joined.constData(), size_t(qMin(32, joined.size())));
        return key;
    }
    // Many rounds go to the digest in one update: each round is salt,
    // password and counter, so only the counters change between batches.
    constexpr int Batch = 256;
    // The last 8 bytes of a round hold its counter. With no salt and a 4-character password a
    // round is 16 bytes and the buffer 4096.
    const int round = int(salt.size()) + utf16Password.size() + 8;
    LumSecret buffer(round * Batch);
    for (int i = 0; i < Batch; ++i) {
        char *r = buffer.data() + i * round;
        std::memcpy(r, salt.constData(), size_t(salt.size()));
        std::memcpy(r + salt.size(), utf16Password.constData(), size_t(utf16Password.size()));
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return LumSecret();
    }
    // The shift needs a power from 0 to 63, and 63 was handled above. A power of 19 gives 524288
    // rounds in 2048 batches; a power of 4 gives one short batch of 16.
    const quint64 rounds = quint64(1) << cyclesPower;
    bool ok = true;
    for (quint64 done = 0; done < rounds && ok;) {
        const int n = int(qMin<quint64>(Batch, rounds - done));
        for (int i = 0; i < n; ++i) {
            // The counter continues from done across batches, so the digest sees the same bytes as
            // if each round were fed alone.
            qToLittleEndian<quint64>(done + quint64(i), buffer.data() + i * round + round - 8);
        }
        ok = EVP_DigestUpdate(ctx, buffer.constData(), size_t(n) * size_t(round)) == 1;
        done += quint64(n);
    }
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char *>(key.data()), &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::move(key) : LumSecret();
}

LumAesCtr::LumAesCtr()
    : m_ctx(EVP_CIPHER_CTX_new(), freeCipher)
{
}

LumAesCtr::~LumAesCtr()
{
    // Key stream is as sensitive as the text it covers: XORed with the encrypted bytes it gives
    // the plain ones.
    LumCrypto::wipe(m_stream.data(), size_t(m_stream.size()));
}

bool LumAesCtr::setKey(const LumSecret &key)
{
    const EVP_CIPHER *cipher = aesEcb(key.size());
    if (!m_ctx || !cipher
        || EVP_EncryptInit_ex(m_ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              nullptr)
            != 1) {
        return false;
    }
    EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0);
    reset();
    return true;
}

void LumAesCtr::reset()
{
    m_counter = 1;
    m_stream.resize(StreamBlocks * 16);
    // Marking the whole stream as used makes the next apply() generate it, so resetting costs no
    // encryption.
    m_used = m_stream.size();
}

// Fills the stream with 16-byte blocks, each holding the counter in its low 8 bytes and zeros
// above, and encrypts them in place. It relies on reset() having sized the stream, so setKey()
// must come first.
bool LumAesCtr::refill()
{
    char *s = m_stream.data();
    std::memset(s, 0, size_t(m_stream.size()));
    for (int i = 0; i < StreamBlocks; ++i) {
        qToLittleEndian<quint64>(m_counter++, s + 16 * i);
    }
    int length = 0;
    auto *u = reinterpret_cast<unsigned char *>(s);
    if (EVP_EncryptUpdate(m_ctx.get(), u, &length, u, int(m_stream.size())) != 1) {
        return false;
    }
    m_used = 0;
    return true;
}

// Pieces may have any length, since m_used remembers the position even inside a block. After a
// reset, 70000 bytes use up one stream of 65536, refill it and leave m_used at 4464.
void LumAesCtr::apply(char *data, qint64 size)
{
    while (size > 0) {
        if (m_used == m_stream.size() && !refill()) {
            return;
        }
        const qint64 n = qMin<qint64>(size, m_stream.size() - m_used);
        const char *s = m_stream.constData() + m_used;
        for (qint64 i = 0; i < n; ++i) {
            data[i] = char(data[i] ^ s[i]);
        }
        data += n;
        size -= n;
        m_used += qsizetype(n);
    }
}

LumAesCbc::LumAesCbc()
    : m_ctx(EVP_CIPHER_CTX_new(), freeCipher)
{
}

LumAesCbc::~LumAesCbc() = default;

bool LumAesCbc::start(const LumSecret &key, const QByteArray &iv, bool encrypt)
{
    if (!m_ctx || key.size() != 32 || iv.size() != 16) {
        return false;
    }
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(m_ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
        return false;
    }
    // With padding on, decryption would hold back the last block and the length check in apply()
    // would fail.
    EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0);
    return true;
}

bool LumAesCbc::apply(const char *in, char *out, qint64 size)
{
    while (size > 0) {
        // OpenSSL takes an int length. 1 << 30 is a multiple of 16, so cutting there splits no
        // block, and the context carries the chaining over to the next piece.
        const int n = int(qMin<qint64>(size, 1 << 30));
        int length = 0;
        if (EVP_CipherUpdate(m_ctx.get(), reinterpret_cast<unsigned char *>(out), &length,
                             reinterpret_cast<const unsigned char *>(in), n)
                != 1
            || length != n) {
            return false;
        }
        in += n;
        out += n;
        size -= n;
    }
    return true;
}

struct LumHmacSha1::State {
    EVP_MAC_CTX *ctx = nullptr;
    bool ok = false;
    ~State() { EVP_MAC_CTX_free(ctx); }
};

LumHmacSha1::LumHmacSha1()
    : m_state(new State)
{
}

// Defined here because unique_ptr can only delete State where the type is complete.
LumHmacSha1::~LumHmacSha1() = default;

bool LumHmacSha1::start(const LumSecret &key)
{
    // Dropping the old context lets one object be started again for another code; freeing null
    // does nothing.
    EVP_MAC_CTX_free(m_state->ctx);
    m_state->ctx = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
    // The parameter refers to this array rather than copying it, so it must outlive the
    // EVP_MAC_init() call.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    m_state->ok = m_state->ctx
        && EVP_MAC_init(m_state->ctx, reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size()),
                        params)
            == 1;
    return m_state->ok;
}

void LumHmacSha1::update(const char *data, qint64 size)
{
    if (m_state->ok && size > 0) {
        // A failure sticks: later updates do nothing and finish() returns an empty array, so
        // checking the result of finish() is enough.
        m_state->ok = EVP_MAC_update(m_state->ctx, reinterpret_cast<const unsigned char *>(data), size_t(size)) == 1;
    }
}

QByteArray LumHmacSha1::finish()
{
    QByteArray out(20, '\0');
    size_t length = 0;
    if (!m_state->ok
        || EVP_MAC_final(m_state->ctx, reinterpret_cast<unsigned char *>(out.data()), &length, size_t(out.size()))
            != 1) {
        return QByteArray();
    }
    // The context is spent, so another code needs a new start().
    m_state->ok = false;
    return out;
}

LumZipCryptoKeys::LumZipCryptoKeys(const LumSecret &password)
    : m_keys{0x12345678u, 0x23456789u, 0x34567890u}
{
    // The password is absorbed into the key words byte by byte, in order, and is not needed
    // afterwards.
    for (int i = 0; i < password.size(); ++i) {
        update(uchar(password.constData()[i]));
    }
}

LumZipCryptoKeys::~LumZipCryptoKeys()
{
    LumCrypto::wipe(m_keys, sizeof(m_keys));
}

void LumZipCryptoKeys::update(uchar c)
{
    static const z_crc_t *const table = get_crc_table();
    // The order matters: each word is mixed with the new value of the one before it. The first and
    // third take a CRC-32 step, the second a multiplication that wraps at 32 bits.
    m_keys[0] = quint32(table[(m_keys[0] ^ c) & 0xFF]) ^ (m_keys[0] >> 8);
    m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFF)) * 134775813u + 1;
    m_keys[2] = quint32(table[(m_keys[2] ^ (m_keys[1] >> 24)) & 0xFF]) ^ (m_keys[2] >> 8);
}

uchar LumZipCryptoKeys::streamByte() const
{
    // Masking to 16 bits keeps the product within 32 bits. For a third word of 0x1234, t is
    // 0x1236, the product with 0x1237 is 0x14BB59A and the result is 0xB5.
    const quint32 t = (m_keys[2] | 2) & 0xFFFF;
    return uchar((t * (t ^ 1)) >> 8);
}

void LumZipCryptoKeys::decrypt(char *data, qint64 size)
{
    for (qint64 i = 0; i < size; ++i) {
        const uchar c = uchar(data[i]) ^ streamByte();
        // The keys advance on the plain byte in both directions, so here the byte must be
        // decrypted first, while encrypt() saves it before overwriting.
        update(c);
        data[i] = char(c);
    }
}

void LumZipCryptoKeys::encrypt(char *data, qint64 size)
{
    for (qint64 i = 0; i < size; ++i) {
        const uchar c = uchar(data[i]);
        data[i] = char(c ^ streamByte());
        update(c);
    }
}
