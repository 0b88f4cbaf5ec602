/*
 * NuFX archives at the byte level, for the file-archive tests, written from the format's rules
 * and sharing no code with the archive library: a strict reader that checks what the Apple IIgs
 * archivers check (magic numbers, master and record header CRCs, record version, thread counts,
 * thread CRCs, the master EOF), and a small writer that builds archives with any name bytes,
 * counts and lengths, so that damaged and hostile archives can be made on purpose.
 *
 * Only the expansion of compressed threads calls the library's codecs.
 */
#ifndef KORVANE_TESTS_NUFXFS_ARCHIVEBYTES_H
#define KORVANE_TESTS_NUFXFS_ARCHIVEBYTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace archivebytes {

uint16_t Crc16(uint16_t seed, const uint8_t* data, size_t len);

struct Thread {
    uint16_t threadClass = 0;
    uint16_t format = 0;
    uint16_t kind = 0;
    uint16_t crc = 0;
    uint32_t eof = 0;         // expanded length
    uint32_t compEof = 0;     // stored length
    std::vector<uint8_t> stored;
    std::vector<uint8_t> expanded;   // filled by the reader for class 2 and 3 threads
};

struct Record {
    uint16_t version = 3;
    uint16_t fileSysID = 1;
    uint16_t fileSysInfo = ':';
    uint32_t access = 0xe3;
    uint32_t fileType = 0;
    uint32_t auxType = 0;
    uint16_t storageType = 1;
    std::string headerName;   // the name in the record header (old records)
    std::vector<Thread> threads;

    /* The name from the filename thread, else the header's. */
    std::string Name() const;
    const Thread* FindThread(uint16_t threadClass, uint16_t kind) const;
};

/*
 * Parses a whole archive and checks it against the format's rules. Returns an empty string when it
 * is sound, else what is wrong.
 */
std::string ReadStrict(const std::vector<uint8_t>& file, std::vector<Record>* pRecords);

/* An uncompressed thread of the given class and kind (CRC worked out). */
Thread MakeThread(uint16_t threadClass, uint16_t kind, const std::vector<uint8_t>& data);
/* A filename thread holding the bytes of name, with room for 32. */
Thread MakeNameThread(const std::string& name);

/*
 * Builds an archive of the records as given (header CRCs worked out). claimedRecords, when not
 * negative, is written as the master header's record count instead of the real one.
 */
std::vector<uint8_t> BuildArchive(const std::vector<Record>& records, long claimedRecords = -1);

/* One entry of a Binary II archive. */
struct BinaryIIEntry {
    std::string name;          // the stored partial path, '/' between folders
    uint8_t fileType = 0x04;
    uint16_t auxType = 0;
    uint8_t storageType = 1;
    std::vector<uint8_t> data; // as stored (squeezed data when squeezed)
    uint32_t eof = 0;          // 0: the data's length
    bool squeezed = false;
};

/* A Binary II archive of the entries: a header each, data padded to 128 bytes. */
std::vector<uint8_t> BuildBinaryII(const std::vector<BinaryIIEntry>& entries);

/* The archive inside a Binary II wrapper (one 128-byte header before it). */
std::vector<uint8_t> WrapInBinaryII(const std::vector<uint8_t>& archive);

}  // namespace archivebytes

#endif
