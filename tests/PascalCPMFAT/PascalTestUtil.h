/* Pascal suite helpers: formatted images made with the project's own formatter, raw directory access. */
#ifndef KORVANE_TESTS_PASCALCPMFAT_PASCALTESTUTIL_H
#define KORVANE_TESTS_PASCALCPMFAT_PASCALTESTUTIL_H

#include "TestHelpers.h"

#include <gtest/gtest.h>

namespace pcf {

/* A zeroed image of the given size, formatted as Pascal in the given sector order. */
inline std::vector<uint8_t> MakePascalImage(long numBlocks, const char* volName,
                                            DiskImg::SectorOrder order = DiskImg::kSectorOrderProDOS) {
    std::vector<uint8_t> buf((size_t) numBlocks * 512, 0);
    DiskImg img;
    EXPECT_EQ(kDIErrNone, img.OpenImageFromBufferRW(buf.data(), (long) buf.size()));
    EXPECT_EQ(kDIErrNone, img.AnalyzeImage());
    EXPECT_EQ(kDIErrNone,
              img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd, order));
    EXPECT_EQ(kDIErrNone, img.FormatImage(DiskImg::kFormatPascal, volName));
    EXPECT_EQ(kDIErrNone, img.CloseImage());
    return buf;
}

/* Block n of a ProDOS-ordered image. */
inline uint8_t* RawBlock(std::vector<uint8_t>& buf, long block) {
    return &buf[(size_t) block * 512];
}

/* Directory entry i (0 = volume header) of a ProDOS-ordered image. */
inline uint8_t* RawDirEntry(std::vector<uint8_t>& buf, int idx) {
    return &buf[2 * 512 + (size_t) idx * 26];
}

/* Writes a file entry straight into the directory of a ProDOS-ordered image. */
inline void PutRawEntry(std::vector<uint8_t>& buf, int idx, uint16_t first, uint16_t next, uint16_t kind,
                        const char* name, uint16_t bytesInLast, uint16_t date = 0) {
    uint8_t* pEnt = RawDirEntry(buf, idx);
    memset(pEnt, 0, 26);
    PutShortLE(pEnt + 0, first);
    PutShortLE(pEnt + 2, next);
    PutShortLE(pEnt + 4, kind);
    pEnt[6] = (uint8_t) strlen(name);
    memcpy(pEnt + 7, name, strlen(name));
    PutShortLE(pEnt + 22, bytesInLast);
    PutShortLE(pEnt + 24, date);
}

inline void SetRawFileCount(std::vector<uint8_t>& buf, uint16_t count) {
    PutShortLE(RawDirEntry(buf, 0) + 0x10, count);
}

inline uint16_t RawShort(std::vector<uint8_t>& buf, int entry, int offset) {
    return GetShortLE(RawDirEntry(buf, entry) + offset);
}

inline DiskFSPascal* AsPascal(DiskFS* pFS) {
    return static_cast<DiskFSPascal*>(pFS);
}

inline A2FilePascal* AsPascal(A2File* pFile) {
    return static_cast<A2FilePascal*>(pFile);
}

inline long FreeBlocks(DiskFS* pFS) {
    long total = 0, freeUnits = 0;
    int unitSize = 0;
    EXPECT_EQ(kDIErrNone, pFS->GetFreeSpaceCount(&total, &freeUnits, &unitSize));
    return freeUnits;
}

}  // namespace pcf

#endif
