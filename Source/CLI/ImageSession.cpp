/*
 * ImageSession.cpp: opening an image for a verb and building its listing tree.
 */
#include "ImageSession.h"

#include "KVNDocument.h"
#include "KVNReader.h"
#include "KVNTree.h"
#include "MacRoman.h"
#include "StoredNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

using namespace DiskImgLib;

namespace korvane {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

ImageSession::ImageSession() = default;

ImageSession::~ImageSession()
{
    fEntries.clear();
    fpListing.reset();
    fpDiskFS.reset();
    if (fpDiskImg != nullptr)
        fpDiskImg->CloseImage();
}

void ImageSession::LeaveForExit()
{
    if (kSanitized || fpDiskImg == nullptr || !fpDiskImg->GetReadOnly())
        return;
    (void) new std::vector<CatalogEntry>(std::move(fEntries));
    (void) fpListing.release();
    (void) fpDiskFS.release();
    (void) fpDiskImg.release();
}

bool ImageSession::Open(const std::string& path, bool readOnly, std::string* pMessage)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        *pMessage = strerror(errno);
        return false;
    }
    if (S_ISDIR(sb.st_mode)) {
        *pMessage = "is a folder, not a disk image file";
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        *pMessage = "not a regular file";
        return false;
    }
    if (sb.st_size == 0) {
        *pMessage = "file is empty (0 bytes), not a disk image";
        return false;
    }

    fpDiskImg = std::make_unique<DiskImg>();
    DIError dierr = fpDiskImg->OpenImage(path.c_str(), kDIFssep, readOnly);
    if (dierr != kDIErrNone) {
        *pMessage = DIStrError(dierr);
        // A container that said why it refused the file (a WOZ chunk past the end, ...) is quoted.
        for (std::string note : KVNDocument::noteLines(fpDiskImg.get())) {
            for (const char* prefix : { "- WARNING: ", "- " }) {
                if (note.rfind(prefix, 0) == 0) {
                    note.erase(0, strlen(prefix));
                    break;
                }
            }
            *pMessage += ": " + note;
        }
        return false;
    }
    dierr = fpDiskImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        *pMessage = DIStrError(dierr);
        return false;
    }

    fpDiskFS.reset(fpDiskImg->OpenAppropriateDiskFS(false));
    if (fpDiskFS != nullptr) {
        fpDiskFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        // Read-only sessions list and copy out: the allocation checks wait until info, free space,
        // the notes or a change ask for them.
        dierr = fpDiskFS->Initialize(fpDiskImg.get(), readOnly ? DiskFS::kInitModeListing : DiskFS::kInitModeFull);
        if (dierr != kDIErrNone) {
            fpDiskFS.reset();
            *pMessage = std::string("unable to read the list of files: ") + DIStrError(dierr);
            return false;
        }
    }
    return true;
}

const std::vector<CatalogEntry>& ImageSession::GetEntries()
{
    if (!fEntriesBuilt)
        BuildEntries();
    return fEntries;
}

void ImageSession::BuildEntries()
{
    fEntriesBuilt = true;
    fEntries.clear();
    fVolumeFolders.clear();
    fpListing.reset();
    if (fpDiskFS == nullptr)
        return;
    // The catalog's records in the order and with the folders the application's tree (the one the
    // document and the windows show) gives them; the entries show the files' own fields.
    const size_t expected = (size_t) fpDiskFS->GetFileCount();
    std::vector<RecordSource> sources;
    sources.reserve(expected + 16);
    // The listing stays with the session: the entries' paths and names are views of its texts.
    fpListing = std::make_unique<KVNListing>(expected);
    KVNListing& listing = *fpListing;
    VisitDiskFSContents(fpDiskFS.get(), "", [&](const ListedRecord& rec) {
        listing.add(rec.path, rec.kind != kRecordDirectory, (long) sources.size());
        sources.push_back(rec.source);
        return true;
    });
    fEntries.reserve(sources.size() + 16);  // a few folders the tree makes up
    listing.build([&](const KVNListing::Entry& from) {
        CatalogEntry& entry = fEntries.emplace_back();
        entry.path = from.path;
        entry.name = from.name;
        entry.depth = from.depth;
        entry.isDir = !from.isLeaf;
        entry.subtreeEnd = from.subtreeEnd;
        if (from.record >= 0) {
            const RecordSource& source = sources[(size_t) from.record];
            entry.file = source.file;
            entry.diskFS = source.diskFS;
            entry.isVolume = source.file == nullptr;
        } else if (from.parentRecord >= 0) {
            // A folder the tree made up lies in the volume of what it holds.
            entry.diskFS = sources[(size_t) from.parentRecord].diskFS;
        }
    });
    for (const CatalogEntry& entry : fEntries) {
        if (entry.isVolume)
            fVolumeFolders[entry.diskFS] = std::string(entry.path);
    }
}

std::string ImageSession::GetVolumeFolder(const DiskFS* pDiskFS)
{
    if (!fEntriesBuilt)
        BuildEntries();
    auto it = fVolumeFolders.find(pDiskFS);
    // The stored value is the full path, so a nested volume includes its outer volume's folder.
    // The top-level volume is never recorded and gives an empty string.
    return it != fVolumeFolders.end() ? it->second : std::string();
}

long ImageSession::FindEntry(const std::string& path)
{
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos)
        return -2;
    size_t end = path.find_last_not_of('/');
    const std::string wanted = path.substr(start, end - start + 1);

    const std::vector<CatalogEntry>& entries = GetEntries();
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].path == wanted)
            return (long) i;
    }
    const std::string folded = FoldCase(wanted);
    for (size_t i = 0; i < entries.size(); i++) {
        if (FoldCase(entries[i].path) == folded)
            return (long) i;
    }
    // A component may be written in another form the path rule reads the same ("50%" for "50%25").
    const std::string bytes = UTF8ToMacRoman(wanted);
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string canonical = MacRomanToUTF8(CanonicalTreePath(bytes, VolumeFormat(entries[i].diskFS)));
        if (FoldCase(entries[i].path) == FoldCase(canonical))
            return (long) i;
    }
    return -1;
}

}  // namespace korvane
