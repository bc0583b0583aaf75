/*
 * Puts AES decryption and encryption around the packed data of 7z folders. When reading,
 * unlockFolders hands one shared key object to the encrypted folders and repeats with new
 * passwords until a caller's check accepts one; decrypter then wraps the packed source in a pull
 * source that decrypts chunk by chunk. When writing, a stream cipher is started once, fed in
 * pieces of any size and finished once, which pads the last block. Key derivation is cached in the
 * key object, so folders with the same settings pay for it once.
 */
#include "lum7zip_crypto_p.h"

#include "lumarchive_p.h"
#include "lumcodecs_p.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int Block = 16;
constexpr qint64 Chunk = 64 * 1024;
// More rounds than 7-Zip ever writes would only keep a damaged archive busy.
constexpr int MostCyclesPower = 24;
// The largest value the six-bit field can hold; parseProperties lets it through although it lies
// above MostCyclesPower.
constexpr int NoHashCycles = 0x3F;
// Stored in the low six bits of the first property byte, so it has to stay within MostCyclesPower
// for parseProperties to accept what start() wrote.
constexpr int WrittenCyclesPower = 19;

// Holds one decrypted chunk and hands it out in pieces. start() must succeed before the first
// read, since fill() uses the cipher it sets up.
class AesSource : public Lum7zSource
{
public:
    AesSource(std::unique_ptr<Lum7zSource> input, quint64 limit, LumStatus *status)
        : m_input(std::move(input))
        , m_left(limit)
        , m_status(status)
        , m_buffer(Chunk, Qt::Uninitialized)
    {
    }
    bool start(const LumSecret &key, const QByteArray &iv) { return m_cipher.start(key, iv, false); }

    qint64 read(char *buf, qint64 max) override
    {
        // A drained buffer is refilled first. At the end of the input fill() succeeds with m_end
        // at 0, so the minimum below becomes 0 and the end is reported.
        if (m_pos == m_end && !fill()) {
            return -1;
        }
        // m_left cuts off the padding: with a limit of 20 and 32 decrypted bytes, 20 are handed
        // out and the next read gives 0. The inner minimum keeps a huge limit from turning
        // negative in the cast.
        const qint64 n = std::min<qint64>({max, m_end - m_pos, qint64(std::min<quint64>(m_left, LLONG_MAX))});
        if (n <= 0) {
            return 0;
        }
        std::memcpy(buf, m_buffer.constData() + m_pos, size_t(n));
        m_pos += n;
        m_left -= quint64(n);
        return n;
    }

private:
    // Decrypts the next chunk: whole blocks, as the input is read until the
    // chunk is full or the input ends (a part block there is not data).
    bool fill()
    {
        m_pos = 0;
        m_end = 0;
        qint64 have = 0;
        // The input may give less than was asked for. Stopping at a short read could leave a part
        // block in the middle of the stream, and its bytes would be lost because no tail is
        // carried to the next call.
        while (have < Chunk) {
            const qint64 n = m_input->read(m_buffer.data() + have, Chunk - have);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            have += n;
        }
        // With 40 bytes at the end of the input, 32 are decrypted and 8 are dropped. A full chunk
        // is a multiple of the block size and loses nothing.
        const qint64 whole = have - have % Block;
        if (whole > 0 && !m_cipher.apply(m_buffer.constData(), m_buffer.data(), whole)) {
            m_status->fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("The encrypted data cannot be decrypted"));
            return false;
        }
        m_end = whole;
        return true;
    }

    std::unique_ptr<Lum7zSource> m_input;
    // Plain bytes that may still be handed out, counted over the whole stream and not per chunk.
    quint64 m_left;
    LumStatus *m_status;
    LumAesCbc m_cipher;
    QByteArray m_buffer;
    // The bytes from m_pos up to m_end are decrypted and not yet handed out; equal values ask for
    // a refill.
    qint64 m_pos = 0;
    qint64 m_end = 0;
};

// The coder whose single in stream the out stream of coder c feeds, or -1.
int consumerOf(const Lum7ZipPrivate::Folder &folder, int c)
{
    const int pair = folder.bindPairForOutStream(folder.firstOutStream(c));
    // An unbound out stream is the folder's own output, so no coder consumes it.
    if (pair < 0) {
        return -1;
    }
    const quint64 in = folder.bindPairInIndex.at(pair);
    for (int k = 0; k < folder.coders.size(); ++k) {
        if (folder.firstInStream(k) == in && folder.coders.at(k).numInStreams == 1) {
            return k;
        }
    }
    return -1;
}
// An LZMA stream's range coder starts with a zero byte.
bool lzmaStartFits(const char *block)
{
    return block[0] == 0;
}

