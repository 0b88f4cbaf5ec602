/*
 * Archive.cpp: opening and closing archives, reading the master header and the records, and the
 * calls that hand out what was read.
 *
 * Every length and count in a header is checked against the real file size before anything is
 * allocated or read, so a truncated or lying archive fails to open with a clear error instead of
 * being half-read.
 */
#include "NufxLibPriv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace NuFX;

namespace NuFX {

/* ---------------------------------------------------------------------------------------------- */
/* Small helpers */

NuDateTime GetDateTime(const uint8_t* p)
{
    // Eight separate bytes, so byte order plays no part. The order is year, day, month rather than
    // a sorted one, and PutDateTime has to write the same layout.
    NuDateTime when;
    when.second = p[0];
    when.minute = p[1];
    when.hour = p[2];
    when.year = p[3];
    when.day = p[4];
    when.month = p[5];
    when.extra = p[6];
    when.weekDay = p[7];
    return when;
}

// Writes exactly eight bytes, the mirror image of GetDateTime, so the caller must provide that
// much room. Values are stored as given, with no range check.
void PutDateTime(uint8_t* p, const NuDateTime& when)
{
    p[0] = when.second;
    p[1] = when.minute;
    p[2] = when.hour;
    p[3] = when.year;
    p[4] = when.day;
    p[5] = when.month;
    p[6] = when.extra;
    p[7] = when.weekDay;
}

// Local time in the archive's form: 15 March 2024, a Friday, gives year 124, day 14, month 2 and
// weekDay 6. If the time can't be converted, the result is all zeros.
NuDateTime DateTimeNow()
{
    time_t now = time(nullptr);
    struct tm tm {};
    NuDateTime when{};
    if (localtime_r(&now, &tm) == nullptr)
        return when;
    when.second = static_cast<uint8_t>(tm.tm_sec);
    when.minute = static_cast<uint8_t>(tm.tm_min);
    when.hour = static_cast<uint8_t>(tm.tm_hour);
    when.year = static_cast<uint8_t>(tm.tm_year);
    // Days count from 0 here while tm_mday counts from 1. tm_mon already counts from 0, so the
    // month needs no adjustment.
    when.day = static_cast<uint8_t>(tm.tm_mday - 1);
    when.month = static_cast<uint8_t>(tm.tm_mon);
    when.extra = 0;
    // tm_wday has Sunday as 0; the stored form has Sunday as 1, which leaves 0 free for a date
    // that was not set.
    when.weekDay = static_cast<uint8_t>(tm.tm_wday + 1);
    return when;
}

// Fills buf with exactly len bytes or fails; a short read just goes round the loop again. pread
// leaves the descriptor's file position alone, so reads may come in any order. A len of 0 succeeds
// without touching the file.
NuError ReadAt(NuArchive* pArchive, int fd, int64_t offset, uint8_t* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t got = pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            NUFX_ERR(pArchive, kNuErrFileRead, "read of %zu bytes at offset %lld failed: %s", len,
                static_cast<long long>(offset), strerror(errno));
            return kNuErrFileRead;
        }
        // End of file is not an errno failure, so it gets its own message. Without this test the
        // loop would spin forever, since done would stop growing.
        if (got == 0) {
            NUFX_ERR(pArchive, kNuErrFileRead,
                "archive ended while reading %zu bytes at offset %lld", len,
                static_cast<long long>(offset));
            return kNuErrFileRead;
        }
        done += static_cast<size_t>(got);
    }
    return kNuErrNone;
}

