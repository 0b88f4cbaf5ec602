/*
 * BinaryII.cpp: Binary II archives as a read-only volume.
 *
 * A Binary II file is a series of entries, each a 128-byte header (the ProDOS directory entry of
 * the file, with GS/OS extensions) followed by the file's data padded to a multiple of 128 bytes.
 * Folders are entries of their own, without data. A squeezed file holds SQueeze data instead of
 * its bytes; its real length shows only once expanded.
 */
#include "DiskImgDetail.h"
#include "NufxCodecs.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace DiskImgLib {

namespace {

// Header fields.
constexpr int kAccessOffset = 3;
constexpr int kFileTypeOffset = 4;
constexpr int kAuxTypeOffset = 5;
constexpr int kStorageTypeOffset = 7;
constexpr int kModWhenOffset = 10;         // ProDOS date and time words
constexpr int kCreateWhenOffset = 14;
constexpr int kIDByteOffset = 18;
constexpr int kEOFOffset = 20;             // 3 bytes, the 4th at kEOFHighOffset
constexpr int kNameLenOffset = 23;
constexpr int kNameOffset = 24;
constexpr int kAuxHighOffset = 109;        // GS/OS: the aux type's high word
constexpr int kFileTypeHighOffset = 112;
constexpr int kEOFHighOffset = 116;
constexpr int kPhantomOffset = 124;
constexpr int kDataFlagsOffset = 125;
constexpr uint8_t kIDByte = 0x02;
constexpr uint8_t kSqueezedFlag = 0x80;
constexpr uint8_t kEncryptedFlag = 0x40;
constexpr uint8_t kStorageDirectory = 0x0d;
constexpr uint32_t kFolderFileType = 0x0f;

// All four bytes must match, so a zero-filled record fails here, and LoadEntries can then tell end
// padding from damage. The caller must supply at least kIDByteOffset + 1 bytes; the callers here
// pass a whole header.
bool IsHeader(const uint8_t* h)
{
    return h[0] == 0x0a && h[1] == 0x47 && h[2] == 0x4c && h[kIDByteOffset] == kIDByte;
}

// Rounds up to a whole number of 128-byte units: 0 stays 0, 1 gives (1 + 127) / 128 * 128 = 128,
// 128 stays 128 and 129 gives 256.
di_off_t Padded(di_off_t len)
{
    return (len + DiskFSBinaryII::kHeaderLen - 1) / DiskFSBinaryII::kHeaderLen * DiskFSBinaryII::kHeaderLen;
}

}  // namespace

// Judges the archive by its first header alone; later entries are checked in LoadEntries. A failed
// seek or read is reported as kDIErrReadFailed, apart from the "not this format" answer.
DIError DiskFSBinaryII::TestArchive(GenericFD* pGFD, di_off_t length)
{
    if (pGFD == nullptr || length < kHeaderLen)
        return kDIErrUnrecognizedImage;
    uint8_t h[kHeaderLen];
    if (pGFD->Seek(0, kSeekSet) != kDIErrNone || pGFD->Read(h, sizeof(h)) != kDIErrNone)
        return kDIErrReadFailed;
    if (!IsHeader(h) || h[kNameLenOffset] == 0 || h[kNameLenOffset] > kMaxNameLen)
        return kDIErrUnrecognizedImage;
    LOGI(" Binary II header found");
    return kDIErrNone;
}

// Names the volume after the host file, without its folders and last extension: "/tmp/GAMES.BNY"
// becomes "GAMES". In header-only mode it stops before any entry is read, so the file list stays
// empty and damage further on goes unnoticed.
DIError DiskFSBinaryII::Initialize(DiskImg* pImg, InitMode initMode)
{
    SetDiskImg(pImg);
    const char* path = pImg->GetHostPathName();
    std::string name = path != nullptr ? path : "BINARY.II";
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place is kept, since cutting there would leave no name at all.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    // A path that ends in '/' leaves an empty name, hence the second fallback.
    fVolumeName = name.empty() ? std::string("BINARY.II") : name;
    fVolumeID = "Binary II " + fVolumeName;
    // Binary II is read here, never written.
    pImg->SetReadOnly(true);
    if (initMode == kInitModeHeaderOnly)
        return kDIErrNone;
    return LoadEntries();
}

