/*
 * TestImages.cpp: test images made with the library's writers.
 */
#include "TestImages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace DiskImgLib;

namespace testimages {

namespace {

// Builds disk images for the tests through the disk library, with small helpers for host files and
// times. Dir, File and Forked fill Entry values, and the ProDOS, DOS 3.3, HFS and Pascal makers
// pass them to MakeImage, which creates, formats, mounts, fills, flushes and closes one image.
// CP/M images are laid out by hand in memory instead, and EmbedVolumesInProDOSTail patches a
// finished image file. The makers return an empty string on success and otherwise a message,
// mostly worded by Failure, so a test can compare the result with "" and see the cause.
std::string Failure(const char* what, const std::string& path, DIError dierr)
{
    return std::string(what) + " '" + path + "': " + DIStrError(dierr);
}

std::string WriteFork(A2File* pFile, const std::string& bytes, bool rsrc)
{
    A2FileDescr* pDescr = nullptr;
    DIError dierr = pFile->Open(&pDescr, false, rsrc);
    if (dierr != kDIErrNone)
        return Failure("open for writing", pFile->GetPathName(), dierr);
    dierr = pDescr->Write(bytes.data(), bytes.size());
    // Close runs even when the write failed, so the fork is not left open; the write error is then
    // reported first, as the earlier cause.
    DIError closeErr = pDescr->Close();
    if (dierr != kDIErrNone)
        return Failure("write", pFile->GetPathName(), dierr);
    if (closeErr != kDIErrNone)
        return Failure("close", pFile->GetPathName(), closeErr);
    return std::string();
}

}  // namespace

Entry Dir(const std::string& path, time_t when)
{
    Entry e;
    e.path = path;
    e.isDir = true;
    e.fileType = 0x0F;
    e.createWhen = e.modWhen = when;
    return e;
}

Entry File(const std::string& path, const std::string& data, uint32_t fileType, uint32_t auxType, time_t when)
{
    Entry e;
    e.path = path;
    e.data = data;
    e.fileType = fileType;
    e.auxType = auxType;
    e.createWhen = e.modWhen = when;
    return e;
}

Entry Forked(const std::string& path, const std::string& data, const std::string& rsrc, time_t when)
{
    Entry e = File(path, data, 0x06, 0, when);
    // It is the presence of the value that counts, not its length: MakeImage then creates an
    // extended file and writes a second fork.
    e.rsrc = rsrc;
    return e;
}

namespace {

/* A new unadorned ProDOS-ordered image formatted with the file system and filled with the entries. */
std::string MakeImage(const std::string& path, DiskImg::FSFormat fsFormat, const char* volName, long numBlocks,
                      int volumeNumber, const std::vector<Entry>& entries)
{
    // Each build starts the library itself, so a test can call a maker without any set-up of its
    // own.
    Global::AppInit();
    auto img = std::make_unique<DiskImg>();
    // The image starts with a generic block or sector order only, because no file system exists on
    // it until FormatImage has run.
    DIError dierr = img->CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                     DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                     fsFormat == DiskImg::kFormatDOS33 ? DiskImg::kFormatGenericDOSOrd
                                                                       : DiskImg::kFormatGenericProDOSOrd,
                                     numBlocks, true);
    if (dierr != kDIErrNone)
        return Failure("create image", path, dierr);
    // Set ahead of FormatImage, so the number is in place when the volume is written. The makers
    // of other formats pass 0 and skip this.
    if (volumeNumber > 0)
        img->SetDOSVolumeNum(volumeNumber);
    dierr = img->FormatImage(fsFormat, volName);
    if (dierr != kDIErrNone)
        return Failure("format", path, dierr);

    // Declared after img, so on an early return the volume is destroyed before the image it works
    // on.
    std::unique_ptr<DiskFS> fs(img->OpenAppropriateDiskFS(false));
    if (fs == nullptr)
        return "no volume after formatting '" + path + "'";
    dierr = fs->Initialize(img.get(), DiskFS::kInitModeFull);
    if (dierr != kDIErrNone)
        return Failure("initialize", path, dierr);

