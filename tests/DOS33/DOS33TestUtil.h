/*
 * Helpers for the DOS 3.3 tests: volumes made in memory with the library's own writer, opened fresh
 * from their bytes, files written in one piece, and a SHA-256 for comparing with other tools' hashes.
 */
#ifndef KORVANE_TESTS_DOS33_TESTUTIL_H
#define KORVANE_TESTS_DOS33_TESTUTIL_H

#include "DiskImgDetail.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dos33test {

using namespace DiskImgLib;

constexpr int kSct = 256;

/* Byte offset of a sector in an image stored in DOS order (the file-system order of DOS). */
inline size_t Offset(int track, int sector, int spt = 16)
{
    return ((size_t) track * spt + sector) * kSct;
}

/* A fresh folder, removed with its contents at the end of the test. */
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-dos33-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        fPath = mkdtemp(buf.data());
    }
    ~TempDir() { std::filesystem::remove_all(fPath); }
    std::string File(const std::string& name) const { return (fPath / name).string(); }

private:
    std::filesystem::path fPath;
};

/* An image and its volume, opened from a byte buffer; the buffer must outlive it. */
class Volume {
public:
    Volume() = default;
    ~Volume() { Close(); }
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    /* Opens and analyses the buffer; Initialize runs only when the analysis found DOS. */
    DIError Open(std::vector<uint8_t>& bytes, bool readOnly = false,
                 DiskFS::InitMode mode = DiskFS::kInitModeFull)
    {
        Close();
        fImg = std::make_unique<DiskImg>();
        DIError dierr = readOnly ? fImg->OpenImageFromBufferRO(bytes.data(), (long) bytes.size())
                                 : fImg->OpenImageFromBufferRW(bytes.data(), (long) bytes.size());
        if (dierr != kDIErrNone)
            return dierr;
        if ((dierr = fImg->AnalyzeImage()) != kDIErrNone)
            return dierr;
        if (fImg->GetFSFormat() != DiskImg::kFormatDOS33 && fImg->GetFSFormat() != DiskImg::kFormatDOS32)
            return kDIErrFilesystemNotFound;
        fFS.reset(fImg->OpenAppropriateDiskFS(false));
        if (fFS == nullptr)
            return kDIErrUnsupportedFSFmt;
        return fFS->Initialize(fImg.get(), mode);
    }

    DIError OpenPath(const std::string& path, bool readOnly = true)
    {
        Close();
        fImg = std::make_unique<DiskImg>();
        DIError dierr = fImg->OpenImage(path.c_str(), '/', readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        if ((dierr = fImg->AnalyzeImage()) != kDIErrNone)
            return dierr;
        fFS.reset(fImg->OpenAppropriateDiskFS(false));
        if (fFS == nullptr)
            return kDIErrFilesystemNotFound;
        return fFS->Initialize(fImg.get(), DiskFS::kInitModeFull);
    }

    void Close()
    {
        fFS.reset();
        fImg.reset();
    }

    DiskImg* Img() const { return fImg.get(); }
    DiskFSDOS33* FS() const { return static_cast<DiskFSDOS33*>(fFS.get()); }
    A2FileDOS* File(const char* name) const { return static_cast<A2FileDOS*>(fFS->GetFileByName(name)); }

    long FreeSectors() const
    {
        long total = 0, freeUnits = 0;
        int unit = 0;
        EXPECT_EQ(fFS->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
        return freeUnits;
    }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (A2File* p = fFS->GetNextFile(nullptr); p != nullptr; p = fFS->GetNextFile(p))
            names.push_back(p->GetFileName());
        return names;
    }

private:
    std::unique_ptr<DiskImg> fImg;
    std::unique_ptr<DiskFS> fFS;
};

/* A blank image of the given geometry, formatted by the library; "DOS" asks for the system tracks. */
inline std::vector<uint8_t> MakeFormatted(long numTracks = 35, int numSect = 16, const char* volName = nullptr,
                                          int volNum = DiskImg::kVolumeNumNotSet)
{
    std::vector<uint8_t> bytes((size_t) numTracks * numSect * kSct, 0);
    DiskImg img;
    EXPECT_EQ(img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), kDIErrNone);
    EXPECT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetNumSectPerTrack(), numSect);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                 DiskImg::kSectorOrderDOS),
              kDIErrNone);
    if (volNum != DiskImg::kVolumeNumNotSet)
        img.SetDOSVolumeNum(volNum);
    EXPECT_EQ(img.FormatImage(numSect == 13 ? DiskImg::kFormatDOS32 : DiskImg::kFormatDOS33, volName), kDIErrNone);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return bytes;
}