// Writes at the descriptor's current position, unlike ReadAt, so successive calls lay their data
// end to end. On failure part of the buffer may already be in the file.
NuError WriteAll(NuArchive* pArchive, int fd, const uint8_t* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t put = write(fd, buf + done, len - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A zero return counts as failure too, or the loop might not end. errno says nothing in
        // that case, hence the separate text.
        if (put <= 0) {
            NUFX_ERR(pArchive, kNuErrFileWrite, "write of %zu bytes failed: %s", len,
                put < 0 ? strerror(errno) : "nothing written");
            return kNuErrFileWrite;
        }
        done += static_cast<size_t>(put);
    }
    return kNuErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Records */

uint64_t DiskImageLength(const NuRecord& rec)
{
    // Early archivers put a ProDOS storage type (below 16) where later ones put the block size;
    // their disks always have 512-byte blocks.
    constexpr uint16_t kFirstBlockSize = 16;
    constexpr uint16_t kProDOSBlockSize = 512;
    // With storage type 2 and 280 blocks the size becomes 512 and the disk 143360 bytes; with
    // storage type 524 the field itself is the block size.
    const uint16_t blockSize =
        rec.recStorageType < kFirstBlockSize ? kProDOSBlockSize : rec.recStorageType;
    // Widened before multiplying, because a 32-bit block count times a block size can exceed 32
    // bits. Callers must check the result before narrowing it.
    return static_cast<uint64_t>(rec.recExtraType) * blockSize;
}

// Points the public struct at the storage this Record owns. The pointers go stale when the thread
// list, option list or either name changes, so this has to run again after such a change.
void Record::Refresh()
{
    pub.recTotalThreads = static_cast<uint32_t>(threads.size());
    pub.pThreads = threads.empty() ? nullptr : threads.data();
    pub.recOptionList = optionList.empty() ? nullptr : optionList.data();
    pub.recFilenameMOR = hasHeaderName ? headerName.c_str() : nullptr;
    pub.threadFilenameMOR = hasThreadName ? threadName.c_str() : nullptr;
    // A name from a filename thread wins over the one in the header. With neither, filenameMOR is
    // an empty string rather than null, while the two specific name fields stay null.
    if (hasThreadName)
        pub.filenameMOR = threadName.c_str();
    else if (hasHeaderName)
        pub.filenameMOR = headerName.c_str();
    else
        pub.filenameMOR = "";
}

// Decodes a header already in memory: hdr must hold the attributes, the name and all thread
// headers, no more and no less. It reads nothing from the file. On failure the record may be half
// filled and *pNextIdx already advanced, so the caller should discard the record.
NuError ParseRecordHeader(NuArchive* pArchive, const std::vector<uint8_t>& hdr, int64_t fileOffset,
    uint32_t* pNextIdx, Record* pRecord)
{
    const uint8_t* p = hdr.data();
    NuRecord& rec = pRecord->pub;

    if (hdr.size() < kMinAttribCount || memcmp(p, kNufxID, kNufxIDLen) != 0) {
        NUFX_ERR(pArchive, kNuErrRecHdrNotFound, "no record header at offset %lld",
            static_cast<long long>(fileOffset));
        return kNuErrRecHdrNotFound;
    }
    memcpy(rec.recNufxID, p, kNufxIDLen);
    rec.recHeaderCRC = GetShortLE(p + kRHCRCOffset);
    rec.recAttribCount = GetShortLE(p + kRHAttribCountOffset);
    rec.recVersionNumber = GetShortLE(p + kRHVersionOffset);
    const uint32_t numThreads = GetLongLE(p + kRHTotalThreadsOffset);
    const uint16_t attrib = rec.recAttribCount;
    // Has to come before the filename length is fetched, since that read is positioned by attrib
    // and would otherwise fall outside the buffer.
    if (attrib < kMinAttribCount || attrib > hdr.size()) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "record at offset %lld has a bad attribute count (%u)",
            static_cast<long long>(fileOffset), attrib);
        return kNuErrBadRecord;
    }
    // The filename length is the last two bytes of the attribute section, wherever that section
    // ends, so it is located from attrib and not by a fixed offset.
    rec.recFilenameLength = GetShortLE(p + attrib - 2);
    // The three parts must add up exactly. With 58 attribute bytes, a 10-byte name and two
    // threads, hdr must be 68 bytes plus two thread headers. The sum is 64-bit so that a huge
    // thread count can't wrap round to a plausible length.
    const uint64_t expectLen = static_cast<uint64_t>(attrib) + rec.recFilenameLength +
        static_cast<uint64_t>(numThreads) * kThreadHeaderSize;
    if (expectLen != hdr.size()) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "record at offset %lld has inconsistent lengths",
            static_cast<long long>(fileOffset));
        return kNuErrBadRecord;
    }

    // The CRC covers everything after itself, through the last thread header.
    const uint16_t crc = CalcCRC16(kNuHeaderCRCSeed, p + kRHCRCStart, hdr.size() - kRHCRCStart);
    // ignoreCRC waives just this comparison; the length checks above and the thread checks below
    // still apply.
    if (!pArchive->ignoreCRC && crc != rec.recHeaderCRC) {
        NUFX_ERR(pArchive, kNuErrBadRHCRC,
            "record header CRC mismatch at offset %lld (stored 0x%04x, computed 0x%04x)",
            static_cast<long long>(fileOffset), rec.recHeaderCRC, crc);
        return kNuErrBadRHCRC;
    }
    // Tested after the CRC, so a damaged version field is normally reported as a CRC mismatch and
    // not as an unknown version.
    if (rec.recVersionNumber > kMaxRecordVersion) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "record at offset %lld has unknown version %u",
            static_cast<long long>(fileOffset), rec.recVersionNumber);
        return kNuErrBadRecord;
    }

    rec.recFileSysID = GetShortLE(p + kRHFileSysIDOffset);
    rec.recFileSysInfo = GetShortLE(p + kRHFileSysInfoOffset);
    rec.recAccess = GetLongLE(p + kRHAccessOffset);
    rec.recFileType = GetLongLE(p + kRHFileTypeOffset);
    rec.recExtraType = GetLongLE(p + kRHExtraTypeOffset);
    rec.recStorageType = GetShortLE(p + kRHStorageTypeOffset);
    rec.recCreateWhen = GetDateTime(p + kRHCreateWhenOffset);
    rec.recModWhen = GetDateTime(p + kRHModWhenOffset);
    rec.recArchiveWhen = GetDateTime(p + kRHArchiveWhenOffset);

    // Version 0 records have no option list; later ones keep its size just before it, and the
    // list itself may not reach into the filename length field.
    rec.recOptionSize = 0;
    pRecord->optionList.clear();
    // The lower bound on attrib also keeps the subtraction for room from going below zero.
    if (rec.recVersionNumber >= 1 && attrib >= kRHOptionListOffset + 2) {
        rec.recOptionSize = GetShortLE(p + kRHOptionSizeOffset);
        size_t room = attrib - 2 - kRHOptionListOffset;
        // If 10 bytes lie between the list's start and the filename length field and the stored
        // size says 30, 10 are copied.
        size_t take = rec.recOptionSize < room ? rec.recOptionSize : room;
        pRecord->optionList.assign(p + kRHOptionListOffset, p + kRHOptionListOffset + take);
    }

    // A zero length means the header carries no name, which Refresh must tell apart from a name
    // that is present.
    pRecord->hasHeaderName = rec.recFilenameLength > 0;
    pRecord->headerName.assign(reinterpret_cast<const char*>(p + attrib), rec.recFilenameLength);

    // Threads; their data follows the header in the same order.
    pRecord->threads.assign(numThreads, NuThread{});
    // Thread headers start right after the name, which may be empty. The exact length check above
    // guarantees that numThreads of them fit in hdr.
    const uint8_t* th = p + attrib + rec.recFilenameLength;
    int64_t dataOffset = fileOffset + static_cast<int64_t>(hdr.size());
    // Kept in 64 bits because many 32-bit lengths are added up; the sum is tested against 32 bits
    // after the loop.
    uint64_t totalComp = 0;
    for (uint32_t i = 0; i < numThreads; i++, th += kThreadHeaderSize) {
        NuThread& t = pRecord->threads[i];
        t.thThreadClass = GetShortLE(th + kTHClassOffset);
        t.thThreadFormat = GetShortLE(th + kTHFormatOffset);
        t.thThreadKind = GetShortLE(th + kTHKindOffset);
        t.thThreadCRC = GetShortLE(th + kTHCRCOffset);
        t.thThreadEOF = GetLongLE(th + kTHEOFOffset);
        t.thCompThreadEOF = GetLongLE(th + kTHCompEOFOffset);
        // Threads and records draw from one counter, so an index identifies one item in the
        // archive. If the counter stands at 5, a record with two threads gives them 5 and 6 and
        // takes 7 itself.
        t.threadIdx = (*pNextIdx)++;
        // Offsets follow from the stored lengths of the threads before. For a 100-byte header at
        // offset 48, the first thread's data is at 148; if that takes 30 bytes, the second is at
        // 178.
        t.fileOffset = dataOffset + static_cast<int64_t>(totalComp);
        totalComp += t.thCompThreadEOF;

        // A disk is the record's block count times its block size. Old archivers leave the
        // thread's length at zero, and some store fewer bytes than the disk holds (the rest is
        // zeros): the expander makes the stored length, the caller gets the whole disk.
        uint64_t actual = t.thThreadEOF;
        // Two lengths are tracked: expanded is what decompression yields, actual is what the
        // caller receives. For a 143360-byte disk, a thread length of 0 sets both to 143360; a
        // length of 140000 leaves expanded at 140000 and raises actual to 143360.
        uint64_t expanded = actual;
        if (NuGetThreadID(&t) == kNuThreadIDDiskImage) {
            const uint64_t diskLen = DiskImageLength(rec);
            if (actual == 0)
                actual = expanded = diskLen;
            else if (actual < diskLen)
                actual = diskLen;
        }
        // The bound limits what the stored bytes could expand to, and 0 means no limit to test. It
        // is compared with expanded, as the zeros padding a short disk don't come from the stored
        // data and would cause false rejections.
        const uint64_t bound = MaxExpandedLength(t.thThreadFormat, t.thCompThreadEOF);
        if (actual > kMaxThreadLength || (bound != 0 && expanded > bound)) {
            NUFX_ERR(pArchive, kNuErrBadRecord,
                "record at offset %lld: thread %u claims %llu bytes from %u stored bytes",
                static_cast<long long>(fileOffset), i, static_cast<unsigned long long>(actual),
                t.thCompThreadEOF);
            return kNuErrBadRecord;
        }
        // The narrowing relies on kMaxThreadLength fitting in 32 bits; keep that true if the limit
        // is raised.
        t.actualThreadEOF = static_cast<uint32_t>(actual);
    }
    // totalCompLength is a 32-bit field, and a truncated sum would put the next record at the
    // wrong offset.
    if (totalComp > UINT32_MAX) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "record at offset %lld: threads too large",
            static_cast<long long>(fileOffset));
        return kNuErrBadRecord;
    }

    // Taken after the threads have theirs, so a record's index is higher than those of its
    // threads.
    rec.recordIdx = (*pNextIdx)++;
    rec.recHeaderLength = static_cast<uint32_t>(hdr.size());
    rec.totalCompLength = static_cast<uint32_t>(totalComp);
    rec.fileOffset = fileOffset;
    pRecord->Refresh();
    return kNuErrNone;
}

