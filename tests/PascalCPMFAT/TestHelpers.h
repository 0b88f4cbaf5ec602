/*
 * Helpers for the Pascal, CP/M and FAT suites: images opened on memory buffers, whole-file reads,
 * the outside fixtures, and a SHA-256 for comparing with other tools' hashes.
 */
#ifndef KORVANE_TESTS_PASCALCPMFAT_TESTHELPERS_H
#define KORVANE_TESTS_PASCALCPMFAT_TESTHELPERS_H

#include "DiskImgDetail.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pcf {

using namespace DiskImgLib;

/* A fresh folder removed with its contents at the end of the test. */
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-pcf-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        fPath = mkdtemp(buf.data());
    }
    ~TempDir() { std::filesystem::remove_all(fPath); }
    std::string File(const std::string& name) const { return (fPath / name).string(); }

private:
    std::filesystem::path fPath;
};

inline std::vector<uint8_t> ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The folder of images made by other tools, or empty when this checkout has none. */
inline std::string FixtureDir() {
#ifdef KORVANE_FIXTURES_DIR
    std::string dir = std::string(KORVANE_FIXTURES_DIR) + "/images/a2kit";
    if (std::filesystem::is_directory(dir))
        return dir;
#endif
    return "";
}

/* Lines of "hash  name" from a .files.sha256 sidecar. */
inline std::map<std::string, std::string> ReadHashes(const std::string& path) {
    std::map<std::string, std::string> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t sep = line.find("  ");
        if (sep != std::string::npos)
            result[line.substr(sep + 2)] = line.substr(0, sep);
    }
    return result;
}

/* Rows of an .expect.tsv sidecar, "#" lines and the header skipped: path -> columns. */
inline std::map<std::string, std::vector<std::string>> ReadExpectTsv(const std::string& path) {
    std::map<std::string, std::vector<std::string>> result;
    std::ifstream in(path);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        if (!cols.empty())
            result[cols[0]] = cols;
    }
    return result;
}

/* An image opened on a caller's buffer with the volume the analysis found, initialised fully. */
struct OpenVolume {
    std::unique_ptr<DiskImg> img;
    std::unique_ptr<DiskFS> fs;
    DIError openErr = kDIErrGeneric;
    DIError initErr = kDIErrGeneric;

    OpenVolume() = default;
    OpenVolume(const OpenVolume&) = delete;
    OpenVolume& operator=(const OpenVolume&) = delete;
    ~OpenVolume() { Close(); }

    /* Opens without file-system analysis overrides; fs stays null when nothing was recognised. */
    DIError Open(std::vector<uint8_t>& buf, bool readOnly) {
        img = std::make_unique<DiskImg>();
        openErr = readOnly ? img->OpenImageFromBufferRO(buf.data(), (long) buf.size())
                           : img->OpenImageFromBufferRW(buf.data(), (long) buf.size());
        if (openErr != kDIErrNone)
            return openErr;
        openErr = img->AnalyzeImage();
        if (openErr != kDIErrNone)
            return openErr;
        fs.reset(img->OpenAppropriateDiskFS(false));
        if (fs == nullptr)
            return initErr = kDIErrFilesystemNotFound;
        fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        initErr = fs->Initialize(img.get(), DiskFS::kInitModeFull);
        return initErr;
    }

    void Close() {
        fs.reset();
        if (img != nullptr) {
            img->CloseImage();
            img.reset();
        }
    }
};

inline A2File* FindFile(DiskFS* pFS, const char* name) {
    return pFS->GetFileByName(name, strcmp);
}

inline std::vector<std::string> FileNames(DiskFS* pFS) {
    std::vector<std::string> names;
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile))
        names.push_back(pFile->GetPathName());
    return names;
}

/* The data fork read in one request, or the error. */
inline DIError ReadWhole(A2File* pFile, std::vector<uint8_t>* pOut) {
    A2FileDescr* pDescr = nullptr;
    DIError dierr = pFile->Open(&pDescr, true, false);
    if (dierr != kDIErrNone)
        return dierr;
    pOut->assign((size_t) pFile->GetDataLength(), 0);
    dierr = pDescr->Read(pOut->data(), pOut->size(), nullptr);
    pDescr->Close();
    return dierr;
}

/* Creates, opens, writes once and closes: the one way files are written. */
inline DIError WriteNewFile(DiskFS* pFS, const char* name, uint32_t fileType, const std::vector<uint8_t>& data,
                            A2File** ppFile = nullptr) {
    DiskFS::CreateParms parms = {};
    parms.pathName = name;
    parms.fssep = '\0';
    parms.storageType = 1;    // a plain ProDOS file
    parms.fileType = fileType;
    parms.access = 0xC3;
    parms.createWhen = parms.modWhen = time(nullptr);
    A2File* pFile = nullptr;
    DIError dierr = pFS->CreateFile(&parms, &pFile);
    if (dierr != kDIErrNone)
        return dierr;
    A2FileDescr* pDescr = nullptr;
    dierr = pFile->Open(&pDescr, false, false);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pDescr->Write(data.data(), data.size(), nullptr);
    DIError closeErr = pDescr->Close();
    if (ppFile != nullptr)
        *ppFile = pFile;
    return dierr != kDIErrNone ? dierr : closeErr;
}

/* Bytes 0, 1, 2, ... with a per-file seed so different files differ. */
inline std::vector<uint8_t> Pattern(size_t len, unsigned seed = 0) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; i++)
        data[i] = (uint8_t) ((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return data;
}

/* SHA-256 of a byte string, as lower-case hex. */
inline std::string Sha256(const std::vector<uint8_t>& msg) {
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
    uint64_t bitLen = (uint64_t) msg.size() * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 7; i >= 0; i--)
        m.push_back((uint8_t) (bitLen >> (i * 8)));
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            w[i] = (uint32_t) m[off + i * 4] << 24 | (uint32_t) m[off + i * 4 + 1] << 16 |
                   (uint32_t) m[off + i * 4 + 2] << 8 | m[off + i * 4 + 3];
        }
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    char out[65];
    for (int i = 0; i < 8; i++)
        snprintf(out + i * 8, 9, "%08x", h[i]);
    return std::string(out, 64);
}

}  // namespace pcf

#endif