/* Creates a file and writes its whole contents: the calling order every writer uses. */
inline DIError AddFile(DiskFS* pFS, const char* name, uint32_t fileType, uint32_t auxType,
                       const std::vector<uint8_t>& data, A2File** ppFile = nullptr, uint32_t access = 0xc3)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = name;
    parms.fssep = '\0';
    parms.storageType = DiskFSDOS33::kStorageSeedling;
    parms.fileType = fileType;
    parms.auxType = auxType;
    parms.access = access;
    A2File* pFile = nullptr;
    DIError dierr = pFS->CreateFile(&parms, &pFile);
    if (dierr != kDIErrNone)
        return dierr;
    if (ppFile != nullptr)
        *ppFile = pFile;
    A2FileDescr* pOpen = nullptr;
    if ((dierr = pFile->Open(&pOpen, false)) != kDIErrNone)
        return dierr;
    dierr = pOpen->Write(data.data(), data.size());
    DIError closeErr = pOpen->Close();
    return dierr != kDIErrNone ? dierr : closeErr;
}

/* The whole data fork. */
inline std::vector<uint8_t> ReadAll(A2File* pFile, DIError* pErr = nullptr)
{
    std::vector<uint8_t> data((size_t) std::max<di_off_t>(0, pFile->GetDataLength()));
    A2FileDescr* pOpen = nullptr;
    DIError dierr = pFile->Open(&pOpen, true);
    if (dierr == kDIErrNone) {
        size_t actual = 0;
        dierr = pOpen->Read(data.data(), data.size(), &actual);
        if (dierr == kDIErrNone && actual != data.size())
            dierr = kDIErrReadFailed;
        pOpen->Close();
    }
    if (pErr != nullptr)
        *pErr = dierr;
    else
        EXPECT_EQ(dierr, kDIErrNone) << pFile->GetPathName();
    return data;
}

/* Data sector idx of a file, as its open descriptor reports it. */
inline std::pair<int, int> DataSector(A2File* pFile, long idx)
{
    A2FileDescr* pOpen = nullptr;
    long track = -1, sector = -1;
    if (pFile->Open(&pOpen, true) == kDIErrNone) {
        pOpen->GetStorage(idx, &track, &sector);
        pOpen->Close();
    }
    return { (int) track, (int) sector };
}

inline std::vector<uint8_t> Pattern(size_t len, unsigned seed = 1)
{
    std::vector<uint8_t> data(len);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (uint8_t) ((x >> 16) | 1);     // never zero, so text lengths survive a reread
    }
    return data;
}

/* SHA-256 of a byte string, as lower-case hex. */
inline std::string Sha256(const std::vector<uint8_t>& msg)
{
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    };
    uint32_t h[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    std::vector<uint8_t> m(msg);
    const uint64_t bitLen = (uint64_t) msg.size() * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 7; i >= 0; i--)
        m.push_back((uint8_t) (bitLen >> (i * 8)));
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = GetLongBE(&m[off + i * 4]);
        for (int i = 16; i < 64; i++) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    std::string hex;
    char buf[9];
    for (uint32_t v : h) {
        snprintf(buf, sizeof(buf), "%08x", v);
        hex += buf;
    }
    return hex;
}

}  // namespace dos33test

#endif