    for (const Entry& e : entries) {
        DiskFS::CreateParms parms = {};
        parms.pathName = e.path.c_str();
        parms.fssep = ':';
        // A folder wins over a resource fork, and the mere presence of rsrc makes the file
        // extended.
        parms.storageType = e.isDir ? kStorageDirectory : e.rsrc ? kStorageExtended : kStorageSeedling;
        parms.fileType = e.fileType;
        parms.auxType = e.auxType;
        parms.access = e.access;
        parms.createWhen = e.createWhen;
        parms.modWhen = e.modWhen;
        A2File* pFile = nullptr;
        dierr = fs->CreateFile(&parms, &pFile);
        if (dierr != kDIErrNone)
            return Failure("create entry", e.path, dierr);
        if (e.isDir)
            continue;
        std::string err = WriteFork(pFile, e.data, false);
        if (err.empty() && e.rsrc)
            err = WriteFork(pFile, *e.rsrc, true);
        if (!err.empty())
            return err;
    }

    dierr = fs->Flush(DiskImg::kFlushAll);
    if (dierr != kDIErrNone)
        return Failure("flush", path, dierr);
    // The volume uses the image, so it has to go before the image is closed.
    fs.reset();
    dierr = img->CloseImage();
    if (dierr != kDIErrNone)
        return Failure("close", path, dierr);
    return std::string();
}

}  // namespace

std::string MakeProDOSImage(const std::string& path, const char* volName, long numBlocks,
                            const std::vector<Entry>& entries)
{
    return MakeImage(path, DiskImg::kFormatProDOS, volName, numBlocks, 0, entries);
}

std::string MakeDOS33Image(const std::string& path, int volumeNumber, const std::vector<Entry>& entries)
{
    return MakeImage(path, DiskImg::kFormatDOS33, nullptr, 280, volumeNumber, entries);
}

std::string MakeHFSImage(const std::string& path, const char* volName, long numBlocks,
                         const std::vector<Entry>& entries)
{
    return MakeImage(path, DiskImg::kFormatMacHFS, volName, numBlocks, 0, entries);
}

std::string MakePascalImage(const std::string& path, const char* volName, const std::vector<Entry>& entries)
{
    return MakeImage(path, DiskImg::kFormatPascal, volName, 280, 0, entries);
}

std::string CPMBlockBytes(int n)
{
    // The seed is cut to a byte: block 2 starts at 14 and block 40 at 280 - 256 = 24. As 7 is odd,
    // blocks 2 to 127 all get different seeds, so a block read from the wrong place shows.
    return PatternBytes(1024, (uint8_t) (n * 7));
}

std::string MakeCPMImage(const std::string& path, const std::vector<CPMFile>& files)
{
    // Built as 512-byte blocks in CP/M order (the directory at block 24, allocation block n at
    // blocks 24 + 2n), then laid into a DOS-ordered image by the library's own block writer.
    constexpr long kBlocks = 280, kDirBlock = 24;
    // In a CP/M directory 0xE5 in an entry's first byte marks it unused, so the slots not filled
    // below read as empty.
    std::string logical((size_t) kBlocks * 512, (char) 0xE5);
    // Allocation blocks 0 and 1 are the directory itself. The last one, 127, lies at blocks 278
    // and 279, the end of the disk.
    for (int n = 2; n < (kBlocks - kDirBlock) / 2; n++)
        logical.replace((size_t) (kDirBlock + 2 * n) * 512, 1024, CPMBlockBytes(n));
    for (size_t i = 0; i < files.size(); i++) {
        const CPMFile& f = files[i];
        // The zeros stand for user 0 and extent 0. Bytes 1 to 8 take the name and 9 to 11 the
        // extension, both padded with blanks, so a name may have at most 8 characters and an
        // extension 3.
        std::string ent(32, '\0');
        ent.replace(1, 11, std::string(11, ' '));
        ent.replace(1, f.name.size(), f.name);
        ent.replace(9, f.ext.size(), f.ext);
        ent[15] = (char) f.records;
        for (size_t j = 0; j < f.blocks.size() && j < 16; j++)
            ent[16 + j] = (char) f.blocks[j];
        // The 2 KB directory has room for 64 entries of 32 bytes, so files must not hold more; the
        // next one would land in allocation block 2.
        logical.replace((size_t) kDirBlock * 512 + i * 32, 32, ent);
    }

    Global::AppInit();
    // The image works directly in this buffer, so it is declared before img and outlives it.
    std::vector<uint8_t> out((size_t) kBlocks * 512, 0);
    DiskImg img;
    DIError dierr = img.OpenImageFromBufferRW(out.data(), (long) out.size());
    if (dierr == kDIErrNone)
        dierr = img.AnalyzeImage();
    // The buffer is all zeros and has no format to recognise, so block access needs to be told the
    // CP/M block order and the DOS sector order.
    if (dierr == kDIErrNone)
        dierr = img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericCPMOrd,
                                   DiskImg::kSectorOrderDOS);
    // The first error ends the loop and skips the steps after it, so one check at the end reports
    // it.
    for (long block = 0; dierr == kDIErrNone && block < kBlocks; block++)
        dierr = img.WriteBlock(block, logical.data() + block * 512);
    if (dierr == kDIErrNone)
        dierr = img.CloseImage();
    if (dierr != kDIErrNone)
        return Failure("build CP/M image", path, dierr);
    return WriteHostFile(path, std::string((const char*) out.data(), out.size())) ? std::string()
                                                                                  : "cannot write '" + path + "'";
}