namespace {

/* Reads the record at *pOffset (which must lie before fileEnd) and moves *pOffset past it. */
NuError ReadRecord(NuArchive* pArchive, uint32_t num, int64_t* pOffset, int64_t fileEnd,
    std::unique_ptr<Record>* pRecord)
{
    const int64_t offset = *pOffset;
    // The subtraction must not go negative. It stays at zero or above because each record's full
    // length is checked against avail before the offset moves on; at exactly fileEnd, avail is 0
    // and the record is reported missing.
    const uint64_t avail = static_cast<uint64_t>(fileEnd - offset);
    uint8_t fixed[kMinAttribCount];

    if (avail < kNufxIDLen) {
        NUFX_ERR(pArchive, kNuErrRecHdrNotFound,
            "archive truncated: record %u of %u is missing", num + 1,
            pArchive->master.mhTotalRecords);
        return kNuErrRecHdrNotFound;
    }
    // Near the end of the file this reads what is left instead of failing, so that the ID can be
    // looked at first. That separates bytes that are no record at all from a real record that was
    // cut off.
    NuError err = ReadAt(pArchive, pArchive->fd, offset, fixed,
        avail < sizeof(fixed) ? static_cast<size_t>(avail) : sizeof(fixed));
    if (err != kNuErrNone)
        return err;
    if (memcmp(fixed, kNufxID, kNufxIDLen) != 0) {
        NUFX_ERR(pArchive, kNuErrRecHdrNotFound, "no header for record %u at offset %lld",
            num + 1, static_cast<long long>(offset));
        return kNuErrRecHdrNotFound;
    }
    if (avail < sizeof(fixed)) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "archive truncated in the header of record %u",
            num + 1);
        return kNuErrBadRecord;
    }

    const uint16_t attrib = GetShortLE(fixed + kRHAttribCountOffset);
    const uint32_t numThreads = GetLongLE(fixed + kRHTotalThreadsOffset);
    if (attrib < kMinAttribCount) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "record %u has a bad attribute count (%u)", num + 1,
            attrib);
        return kNuErrBadRecord;
    }
    // Needed before the next read, which takes the two bytes at the end of the attribute section.
    if (attrib > avail) {
        NUFX_ERR(pArchive, kNuErrBadRecord, "archive truncated in the header of record %u",
            num + 1);
        return kNuErrBadRecord;
    }
    uint8_t nameLenBytes[2];
    err = ReadAt(pArchive, pArchive->fd, offset + attrib - 2, nameLenBytes, 2);
    if (err != kNuErrNone)
        return err;
    const uint64_t hdrLen = static_cast<uint64_t>(attrib) + GetShortLE(nameLenBytes) +
        static_cast<uint64_t>(numThreads) * kThreadHeaderSize;
    // Must precede the allocation below: a claimed count of four billion threads would otherwise
    // ask for tens of gigabytes.
    if (hdrLen > avail) {
        NUFX_ERR(pArchive, kNuErrBadRecord,
            "record %u claims %u threads; its header runs past the end of the archive", num + 1,
            numThreads);
        return kNuErrBadRecord;
    }

    std::vector<uint8_t> hdr(static_cast<size_t>(hdrLen));
    err = ReadAt(pArchive, pArchive->fd, offset, hdr.data(), hdr.size());
    if (err != kNuErrNone)
        return err;

    // Built privately and handed over at the very end, so on any error *pRecord and *pOffset are
    // left as they were.
    auto record = std::make_unique<Record>();
    err = ParseRecordHeader(pArchive, hdr, offset, &pArchive->nextIdx, record.get());
    if (err != kNuErrNone)
        return err;
    // Settles that the threads' data lies inside the file, which the filename read below depends
    // on.
    if (record->TotalLength() > avail) {
        NUFX_ERR(pArchive, kNuErrBadRecord,
            "archive truncated: the data of record %u runs past the end of the file", num + 1);
        return kNuErrBadRecord;
    }

    // The name usually lives in a filename thread, stored uncompressed.
    for (const NuThread& t : record->threads) {
        if (NuGetThreadID(&t) != kNuThreadIDFilename)
            continue;
        if (t.thThreadFormat == kNuThreadFormatUncompressed) {
            // Sized by the thread's real length, not its stored length, so spare bytes reserved
            // after the name don't end up in it.
            std::string name(t.actualThreadEOF, '\0');
            err = ReadAt(pArchive, pArchive->fd, t.fileOffset,
                reinterpret_cast<uint8_t*>(name.data()), name.size());
            if (err != kNuErrNone)
                return err;
            record->threadName = std::move(name);
            record->hasThreadName = true;
        }
        // The search stops at the first filename thread even if it is compressed; the name then
        // falls back to the one in the header.
        break;
    }
    // ParseRecordHeader already did this, but before the thread name was known. Moving the
    // unique_ptr afterwards leaves the Record where it is, so these pointers stay good.
    record->Refresh();

    *pOffset = offset + static_cast<int64_t>(record->TotalLength());
    *pRecord = std::move(record);
    return kNuErrNone;
}

} // namespace