// Works in two passes: the first walks the headers and builds the entries and their folders, the
// second adds them to the file list with each folder followed by its contents. Damage ends the
// walk but not the load: the entries read before it are still listed, with fDamaged set and a note
// added.
DIError DiskFSBinaryII::LoadEntries()
{
    auto* pVolDir = new A2FileBinaryII(this);
    pVolDir->fIsDir = pVolDir->fIsVolumeDir = true;
    pVolDir->fFileName = fVolumeName;
    pVolDir->fPathName = std::string(1, kFssep) + fVolumeName;
    pVolDir->fFileType = kFolderFileType;
    AddFileToList(pVolDir);

    // Entries come in ProDOS directory order (a folder before its files), but a folder's files
    // are placed under it by path, wherever they are.
    std::map<std::string, A2FileBinaryII*> folders;
    // Holds each entry once, in the order it was created, including folders made only because a
    // path named them. The second pass takes its order from here.
    std::vector<A2FileBinaryII*> order;
    const di_off_t length = fpImg->GetDataLength();
    di_off_t pos = 0;
    int renamed = 0;
    while (length - pos >= kHeaderLen) {
        uint8_t h[kHeaderLen];
        DIError dierr = fpImg->CopyBytesOut(h, pos, kHeaderLen);
        if (dierr != kDIErrNone)
            return dierr;
        if (!IsHeader(h)) {
            // Padding to a block is all zeros; anything else is damage.
            if (std::all_of(h, h + kHeaderLen, [](uint8_t b) { return b == 0; }))
                break;
            LOGI(" Binary II no header at %ld", (long) pos);
            fpImg->AddNote(DiskImg::kNoteWarning, "The archive is damaged after offset %ld.", (long) pos);
            fDamaged = true;
            break;
        }
        const int nameLen = h[kNameLenOffset];
        // The length is little-endian with its top byte stored apart: bytes 00 02 00 at 20 to 22
        // and 01 at 116 give 0x01000200.
        const uint32_t eof = (uint32_t) h[kEOFOffset] | ((uint32_t) h[kEOFOffset + 1] << 8) |
                             ((uint32_t) h[kEOFOffset + 2] << 16) | ((uint32_t) h[kEOFHighOffset] << 24);
        const bool isDir = h[kStorageTypeOffset] == kStorageDirectory || h[kFileTypeOffset] == kFolderFileType;
        const di_off_t dataPos = pos + kHeaderLen;
        // A folder's entry carries no data when the next header follows at once.
        di_off_t stored = eof;
        // A folder may state a length although no data follows. If a header comes next, or too
        // little is left to hold one, the length is taken as 0; otherwise the stated length is
        // skipped like file data. A folder stating 512 with a header right behind it thus advances
        // pos by 128 only.
        if (isDir) {
            uint8_t next[kHeaderLen];
            if (length - dataPos < kHeaderLen ||
                (fpImg->CopyBytesOut(next, dataPos, kHeaderLen) == kDIErrNone && IsHeader(next)))
                stored = 0;
        }
        // The next header is found only through this entry's length, so the walk cannot go on past
        // a bad one. An entry stating 1000 bytes with 900 left ends it here.
        if (nameLen == 0 || nameLen > kMaxNameLen || stored > length - dataPos) {
            LOGI(" Binary II bad entry at %ld (name length %d, eof %u)", (long) pos, nameLen, eof);
            fpImg->AddNote(DiskImg::kNoteWarning, "The entry at offset %ld is damaged or cut short.", (long) pos);
            fDamaged = true;
            break;
        }
        // Only the unpadded length was checked above, so a last file without its padding is
        // accepted. The step comes before the phantom test so that skipping such an entry still
        // moves on.
        pos = dataPos + Padded(stored);
        if (h[kPhantomOffset] != 0)
            continue;   // a phantom entry holds data for the sending program only

        auto* pFile = new A2FileBinaryII(this);
        const std::string stored_name((const char*) h + kNameOffset, (size_t) nameLen);
        // The stored partial path, split at '/': its folders become our folders.
        bool changed = false;
        const std::vector<std::string> parts = ArchivePathNames(stored_name, '/', &changed);
        if (changed)
            renamed++;

        A2File* pParent = pVolDir;
        std::string path;
        // Walks every part but the last, creating folders that are not known yet: A/B/C makes A,
        // then B under it, and leaves pParent at B for the entry C.
        for (size_t i = 0; i + 1 < parts.size(); i++) {
            path += (path.empty() ? "" : std::string(1, kFssep)) + parts[i];
            auto it = folders.find(path);
            if (it == folders.end()) {
                auto* pFolder = new A2FileBinaryII(this);
                pFolder->fIsDir = true;
                pFolder->fFileName = parts[i];
                pFolder->fPathName = path;
                pFolder->fFileType = kFolderFileType;
                pFolder->fpParent = pParent;
                it = folders.emplace(path, pFolder).first;
                order.push_back(pFolder);
            }
            pParent = it->second;
        }
        path += (path.empty() ? "" : std::string(1, kFssep)) + parts.back();
        // The folder may already exist, made from the path of an earlier file or by a repeated
        // entry. That object is reused because files may already point to it as parent; it takes
        // the attributes below and is not pushed to order again, which would list it twice.
        if (isDir && folders.count(path) != 0) {
            delete pFile;
            pFile = folders[path];
        } else {
            pFile->fFileName = parts.back();
            pFile->fPathName = path;
            pFile->fpParent = pParent;
            pFile->fIsDir = isDir;
            if (isDir)
                folders.emplace(path, pFile);
            order.push_back(pFile);
        }
        pFile->fAccess = h[kAccessOffset];
        // Low and high parts lie apart in the header: an aux type word of $2000 with a high word
        // of $0001 gives $00012000.
        pFile->fFileType = (uint32_t) h[kFileTypeOffset] | ((uint32_t) h[kFileTypeHighOffset] << 8);
        pFile->fAuxType = GetShortLE(h + kAuxTypeOffset) | ((uint32_t) GetShortLE(h + kAuxHighOffset) << 16);
        pFile->fModWhen = A2FileProDOS::ConvertProDate(GetLongLE(h + kModWhenOffset));
        pFile->fCreateWhen = A2FileProDOS::ConvertProDate(GetLongLE(h + kCreateWhenOffset));
        if (!isDir) {
            pFile->fDataOffset = dataPos;
            pFile->fStoredLength = stored;
            pFile->fDataLength = stored;
            pFile->fSqueezed = (h[kDataFlagsOffset] & kSqueezedFlag) != 0;
            if ((h[kDataFlagsOffset] & kEncryptedFlag) != 0) {
                fpImg->AddNote(DiskImg::kNoteWarning, "'%s' is encrypted; its bytes are shown as stored.",
                               pFile->fPathName.c_str());
                pFile->SetQuality(A2File::kFileSuspicious);
            }
            // The expanded bytes are dropped after their size is taken; Open expands them again.
            // On failure fDataLength keeps the stored length, and the damaged quality replaces a
            // suspicious one set for encryption.
            if (pFile->fSqueezed) {
                // The expanded length is known only by expanding.
                std::vector<uint8_t> data;
                if (pFile->ReadData(&data) == kDIErrNone) {
                    pFile->fDataLength = (di_off_t) data.size();
                } else {
                    fpImg->AddNote(DiskImg::kNoteWarning, "The squeezed file '%s' doesn't expand.",
                                   pFile->fPathName.c_str());
                    pFile->SetQuality(A2File::kFileDamaged);
                }
            }
        }
    }
    if (renamed > 0)
        fpImg->AddNote(DiskImg::kNoteWarning, "%d stored name(s) held '.', '..', NUL or ':' and are shown changed.",
                       renamed);

    // Each folder's subtree together, in archive order.
    std::map<A2File*, std::vector<A2FileBinaryII*>> children;
    // Grouping by parent keeps archive order within each folder, since order is walked from front
    // to back.
    for (A2FileBinaryII* pFile : order)
        children[pFile->fpParent].push_back(pFile);
    // Depth-first walk with a stack of its own. Children are pushed last to first so that the
    // first is popped first: with A (holding A1 and A2) and B at the top, the list becomes A, A1,
    // A2, B.
    std::vector<A2FileBinaryII*> stack;
    for (auto it = children[pVolDir].rbegin(); it != children[pVolDir].rend(); ++it)
        stack.push_back(*it);
    while (!stack.empty()) {
        A2FileBinaryII* pFile = stack.back();
        stack.pop_back();
        AddFileToList(pFile);
        // For a plain file this creates an empty list, so nothing is pushed.
        auto& kids = children[pFile];
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(*it);
    }
    return kDIErrNone;
}

