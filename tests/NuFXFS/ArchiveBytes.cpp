/*
 * ArchiveBytes.cpp: the strict reader and the byte-level writer of the file-archive tests.
 */
#include "ArchiveBytes.h"

#include "NufxCodecs.h"

#include <algorithm>
#include <cstring>

namespace archivebytes {

namespace {

const uint8_t kMasterID[6] = { 0x4e, 0xf5, 0x46, 0xe9, 0x6c, 0xe5 };
const uint8_t kRecordID[4] = { 0x4e, 0xf5, 0x46, 0xd8 };
constexpr size_t kMasterSize = 48;
constexpr size_t kThreadHeaderSize = 16;
// This is also the smallest attribute count ReadStrict accepts. BuildArchive writes 60, as its
// count also takes in the two-byte name length that follows.
constexpr size_t kFixedRecordSize = 58;   // through the option size field
constexpr uint16_t kClassData = 2;
constexpr uint16_t kClassFilename = 3;

// Reads the low byte first: 0x34 0x12 gives 0x1234. Neither reader checks bounds, so callers must
// know that the bytes are there.
uint16_t Get16(const uint8_t* p) { return (uint16_t) (p[0] | (p[1] << 8)); }
// Each byte is widened before its shift. Without the cast, a top byte of 0x80 or more would be
// shifted into the sign bit of an int.
uint32_t Get32(const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }
void Put16(std::vector<uint8_t>* v, uint16_t x)
{
    v->push_back((uint8_t) x);
    v->push_back((uint8_t) (x >> 8));
}
void Put32(std::vector<uint8_t>* v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v->push_back((uint8_t) (x >> (8 * i)));
}
// Overwrites two bytes in place, for fields such as a CRC that can be worked out only once the
// bytes after them are written.
void Set16(uint8_t* p, uint16_t x)
{
    p[0] = (uint8_t) x;
    p[1] = (uint8_t) (x >> 8);
}

/* A fixed date: 1 June 1991, 12:30:00, a Saturday. */
void PutDate(std::vector<uint8_t>* v)
{
    // Day and month count from 0 and the year from 1900, so 0 is the 1st and 5 is June. The
    // weekday counts from Sunday as 1, which makes Saturday 7. The fifth from the left, 0, is the
    // day; the seventh is filler.
    const uint8_t date[8] = { 0, 30, 12, 91, 0, 5, 0, 7 };
    v->insert(v->end(), date, date + 8);
}

}  // namespace

// Works bit by bit from the top with polynomial 0x1021, apart from the library's own CRC code, so
// the two can check each other. From seed 0, the byte 0x01 starts as 0x0100, reaches 0x8000 after
// seven shifts and ends as 0x1021. With no data the seed comes back unchanged.
uint16_t Crc16(uint16_t seed, const uint8_t* data, size_t len)
{
    uint16_t crc = seed;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t) (data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);
    }
    return crc;
}

// A filename thread wins over the name in the header. Its eof is the length in use and the rest is
// padding: NOTES has eof 5 in 32 stored bytes. The minimum keeps the range inside stored when a
// hand-made eof is too large.
std::string Record::Name() const
{
    const Thread* pName = FindThread(kClassFilename, 0);
    if (pName != nullptr)
        return std::string(pName->stored.begin(), pName->stored.begin() + std::min<size_t>(pName->eof, pName->stored.size()));
    return headerName;
}

// Returns the first match or null. The pointer refers into threads, so it is good only until that
// vector changes.
const Thread* Record::FindThread(uint16_t threadClass, uint16_t kind) const
{
    for (const Thread& t : threads) {
        if (t.threadClass == threadClass && t.kind == kind)
            return &t;
    }
    return nullptr;
}

