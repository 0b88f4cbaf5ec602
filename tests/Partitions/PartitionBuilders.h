/*
 * Builders for partitioned and dual-volume images, shared by the partition tests, the DOS-family tests
 * and the fuzz seed writer: ProDOS and DOS 3.3 volumes made by the library's own writers, partition
 * maps and tables written around them, and the sparse form the fuzz targets read.
 *
 * Nothing here uses GoogleTest; every builder reports failure through its DIError.
 */
#ifndef KORVANE_TESTS_PARTITIONS_BUILDERS_H
#define KORVANE_TESTS_PARTITIONS_BUILDERS_H

#include "DiskImgDetail.h"
#include "../Common/HostFiles.h"
#include "../Common/Patterns.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace partbuild {

using namespace DiskImgLib;

constexpr long kBlk = 512;
constexpr long kSct = 256;

struct FileSpec {
    std::string name;
    uint32_t fileType;
    std::vector<uint8_t> data;
};

/* Bytes that are never zero, so text lengths survive a reread. */
inline std::vector<uint8_t> Pattern(size_t len, unsigned seed = 1)
{
    return testcommon::LcgBytes(len, seed, 1, 0x01);
}

/* A fresh folder, removed with its contents when the object goes. */
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-part-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        fPath = made != nullptr ? made : std::filesystem::temp_directory_path();
    }
    ~TempDir() { std::filesystem::remove_all(fPath); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (fPath / name).string(); }

private:
    std::filesystem::path fPath;
};

/* Creates each file and writes its whole data fork in one piece. */
inline DIError AddFiles(DiskFS* pFS, char fssep, int storageType, const std::vector<FileSpec>& files)
{
    for (const FileSpec& spec : files) {
        DiskFS::CreateParms parms = {};
        parms.pathName = spec.name.c_str();
        parms.fssep = fssep;
        parms.storageType = storageType;
        parms.fileType = spec.fileType;
        parms.access = 0xc3;
        A2File* pFile = nullptr;
        DIError dierr = pFS->CreateFile(&parms, &pFile);
        if (dierr != kDIErrNone)
            return dierr;
        A2FileDescr* pOpen = nullptr;
        if ((dierr = pFile->Open(&pOpen, false)) != kDIErrNone)
            return dierr;
        dierr = pOpen->Write(spec.data.data(), spec.data.size());
        const DIError closeErr = pOpen->Close();
        if (dierr != kDIErrNone || closeErr != kDIErrNone)
            return dierr != kDIErrNone ? dierr : closeErr;
    }
    return kDIErrNone;
}

/* Formats an open, analysed image as ProDOS and adds the files. */
inline DIError FormatProDOSOn(DiskImg* pImg, const char* volName, const std::vector<FileSpec>& files)
{
    DIError dierr = pImg->OverrideFormat(pImg->GetPhysicalFormat(), DiskImg::kFormatGenericProDOSOrd,
                                         DiskImg::kSectorOrderProDOS);
    if (dierr != kDIErrNone)
        return dierr;
    if ((dierr = pImg->FormatImage(DiskImg::kFormatProDOS, volName)) != kDIErrNone)
        return dierr;
    if (files.empty())
        return kDIErrNone;
    DiskFSProDOS fs;
    if ((dierr = fs.Initialize(pImg, DiskFS::kInitModeFull)) != kDIErrNone)
        return dierr;
    return AddFiles(&fs, ':', A2FileProDOS::kStorageSeedling, files);
}

/* A ProDOS volume of numBlocks blocks, in ProDOS order, in memory. */
inline DIError MakeProDOS(long numBlocks, const char* volName, const std::vector<FileSpec>& files,
                          std::vector<uint8_t>* pOut)
{
    pOut->assign((size_t) numBlocks * kBlk, 0);
    DiskImg img;
    DIError dierr = img.OpenImageFromBufferRW(pOut->data(), (long) pOut->size());
    if (dierr == kDIErrNone)
        dierr = img.AnalyzeImage();
    if (dierr == kDIErrNone)
        dierr = FormatProDOSOn(&img, volName, files);
    return dierr;
}

/* Formats blocks [start, start + count) of an open parent as a ProDOS volume (for images too large to build in memory). */
inline DIError FormatProDOSIn(DiskImg* pParent, long start, long count, const char* volName,
                              const std::vector<FileSpec>& files = {})
{
    DiskImg sub;
    DIError dierr = sub.OpenImage(pParent, start, count);
    if (dierr == kDIErrNone)
        dierr = sub.AnalyzeImage();
    if (dierr == kDIErrNone)
        dierr = FormatProDOSOn(&sub, volName, files);
    return dierr;
}

using testcommon::ReadHostFile;

inline bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*) bytes.data(), (std::streamsize) bytes.size());
    return (bool) out;
}

