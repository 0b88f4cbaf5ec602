/*
 * Helpers for the Pascal, CP/M and FAT suites: images opened on memory buffers, whole-file reads,
 * the outside fixtures, and a SHA-256 for comparing with other tools' hashes.
 */
#ifndef KORVANE_TESTS_PASCALCPMFAT_TESTHELPERS_H
#define KORVANE_TESTS_PASCALCPMFAT_TESTHELPERS_H

#include "DiskImgDetail.h"
#include "Fixtures.h"
#include "Sha256.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
    std::string dir = testcommon::FixturePath("images/a2kit");
    if (std::filesystem::is_directory(dir))
        return dir;
    return "";
}

using testcommon::ReadFileHashes;

/* Rows of an .expect.tsv sidecar: path -> columns. */
inline std::map<std::string, std::vector<std::string>> ReadExpectByPath(const std::string& path) {
    std::map<std::string, std::vector<std::string>> result;
    for (const std::vector<std::string>& cols : testcommon::ReadExpectTsv(path)) {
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

using testcommon::Sha256;

}  // namespace pcf

#endif