// Returns an empty string for a sound archive, otherwise a text naming the first fault. On failure
// pRecords keeps the records completed before it. Each range is checked against the file's length
// before it is read, so the order of the checks matters.
std::string ReadStrict(const std::vector<uint8_t>& file, std::vector<Record>* pRecords)
{
    pRecords->clear();
    if (file.size() < kMasterSize || memcmp(file.data(), kMasterID, 6) != 0)
        return "no NuFile master header";
    const uint8_t* mh = file.data();
    // The CRC at offset 6 starts from seed 0 and covers the 40 bytes from offset 8 to the end of
    // the master header.
    if (Get16(mh + 6) != Crc16(0, mh + 8, kMasterSize - 8))
        return "master header CRC is wrong";
    const uint32_t totalRecords = Get32(mh + 8);
    const uint16_t masterVersion = Get16(mh + 28);
    if (masterVersion > 2)
        return "master header version " + std::to_string(masterVersion);
    const uint32_t masterEOF = Get32(mh + 38);
    // Version 0 headers are let off this check; later ones must state the exact file length.
    if (masterVersion >= 1 && masterEOF != file.size())
        return "master EOF " + std::to_string(masterEOF) + " is not the file's length " + std::to_string(file.size());

    size_t pos = kMasterSize;
    for (uint32_t r = 0; r < totalRecords; r++) {
        const std::string which = "record " + std::to_string(r) + ": ";
        // pos never passes the end of the file, because each length is checked before it is added.
        // The unsigned subtraction therefore can't wrap.
        if (file.size() - pos < kFixedRecordSize || memcmp(file.data() + pos, kRecordID, 4) != 0)
            return which + "no NuFX record header";
        const uint8_t* rh = file.data() + pos;
        Record rec;
        const uint16_t attribCount = Get16(rh + 6);
        rec.version = Get16(rh + 8);
        const uint32_t numThreads = Get32(rh + 10);
        rec.fileSysID = Get16(rh + 14);
        rec.fileSysInfo = Get16(rh + 16);
        rec.access = Get32(rh + 18);
        rec.fileType = Get32(rh + 22);
        rec.auxType = Get32(rh + 26);
        rec.storageType = Get16(rh + 30);
        if (attribCount < kFixedRecordSize || file.size() - pos < (size_t) attribCount + 2)
            return which + "attribute count " + std::to_string(attribCount);
        // The attribute count is the offset of the name, and the two bytes before it hold the
        // name's length. With a count of 60 and a three-letter name, the length is at 58, the name
        // at 60 and the thread headers at 63. A larger count leaves extra attribute bytes, which
        // are skipped.
        const uint16_t nameLen = Get16(rh + attribCount - 2);
        const size_t threadsAt = (size_t) attribCount + nameLen;
        // Capping the thread count first keeps its product with the header size small, even where
        // size_t has 32 bits.
        if (numThreads > 65535 || file.size() - pos < threadsAt + (size_t) numThreads * kThreadHeaderSize)
            return which + "thread headers run past the file";
        rec.headerName.assign((const char*) rh + attribCount, nameLen);
        const size_t headerLen = threadsAt + (size_t) numThreads * kThreadHeaderSize;
        // Covers everything after the CRC field: attributes, name and thread headers. Thread data
        // is left to the checks further down.
        if (Get16(rh + 4) != Crc16(0, rh + 6, headerLen - 6))
            return which + "record header CRC is wrong";

        // Thread data follows the last thread header, packed in the same order as the headers, so
        // one running offset finds it all.
        size_t dataPos = pos + headerLen;
        int nameThreads = 0;
        for (uint32_t t = 0; t < numThreads; t++) {
            const uint8_t* th = rh + threadsAt + t * kThreadHeaderSize;
            Thread thread;
            thread.threadClass = Get16(th);
            thread.format = Get16(th + 2);
            thread.kind = Get16(th + 4);
            thread.crc = Get16(th + 6);
            thread.eof = Get32(th + 8);
            thread.compEof = Get32(th + 12);
            if (file.size() - dataPos < thread.compEof)
                return which + "thread " + std::to_string(t) + " runs past the file";
            thread.stored.assign(file.begin() + (long) dataPos, file.begin() + (long) (dataPos + thread.compEof));
            dataPos += thread.compEof;
            if (thread.threadClass == kClassFilename) {
                nameThreads++;
                if (thread.eof > thread.compEof)
                    return which + "filename thread longer than its room";
            }
            // Only data-class threads are expanded and checked against their CRC. Others keep just
            // their stored bytes.
            if (thread.threadClass == kClassData) {
                thread.expanded.assign(thread.eof, 0);
                if (thread.format == 0) {
                    // Stored data may have more room than it uses, and only the first eof bytes
                    // count. Less room than eof would make the copy read past the stored bytes.
                    if (thread.eof > thread.compEof)
                        return which + "stored thread shorter than its length";
                    std::copy(thread.stored.begin(), thread.stored.begin() + thread.eof, thread.expanded.begin());
                } else if (NuFX::ExpandThreadData((NuThreadFormat) thread.format, thread.stored.data(),
                                                  thread.stored.size(), thread.expanded.data(),
                                                  thread.expanded.size(), true) != kNuErrNone) {
                    return which + "thread " + std::to_string(t) + " doesn't expand";
                }
                // The thread CRC is checked from record version 3 on. It starts from 0xffff and
                // covers the expanded bytes, not the packed ones.
                if (rec.version >= 3 && thread.crc != Crc16(0xffff, thread.expanded.data(), thread.expanded.size()))
                    return which + "thread " + std::to_string(t) + " CRC is wrong";
            }
            rec.threads.push_back(std::move(thread));
        }
        if (nameThreads > 1)
            return which + "more than one filename thread";
        if (nameThreads == 0 && nameLen == 0)
            return which + "no name at all";
        pos = dataPos;
        pRecords->push_back(std::move(rec));
    }
    // Also catches a record count that is too low. A count that is too high fails earlier, when no
    // record header is found at the end of the file.
    if (pos != file.size())
        return "the file goes on after the last record";
    return std::string();
}