namespace {

// A self-extracting archive carries its extractor first; its archive starts within this many bytes.
constexpr int64_t kMaxSelfExtractorLength = 256 * 1024;

// Compares the ending without regard to case. The strict length test also means a path of just
// \".sea\" doesn't qualify.
bool IsSelfExtractingName(const std::string& path)
{
    return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".sea") == 0;
}

/* The offset of the first master header (the ID and a CRC that matches) after the start, or -1. */
int64_t FindSelfExtractingMaster(NuArchive* pArchive, int64_t fileEnd, uint8_t* pMaster)
{
    // Adding a header's size to the limit lets a master header start as late as offset 262144 and
    // still be read whole.
    const size_t len = static_cast<size_t>(std::min(fileEnd, kMaxSelfExtractorLength + kNuMasterHeaderSize));
    std::vector<uint8_t> head(len);
    if (len < kNuMasterHeaderSize || ReadAt(pArchive, pArchive->fd, 0, head.data(), len) != kNuErrNone)
        return -1;
    // Starts at 1 because ReadArchive has already looked at offset 0, which also lets it treat a
    // result above 0 as found.
    for (size_t at = 1; at + kNuMasterHeaderSize <= len; at++) {
        const uint8_t* mh = head.data() + at;
        // The ID alone could turn up by chance inside the extractor's code, so the CRC must agree
        // as well. Comparing the ID first keeps the CRC from being computed at each offset.
        if (memcmp(mh, kNufileID, kNufileIDLen) == 0 &&
            GetShortLE(mh + kMHCRCOffset) ==
                CalcCRC16(kNuHeaderCRCSeed, mh + kMHCRCStart, kNuMasterHeaderSize - kMHCRCStart)) {
            memcpy(pMaster, mh, kNuMasterHeaderSize);
            return static_cast<int64_t>(at);
        }
    }
    return -1;
}

} // namespace

