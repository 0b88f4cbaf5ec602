/*
 * Helpers for the Pascal, CP/M and FAT suites: images opened on memory buffers, whole-file reads,
 * the outside fixtures, and a SHA-256 for comparing with other tools' hashes.
 */
#ifndef KORVANE_TESTS_PASCALCPMFAT_TESTHELPERS_H
#define KORVANE_TESTS_PASCALCPMFAT_TESTHELPERS_H

#include "DiskImgDetail.h"
#include "Fixtures.h"
#include "HostFiles.h"
#include "Sha256.h"
#include "Volumes.h"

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

/* A fresh folder named for this suite, removed with its contents at the end of the test. */
struct TempDir : testcommon::TempDir { TempDir() : testcommon::TempDir("korvane-pcf") {} };

using testcommon::ReadFile;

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
    DIError Open(std::vector<uint8_t>& buf, bool readOnly, DiskFS::InitMode mode = DiskFS::kInitModeFull) {
        img = std::make_unique<DiskImg>();
        openErr = testcommon::OpenAnalyzed(img.get(), buf, readOnly);
        if (openErr != kDIErrNone)
            return openErr;
        fs.reset(img->OpenAppropriateDiskFS(false));
        if (fs == nullptr)
            return initErr = kDIErrFilesystemNotFound;
        fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        initErr = fs->Initialize(img.get(), mode);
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

using testcommon::FileNames;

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