/* A DOS 3.3 volume of numTracks tracks of numSect sectors, in DOS order, no DOS image on its tracks. */
inline DIError MakeDOS(long numTracks, long numSect, const std::vector<FileSpec>& files, std::vector<uint8_t>* pOut)
{
    // The writer formats the geometry an image was created with; that takes a host file.
    TempDir dir;
    const std::string path = dir.File("dos.do");
    DIError dierr;
    {
        DiskImg img;
        dierr = img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderDOS,
                                DiskImg::kFormatGenericDOSOrd, numTracks, numSect, false);
        if (dierr != kDIErrNone)
            return dierr;
        dierr = img.FormatImage(DiskImg::kFormatDOS33, nullptr);
        if (dierr == kDIErrNone && !files.empty()) {
            DiskFSDOS33 fs;
            dierr = fs.Initialize(&img, DiskFS::kInitModeFull);
            if (dierr == kDIErrNone)
                dierr = AddFiles(&fs, '\0', DiskFSDOS33::kStorageSeedling, files);
        }
        const DIError closeErr = img.CloseImage();
        if (dierr == kDIErrNone)
            dierr = closeErr;
    }
    if (dierr == kDIErrNone && !ReadHostFile(path, pOut))
        dierr = kDIErrReadFailed;
    return dierr;
}

/* A 400 KB wide DOS 3.3 volume: 50 tracks of 32 sectors. */
inline DIError MakeWideDOS(const std::vector<FileSpec>& files, std::vector<uint8_t>* pOut)
{
    return MakeDOS(50, 32, files, pOut);
}

/* 800 KB UNIDOS: the first wide volume, then the second. */
inline DIError MakeUNIDOS(const std::vector<FileSpec>& files1, const std::vector<FileSpec>& files2,
                          std::vector<uint8_t>* pOut)
{
    std::vector<uint8_t> vol1, vol2;
    DIError dierr = MakeWideDOS(files1, &vol1);
    if (dierr == kDIErrNone)
        dierr = MakeWideDOS(files2, &vol2);
    if (dierr != kDIErrNone)
        return dierr;
    *pOut = vol1;
    pOut->insert(pOut->end(), vol2.begin(), vol2.end());
    return kDIErrNone;
}

/*
 * 800 KB OzDOS, in DOS order: the 512 bytes at n × 512 hold sector n of both volumes, the second
 * volume's first and the first volume's second (the order the paired view reads them in).
 */
