// Streams information: pack, unpack (folders and coders) and substreams.
#include "lum7zip_p.h"
#include "lumarchive_debug_p.h"

using namespace Lum7zId;

// Parses the streams information of a 7z header into lists of packed streams, folders and the
// files inside the folders. readStreamsInfo() picks a reader by section id until the end marker,
// then checks that folders and packed streams agree. The order matters: substreams are worked out
// from the folders, their output sizes and their CRCs, so those must be read before. Counts are
// held against the size of the header buffer before lists are sized by them. The Folder helpers
// translate between a coder and the stream numbers that run through the whole folder, and a lookup
// that finds nothing gives -1.
int Lum7ZipPrivate::Folder::bindPairForInStream(quint64 inIndex) const
{
    return int(bindPairInIndex.indexOf(inIndex));
}

// A result of -1 means that no other coder consumes this output, which makes it the folder's own
// result. If several pairs name the stream, the first one counts.
int Lum7ZipPrivate::Folder::bindPairForOutStream(quint64 outIndex) const
{
    return int(bindPairOutIndex.indexOf(outIndex));
}

// Walks the coders and takes each one's outputs off the index until it falls inside a coder. With
// 1, 2 and 1 outputs, index 2 becomes 1 after the first coder and lands in coder 1.
int Lum7ZipPrivate::Folder::coderForOutStream(quint64 outIndex) const
{
    for (int i = 0; i < coders.size(); ++i) {
        const quint64 n = quint64(qMax(0, coders.at(i).numOutStreams));
        if (outIndex < n) {
            return i;
        }
        outIndex -= n;
    }
    return -1;
}

// Inputs are numbered through the folder coder by coder: after a coder with 4 inputs, the next one
// starts at 4. A coder number past the end gives the total.
quint64 Lum7ZipPrivate::Folder::firstInStream(int coder) const
{
    quint64 first = 0;
    for (int i = 0; i < coder && i < coders.size(); ++i) {
        first += quint64(qMax(0, coders.at(i).numInStreams));
    }
    return first;
}

quint64 Lum7ZipPrivate::Folder::firstOutStream(int coder) const
{
    quint64 first = 0;
    for (int i = 0; i < coder && i < coders.size(); ++i) {
        first += quint64(qMax(0, coders.at(i).numOutStreams));
    }
    return first;
}

quint64 Lum7ZipPrivate::Folder::totalOutStreams() const
{
    // Passing the number of coders makes the sum run over all of them.
    return firstOutStream(int(coders.size()));
}

QList<bool> Lum7ZipPrivate::Folder::boundStreams(const QList<quint64> &indices, quint64 count)
{
    QList<bool> bound(qsizetype(count), false);
    for (quint64 index : indices) {
        // Indices come straight from the header, so those out of range are ignored; repeated ones
        // set the same flag. Indices 0, 2 and 7 with a count of 4 mark streams 0 and 2.
        if (index < count) {
            bound[qsizetype(index)] = true;
        }
    }
    return bound;
}

quint64 Lum7ZipPrivate::folderUnpackSize(const Folder &folder)
{
    // The folder's size is that of the output no bind pair consumes. With sizes 100 and 80 and
    // output 1 bound, the result is 100. The search runs from the end, and 0 means there is no
    // free output.
    const QList<bool> bound = Folder::boundStreams(folder.bindPairOutIndex, quint64(folder.unpackSizes.size()));
    for (qsizetype i = folder.unpackSizes.size() - 1; i >= 0; --i) {
        if (!bound.at(i)) {
            return folder.unpackSizes.at(i);
        }
    }
    return 0;
}

bool Lum7ZipPrivate::readStreamsInfo()
{
    for (;;) {
        const int type = readByte();
        switch (type) {
        case -1:
            qCDebug(LX_ARCHIVE) << "type error";
            return false;
        case kEnd:
            // The check waits for the end marker because it compares what two different sections
            // have filled in.
            return packedStreamsMatch();
        case kPackInfo:
            if (!readPackInfo()) {
                qCDebug(LX_ARCHIVE) << "error during read pack information";
                return false;
            }
            break;
        case kUnpackInfo:
            if (!readUnpackInfo()) {
                return false;
            }
            break;
        case kSubStreamsInfo:
            if (!readSubStreamsInfo()) {
                qCDebug(LX_ARCHIVE) << "error during read substreams information";
                return false;
            }
            break;
        default:
            qCDebug(LX_ARCHIVE) << "Wrong type";
            return false;
        }
    }
}