// The first LZMA2 chunk resets the dictionary: stored (0x01), or LZMA with
// new properties (lc + lp at most 4, as LZMA2 allows) whose range coder
// starts with a zero byte.
bool lzma2StartFits(const char *block)
{
    const uchar control = uchar(block[0]);
    if (control == 0x01) {
        return true;
    }
    // An LZMA chunk header is the control byte, two size fields of two bytes and the properties
    // byte, so the range coder starts at index 6. For properties 93, lc is 93 % 9 = 3 and lp is 93
    // / 9 % 5 = 0, which fits.
    const uchar properties = uchar(block[5]);
    return control >= 0xE0 && properties < 9 * 5 * 5 && properties % 9 + properties / 9 % 5 <= 4 && block[6] == 0;
}
} // namespace

Lum7zKeys::Lum7zKeys(const QString &password)
    : m_password(LumSecret::utf16(password))
{
}

LumSecret Lum7zKeys::key(int cyclesPower, const QByteArray &salt)
{
    // The lock is held through the derivation too, so a second thread wanting the same key waits
    // and finds it in the cache instead of deriving it again.
    QMutexLocker locker(&m_lock);
    for (const Derived &d : std::as_const(m_derived)) {
        if (d.cyclesPower == cyclesPower && d.salt == salt) {
            // Building the array from pointer and size copies the bytes, so the caller's secret
            // shares no buffer with the cached one.
            return LumSecret(QByteArray(d.key->constData(), d.key->size()));
        }
    }
    auto derived = std::make_shared<LumSecret>(LumCrypto::sevenZipKey(m_password, salt, cyclesPower));
    m_derived.append({cyclesPower, salt, derived});
    return LumSecret(QByteArray(derived->constData(), derived->size()));
}

// The first byte holds the cycles and two flags, the second the rest of the salt and IV sizes,
// then both follow. For 0x53 0x0F the cycles are 19, the salt is 0 bytes and the IV 1 + 15 = 16,
// so 18 bytes in all are required. The outputs may be changed even when the result is false.
bool Lum7zAes::parseProperties(const QByteArray &properties, int *cyclesPower, QByteArray *salt, QByteArray *iv)
{
    if (properties.isEmpty()) {
        return false;
    }
    const uchar b0 = uchar(properties.at(0));
    *cyclesPower = b0 & 0x3F;
    salt->clear();
    *iv = QByteArray(Block, '\0');
    if (*cyclesPower > MostCyclesPower && *cyclesPower != NoHashCycles) {
        return false;
    }
    // Without either flag there is no size byte: the salt stays empty and the IV all zeros.
    if ((b0 & 0xC0) == 0) {
        return properties.size() == 1;
    }
    if (properties.size() < 2) {
        return false;
    }
    const uchar b1 = uchar(properties.at(1));
    const int saltSize = ((b0 >> 7) & 1) + (b1 >> 4);
    // Flag plus four bits gives at most 16, so the copy below cannot overrun the block-sized IV; a
    // shorter one keeps zeros at its end.
    const int ivSize = ((b0 >> 6) & 1) + (b1 & 0x0F);
    if (properties.size() != 2 + saltSize + ivSize) {
        return false;
    }
    *salt = properties.mid(2, saltSize);
    std::memcpy(iv->data(), properties.constData() + 2 + saltSize, size_t(ivSize));
    return true;
}

