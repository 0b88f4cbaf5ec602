/*
 * FuzzNuFXFS.cpp: arbitrary bytes as a file archive. The bytes go into an in-memory file opened by
 * path (the NuFX layer works on files), once with a NuFX name and once with a Binary II one; when
 * the image opens as a file archive, the volume is initialised in full (disk-image records become
 * sub-volumes), and every fork and comment of every entry is read.
 */
#include "DiskImgDetail.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

namespace {

// Forks longer than this are not read: the allocation would be ours, not the reader's.
constexpr di_off_t kMaxRead = 16 << 20;

void ReadAll(DiskFS* pFS, int depth)
{
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        (void) pFile->GetPathName();
        (void) pFile->GetModWhen();
        for (int rsrc = 0; rsrc <= 1; rsrc++) {
            const di_off_t len = rsrc ? pFile->GetRsrcLength() : pFile->GetDataLength();
            if (len < 0 || len > kMaxRead || pFile->IsDirectory())
                continue;
            A2FileDescr* pDescr = nullptr;
            if (pFile->Open(&pDescr, true, rsrc != 0) != kDIErrNone)
                continue;
            std::vector<uint8_t> buf((size_t) len + 1);
            size_t actual = 0;
            if (pDescr->Read(buf.data(), buf.size(), &actual) != kDIErrNone || actual != (size_t) len)
                abort();    // a fork must hold exactly its length
            pDescr->Close();
        }
        if (pFile->GetFSFormat() == DiskImg::kFormatNuFX && !pFile->IsVolumeDirectory()) {
            std::string comment;
            (void) static_cast<A2FileNuFX*>(pFile)->GetComment(&comment);
        }
    }
    if (depth < 2) {
        for (DiskFS::SubVolume* pSub = pFS->GetNextSubVolume(nullptr); pSub != nullptr;
             pSub = pFS->GetNextSubVolume(pSub))
            ReadAll(pSub->GetDiskFS(), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        Global::AppInit();
        return true;
    }();
    (void) started;

    int fd = memfd_create("nufxfs-fuzz", 0);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != (ssize_t) size)
        abort();
    const std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
    // The name's extension steers the container choice: one pass as a NuFX archive, one probed.
    for (int pass = 0; pass < 2; pass++) {
        std::string link = std::string("/tmp/nufxfs-fuzz-") + std::to_string(getpid()) + (pass == 0 ? ".shk" : ".bny");
        unlink(link.c_str());
        if (symlink(fdPath.c_str(), link.c_str()) != 0)
            abort();
        {
            DiskImg img;
            if (img.OpenImage(link.c_str(), '/', true) == kDIErrNone && img.AnalyzeImage() == kDIErrNone &&
                DiskImg::IsFileArchiveFormat(img.GetFSFormat())) {
                std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
                if (pFS != nullptr) {
                    pFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
                    if (pFS->Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone)
                        ReadAll(pFS.get(), 0);
                }
            }
        }
        unlink(link.c_str());
    }
    close(fd);
    return 0;
}