// Every packed stream belongs to exactly one folder: folders that claim
// more streams than the pack information lists cannot be read.
bool Lum7ZipPrivate::packedStreamsMatch() const
{
    qsizetype claimed = 0;
    for (const Folder &folder : folders) {
        claimed += folder.packedStreams.size();
    }
    if (claimed != packSizes.size()) {
        qCDebug(LX_ARCHIVE) << "folders use" << claimed << "packed streams of" << packSizes.size();
        return false;
    }
    return true;
}

bool Lum7ZipPrivate::readPackInfo()
{
    packPos = readNumber();
    qint64 count = 0;
    // Every packed stream has a size of at least one byte in this buffer.
    if (!readCount(bytesLeft(), &count)) {
        return false;
    }
    numPackStreams = quint64(count);
    packSizes.clear();
    packCRCsDefined.clear();
    packCRCs.clear();
    if (!findAttribute(kSize)) {
        qCDebug(LX_ARCHIVE) << "kSize not found";
        return false;
    }
    packSizes.reserve(count);
    for (qint64 i = 0; i < count; ++i) {
        packSizes.append(readNumber());
    }
    for (;;) {
        const int type = readByte();
        if (type == kEnd) {
            break;
        }
        if (type < 0) {
            return false;
        }
        if (type == kCRC) {
            // A repeated CRC property replaces the earlier one instead of adding to it.
            packCRCsDefined.clear();
            packCRCs.clear();
            if (!readHashDigests(count, packCRCsDefined, packCRCs)) {
                return false;
            }
        } else {
            // Properties without a use here are stepped over, so they do not stop the parse.
            skipPropertyData();
        }
    }
    // The CRC lists always end up as long as packSizes, with undefined entries when the header
    // gives none.
    if (packCRCs.isEmpty()) {
        packCRCsDefined.fill(false, count);
        packCRCs.fill(0, count);
    }
    return true;
}

bool Lum7ZipPrivate::readFolder(Folder &folder)
{
    qint64 numCoders = 0;
    if (!readCount(bytesLeft(), &numCoders)) {
        return false;
    }
    quint64 totalIn = 0;
    quint64 totalOut = 0;
    for (qint64 c = 0; c < numCoders; ++c) {
        const int flags = readByte();
        const int idSize = flags & 0x0F;
        // The low four bits are the length of the method id, the higher ones tell which fields
        // follow. A failed read has to be tested on flags itself, since -1 masked this way would
        // look like a length of 15.
        if (flags < 0 || idSize > 8) {
            qCDebug(LX_ARCHIVE) << "unsupported codec id size";
            return false;
        }
        Coder coder;
        for (int i = 0; i < idSize; ++i) {
            const int b = readByte();
            // The id is built from its first byte down, so 03 01 01 becomes 0x030101. Past the end
            // of the data 0xFF stands in, which keeps the sign bits of -1 out of the id.
            coder.methodId = (coder.methodId << 8) | quint64(b < 0 ? 0xFF : b);
        }
        // Without this flag the coder keeps the stream counts a new Coder starts with.
        if (flags & 0x10) {
            qint64 numIn = 0;
            qint64 numOut = 0;
            // Stream counts are bounded by what the rest of the header could
            // describe; they size the bind-pair and packed-stream lists.
            if (!readCount(bytesLeft(), &numIn) || !readCount(bytesLeft(), &numOut)) {
                return false;
            }
            coder.numInStreams = qint32(numIn);
            coder.numOutStreams = qint32(numOut);
        }
        if (flags & 0x20) {
            qint64 size = 0;
            if (!readCount(bytesLeft(), &size)) {
                return false;
            }
            coder.properties.reserve(size);
            for (qint64 i = 0; i < size; ++i) {
                const int b = readByte();
                coder.properties.append(char(b < 0 ? 0xFF : b));
            }
        }
        if (flags & 0x80) {
            qCDebug(LX_ARCHIVE) << "unsupported";
            return false;
        }
        totalIn += quint64(coder.numInStreams);
        totalOut += quint64(coder.numOutStreams);
        // Checked after every coder, so that many small counts cannot add up unnoticed. The extra
        // one allows for a simple folder at the very end, whose single input and output need no
        // further bytes.
        if (totalIn > bytesLeft() + 1 || totalOut > bytesLeft() + 1) {
            return false;
        }
        folder.coders.append(coder);
    }
    // One output is the folder's result and each of the others feeds an input: three coders with
    // one output each make two pairs.
    const qint64 numBindPairs = qint64(totalOut) - 1;
    // Each bind pair takes two numbers of at least a byte each.
    if (numBindPairs > 0 && quint64(numBindPairs) > bytesLeft() / 2) {
        return false;
    }
    for (qint64 i = 0; i < numBindPairs; ++i) {
        folder.bindPairInIndex.append(readNumber());
        folder.bindPairOutIndex.append(readNumber());
    }
    // Inputs that no pair feeds read packed data. A coder with 4 inputs and three with 1 input,
    // all with one output, have 7 inputs and 3 pairs, which leaves 4 packed streams.
    const qint64 numPackedStreams = qint64(totalIn) - numBindPairs;
    if (numPackedStreams > 1) {
        if (quint64(numPackedStreams) > bytesLeft()) {
            return false;
        }
        for (qint64 i = 0; i < numPackedStreams; ++i) {
            folder.packedStreams.append(readNumber());
        }
    } else if (numPackedStreams == 1) {
        // A single packed stream is not stored in the header but follows from the pairs: it
        // belongs to the one input left free. With two inputs and input 0 bound, that is input 1.
        const QList<bool> bound = Folder::boundStreams(folder.bindPairInIndex, totalIn);
        const qsizetype free = bound.indexOf(false);
        if (free >= 0) {
            folder.packedStreams.append(quint64(free));
        }
        // This also turns away a folder without coders: its pair count is -1, so one packed stream
        // is expected, but there is no input to take it.
        if (folder.packedStreams.size() != 1) {
            return false;
        }
    }
    return true;
}