// Fills in the archive from its open descriptor: finds the master header, checks it, then reads
// the records in file order, each one's length giving the start of the next. One bad record fails
// the whole read and leaves the archive partly filled, so the caller should drop it.
NuError ReadArchive(NuArchive* pArchive)
{
    struct stat st {};
    if (fstat(pArchive->fd, &st) != 0) {
        NUFX_ERR(pArchive, kNuErrFileStat, "can't stat '%s': %s", pArchive->pathname.c_str(),
            strerror(errno));
        return kNuErrFileStat;
    }
    const int64_t fileEnd = st.st_size;

    // A Binary II wrapper puts the archive 128 bytes in.
    uint8_t buf[kBNYHeaderSize + kNuMasterHeaderSize];
    const size_t peek = fileEnd < static_cast<int64_t>(sizeof(buf)) ? static_cast<size_t>(fileEnd)
                                                                      : sizeof(buf);
    NuError err = ReadAt(pArchive, pArchive->fd, 0, buf, peek);
    if (err != kNuErrNone)
        return err;
    pArchive->headerOffset = 0;
    pArchive->archiveType = kNuArchiveNuFX;
    // The wrapper's marker bytes and the NuFX ID behind them must both match. A full peek is
    // required because after a short one the tail of buf is uninitialised.
    if (peek == sizeof(buf) && buf[0] == 0x0a && buf[1] == 0x47 && buf[2] == 0x4c &&
        buf[18] == 0x02 && memcmp(buf + kBNYHeaderSize, kNufileID, kNufileIDLen) == 0) {
        pArchive->headerOffset = kBNYHeaderSize;
        pArchive->archiveType = kNuArchiveNuFXInBNY;
    }

    const uint8_t* mh = buf + pArchive->headerOffset;
    bool haveMaster = peek >= pArchive->headerOffset + kNuMasterHeaderSize &&
        memcmp(mh, kNufileID, kNufileIDLen) == 0;
    // Declared outside the block below because mh may point into it until the last master header
    // field has been read.
    uint8_t selfExMaster[kNuMasterHeaderSize];
    // The slower search runs when the usual two places hold no header, and then just for names
    // that suggest a self-extracting archive.
    if (!haveMaster && IsSelfExtractingName(pArchive->pathname)) {
        const int64_t at = FindSelfExtractingMaster(pArchive, fileEnd, selfExMaster);
        if (at > 0) {
            pArchive->headerOffset = static_cast<uint32_t>(at);
            pArchive->archiveType = kNuArchiveNuFXSelfEx;
            mh = selfExMaster;
            haveMaster = true;
        }
    }
    if (!haveMaster) {
        NUFX_ERR(pArchive, kNuErrNotNuFX, "'%s' is not a NuFX archive",
            pArchive->pathname.c_str());
        return kNuErrNotNuFX;
    }

    NuMasterHeader& master = pArchive->master;
    memcpy(master.mhNufileID, mh, kNufileIDLen);
    master.mhMasterCRC = GetShortLE(mh + kMHCRCOffset);
    const uint16_t crc =
        CalcCRC16(kNuHeaderCRCSeed, mh + kMHCRCStart, kNuMasterHeaderSize - kMHCRCStart);
    // Unlike the record header check, this one doesn't consult ignoreCRC.
    if (crc != master.mhMasterCRC) {
        NUFX_ERR(pArchive, kNuErrBadMHCRC,
            "master header CRC mismatch (stored 0x%04x, computed 0x%04x)", master.mhMasterCRC, crc);
        return kNuErrBadMHCRC;
    }
    master.mhTotalRecords = GetLongLE(mh + kMHTotalRecordsOffset);
    master.mhArchiveCreateWhen = GetDateTime(mh + kMHCreateWhenOffset);
    master.mhArchiveModWhen = GetDateTime(mh + kMHModWhenOffset);
    master.mhMasterVersion = GetShortLE(mh + kMHVersionOffset);
    master.mhMasterEOF = GetLongLE(mh + kMHEOFOffset);
    if (master.mhMasterVersion > kMaxMHVersion) {
        NUFX_ERR(pArchive, kNuErrBadMHVersion, "unknown master header version %u",
            master.mhMasterVersion);
        return kNuErrBadMHVersion;
    }
    // From here on the archive counts as having a header on disk, which NuGetMasterHeader and
    // HasChanges rely on.
    pArchive->haveMaster = true;

    int64_t offset = pArchive->headerOffset + kNuMasterHeaderSize;
    // A record takes at least kMinAttribCount bytes, so the space left caps the believable count.
    // If ten minimal headers would fit, a claim of eleven is refused before reserve acts on it.
    const uint64_t maxRecords = static_cast<uint64_t>(fileEnd - offset) / kMinAttribCount;
    if (master.mhTotalRecords > maxRecords) {
        NUFX_ERR(pArchive, kNuErrBadRecord,
            "master header claims %u records, but the archive has room for at most %llu "
            "(truncated?)",
            master.mhTotalRecords, static_cast<unsigned long long>(maxRecords));
        return kNuErrBadRecord;
    }

    pArchive->records.clear();
    pArchive->records.reserve(master.mhTotalRecords);
    // ReadRecord advances offset itself. Bytes after the last counted record are ignored, and
    // mhMasterEOF is kept for callers without being compared to the file size.
    for (uint32_t i = 0; i < master.mhTotalRecords; i++) {
        std::unique_ptr<Record> record;
        err = ReadRecord(pArchive, i, &offset, fileEnd, &record);
        if (err != kNuErrNone)
            return err;
        pArchive->records.push_back(std::move(record));
    }
    return kNuErrNone;
}

} // namespace NuFX