bool Lum7zAes::isEncrypted(const Lum7ZipPrivate::Folder &folder)
{
    for (const Lum7ZipPrivate::Coder &coder : folder.coders) {
        if (coder.methodId == LumCodecs::Aes256Sha256) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<Lum7zSource> Lum7zAes::decrypter(std::unique_ptr<Lum7zSource> input, const Lum7ZipPrivate::Coder &coder,
                                                 quint64 limit, const std::shared_ptr<Lum7zKeys> &keys,
                                                 LumStatus *status)
{
    int cycles = 0;
    QByteArray salt;
    QByteArray iv;
    if (!keys) {
        status->fail(LumArchive::PasswordError, Lum7ZipPrivate::tr("Encryption needs a password"));
        return nullptr;
    }
    if (!parseProperties(coder.properties, &cycles, &salt, &iv)) {
        status->fail(LumArchive::FormatError, Lum7ZipPrivate::tr("The coders of a folder do not fit together"));
        return nullptr;
    }
    // The source takes over input, so a failed start below destroys both.
    auto source = std::make_unique<AesSource>(std::move(input), limit, status);
    if (!source->start(keys->key(cycles, salt), iv)) {
        status->fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("The encrypted data cannot be decrypted"));
        return nullptr;
    }
    return source;
}

// A quick test of the key on one block per AES coder. False rules the key out, but true proves
// nothing: for LZMA only one byte is compared, which a wrong key matches about once in 256 times,
// and coders that cannot be judged are skipped.
bool Lum7zAes::firstBlockFits(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                              const Lum7zReadAt &readAt)
{
    for (int c = 0; c < folder.coders.size(); ++c) {
        const Lum7ZipPrivate::Coder &coder = folder.coders.at(c);
        if (coder.methodId != LumCodecs::Aes256Sha256) {
            continue;
        }
        // The position in packedStreams is also the index into packed; -1 means that another
        // coder, not the archive, feeds this one.
        const qsizetype packedPos = folder.packedStreams.indexOf(folder.firstInStream(c));
        const int above = consumerOf(folder, c);
        if (packedPos < 0 || packedPos >= packed.size() || above < 0 || packed.at(packedPos).size < Block) {
            continue;
        }
        const quint64 id = folder.coders.at(above).methodId;
        // Only these two methods have a start that can be recognised.
        if (id != LumCodecs::Lzma && id != LumCodecs::Lzma2) {
            continue;
        }
        char block[Block];
        if (readAt(packed.at(packedPos).offset, block, Block) != Block) {
            continue; // the read reports that itself
        }
        int cycles = 0;
        QByteArray salt;
        QByteArray iv;
        LumAesCbc cipher;
        if (!folder.keys || !parseProperties(coder.properties, &cycles, &salt, &iv)
            || !cipher.start(folder.keys->key(cycles, salt), iv, false) || !cipher.apply(block, block, Block)) {
            return false;
        }
        const bool fits = id == LumCodecs::Lzma ? lzmaStartFits(block) : lzma2StartFits(block);
        // The block now holds decrypted data, so it is wiped before either way out.
        LumCrypto::wipe(block, sizeof(block));
        if (!fits) {
            return false;
        }
    }
    return true;
}

bool Lum7zAesStream::start(const QString &password, QByteArray *properties)
{
    // The key is derived without a salt and is therefore the same for each stream under one
    // password; the random IV is what makes equal data encrypt differently.
    QByteArray iv(Block, '\0');
    if (!LumCrypto::randomBytes(iv.data(), Block)) {
        return false;
    }
    Lum7zKeys keys(password);
    if (!m_cipher.start(keys.key(WrittenCyclesPower, QByteArray()), iv, true)) {
        return false;
    }
    *properties = QByteArray(1, char(WrittenCyclesPower | 0x40)) + char(Block - 1) + iv;
    // Bytes left from an earlier run would shift the block boundaries of the new stream.
    m_pending.clear();
    return true;
}

// Appends only whole blocks to out and keeps the rest, at most 15 bytes, for the next call. After
// 20 bytes, 16 are written and 4 wait; 12 more complete the next block.
bool Lum7zAesStream::encrypt(const char *data, qint64 size, QByteArray *out)
{
    m_pending.append(data, qsizetype(size));
    const qsizetype whole = m_pending.size() / Block * Block;
    if (whole == 0) {
        return true;
    }
    const qsizetype at = out->size();
    out->append(m_pending.constData(), whole);
    m_pending.remove(0, whole);
    return m_cipher.apply(out->constData() + at, out->data() + at, whole);
}

bool Lum7zAesStream::finish(QByteArray *out)
{
    if (m_pending.isEmpty()) {
        return true;
    }
    m_pending.append(QByteArray(Block - m_pending.size(), '\0'));
    // encrypt() appends its input to m_pending, so that must be emptied first or the last block
    // would be written twice.
    const QByteArray last = std::exchange(m_pending, QByteArray());
    return encrypt(last.constData(), last.size(), out);
}

// An empty result stands for failure but also comes from empty data, so callers have to deal with
// empty data beforehand.
QByteArray Lum7zAes::encrypt(const QByteArray &data, const QString &password, QByteArray *properties)
{
    Lum7zAesStream stream;
    QByteArray out;
    if (!stream.start(password, properties) || !stream.encrypt(data.constData(), data.size(), &out)
        || !stream.finish(&out)) {
        return QByteArray();
    }
    return out;
}

LumStatus Lum7ZipPrivate::unlockFolders(QList<Folder> &folders, const std::function<bool(const QList<Folder> &)> &check,
                                        bool listing)
{
    if (std::none_of(folders.cbegin(), folders.cend(), [](const Folder &f) { return Lum7zAes::isEncrypted(f); })) {
        return LumStatus();
    }
    LumArchivePrivate *base = LumArchivePrivate::get(owner);
    const QString name = owner->fileName();
    const QString shown = name.isEmpty() ? tr("The archive") : name;
    bool wrong = false;
    QString tried;
    for (;;) {
        QString password = base->passwordFor(name, wrong);
        // Getting the same password again after it failed means there is no new one to try;
        // without this test the loop could run forever.
        if (password.isEmpty() || (wrong && password == tried)) {
            LumCrypto::wipe(password);
            LumCrypto::wipe(tried);
            if (listing) {
                return LumStatus(LumArchive::PasswordError,
                                 wrong ? tr("The password of the archive's listing is wrong")
                                       : tr("The archive's listing is encrypted: a password is needed to open it"));
            }
            return LumStatus(LumArchive::PasswordError,
                             wrong ? tr("%1: the password is wrong").arg(shown)
                                   : tr("%1 is encrypted: a password is needed to read it").arg(shown));
        }
        // One object for all folders lets them share the derived keys.
        const auto keys = std::make_shared<Lum7zKeys>(password);
        for (Folder &f : folders) {
            if (Lum7zAes::isEncrypted(f)) {
                f.keys = keys;
            }
        }
        if (check(folders)) {
            base->passwordWorked(password);
            LumCrypto::wipe(password);
            LumCrypto::wipe(tried);
            return LumStatus();
        }
        // No folder may keep keys of a password that the check turned down.
        for (Folder &f : folders) {
            f.keys.reset();
        }
        LumCrypto::wipe(tried);
        tried = std::move(password);
        wrong = true;
    }
}

bool Lum7ZipPrivate::encryptFolder(Folder &folder, QByteArray *packed)
{
    LumArchivePrivate *base = LumArchivePrivate::get(owner);
    if (!base->hasPassword()) {
        return fail(LumArchive::PasswordError, tr("%1: encryption needs a password").arg(owner->fileName()));
    }
    // Empty data stays without an AES coder; encrypting it would give an empty result, which is
    // taken for a failure below.
    if (packed->isEmpty()) {
        return true;
    }
    QString password = base->passwordFor(QString(), false);
    QByteArray properties;
    QByteArray encrypted = Lum7zAes::encrypt(*packed, password, &properties);
    LumCrypto::wipe(password);
    if (encrypted.isEmpty()) {
        return fail(LumArchive::WriteError, tr("The encryption cannot be set up"));
    }
    // The size is that of the plain data, so it has to be taken before packed is replaced: 20
    // plain bytes become 32 encrypted ones, and the 20 recorded here tells where the padding
    // starts.
    addAesCoder(folder, properties, quint64(packed->size()));
    *packed = std::move(encrypted);
    return true;
}

// The AES coder reads the packed stream; the coder above reads its output.
void Lum7ZipPrivate::addAesCoder(Folder &folder, const QByteArray &properties, quint64 plainSize)
{
    Coder aes;
    aes.methodId = LumCodecs::Aes256Sha256;
    aes.properties = properties;
    folder.coders.append(aes);
    // In stream 0 is fed by out stream 1, the new coder's. These fixed indexes fit only a folder
    // that held exactly one coder with one in and one out stream.
    folder.bindPairInIndex.append(0);
    folder.bindPairOutIndex.append(1);
    folder.unpackSizes.append(plainSize);
}

bool Lum7ZipPrivate::startDataCipher()
{
    LumArchivePrivate *base = LumArchivePrivate::get(owner);
    if (!base->hasPassword()) {
        return failWrite(
            LumStatus(LumArchive::PasswordError, tr("%1: encryption needs a password").arg(owner->fileName())));
    }
    QString password = base->passwordFor(QString(), false);
    dataCipher = std::make_unique<Lum7zAesStream>();
    const bool started = dataCipher->start(password, &dataCipherProperties);
    LumCrypto::wipe(password);
    if (!started) {
        // A cipher that did not start is dropped, so dataCipher is left set only after success.
        dataCipher.reset();
        return failWrite(LumStatus(LumArchive::WriteError, tr("The encryption cannot be set up")));
    }
    return true;
}