bool Lum7ZipPrivate::readUnpackInfo()
{
    if (!findAttribute(kFolder)) {
        qCDebug(LX_ARCHIVE) << "kFolder not found";
        return false;
    }
    qint64 numFolders = 0;
    // A folder takes at least two bytes: its coder count and one flag byte.
    if (!readCount(bytesLeft() / 2, &numFolders)) {
        return false;
    }
    folders.clear();
    const int external = readByte();
    if (external == 0) {
        for (qint64 i = 0; i < numFolders; ++i) {
            Folder folder;
            if (!readFolder(folder)) {
                return false;
            }
            folders.append(folder);
        }
    } else if (external == 1) {
        // Folders kept outside this section are accepted only when there are none of them; the
        // number is still read to move past it.
        if (qint32(readNumber()) < 0) {
            qCDebug(LX_ARCHIVE) << "wrong data index";
        }
        if (numFolders > 0) {
            return false;
        }
    } else {
        qCDebug(LX_ARCHIVE) << "external error";
        return false;
    }
    if (!findAttribute(kCodersUnpackSize)) {
        qCDebug(LX_ARCHIVE) << "kCodersUnpackSize not found";
        return false;
    }
    // The sizes follow after all folders, one for each output stream, so the coders must be
    // complete before the first size is read.
    for (Folder &folder : folders) {
        const quint64 n = folder.totalOutStreams();
        for (quint64 i = 0; i < n; ++i) {
            folder.unpackSizes.append(readNumber());
        }
    }
    for (;;) {
        const int type = readByte();
        if (type == kEnd) {
            return true;
        }
        if (type < 0) {
            return false;
        }
        if (type == kCRC) {
            QList<bool> defined;
            QList<quint32> crcs;
            if (!readHashDigests(numFolders, defined, crcs)) {
                return false;
            }
            for (qint64 i = 0; i < numFolders; ++i) {
                // The index stays in range because the list holds exactly numFolders entries by
                // now: each was read above, or there are none.
                folders[i].unpackCRCDefined = defined.at(i);
                folders[i].unpackCRC = crcs.at(i);
            }
        } else {
            skipPropertyData();
        }
    }
}