/* ---------------------------------------------------------------------------------------------- */
/* NuArchive */

bool NuArchive::HasChanges() const
{
    // Tells NuClose whether to flush. Besides added and deleted records, an archive that has no
    // header yet counts as changed when writeEmpty asks for an empty one to be written. Settings
    // made through NuSetValue don't count.
    if (!added.empty() || (writeEmpty && !haveMaster))
        return true;
    for (const auto& record : records) {
        if (record->deleted)
            return true;
    }
    return false;
}

// Looks through the records read from the file, including those marked deleted; callers that care
// must test the flag themselves.
Record* NuArchive::FindRecord(NuRecordIdx idx)
{
    for (const auto& record : records) {
        if (record->pub.recordIdx == idx)
            return record.get();
    }
    return nullptr;
}

// Pending additions are kept in a separate list, so a lookup that should cover both has to call
// FindRecord as well.
Record* NuArchive::FindAdded(NuRecordIdx idx)
{
    for (const auto& record : added) {
        if (record->pub.recordIdx == idx)
            return record.get();
    }
    return nullptr;
}

namespace {

// Takes the error number as an argument instead of reading errno, so calls made in between can't
// change what is reported.
NuError OpenError(const char* path, int err)
{
    NuError nerr;
    switch (err) {
    case ENOENT:
        nerr = kNuErrFileNotFound;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        nerr = kNuErrFileAccessDenied;
        break;
    case EISDIR:
        nerr = kNuErrNotRegularFile;
        break;
    default:
        nerr = kNuErrFileOpen;
        break;
    }
    NUFX_ERR(nullptr, nerr, "unable to open '%s': %s", path, strerror(err));
    return nerr;
}

/* Opens path into the archive (read-only or read-write) and checks that it is a plain file. */
NuError OpenFile(NuArchive* pArchive, const char* path, bool readWrite, struct stat* pStat)
{
    int fd = open(path, (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return OpenError(path, errno);
    // Stored before the checks below so that FreeArchive closes the descriptor if one of them
    // fails.
    pArchive->fd = fd;
    if (fstat(fd, pStat) != 0) {
        NUFX_ERR(pArchive, kNuErrFileStat, "can't stat '%s': %s", path, strerror(errno));
        return kNuErrFileStat;
    }
    // Opening a directory read-only succeeds, so it has to be caught here. Opened for writing it
    // fails with EISDIR, which OpenError maps to the same code.
    if (!S_ISREG(pStat->st_mode)) {
        NUFX_ERR(pArchive, kNuErrNotRegularFile, "'%s' is not a regular file", path);
        return kNuErrNotRegularFile;
    }
    return kNuErrNone;
}

// Releases everything the handle owns and discards unsaved changes without writing them; NuClose
// flushes first. Pending additions are released while the archive still exists, because
// ReleasePending needs it.
void FreeArchive(NuArchive* pArchive)
{
    if (pArchive == nullptr)
        return;
    for (auto& record : pArchive->added)
        ReleasePending(pArchive, record.get());
    pArchive->added.clear();
    // An archive created but not yet written has no descriptor to close.
    if (pArchive->fd >= 0)
        close(pArchive->fd);
    delete pArchive;
}

// Lets the open calls return early on any error, with the descriptor closed and the handle freed
// by ArchivePtr.
struct ArchiveDeleter {
    void operator()(NuArchive* pArchive) const { FreeArchive(pArchive); }
};
using ArchivePtr = std::unique_ptr<NuArchive, ArchiveDeleter>;

} // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Opening and closing */

extern "C" NuError NuOpenRO(const char* archivePathname, NuArchive** ppArchive)
{
    // The result is cleared before the other arguments are looked at, so after any later failure
    // the caller holds null and not a stale handle.
    if (ppArchive == nullptr)
        return kNuErrInvalidArg;
    *ppArchive = nullptr;
    if (archivePathname == nullptr || archivePathname[0] == '\0')
        return kNuErrInvalidArg;

    ArchivePtr archive(new NuArchive);
    archive->pathname = archivePathname;
    archive->readOnly = true;
    struct stat st {};
    NuError err = OpenFile(archive.get(), archivePathname, false, &st);
    if (err != kNuErrNone)
        return err;
    if (st.st_size == 0) {
        NUFX_ERR(nullptr, kNuErrNotNuFX, "'%s' is empty", archivePathname);
        return kNuErrNotNuFX;
    }
    err = ReadArchive(archive.get());
    if (err != kNuErrNone)
        return err;
    *ppArchive = archive.release();
    return kNuErrNone;
}

// Opens for changes. A missing file is accepted with kNuOpenCreat and gives a handle with no
// descriptor and no master header; an existing one is read in full. kNuOpenExcl has an effect just
// together with kNuOpenCreat, and unknown flag bits are refused.
extern "C" NuError NuOpenRW(const char* archivePathname, const char* tempPathname,
    uint32_t flags, NuArchive** ppArchive)
{
    if (ppArchive == nullptr)
        return kNuErrInvalidArg;
    *ppArchive = nullptr;
    if (archivePathname == nullptr || archivePathname[0] == '\0' || tempPathname == nullptr ||
        tempPathname[0] == '\0' ||
        (flags & ~static_cast<uint32_t>(kNuOpenCreat | kNuOpenExcl)) != 0)
        return kNuErrInvalidArg;

    ArchivePtr archive(new NuArchive);
    archive->pathname = archivePathname;
    archive->tempTemplate = tempPathname;
    archive->readOnly = false;

    struct stat st {};
    if (stat(archivePathname, &st) != 0) {
        // Creation excuses a missing file and nothing else; a permission problem, for instance, is
        // still reported.
        if (errno != ENOENT || !(flags & kNuOpenCreat))
            return OpenError(archivePathname, errno);
        // A new archive: nothing exists on disk until the first flush.
        *ppArchive = archive.release();
        return kNuErrNone;
    }
    if ((flags & kNuOpenCreat) && (flags & kNuOpenExcl)) {
        NUFX_ERR(nullptr, kNuErrFileExists, "'%s' already exists", archivePathname);
        return kNuErrFileExists;
    }
    NuError err = OpenFile(archive.get(), archivePathname, true, &st);
    if (err != kNuErrNone)
        return err;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    archive->fileMode = st.st_mode & 07777;
    if (st.st_size == 0) {
        // An existing empty file is treated like a new archive: haveMaster stays false, but here
        // the descriptor is open.
        if (flags & kNuOpenCreat) {
            *ppArchive = archive.release();
            return kNuErrNone;
        }
        NUFX_ERR(nullptr, kNuErrNotNuFX, "'%s' is empty", archivePathname);
        return kNuErrNotNuFX;
    }
    err = ReadArchive(archive.get());
    if (err != kNuErrNone)
        return err;
    *ppArchive = archive.release();
    return kNuErrNone;
}

// Forgets pending additions and deletions and leaves the archive open as it was read. Settings
// such as ignoreCRC keep their current values.
extern "C" NuError NuAbort(NuArchive* pArchive)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    // Each addition is released before the list is cleared, as clearing alone would destroy the
    // records without that step.
    for (auto& record : pArchive->added)
        ReleasePending(pArchive, record.get());
    pArchive->added.clear();
    for (auto& record : pArchive->records)
        record->deleted = false;
    return kNuErrNone;
}

// Writes pending changes, then frees the handle. If the flush fails the handle stays open and
// valid, so the caller can try again, or call NuAbort and then close without writing.
extern "C" NuError NuClose(NuArchive* pArchive)
{
    {
        // The inner block ends the guard's life before FreeArchive runs; otherwise its destructor
        // would run after the archive it was given had been deleted.
        BusyGuard guard(pArchive);
        if (guard.Status() != kNuErrNone)
            return guard.Status();
        if (!pArchive->readOnly && pArchive->HasChanges()) {
            NuError err = FlushArchive(pArchive, nullptr);
            if (err != kNuErrNone)
                return err;
        }
    }
    FreeArchive(pArchive);
    return kNuErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Attributes, values and records */

extern "C" NuError NuGetAttr(NuArchive* pArchive, NuAttrID ident, NuAttr* pAttr)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pAttr == nullptr)
        return kNuErrInvalidArg;
    switch (ident) {
    case kNuAttrArchiveType:
        *pAttr = pArchive->archiveType;
        return kNuErrNone;
    // Counts records read from the file: those marked deleted are still included, pending
    // additions are not.
    case kNuAttrNumRecords:
        *pAttr = static_cast<NuAttr>(pArchive->records.size());
        return kNuErrNone;
    // 0 for a plain archive, 128 inside a Binary II wrapper, and the position found by the search
    // for a self-extracting one.
    case kNuAttrHeaderOffset:
        *pAttr = pArchive->headerOffset;
        return kNuErrNone;
    // A Binary II wrapper doesn't count as junk, so this is 0 there although the header offset is
    // 128.
    case kNuAttrJunkOffset:
        // The extractor's code before a self-extracting archive.
        *pAttr = pArchive->archiveType == kNuArchiveNuFXSelfEx ? pArchive->headerOffset : 0;
        return kNuErrNone;
    default:
        NUFX_ERR(pArchive, kNuErrInvalidArg, "unknown attribute %u", ident);
        return kNuErrInvalidArg;
    }
}

