/*
 * MakeSeeds.cpp: writes the seed corpus of fuzz_nufxfs into the folder given: archives made by the
 * file-archive volume's own writer (each compression; folders, forks, an empty archive, renames and
 * deletes) and the tests' byte-built archives (Binary II with a squeezed file, old records, a
 * comment, hostile names). Run by hand when the formats change.
 */
#include "ArchiveBytes.h"
#include "DiskImgDetail.h"
#include "SqueezeEncoder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace DiskImgLib;

namespace {

// Repeats a 27-character phrase until there is enough, then cuts it to exactly len: 100 takes four
// copies (108 characters) and drops the last 8, and 0 gives an empty vector.
std::vector<uint8_t> Text(size_t len)
{
    std::string s;
    while (s.size() < len)
        s += "A2 FILE ARCHIVE SEED TEXT. ";
    s.resize(len);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void Save(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*) bytes.data(), (std::streamsize) bytes.size());
}

bool WriteFork(A2File* pFile, const std::vector<uint8_t>& data, bool rsrc)
{
    A2FileDescr* pDescr = nullptr;
    if (pFile->Open(&pDescr, false, rsrc) != kDIErrNone)
        return false;
    const bool ok = pDescr->Write(data.data(), data.size()) == kDIErrNone;
    // Close stands left of the && so that it runs, and its own error counts, even when Write
    // failed.
    return pDescr->Close() == kDIErrNone && ok;
}

// Builds one archive through the volume writer and gives up with false at the first step that
// fails. A negative compressType stops after the empty archive has been created.
bool MakeWithWriter(const std::string& path, int compressType)
{
    // Clears the result of an earlier run; a file that does not exist is no error here.
    std::filesystem::remove(path);
    if (DiskFSNuFX::CreateEmptyArchive(path.c_str()) != kDIErrNone)
        return false;
    if (compressType < 0)
        return true;
    // Declared before fs, so it is destroyed after it: the volume is initialised with a pointer to
    // this image.
    auto img = std::make_unique<DiskImg>();
    img->SetNuFXCompressType(compressType);
    if (img->OpenImage(path.c_str(), '/', false) != kDIErrNone || img->AnalyzeImage() != kDIErrNone)
        return false;
    std::unique_ptr<DiskFS> fs(img->OpenAppropriateDiskFS(false));
    if (fs == nullptr || fs->Initialize(img.get(), DiskFS::kInitModeFull) != kDIErrNone)
        return false;
    // Colons separate folders, and none of the folders is created beforehand. The entry with
    // storage 5 also gets a 200-byte resource fork below, EMPTY has a fork of no bytes, and GONE
    // is there to be deleted.
    const struct {
        const char* name;
        int storage;
        size_t len;
    } files[] = { { "README", 1, 900 }, { "DOCS:GUIDE", 5, 3000 }, { "DOCS:DEEP:EMPTY", 1, 0 }, { "GONE", 1, 10 } };
    for (const auto& f : files) {
        DiskFS::CreateParms parms = { f.name, ':', f.storage, 0x04, 0, 0xe3, 700000000, 700000000 };
        A2File* pFile = nullptr;
        if (fs->CreateFile(&parms, &pFile) != kDIErrNone || !WriteFork(pFile, Text(f.len), false))
            return false;
        if (f.storage == 5 && !WriteFork(pFile, Text(200), true))
            return false;
    }
    DiskFS::CreateParms dir = { "EMPTY.DIR", ':', 13, 0x0f, 0, 0xe3, 0, 0 };
    A2File* pDir = nullptr;
    // Runs left to right and stops at the first failure, so the delete and the rename act on
    // entries already written above.
    return fs->CreateFile(&dir, &pDir) == kDIErrNone &&
           fs->DeleteFile(fs->GetFileByName("GONE", nullptr)) == kDIErrNone &&
           fs->RenameFile(fs->GetFileByName("README", nullptr), "READ.ME") == kDIErrNone;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    Global::AppInit();
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    bool ok = MakeWithWriter(dir + "/empty.shk", -1);
    const struct {
        const char* name;
        int format;
    } compressions[] = { { "stored", 0 }, { "lzw2", 3 }, { "deflate", 6 }, { "bzip2", 7 } };
    // The call comes before && ok, so one failure does not keep the remaining formats from being
    // tried.
    for (const auto& c : compressions)
        ok = MakeWithWriter(dir + "/writer_" + c.name + ".shk", c.format) && ok;

    using namespace archivebytes;
    std::vector<BinaryIIEntry> bny(3);
    bny[0].name = "DIR";
    bny[0].fileType = 0x0f;
    bny[0].storageType = 0x0d;
    bny[1].name = "DIR/TEXT";
    bny[1].data = Text(400);
    bny[2].name = "SQ.QQ";
    // The data is encoded here, and the flag below marks it as such.
    bny[2].data = NuFXTest::SqueezeEncode(Text(2000), true);
    bny[2].squeezed = true;
    Save(dir + "/binary2.bqy", BuildBinaryII(bny));

    // This record carries its name in the header, while the next one has it in a thread of its
    // own.
    Record old;
    old.version = 1;
    old.headerName = "OLD:FILE";
    old.threads.push_back(MakeThread(2, 0, Text(100)));
    Record named;
    named.threads.push_back(MakeNameThread("..:ODD/NAME"));
    named.threads.push_back(MakeThread(2, 0, Text(50)));
    Thread comment = MakeThread(0, 1, Text(20));
    // Pads the 20 bytes of text with 80 zeros, and compEof is raised to 100 to match the stored
    // size.
    comment.stored.resize(100, 0);
    comment.compEof = 100;
    named.threads.push_back(comment);
    Save(dir + "/records.shk", BuildArchive({ old, named }));
    Save(dir + "/wrapped.bxy", WrapInBinaryII(BuildArchive({ named })));
    if (!ok)
        fprintf(stderr, "some seeds could not be written\n");
    return ok ? 0 : 1;
}
