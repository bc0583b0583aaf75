/*
 * Decrypts and encrypts the data of zip members, with the traditional cipher or with AES and its
 * authentication code. For reading, the fields of a member's record are turned into a scheme, the
 * password is tested against the header in front of the data, and a seekable device is returned
 * that decrypts as it is read. For writing, an encryptor is created with its header ready; the
 * caller writes the header, then the data passed through it in order, then the trailer. Both
 * directions depend on the same split of the derived bytes and on cipher state that moves on with
 * the data, so bytes cannot be skipped or handled twice.
 */
#include "lumzip_crypto_p.h"

#include "lumarchive_p.h"
#include "lumzip_p.h"
#include "lumzip_records_p.h"

#include <cstring>

using namespace LumZipLayout;

namespace {
// Gives the code outside LumZip a tr() whose messages are looked up in the LumZip context.
class Tr
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)
};

// The keys of one password, for the scheme of a member; ok false when the
// password is wrong.
struct MemberKeys {
    bool ok = false;
    LumSecret aesKey;
    LumSecret macKey;
    std::unique_ptr<LumZipCryptoKeys> traditional; // as they are after the header
};

// PBKDF2 yields one run of bytes: the cipher key, the MAC key of the same length, then the
// verifier. With 32-byte keys these start at 0, 32 and 64. The verifier is short, so a wrong
// password can match it by chance; the authentication code at the end of the data then fails.
MemberKeys aesKeys(const LumZipEncryption &e, const QString &password, const QByteArray &salt, const char *verifier)
{
    MemberKeys keys;
    const int keySize = e.keySize();
    const LumSecret derived =
        LumCrypto::pbkdf2Sha1(LumSecret::utf8(password), salt, AesIterations, 2 * keySize + AesVerifierSize);
    // The size is tested first, so that a failed derivation is not read past its end; it counts as
    // a wrong password.
    if (derived.size() != 2 * keySize + AesVerifierSize
        || !LumCrypto::equal(derived.constData() + 2 * keySize, verifier, AesVerifierSize)) {
        return keys;
    }
    keys.aesKey = LumSecret(derived.left(keySize));
    keys.macKey = LumSecret(derived.array().mid(keySize, keySize));
    keys.ok = true;
    return keys;
}

// Decrypting the header does two things: it uncovers the check bytes at its end and brings the
// cipher to the state in which the data begins. That state is what is returned.
MemberKeys traditionalKeys(const LumZipEncryption &e, const LumSecret &password, const char *encryptedHeader)
{
    MemberKeys keys;
    auto cipher = std::make_unique<LumZipCryptoKeys>(password);
    char header[TraditionalHeaderSize];
    std::memcpy(header, encryptedHeader, sizeof(header));
    cipher->decrypt(header, sizeof(header));
    // With a check of 0xA1B2, byte 11 must be 0xA1, and byte 10 must be 0xB2 if both are checked.
    // One byte alone lets about one wrong password in 256 through.
    const bool high = uchar(header[11]) == (e.check >> 8);
    const bool low = !e.twoByteCheck || uchar(header[10]) == (e.check & 0xFF);
    LumCrypto::wipe(header, sizeof(header));
    if (high && low) {
        keys.traditional = std::move(cipher);
        keys.ok = true;
    }
    return keys;
}

MemberKeys traditionalKeys(const LumZipEncryption &e, const QString &password, const char *encryptedHeader)
{
    // Code page 437 for names without the UTF-8 flag, as 7-Zip does; the
    // UTF-8 bytes as well, which Unix tools take from their locale.
    if (!e.utf8Names) {
        // Each try decrypts its own copy of the header, so the second one starts from the same
        // encrypted bytes.
        MemberKeys keys = traditionalKeys(e, LumSecret::cp437OrUtf8(password), encryptedHeader);
        if (keys.ok) {
            return keys;
        }
    }
    return traditionalKeys(e, LumSecret::utf8(password), encryptedHeader);
}