inline DIError MakeOzDOS(const std::vector<FileSpec>& files1, const std::vector<FileSpec>& files2,
                         std::vector<uint8_t>* pOut)
{
    std::vector<uint8_t> vol1, vol2;
    DIError dierr = MakeWideDOS(files1, &vol1);
    if (dierr == kDIErrNone)
        dierr = MakeWideDOS(files2, &vol2);
    if (dierr != kDIErrNone)
        return dierr;
    pOut->assign(vol1.size() * 2, 0);
    for (size_t n = 0; n < vol1.size() / kSct; n++) {
        memcpy(pOut->data() + n * kBlk, vol2.data() + n * kSct, kSct);
        memcpy(pOut->data() + n * kBlk + kSct, vol1.data() + n * kSct, kSct);
    }
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Partition maps */

/* Driver descriptor record in block 0 of an Apple partition map. */
inline void PutMacPartDDR(uint8_t* img, uint16_t blkSize, uint32_t blkCount)
{
    memset(img, 0, kBlk);
    PutShortBE(img + 0, 0x4552);
    PutShortBE(img + 2, blkSize);
    PutLongBE(img + 4, blkCount);
}

/* Map entry idx (block 1 + idx). */
inline void PutMacPartEntry(uint8_t* img, int idx, uint32_t mapCount, uint32_t start, uint32_t count,
                            const char* name, const char* type)
{
    uint8_t* ent = img + (1 + idx) * kBlk;
    memset(ent, 0, kBlk);
    PutShortBE(ent + 0, 0x504d);
    PutLongBE(ent + 4, mapCount);
    PutLongBE(ent + 8, start);
    PutLongBE(ent + 12, count);
    strncpy((char*) ent + 16, name, 32);
    strncpy((char*) ent + 48, type, 32);
    PutLongBE(ent + 84, count);
    PutLongBE(ent + 88, 0x37);
}

struct Part {
    uint32_t start;
    uint32_t count;
    std::string name;
    std::string type;
};

/* An Apple partition map (its own entry first) in front of the given partitions. */
inline void PutMacPartMap(uint8_t* img, uint32_t totalBlocks, const std::vector<Part>& parts)
{
    PutMacPartDDR(img, 512, totalBlocks);
    const uint32_t mapCount = (uint32_t) parts.size() + 1;
    PutMacPartEntry(img, 0, mapCount, 1, 63, "Apple", "Apple_partition_map");
    for (size_t i = 0; i < parts.size(); i++)
        PutMacPartEntry(img, (int) i + 1, mapCount, parts[i].start, parts[i].count, parts[i].name.c_str(),
                        parts[i].type.c_str());
}

/*
 * A 2048-block disk with an Apple partition map and two 300-block ProDOS partitions at blocks 64 and
 * 364: "First" with volume FIRST holding the files, "Second" with an empty volume SECOND.
 */
inline DIError MakeTwoProDOSPartitions(const std::vector<FileSpec>& firstFiles, std::vector<uint8_t>* pOut)
{
    constexpr long kDiskBlocks = 2048;
    std::vector<uint8_t> first, second;
    DIError dierr = MakeProDOS(300, "FIRST", firstFiles, &first);
    if (dierr == kDIErrNone)
        dierr = MakeProDOS(300, "SECOND", {}, &second);
    if (dierr != kDIErrNone)
        return dierr;
    pOut->assign((size_t) (kDiskBlocks * kBlk), 0);
    PutMacPartMap(pOut->data(), kDiskBlocks,
                  { { 64, 300, "First", "Apple_PRODOS" }, { 364, 300, "Second", "Apple_PRODOS" } });
    memcpy(pOut->data() + 64 * kBlk, first.data(), first.size());
    memcpy(pOut->data() + 364 * kBlk, second.data(), second.size());
    return kDIErrNone;
}

/* MicroDrive partition tables in block 0. */
inline void PutMicroDriveMap(uint8_t* img, const std::vector<Part>& table1, const std::vector<Part>& table2)
{
    memset(img, 0, kBlk);
    PutShortLE(img + 0, 0xccca);
    img[12] = (uint8_t) table1.size();
    img[13] = (uint8_t) table2.size();
    PutShortLE(img + 24, 22);
    for (size_t i = 0; i < table1.size() && i < 8; i++) {
        PutLongLE(img + 32 + i * 4, table1[i].start);
        PutLongLE(img + 64 + i * 4, table1[i].count);
    }
    for (size_t i = 0; i < table2.size() && i < 8; i++) {
        PutLongLE(img + 128 + i * 4, table2[i].start);
        PutLongLE(img + 160 + i * 4, table2[i].count);
    }
}

/* FocusDrive partition table in blocks 0 to 2. */
inline void PutFocusDriveMap(uint8_t* img, const std::vector<Part>& parts)
{
    memset(img, 0, 3 * kBlk);
    memcpy(img, "Parsons Engin.", 14);
    img[15] = (uint8_t) parts.size();
    for (size_t i = 0; i < parts.size() && i < 30; i++) {
        PutLongLE(img + 32 + i * 16, parts[i].start);
        PutLongLE(img + 36 + i * 16, parts[i].count);
        memcpy(img + kBlk + 32 + i * 32, parts[i].name.data(), std::min<size_t>(parts[i].name.size(), 32));
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Sparse form read by the fuzz targets */

/*
 * A selector byte, then records of (first 256-byte sector, 32-bit little-endian; a count byte,
 * 0 meaning 256; that many sectors of data). Sectors never written are zero.
 */
inline std::vector<uint8_t> SparseEncode(uint8_t selector, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> out{ selector };
    const size_t numSectors = image.size() / kSct;
    auto isZero = [&](size_t sct) {
        const uint8_t* p = image.data() + sct * kSct;
        for (long i = 0; i < kSct; i++) {
            if (p[i] != 0)
                return false;
        }
        return true;
    };
    for (size_t sct = 0; sct < numSectors;) {
        if (isZero(sct)) {
            sct++;
            continue;
        }
        size_t run = 1;
        while (sct + run < numSectors && run < 256 && !isZero(sct + run))
            run++;
        uint8_t hdr[5];
        PutLongLE(hdr, (uint32_t) sct);
        hdr[4] = (uint8_t) (run & 0xff);
        out.insert(out.end(), hdr, hdr + 5);
        out.insert(out.end(), image.begin() + (long) (sct * kSct), image.begin() + (long) ((sct + run) * kSct));
        sct += run;
    }
    return out;
}

/* Fills a zeroed image of imageLen bytes from the records that follow the selector byte. */
inline void SparseDecode(const uint8_t* data, size_t size, uint8_t* image, size_t imageLen)
{
    size_t pos = 1;
    while (pos + 5 <= size) {
        const size_t first = GetLongLE(data + pos);
        size_t count = data[pos + 4] == 0 ? 256 : data[pos + 4];
        pos += 5;
        size_t bytes = std::min(count * kSct, size - pos);
        if (first < imageLen / kSct) {
            const size_t dst = first * kSct;
            memcpy(image + dst, data + pos, std::min(bytes, imageLen - dst));
        }
        pos += bytes;
    }
}

}  // namespace partbuild

#endif