DIError DiskFSBinaryII::GetFreeSpaceCount(long* /*pTotalUnits*/, long* /*pFreeUnits*/, int* /*pUnitSize*/) const
{
    LOGI(" Binary II archives are read-only; no space to count");
    return kDIErrNotSupported;
}

A2FileBinaryII::~A2FileBinaryII()
{
    delete fpOpenFile;
}

// Gives the file's usable bytes: the stored ones as they are, or their expansion when squeezed.
// LoadEntries uses it to learn the size, Open to fill a descriptor. fDataOffset, fStoredLength and
// fSqueezed must be set first.
DIError A2FileBinaryII::ReadData(std::vector<uint8_t>* pData) const
{
    std::vector<uint8_t> stored((size_t) fStoredLength);
    if (!stored.empty()) {
        DIError dierr = fpDiskFS->GetDiskImg()->CopyBytesOut(stored.data(), fDataOffset, (int) stored.size());
        if (dierr != kDIErrNone)
            return dierr;
    }
    if (!fSqueezed) {
        *pData = std::move(stored);
        return kDIErrNone;
    }
    const char* why = nullptr;
    // kMaxExpandedLen is passed as the bound on the output, as the header gives no expanded size
    // to check against.
    NuError nerr = NuFX::ExpandSqueezeToEnd(stored.data(), stored.size(), DiskFSBinaryII::kMaxExpandedLen, pData,
                                            true, &why);
    if (nerr != kNuErrNone) {
        LOGI(" Binary II '%s' doesn't expand: %s", fPathName.c_str(), why != nullptr ? why : "?");
        return nerr == kNuErrBadDataCRC ? kDIErrBadChecksum : kDIErrBadCompressedData;
    }
    return kDIErrNone;
}

// Allows one open descriptor per file, for reading the data fork only. *ppOpenFile is set only on
// success.
DIError A2FileBinaryII::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    if (!readOnly)
        return kDIErrAccessDenied;
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;
    if (fIsDir)
        return kDIErrNotSupported;
    std::vector<uint8_t> data;
    DIError dierr = ReadData(&data);
    if (dierr != kDIErrNone)
        return dierr;
    // The descriptor receives the complete contents, already expanded, by move. The file keeps the
    // pointer, to refuse a second Open and to delete it in CloseDescr or the destructor.
    fpOpenFile = new A2FDArchive(this, std::move(data), true, false, nullptr);
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

// Frees the descriptor, so the caller's pointer is dead afterwards. Clearing fpOpenFile lets the
// file be opened again and keeps the destructor from deleting it twice.
void A2FileBinaryII::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

void A2FileBinaryII::Dump() const
{
    LOGI(" Binary II entry '%s' type $%02x/$%04x, %ld bytes%s", fPathName.c_str(), fFileType, fAuxType,
         (long) fDataLength, fSqueezed ? " (squeezed)" : "");
}

}  // namespace DiskImgLib