// The variable type carries over from one stage to the next: the first loop stops at the sizes,
// CRC or end marker, and the later stages go on from that id without reading it again.
bool Lum7ZipPrivate::readSubStreamsInfo()
{
    // The lists describe the substreams of one streams information: a
    // repeated section replaces them rather than piling up.
    numUnpackStreamsInFolders.clear();
    unpackSizes.clear();
    digestsDefined.clear();
    digests.clear();
    // Each substream is a file of the header, so all of them together cannot
    // outnumber the bytes of the header buffer.
    const quint64 maxStreams = readEnd;
    quint64 total = 0;
    int type = -1;
    for (;;) {
        type = readByte();
        if (type == kNumUnpackStream) {
            numUnpackStreamsInFolders.clear();
            total = 0;
            for (qsizetype i = 0; i < folders.size(); ++i) {
                const quint64 n = readNumber();
                total += n;
                // Testing n on its own as well catches a value so large that adding it makes total
                // wrap round.
                if (n > maxStreams || total > maxStreams) {
                    return false;
                }
                numUnpackStreamsInFolders.append(n);
            }
            continue;
        }
        if (type == kSize || type == kCRC || type == kEnd) {
            break;
        }
        if (type < 0) {
            return false;
        }
        skipPropertyData();
    }
    if (numUnpackStreamsInFolders.isEmpty()) {
        // A header without counts means one file in each folder.
        numUnpackStreamsInFolders.fill(1, folders.size());
        total = quint64(folders.size());
    }

    for (qsizetype i = 0; i < folders.size(); ++i) {
        const quint64 n = numUnpackStreamsInFolders.at(i);
        // A folder without files adds no size at all, not even the remainder below.
        if (n == 0) {
            continue;
        }
        // Several files of a folder without their sizes cannot be told apart.
        if (n > 1 && type != kSize) {
            return false;
        }
        quint64 sum = 0;
        if (type == kSize) {
            // Only n - 1 sizes are stored, so the count starts at 1.
            for (quint64 j = 1; j < n; ++j) {
                const quint64 s = readNumber();
                // Tested before the addition, as a wrapped sum could pass the comparison with the
                // folder size.
                if (s > ~quint64(0) - sum) {
                    return false;
                }
                unpackSizes.append(s);
                sum += s;
            }
        }
        // The last file is what the others leave of the folder.
        const quint64 folderSize = folderUnpackSize(folders.at(i));
        if (sum > folderSize) {
            return false;
        }
        // For a folder of 100 bytes with three files and stored sizes 30 and 50, the last file
        // gets 20.
        unpackSizes.append(folderSize - sum);
    }
    // The size marker has been used up, so the next id is fetched for the loop below. In the other
    // cases type already holds an id still to be handled.
    if (type == kSize) {
        type = readByte();
    }

    quint64 numDigests = 0;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const quint64 n = numUnpackStreamsInFolders.at(i);
        // A lone file whose folder has a CRC gets no digest of its own. With a folder like that,
        // one of 3 files and one of a single file without a CRC, the header stores 0 + 3 + 1 = 4
        // digests.
        if (n != 1 || !folders.at(i).unpackCRCDefined) {
            numDigests += n;
        }
    }

    for (;;) {
        if (type == kEnd) {
            break;
        }
        if (type < 0) {
            return false;
        }
        if (type == kCRC) {
            QList<bool> defined;
            QList<quint32> crcs;
            if (!readHashDigests(qint64(numDigests), defined, crcs)) {
                return false;
            }
            digestsDefined.clear();
            digests.clear();
            // k counts the stored digests across all folders, while the output gets one entry for
            // each file. In the same example k ends at 4 and the lists hold 5 entries. The
            // condition must match the one that counted numDigests, or k would run out of step.
            qsizetype k = 0;
            for (qsizetype i = 0; i < folders.size(); ++i) {
                const quint64 n = numUnpackStreamsInFolders.at(i);
                if (n == 1 && folders.at(i).unpackCRCDefined) {
                    digestsDefined.append(true);
                    digests.append(folders.at(i).unpackCRC);
                    continue;
                }
                for (quint64 j = 0; j < n; ++j, ++k) {
                    digestsDefined.append(defined.at(k));
                    digests.append(crcs.at(k));
                }
            }
        } else {
            skipPropertyData();
        }
        type = readByte();
    }
    // Without a CRC property the lists are still filled to one entry for each file, so that they
    // line up with unpackSizes.
    if (digestsDefined.isEmpty()) {
        digestsDefined.fill(false, qsizetype(total));
        digests.fill(0, qsizetype(total));
    }
    return true;
}