// Describes data stored as it is: both lengths and the CRC come from the same bytes. A caller that
// puts packed bytes in must set the format, eof and crc to suit.
Thread MakeThread(uint16_t threadClass, uint16_t kind, const std::vector<uint8_t>& data)
{
    Thread t;
    t.threadClass = threadClass;
    t.kind = kind;
    t.eof = t.compEof = (uint32_t) data.size();
    t.stored = data;
    t.crc = Crc16(0xffff, data.data(), data.size());
    return t;
}

// Pads short names to 32 bytes of room while eof keeps the real length: NOTES gets eof 5 and
// compEof 32, and a name of 40 letters gets 40 for both. MakeThread must set eof before the
// padding is added.
Thread MakeNameThread(const std::string& name)
{
    Thread t = MakeThread(kClassFilename, 0, std::vector<uint8_t>(name.begin(), name.end()));
    t.crc = 0;
    if (t.stored.size() < 32)
        t.stored.resize(32, 0);
    t.compEof = (uint32_t) t.stored.size();
    return t;
}

// Writes the records' fields as given, without checking that they agree, so tests can build
// inconsistent archives whose CRCs still match. A negative claimedRecords means the real count;
// any other value is written as it stands.
std::vector<uint8_t> BuildArchive(const std::vector<Record>& records, long claimedRecords)
{
    std::vector<uint8_t> body;
    for (const Record& rec : records) {
        std::vector<uint8_t> h(kRecordID, kRecordID + 4);
        Put16(&h, 0);   // CRC, set below
        Put16(&h, (uint16_t) (kFixedRecordSize + 2));
        Put16(&h, rec.version);
        Put32(&h, (uint32_t) rec.threads.size());
        Put16(&h, rec.fileSysID);
        Put16(&h, rec.fileSysInfo);
        Put32(&h, rec.access);
        Put32(&h, rec.fileType);
        Put32(&h, rec.auxType);
        Put16(&h, rec.storageType);
        PutDate(&h);
        PutDate(&h);
        PutDate(&h);
        Put16(&h, 0);   // option size
        Put16(&h, (uint16_t) rec.headerName.size());
        h.insert(h.end(), rec.headerName.begin(), rec.headerName.end());
        for (const Thread& t : rec.threads) {
            Put16(&h, t.threadClass);
            Put16(&h, t.format);
            Put16(&h, t.kind);
            Put16(&h, t.crc);
            Put32(&h, t.eof);
            Put32(&h, t.compEof);
        }
        // Must wait until the last thread header is in place, since the CRC covers them all.
        Set16(h.data() + 4, Crc16(0, h.data() + 6, h.size() - 6));
        body.insert(body.end(), h.begin(), h.end());
        for (const Thread& t : rec.threads)
            body.insert(body.end(), t.stored.begin(), t.stored.end());
    }
    std::vector<uint8_t> file(kMasterID, kMasterID + 6);
    Put16(&file, 0);
    Put32(&file, claimedRecords >= 0 ? (uint32_t) claimedRecords : (uint32_t) records.size());
    PutDate(&file);
    PutDate(&file);
    Put16(&file, 2);
    // Fills the gap between the version and the EOF field, which has to land at offset 38, where
    // ReadStrict looks for it.
    file.resize(38, 0);
    Put32(&file, (uint32_t) (kMasterSize + body.size()));
    file.resize(kMasterSize, 0);
    // Comes last because the CRC covers the record count, dates, version and EOF written above.
    Set16(file.data() + 6, Crc16(0, file.data() + 8, kMasterSize - 8));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Each entry is a 128-byte header followed by its data, padded with zeros to a multiple of 128.
std::vector<uint8_t> BuildBinaryII(const std::vector<BinaryIIEntry>& entries)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < entries.size(); i++) {
        const BinaryIIEntry& e = entries[i];
        std::vector<uint8_t> h(128, 0);
        h[0] = 0x0a;
        h[1] = 0x47;
        h[2] = 0x4c;
        h[3] = 0xe3;
        h[4] = e.fileType;
        Set16(h.data() + 5, e.auxType);
        h[7] = e.storageType;
        // A non-zero eof lets a test claim a length other than the data's. Zero means the real
        // size.
        const uint32_t eof = e.eof != 0 ? e.eof : (uint32_t) e.data.size();
        // Length in 512-byte blocks, rounded up: 513 bytes take 2.
        Set16(h.data() + 8, (uint16_t) ((eof + 511) / 512));
        // 1 June 1991 12:30 as ProDOS date and time words, modified and created.
        const uint16_t date = (uint16_t) ((91 << 9) | (6 << 5) | 1);
        const uint16_t time = (uint16_t) ((12 << 8) | 30);
        Set16(h.data() + 10, date);
        Set16(h.data() + 12, time);
        Set16(h.data() + 14, date);
        Set16(h.data() + 16, time);
        h[18] = 0x02;
        h[20] = (uint8_t) eof;
        h[21] = (uint8_t) (eof >> 8);
        h[22] = (uint8_t) (eof >> 16);
        h[23] = (uint8_t) e.name.size();
        memcpy(h.data() + 24, e.name.data(), std::min<size_t>(e.name.size(), 64));
        // The length's top byte sits apart from the other three, which are at offsets 20 to 22.
        h[116] = (uint8_t) (eof >> 24);
        h[125] = e.squeezed ? 0x80 : 0;
        h[126] = 1;
        // Number of entries still to come: three entries get 2, 1 and 0.
        h[127] = (uint8_t) (entries.size() - 1 - i);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
        // Rounding the total works because each entry starts on a multiple of 128. A first entry
        // of 300 bytes ends at 428 and is padded to 512.
        out.resize((out.size() + 127) / 128 * 128, 0);
    }
    return out;
}

// Builds a single entry by hand. The dates stay zero, and so does the last header byte, which says
// that no entry follows. The length is written in three bytes only, so the archive must be under
// 16 MB.
std::vector<uint8_t> WrapInBinaryII(const std::vector<uint8_t>& archive)
{
    std::vector<uint8_t> out(128, 0);
    out[0] = 0x0a;
    out[1] = 0x47;
    out[2] = 0x4c;
    out[3] = 0xe3;           // access
    out[4] = 0xe0;           // file type: archive
    Set16(out.data() + 5, 0x8002);   // aux type: NuFX
    out[7] = 1;
    Set16(out.data() + 8, (uint16_t) ((archive.size() + 511) / 512));
    out[18] = 0x02;
    out[20] = (uint8_t) archive.size();
    out[21] = (uint8_t) (archive.size() >> 8);
    out[22] = (uint8_t) (archive.size() >> 16);
    const char name[] = "ARCHIVE.SHK";
    out[23] = (uint8_t) strlen(name);
    memcpy(out.data() + 24, name, strlen(name));
    out[126] = 1;
    out.insert(out.end(), archive.begin(), archive.end());
    out.resize((out.size() + 127) / 128 * 128, 0);
    return out;
}

}  // namespace archivebytes