// The decrypted compressed bytes of a member. Reads go on from where the
// last one ended; a jump back starts the cipher anew, a jump ahead decrypts
// up to it. For AES the authentication code is checked when the last byte
// is read, which then fails unless it matches.
class DecryptDevice : public QIODevice, public LumStatusSource
{
public:
    // dataStart and dataSize cover the encrypted data alone, without header and code. Keys that
    // are not ok are accepted if deferKeys() follows before the first read; an empty storedCode
    // means the code is read from behind the data.
    DecryptDevice(QIODevice *source, bool ownsSource, qint64 dataStart, qint64 dataSize, MemberKeys keys,
                  QByteArray storedCode)
        : m_source(source)
        , m_ownsSource(ownsSource)
        , m_dataStart(dataStart)
        , m_dataSize(dataSize)
        , m_keys(std::move(keys))
        , m_storedCode(std::move(storedCode))
    {
        // Unbuffered, so that QIODevice does not read ahead and m_pos stays in step with the
        // position the caller sees.
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
        restart();
    }
    // Keys made from password at the first read, on the thread that reads:
    // making them is most of the cost of a small member.
    void deferKeys(const LumZipEncryption &encryption, const QString &password, QByteArray header)
    {
        m_deferred = std::make_unique<Deferred>(Deferred{encryption, password, std::move(header)});
    }
    ~DecryptDevice() override
    {
        if (m_ownsSource) {
            delete m_source;
        }
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_dataSize; }
    LumStatus status() const override { return m_status; }

    // Neither cipher is moved directly to a position. At 50000, a seek to 20000 restarts and
    // decrypts 20000 bytes into a scratch buffer. The base class is told last, so its position
    // changes only if that worked.
    bool seek(qint64 pos) override
    {
        if (pos < 0 || pos > m_dataSize) {
            return false;
        }
        if (pos < m_pos) {
            restart();
        }
        if (!skipTo(pos)) {
            return false;
        }
        return QIODevice::seek(pos);
    }