extern "C" NuError NuGetValue(NuArchive* pArchive, NuValueID ident, NuValue* pValue)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pValue == nullptr)
        return kNuErrInvalidArg;
    switch (ident) {
    case kNuValueIgnoreCRC:
        *pValue = pArchive->ignoreCRC ? 1 : 0;
        return kNuErrNone;
    case kNuValueDataCompression:
        *pValue = pArchive->dataCompression;
        return kNuErrNone;
    default:
        NUFX_ERR(pArchive, kNuErrInvalidArg, "unknown value %u", ident);
        return kNuErrInvalidArg;
    }
}

// Each value is checked before it is stored, so a refused call leaves the old setting in place.
// The break statements lead to the shared error at the end.
extern "C" NuError NuSetValue(NuArchive* pArchive, NuValueID ident, NuValue value)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    switch (ident) {
    case kNuValueIgnoreCRC:
        if (value > 1)
            break;
        pArchive->ignoreCRC = value != 0;
        return kNuErrNone;
    case kNuValueDataCompression:
        // The range test must come first, since the subtraction below would wrap round for a value
        // under kNuCompressNone.
        if (value < kNuCompressNone || value > kNuCompressBzip2)
            break;
        // Compression settings run in the same order as thread formats, shifted by
        // kNuCompressNone, so kNuCompressNone itself becomes format 0. A new setting must keep
        // that order.
        if (!CanCompress(static_cast<NuThreadFormat>(value - kNuCompressNone))) {
            NUFX_ERR(pArchive, kNuErrBadFormat, "thread format %u can be read but not written",
                value - kNuCompressNone);
            return kNuErrBadFormat;
        }
        pArchive->dataCompression = value;
        return kNuErrNone;
    default:
        NUFX_ERR(pArchive, kNuErrInvalidArg, "unknown value %u", ident);
        return kNuErrInvalidArg;
    }
    NUFX_ERR(pArchive, kNuErrInvalidArg, "bad setting %u for value %u", value, ident);
    return kNuErrInvalidArg;
}