bool EmbedVolumesInProDOSTail(const std::string& prodosPath, const std::vector<std::string>& volumePaths)
{
    // Volume directory key block: bitmap pointer at +0x27, total blocks at +0x29. A set bitmap
    // bit (most significant first) marks a free block.
    constexpr long kBlock = 512, kVolumeBlocks = 280;
    std::string disk = ReadHostFile(prodosPath);
    // 800K is 1600 blocks of 512 bytes; another size, such as the empty text of an unreadable
    // file, stops here.
    if (disk.size() != 1600 * kBlock)
        return false;
    const auto* hdr = (const uint8_t*) disk.data() + 2 * kBlock;
    const long bitmapBlock = hdr[0x27] | (hdr[0x28] << 8);
    // Two volumes start at block 1600 - 560 = 1040. The tail is overwritten without looking at its
    // bitmap bits, so the caller must keep the disk's own files clear of it.
    const long start = 1600 - kVolumeBlocks * (long) volumePaths.size();
    // Block 1320 is bit 0x80 of bitmap byte 165. The last byte touched is 199, so the first bitmap
    // block is enough.
    for (long n = start; n < 1600; n++)
        disk[bitmapBlock * kBlock + n / 8] &= (char) ~(0x80 >> (n % 8));
    for (size_t i = 0; i < volumePaths.size(); i++) {
        const std::string volume = ReadHostFile(volumePaths[i]);
        // Only the copy in memory has changed so far, so this return leaves the ProDOS file as it
        // was.
        if (volume.size() != (size_t) (kVolumeBlocks * kBlock))
            return false;
        disk.replace((start + kVolumeBlocks * (long) i) * kBlock, volume.size(), volume);
    }
    return WriteHostFile(prodosPath, disk);
}

std::string MakeTempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it is given the string's own buffer.
    if (mkdtemp(templ.data()) == nullptr)
        return std::string();
    return templ;
}

void RemoveTree(const std::string& dir)
{
    if (dir.empty())
        return;
    // With an error code nothing is thrown from a test's clean-up. Each entry is opened up before
    // the iterator steps on, and so before it enters that folder.
    std::error_code ec;
    // Folders a test made unreadable or unwritable must still go.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(dir, ec);
}

bool WriteHostFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file could not be opened the stream has already failed, the write does nothing and
    // the result is false.
    out.write(bytes.data(), (std::streamsize) bytes.size());
    return out.good();
}

std::string ReadHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

std::string PatternBytes(size_t length, uint8_t seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = (char) (uint8_t) (i + seed);
    return bytes;
}

time_t MakeTime(int year, int month, int day, int hour, int minute)
{
    struct tm tmv = {};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    // Lets mktime work out whether daylight saving time applies on that date.
    tmv.tm_isdst = -1;
    return mktime(&tmv);
}

}  // namespace testimages