    // The status is tested as well because m_pos has already reached the end when the code turns
    // out wrong: a later call would skip nothing and seem to succeed.
    bool readToEnd() { return skipTo(m_dataSize) && !m_status.failed(); }
    // Makes a source that runs out before m_dataSize a plain end of data instead of a read error.
    void setEndsWithSource() { m_endsWithSource = true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // A failure is final: m_status is not reset by a seek, so later reads fail too.
        if (m_status.failed() || !haveKeys()) {
            return -1;
        }
        const qint64 want = qMin(maxSize, m_dataSize - m_pos);
        if (want <= 0) {
            return 0;
        }
        const qint64 at = m_dataStart + m_pos;
        // The source may stand elsewhere, after its header was read or a restart here.
        if (m_source->pos() != at && !m_source->seek(at)) {
            return fail(LumArchive::ReadError, Tr::tr("The member's data ends early"));
        }
        const qint64 n = m_source->read(data, want);
        if (n == 0 && m_endsWithSource) {
            return 0;
        }
        if (n <= 0) {
            return fail(LumArchive::ReadError, Tr::tr("The member's data ends early"));
        }
        if (m_keys.traditional) {
            m_cipher->decrypt(data, n);
        } else {
            // The code covers the encrypted bytes, so they go into the MAC before apply() decrypts
            // them in place.
            m_mac.update(data, n);
            m_ctr.apply(data, n);
        }
        m_pos += n;
        if (m_pos == m_dataSize && !m_keys.traditional) {
            // Once read, the code is kept, so that another pass after a jump back compares with
            // the same bytes.
            if (m_storedCode.isEmpty()) {
                // read forward from where the data ends
                m_storedCode = m_source->read(AesCodeSize);
            }
            // HMAC-SHA1 gives 20 bytes, of which the member stores the first AesCodeSize. Both
            // lengths are tested before equal() reads that many.
            const QByteArray code = m_mac.finish();
            if (code.size() < AesCodeSize || m_storedCode.size() != AesCodeSize
                || !LumCrypto::equal(code.constData(), m_storedCode.constData(), AesCodeSize)) {
                // The bytes of this read are not handed out: the data was altered.
                LumCrypto::wipe(data, size_t(n));
                return fail(LumArchive::CorruptDataError,
                            Tr::tr("The member's authentication code does not match: its data is damaged or was "
                                   "altered"));
            }
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // What is needed to make the keys later; the password is wiped as soon as this goes.
    struct Deferred {
        LumZipEncryption encryption;
        QString password;
        QByteArray header;
        ~Deferred() { LumCrypto::wipe(password); }
    };

    bool haveKeys()
    {
        if (!m_deferred) {
            return true;
        }
        // Moved into a local, so the keys are tried once and the password is wiped on return
        // either way. After a wrong one m_deferred is empty, and it is the failed status that
        // stops further reads.
        const std::unique_ptr<Deferred> d = std::move(m_deferred);
        const LumZipEncryption &e = d->encryption;
        // For AES the header is the salt followed by the verifier: with a 16-byte salt the
        // verifier starts at byte 16.
        m_keys = e.scheme == LumZipEncryption::Aes
            ? aesKeys(e, d->password, d->header.left(e.saltSize()), d->header.constData() + e.saltSize())
            : traditionalKeys(e, d->password, d->header.constData());
        if (!m_keys.ok) {
            // The member device names the member.
            fail(LumArchive::PasswordError, Tr::tr("The password is wrong"));
            return false;
        }
        // The constructor had no keys to start the cipher with.
        restart();
        return true;
    }

    void restart()
    {
        m_pos = 0;
        if (!m_keys.ok) {
            return; // made at the first read
        }
        if (m_keys.traditional) {
            // A copy, because the cipher's keys change with the bytes it handles; the ones in
            // m_keys must stay as they were after the header for the next restart.
            m_cipher = std::make_unique<LumZipCryptoKeys>(*m_keys.traditional);
        } else {
            m_ctr.setKey(m_keys.aesKey);
            m_mac.start(m_keys.macKey);
        }
    }

    // Goes through readData(), so that the cipher advances and the MAC sees the skipped bytes. A
    // read of 0 bytes fails too, or the loop would not end.
    bool skipTo(qint64 pos)
    {
        char scratch[16384];
        while (m_pos < pos) {
            if (readData(scratch, qMin<qint64>(sizeof(scratch), pos - m_pos)) <= 0) {
                return false;
            }
        }
        return true;
    }

    // Returns -1 so that readData() can hand the result straight on.
    qint64 fail(LumArchive::Error kind, const QString &text)
    {
        m_status.fail(kind, text);
        setErrorString(m_status.text());
        return -1;
    }

    QIODevice *m_source;
    bool m_ownsSource;
    qint64 m_dataStart;
    qint64 m_dataSize;
    MemberKeys m_keys;
    // Empty until the end of the data if the code could not be read beforehand.
    QByteArray m_storedCode;
    std::unique_ptr<LumZipCryptoKeys> m_cipher;
    LumAesCtr m_ctr;
    LumHmacSha1 m_mac;
    // Bytes decrypted since the last restart, which is where the cipher stands.
    qint64 m_pos = 0;
    bool m_endsWithSource = false;
    LumStatus m_status;
    std::unique_ptr<Deferred> m_deferred;
};

// A short read counts as a failure.
bool readAt(QIODevice *source, qint64 at, char *out, qint64 size)
{
    return source->seek(at) && source->read(out, size) == size;
}
} // namespace

LumZipEncryption LumZipEncryption::fromRecord(quint16 flags, int method, const QByteArray &extra, quint32 crc,
                                              quint16 dosTime, int versionNeeded)
{
    LumZipEncryption e;
    e.method = method;
    e.utf8Names = flags & Flag::Utf8Names;
    if (!(flags & Flag::Encrypted) && method != Method::Aes) {
        return e;
    }
    // Tested before the method, so this flag makes a member unsupported whatever else its record
    // says.
    if (flags & Flag::StrongEncryption) {
        e.scheme = Unsupported;
        return e;
    }
    if (method != Method::Aes) {
        e.scheme = Traditional;
        // With a data descriptor the CRC was not known when the header was written, so the time
        // serves instead. Otherwise a CRC of 0xA1B2C3D4 gives 0xA1B2.
        e.check = (flags & Flag::DataDescriptor) ? dosTime : quint16(crc >> 16);
        // PKZIP before 2.0 checked two bytes; later writers fill only one
        // reliably.
        e.twoByteCheck = versionNeeded < VersionDefault;
        return e;
    }
    // Stays so unless a valid AES field is found below.
    e.scheme = Unsupported;
    // The first AES field that is long enough decides, valid or not. It holds the version in two
    // bytes, the letters AE, the strength in one byte and the method in two.
    forEachExtraBlock(extra.constData(), int(extra.size()), [&](quint16 id, const char *f, int length, int) {
        if (id != ExtraId::WinZipAes || length < AesExtraSize) {
            return true;
        }
        const int version = read16(f);
        const int strength = uchar(f[4]);
        if (f[2] == 'A' && f[3] == 'E' && (version == 1 || version == 2) && strength >= 1 && strength <= 3) {
            e.scheme = Aes;
            e.aesVersion = version;
            e.aesStrength = strength;
            // The record's own method just says AES; this is the one the data was compressed with.
            e.method = read16(f + 5);
        }
        return false;
    });
    return e;
}

// What encryption adds to the compressed size: 16 + 2 + 10 = 28 bytes for AES-256, 12 for the
// traditional cipher.
qint64 LumZipEncryption::overhead() const
{
    switch (scheme) {
    case Traditional:
        return TraditionalHeaderSize;
    case Aes:
        return saltSize() + AesVerifierSize + AesCodeSize;
    default:
        return 0;
    }
}

// compressedSize includes header and code. On failure the result is null, the status says why, and
// a source passed with ownsSource is deleted.
QIODevice *LumZipCrypto::openDecrypted(QIODevice *source, bool ownsSource, qint64 start, qint64 compressedSize,
                                       LumZipDecryption &decryption)
{
    const LumZipEncryption &encryption = decryption.encryption;
    const QString &path = decryption.path;
    LumStatus *status = &decryption.status;
    const auto &passwords = decryption.password;
    std::unique_ptr<QIODevice> owned(ownsSource ? source : nullptr);
    const bool aes = encryption.scheme == LumZipEncryption::Aes;
    const qint64 front = aes ? encryption.saltSize() + AesVerifierSize : TraditionalHeaderSize;
    const qint64 back = aes ? AesCodeSize : 0;
    // Keeps the data size passed to the device from going negative. For AES-256, 28 bytes are just
    // enough and mean empty data.
    if (compressedSize < front + back) {
        status->fail(LumArchive::CorruptDataError,
                     Tr::tr("%1: the encrypted data is shorter than its header").arg(path));
        return nullptr;
    }
    QByteArray header(qsizetype(front), '\0');
    // Left empty when the code is to be read after the data, which tells the device to fetch it
    // itself and spares a jump to the end here.
    QByteArray code(qsizetype(decryption.codeAfterData ? 0 : back), '\0');
    if (!readAt(source, start, header.data(), front)
        || (aes && !decryption.codeAfterData && !readAt(source, start + compressedSize - back, code.data(), back))) {
        status->fail(LumArchive::ReadError, Tr::tr("%1: the member's data ends early").arg(path));
        return nullptr;
    }
    // The password is not tested here: a wrong one shows at the first read, without asking again
    // or calling worked.
    if (decryption.deferred) {
        QString password = passwords ? passwords(false) : QString();
        if (password.isEmpty()) {
            status->fail(LumArchive::PasswordError,
                         Tr::tr("%1 is encrypted: a password is needed to read it").arg(path));
            return nullptr;
        }
        owned.release(); // the device takes it over
        auto *dev =
            new DecryptDevice(source, ownsSource, start + front, compressedSize - front - back, MemberKeys(), code);
        dev->deferKeys(encryption, password, header);
        LumCrypto::wipe(password);
        return dev;
    }
    const QByteArray salt = header.left(encryption.saltSize());
    MemberKeys keys;
    bool asked = false;
    // Asks with false first and with true after a wrong password; an empty answer gives up.
    for (QString password = passwords ? passwords(false) : QString(); !password.isEmpty();) {
        keys = aes ? aesKeys(encryption, password, salt, header.constData() + salt.size())
                   : traditionalKeys(encryption, password, header.constData());
        if (keys.ok) {
            if (decryption.worked) {
                decryption.worked(password);
            }
            LumCrypto::wipe(password);
            break;
        }
        asked = true;
        QString next = passwords(true);
        // The same wrong answer again would never end.
        if (next == password) {
            // This has to leave next empty, since that is what ends the loop.
            LumCrypto::wipe(next);
        }
        LumCrypto::wipe(password);
        password = std::move(next);
    }
    if (!keys.ok) {
        status->fail(LumArchive::PasswordError,
                     asked ? Tr::tr("%1: the password is wrong").arg(path)
                           : Tr::tr("%1 is encrypted: a password is needed to read it").arg(path));
        return nullptr;
    }
    owned.release(); // the device takes it over
    auto *dev =
        new DecryptDevice(source, ownsSource, start + front, compressedSize - front - back, std::move(keys), code);
    if (decryption.endsWithSource) {
        dev->setEndsWithSource();
    }
    return dev;
}

// A decompressor may stop before the last encrypted byte, and the AES code is checked only there,
// so the rest is read through. A device of another type has nothing to check and passes.
bool LumZipCrypto::authenticateRest(QIODevice *decrypted, LumStatus *status)
{
    auto *dev = dynamic_cast<DecryptDevice *>(decrypted);
    if (!dev || dev->readToEnd()) {
        return true;
    }
    status->update(dev->status());
    return false;
}

// Returns null if random bytes or keys cannot be made.
std::unique_ptr<LumZipEncryptor> LumZipEncryptor::create(LumZipEncryption::Scheme scheme, int aesStrength,
                                                         const QString &password, bool utf8Names, quint16 check)
{
    std::unique_ptr<LumZipEncryptor> e(new LumZipEncryptor);
    e->m_scheme = scheme;
    if (scheme == LumZipEncryption::Traditional) {
        e->m_header.resize(TraditionalHeaderSize);
        // The last two bytes are left for the check value, which traditionalKeys() compares when
        // reading.
        if (!LumCrypto::randomBytes(e->m_header.data(), TraditionalHeaderSize - 2)) {
            return nullptr;
        }
        e->m_header[10] = char(check & 0xFF);
        e->m_header[11] = char(check >> 8);
        e->m_keys = std::make_unique<LumZipCryptoKeys>(utf8Names ? LumSecret::utf8(password)
                                                                 : LumSecret::cp437OrUtf8(password));
        // This also moves the keys on to where the data starts, so the header must not be
        // encrypted again.
        e->m_keys->encrypt(e->m_header.data(), TraditionalHeaderSize);
        return e;
    }
    // Filled in just to get the key and salt sizes of this strength.
    LumZipEncryption shape;
    shape.scheme = LumZipEncryption::Aes;
    shape.aesStrength = aesStrength;
    const int keySize = shape.keySize();
    QByteArray salt(shape.saltSize(), '\0');
    if (!LumCrypto::randomBytes(salt.data(), int(salt.size()))) {
        return nullptr;
    }
    const LumSecret derived =
        LumCrypto::pbkdf2Sha1(LumSecret::utf8(password), salt, AesIterations, 2 * keySize + AesVerifierSize);
    if (derived.size() != 2 * keySize + AesVerifierSize || !e->m_ctr.setKey(LumSecret(derived.left(keySize)))
        || !e->m_mac.start(LumSecret(derived.array().mid(keySize, keySize)))) {
        return nullptr;
    }
    // Salt and verifier in the order in which aesKeys() is given them.
    e->m_header = salt + derived.array().mid(2 * keySize, AesVerifierSize);
    return e;
}

LumZipEncryptor::~LumZipEncryptor() = default;

// Works in place and must get the data in order. The MAC comes after the cipher here, the reverse
// of reading, so that both sides authenticate the encrypted bytes.
void LumZipEncryptor::encrypt(char *data, qint64 size)
{
    if (m_keys) {
        m_keys->encrypt(data, size);
        return;
    }
    m_ctr.apply(data, size);
    m_mac.update(data, size);
}

// To be taken once, after the last encrypt(), as it finishes the MAC. The traditional cipher has
// no trailer.
QByteArray LumZipEncryptor::trailer()
{
    return m_keys ? QByteArray() : m_mac.finish().left(AesCodeSize);
}

qint64 LumZipEncryptor::overhead() const
{
    // Known before any data is encrypted; m_header already holds salt and verifier.
    return m_header.size() + (m_keys ? 0 : AesCodeSize);
}

// The length counts what follows it: 2 + 2 + 1 + 2 = 7 bytes. The method is that of the
// compression, which fromRecord() takes back from offset 5.
QByteArray LumZipLayout::aesField(int strength, quint16 method)
{
    QByteArray out;
    append16(out, ExtraId::WinZipAes);
    append16(out, AesExtraSize);
    append16(out, 2); // AE-2
    out.append("AE", 2);
    out.append(char(strength));
    append16(out, method);
    return out;
}

// The record must ask for encryption: anything but ZipCrypto is taken for AES. The strength is the
// enum value less one, so Aes128 (2) gives 1 and Aes256 (4) gives 3.
std::unique_ptr<LumZipEncryptor> LumZipPrivate::startEncryption(const LumZipRecord &record, quint16 check)
{
    QString password = LumArchivePrivate::get(q)->passwordFor(QString::fromUtf8(record.name), false);
    const bool aes = record.encryption != LumZip::ZipCrypto;
    std::unique_ptr<LumZipEncryptor> e =
        LumZipEncryptor::create(aes ? LumZipEncryption::Aes : LumZipEncryption::Traditional,
                                aes ? int(record.encryption) - 1 : 0, password, record.flags & Flag::Utf8Names, check);
    LumCrypto::wipe(password);
    return e;
}

bool LumZipPrivate::writeMemberBytes(QIODevice *dev, const char *data, qint64 size)
{
    if (!encryptor) {
        return lumZipWriteAll(dev, data, size);
    }
    // In pieces, so that the copy stays small whatever the caller hands in.
    constexpr qint64 Piece = 1 << 18;
    // The caller's bytes are const and encryption works in place, hence the copy. 600000 bytes go
    // out as 262144, 262144 and 75712; the cuts do not show in the output because the cipher runs
    // on across them.
    while (size > 0) {
        const qint64 n = qMin(size, Piece);
        encryptBuffer.resize(qsizetype(n));
        std::memcpy(encryptBuffer.data(), data, size_t(n));
        encryptor->encrypt(encryptBuffer.data(), n);
        if (!lumZipWriteAll(dev, encryptBuffer.constData(), n)) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Needs record.crc to be final, as its upper half is the check value. An empty result means
// failure, since even empty data gets a header.
QByteArray LumZipPrivate::encryptWhole(const LumZipRecord &record, const QByteArray &data)
{
    std::unique_ptr<LumZipEncryptor> e = startEncryption(record, quint16(record.crc >> 16));
    if (!e) {
        return QByteArray();
    }
    QByteArray out = e->header();
    const qsizetype at = out.size();
    out.append(data);
    // Starts behind the header, which is either encrypted already or, for AES, stored in the
    // clear.
    e->encrypt(out.data() + at, data.size());
    out.append(e->trailer());
    return out;
}