// Hands out a pointer into the archive, not a copy, so it must not be used after NuClose.
extern "C" NuError NuGetMasterHeader(NuArchive* pArchive, const NuMasterHeader** ppMasterHeader)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (ppMasterHeader == nullptr)
        return kNuErrInvalidArg;
    if (!pArchive->haveMaster)
        return kNuErrNotFound;      // a new archive, not written yet
    *ppMasterHeader = &pArchive->master;
    return kNuErrNone;
}

// Positions count from 0 in file order, while the index returned is the identifier that
// NuGetRecord takes. The two differ, because threads use up index numbers too.
extern "C" NuError NuGetRecordIdxByPosition(NuArchive* pArchive, uint32_t position,
    NuRecordIdx* pRecordIdx)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pRecordIdx == nullptr)
        return kNuErrInvalidArg;
    if (position >= pArchive->records.size()) {
        NUFX_ERR(pArchive, kNuErrRecordNotFound, "no record at position %u (archive holds %zu)",
            position, pArchive->records.size());
        return kNuErrRecordNotFound;
    }
    *pRecordIdx = pArchive->records[position]->pub.recordIdx;
    return kNuErrNone;
}

// The pointer refers to the archive's own record and dies with the handle. Records marked deleted
// are still found; pending additions are not, as just FindRecord is asked.
extern "C" NuError NuGetRecord(NuArchive* pArchive, NuRecordIdx recordIdx,
    const NuRecord** ppRecord)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (ppRecord == nullptr)
        return kNuErrInvalidArg;
    Record* record = pArchive->FindRecord(recordIdx);
    if (record == nullptr) {
        NUFX_ERR(pArchive, kNuErrRecIdxNotFound, "no record with index %u", recordIdx);
        return kNuErrRecIdxNotFound;
    }
    *ppRecord = &record->pub;
    return kNuErrNone;
}

// Works on the record alone and so needs no archive or guard; a null record counts as having no
// threads.
extern "C" uint32_t NuRecordGetNumThreads(const NuRecord* pRecord)
{
    return pRecord == nullptr ? 0 : pRecord->recTotalThreads;
}
