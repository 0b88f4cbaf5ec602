/*
 * ReadVerbs.cpp: info, ls, catalog and cat.
 */
#include "ReadVerbs.h"

#include "CatalogLayouts.h"
#include "ConvertOptions.h"

#include "ImageSession.h"
#include "KVNDocument.h"
#include "TransferRunner.h"
#include "MacRoman.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

using namespace DiskImgLib;
using Json = nlohmann::ordered_json;

namespace korvane {

namespace {

// Runs the info, ls, catalog and cat verbs, which read an image and print to standard output.
// AddReadVerbs registers the subcommands; choosing one only stores an action, and the matching Run
// function does the work when that action is called, returning the exit code. Each Run function
// opens an ImageSession read-only, except that the tree form of catalog loads a KVNDocument.
// Failures go through Fail with the image's name. The session owns the volume, the files and the
// texts that the entries view, so it must outlive whatever is printed from them.
constexpr auto kJsonErrors = nlohmann::json::error_handler_t::replace;

/*
 * Opens the image read-only; reports the failure and returns false when it cannot. A DOS 3.3 disk
 * refused because its catalog loops is an error that says where, as check reports it.
 */
bool OpenForReading(ImageSession& session, const std::string& image, int* pExit)
{
    std::string message;
    // The session is opened read-only, which also mounts the volume in listing mode, so the
    // allocation checks are put off until something such as the free space asks for them.
    if (!session.Open(image, true, &message)) {
        *pExit = Fail(image, message);
        return false;
    }
    // A missing volume is not a failure in itself: info still has the container and geometry to
    // report. Only when DOSCatalogLoopReason returns a text does this turn into an error.
    if (session.GetDiskFS() == nullptr) {
        const std::string loop = DOSCatalogLoopReason(session.GetDiskImg());
        if (!loop.empty()) {
            *pExit = Fail(image, "the DOS 3.3 volume cannot be read: " + loop);
            return false;
        }
    }
    return true;
}

/* As OpenForReading, and a volume must have been recognised. */
bool OpenVolumeForReading(ImageSession& session, const std::string& image, int* pExit)
{
    // This must come first: it fills in the loop reason for a refused DOS 3.3 disk, which would
    // otherwise be hidden by the general message below.
    if (!OpenForReading(session, image, pExit))
        return false;
    if (session.GetDiskFS() == nullptr) {
        *pExit = Fail(image, "no file system recognised on this image");
        return false;
    }
    return true;
}

// Gives the wording that ls and cat share for a path FindEntry answers with -1.
std::string NotFound(const std::string& path)
{
    return path + ": " + DIStrError(kDIErrFileNotFound);
}

/* ---------------------------------------------------------------------------------------------- */
/* info */

std::vector<std::string> ReadOnlyReasons(const std::string& image, DiskImg* pImg, DiskFS* pDiskFS)
{
    // Collects the host's reason first, then those of the image and its volume. RunInfo takes an
    // empty result to mean the image can be written, so a new obstacle to writing has to add a
    // text here.
    std::vector<std::string> reasons;
    if (access(image.c_str(), W_OK) != 0)
        reasons.push_back(std::string("the file is not writable (") + strerror(errno) + ")");
    const std::vector<std::string> found = VolumeReadOnlyReasons(pImg, pDiskFS);
    reasons.insert(reasons.end(), found.begin(), found.end());
    return reasons;
}

// Fields the image cannot answer are null rather than 0, and the counts are asked for only after
// the matching GetHas test. An image with nibbles but no sectors or blocks gives null for tracks,
// sectorsPerTrack and blocks, with nibbles true and a number in nibbleTracks.
Json GeometryJson(const DiskImg* pImg)
{
    Json g = Json::object();
    g["tracks"] = pImg->GetHasSectors() ? Json(pImg->GetNumTracks()) : Json(nullptr);
    g["sectorsPerTrack"] = pImg->GetHasSectors() ? Json(pImg->GetNumSectPerTrack()) : Json(nullptr);
    g["blocks"] = pImg->GetHasBlocks() ? Json(pImg->GetNumBlocks()) : Json(nullptr);
    g["nibbles"] = pImg->GetHasNibbles();
    g["nibbleTracks"] = pImg->GetHasNibbles() ? Json(pImg->GetNibbleNumTracks()) : Json(nullptr);
    return g;
}

// Joins the views the image offers with commas, for example "35 tracks of 16 sectors, 280 blocks".
// "unknown" is returned only when it has no sectors, no blocks and no nibbles.
std::string GeometryText(const DiskImg* pImg)
{
    std::string text;
    if (pImg->GetHasSectors())
        text = std::to_string(pImg->GetNumTracks()) + " tracks of " + std::to_string(pImg->GetNumSectPerTrack()) +
               " sectors";
    if (pImg->GetHasBlocks())
        text += (text.empty() ? "" : ", ") + std::to_string(pImg->GetNumBlocks()) + " blocks";
    if (pImg->GetHasNibbles()) {
        const std::string tracks = std::to_string(pImg->GetNibbleNumTracks()) + " nibble tracks";
        // An empty text here means that neither sectors nor blocks were available, so the nibble
        // count stands alone and says so; otherwise it is added as one more item.
        text += text.empty() ? tracks + " only (no sector format recognised)" : ", " + tracks;
    }
    return text.empty() ? "unknown" : text;
}

// The whole object is null both when there is no volume and when the count fails, so a reader of
// the JSON never sees zeros standing for an unknown figure. FreeSpaceText tells the two cases
// apart.
Json FreeSpaceJson(const DiskFS* pDiskFS)
{
    long total = 0, free = 0;
    int unitSize = 0;
    if (pDiskFS == nullptr || pDiskFS->GetFreeSpaceCount(&total, &free, &unitSize) != kDIErrNone)
        return Json(nullptr);
    Json f = Json::object();
    f["totalUnits"] = total;
    f["freeUnits"] = free;
    f["unitSize"] = unitSize;
    // The count is widened before the multiplication, so the product is worked out in 64 bits even
    // where long has 32.
    f["freeBytes"] = (int64_t) free * unitSize;
    return f;
}

// Gives "-" without a volume and the library's error text when the count fails.
std::string FreeSpaceText(const DiskFS* pDiskFS)
{
    long total = 0, free = 0;
    int unitSize = 0;
    if (pDiskFS == nullptr)
        return "-";
    DIError dierr = pDiskFS->GetFreeSpaceCount(&total, &free, &unitSize);
    if (dierr != kDIErrNone)
        return std::string("unavailable (") + DIStrError(dierr) + ")";
    // The unit's name follows from its size alone: 512 bytes is a block, 256 a sector, and other
    // sizes are plain units. The KB figure below is rounded down, so 100 free sectors are 25600
    // bytes and print as 25 KB, while 3 free sectors print as 0 KB.
    const char* unit = unitSize == 512 ? "blocks" : unitSize == 256 ? "sectors" : "units";
    return std::to_string(free) + " of " + std::to_string(total) + " " + unit + " of " + std::to_string(unitSize) +
           " bytes free (" + std::to_string((int64_t) free * unitSize / 1024) + " KB)";
}

// Turns a Mac Roman text from the library into UTF-8. Null becomes an empty text, because building
// a std::string from a null pointer is undefined.
std::string Decoded(const char* macRoman)
{
    return MacRomanToUTF8(macRoman != nullptr ? macRoman : "");
}

// Walks the sub-volumes by passing null for the first and then the current one for the next, and
// calls itself for each one's own sub-volumes. A volume that holds none gives an empty array,
// which ends the recursion.
Json SubVolumesJson(ImageSession& session, DiskFS* pDiskFS)
{
    Json list = Json::array();
    for (DiskFS::SubVolume* pSub = pDiskFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pDiskFS->GetNextSubVolume(pSub)) {
        DiskImg* pImg = pSub->GetDiskImg();
        DiskFS* pSubFS = pSub->GetDiskFS();
        Json v = Json::object();
        // The first call to GetVolumeFolder builds the session's entry list, so info walks the
        // catalog only when there is a sub-volume to name.
        v["folder"] = session.GetVolumeFolder(pSubFS);
        v["fileSystem"] = FSFormatName(pImg->GetFSFormat());
        v["volumeName"] = Decoded(pSubFS->GetVolumeName());
        v["volumeID"] = Decoded(pSubFS->GetVolumeID());
        v["sectorOrder"] = DiskImg::ToString(pImg->GetSectorOrder());
        v["geometry"] = GeometryJson(pImg);
        v["freeSpace"] = FreeSpaceJson(pSubFS);
        v["damaged"] = pSubFS->GetFSDamaged();
        v["notes"] = KVNDocument::noteLines(pImg);
        v["subVolumes"] = SubVolumesJson(session, pSubFS);
        list.push_back(std::move(v));
    }
    return list;
}

// The text form of SubVolumesJson, with the same walk and recursion. The indent is 2 spaces at
// depth 0 and 4 at depth 1, and notes go two spaces further in than their volume.
void PrintSubVolumes(ImageSession& session, DiskFS* pDiskFS, int depth)
{
    const std::string indent(2 + 2 * depth, ' ');
    for (DiskFS::SubVolume* pSub = pDiskFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pDiskFS->GetNextSubVolume(pSub)) {
        DiskImg* pImg = pSub->GetDiskImg();
        DiskFS* pSubFS = pSub->GetDiskFS();
        printf("%s%s: %s, volume %s, %s; %s%s\n", indent.c_str(), session.GetVolumeFolder(pSubFS).c_str(),
               FSFormatName(pImg->GetFSFormat()).c_str(), Decoded(pSubFS->GetVolumeName()).c_str(),
               GeometryText(pImg).c_str(), FreeSpaceText(pSubFS).c_str(),
               pSubFS->GetFSDamaged() ? " (damaged)" : "");
        for (const std::string& note : KVNDocument::noteLines(pImg))
            printf("%s  note: %s\n", indent.c_str(), note.c_str());
        PrintSubVolumes(session, pSubFS, depth + 1);
    }
}

// The ordered JSON type keeps the fields in the order the library gave them. A name that occurs
// twice keeps its first place but takes the later value.
Json FieldsJson(const std::vector<std::pair<std::string, std::string>>& fields)
{
    Json record = Json::object();
    for (const auto& f : fields)
        record[f.first] = f.second;
    return record;
}

// Gathers the read-only reasons and the notes once, before choosing between JSON and text, so that
// both forms report the same ones.
int RunInfo(const std::string& image, bool json)
{
    ImageSession session;
    int exitCode = kExitOK;
    if (!OpenForReading(session, image, &exitCode))
        return exitCode;
    DiskImg* pImg = session.GetDiskImg();
    DiskFS* pDiskFS = session.GetDiskFS();
    const std::vector<std::string> reasons = ReadOnlyReasons(image, pImg, pDiskFS);
    const std::vector<std::string> notes = KVNDocument::noteLines(pImg);

    if (json) {
        Json out = Json::object();
        out["image"] = image;
        out["outerFormat"] = DiskImg::ToString(pImg->GetOuterFormat());
        out["container"] = DiskImg::ToString(pImg->GetFileFormat());
        // Compression, like containerRecord and volumeRecord below, is left out altogether when
        // there is nothing to say, whereas volumeName and volumeID stay present as null. Scripts
        // must test for the first three keys.
        if (pImg->GetContainerCompression() != nullptr)
            out["containerCompression"] = pImg->GetContainerCompression();
        std::vector<std::pair<std::string, std::string>> fields;
        pImg->GetContainerFields(&fields);
        if (!fields.empty())
            out["containerRecord"] = FieldsJson(fields);
        out["physicalFormat"] = DiskImg::ToString(pImg->GetPhysicalFormat());
        out["geometry"] = GeometryJson(pImg);
        out["sectorOrder"] = DiskImg::ToString(pImg->GetSectorOrder());
        out["fileSystem"] = FSFormatName(pImg->GetFSFormat());
        out["volumeName"] = pDiskFS != nullptr ? Json(Decoded(pDiskFS->GetVolumeName())) : Json(nullptr);
        out["volumeID"] = pDiskFS != nullptr ? Json(Decoded(pDiskFS->GetVolumeID())) : Json(nullptr);
        out["size"] = pImg->GetDataLength();
        out["fileSize"] = pImg->GetOuterLength();
        out["freeSpace"] = FreeSpaceJson(pDiskFS);
        std::vector<std::pair<std::string, std::string>> volFields;
        if (pDiskFS != nullptr)
            pDiskFS->GetFields(&volFields);
        if (!volFields.empty())
            out["volumeRecord"] = FieldsJson(volFields);
        out["readOnly"] = !reasons.empty();
        out["readOnlyReasons"] = reasons;
        out["notes"] = notes;
        // Without a volume this is an empty array and not null, so a script can loop over it in
        // either case.
        out["subVolumes"] = pDiskFS != nullptr ? SubVolumesJson(session, pDiskFS) : Json::array();
        // The two-space indent makes the object readable, and non-ASCII text is written as UTF-8
        // rather than escaped. The error handler matters for the image path, which may hold bytes
        // that are not UTF-8: they are replaced, where the library's default would throw.
        std::cout << out.dump(2, ' ', false, kJsonErrors) << "\n";
    } else {
        const int64_t size = pImg->GetDataLength();
        printf("Image:         %s\n", image.c_str());
        printf("Outer layer:   %s\n", DiskImg::ToString(pImg->GetOuterFormat()));
        printf("Container:     %s\n", DiskImg::ToString(pImg->GetFileFormat()));
        if (pImg->GetContainerCompression() != nullptr)
            printf("Compression:   %s\n", pImg->GetContainerCompression());
        std::vector<std::pair<std::string, std::string>> fields;
        pImg->GetContainerFields(&fields);
        if (!fields.empty()) {
            printf("Disk record:\n");
            // The colon is joined to the name before padding, so that it sits against the name and
            // the values still line up.
            for (const auto& f : fields)
                printf("  %-21s%s\n", (f.first + ":").c_str(), f.second.c_str());
        }
        printf("Physical:      %s\n", DiskImg::ToString(pImg->GetPhysicalFormat()));
        printf("Geometry:      %s\n", GeometryText(pImg).c_str());
        printf("Sector order:  %s\n", DiskImg::ToString(pImg->GetSectorOrder()));
        printf("File system:   %s\n", FSFormatName(pImg->GetFSFormat()).c_str());
        if (pDiskFS != nullptr) {
            printf("Volume name:   %s\n", Decoded(pDiskFS->GetVolumeName()).c_str());
            printf("Volume ID:     %s\n", Decoded(pDiskFS->GetVolumeID()).c_str());
        }
        printf("Size:          %lld bytes (%lld KB)\n", (long long) size, (long long) (size / 1024));
        printf("Free space:    %s\n", FreeSpaceText(pDiskFS).c_str());
        std::vector<std::pair<std::string, std::string>> volFields;
        if (pDiskFS != nullptr)
            pDiskFS->GetFields(&volFields);
        if (!volFields.empty()) {
            printf("Volume record:\n");
            for (const auto& f : volFields)
                printf("  %-24s%s\n", (f.first + ":").c_str(), f.second.c_str());
        }
        if (reasons.empty()) {
            printf("Read-only:     no\n");
        } else {
            std::string joined;
            for (const std::string& r : reasons)
                joined += (joined.empty() ? "" : "; ") + r;
            printf("Read-only:     yes (%s)\n", joined.c_str());
        }
        if (notes.empty()) {
            printf("Notes:         (none)\n");
        } else {
            printf("Notes:\n");
            for (const std::string& note : notes)
                printf("  %s\n", note.c_str());
        }
        // Asking for the sub-volume after null yields the first one, so a null answer means there
        // are none.
        if (pDiskFS == nullptr || pDiskFS->GetNextSubVolume(nullptr) == nullptr) {
            printf("Sub-volumes:   (none)\n");
        } else {
            printf("Sub-volumes:\n");
            PrintSubVolumes(session, pDiskFS, 0);
        }
    }
    fflush(stdout);
    return kExitOK;
}

/* ---------------------------------------------------------------------------------------------- */
/* ls */

/* Why an entry is damaged, for the listing; empty for a sound one. */
std::string DamageText(const A2File* pFile)
{
    if (pFile->GetQuality() != A2File::kFileDamaged)
        return std::string();
    // A damaged file without a stated reason still gets a text. Callers rely on this:
    // PrintLongEntry, AppendEntryJson and RunCat take an empty result to mean the file is sound.
    return pFile->GetDamageReason().empty() ? "its structure is broken" : Decoded(pFile->GetDamageReason().c_str());
}

/* The entry's comment as UTF-8 text with "\n" line ends (archives keep CR); empty when none. */
std::string CommentText(const A2File* pFile)
{
    std::string comment;
    // A failed read of the comment is treated like having none, so it does not stop the listing.
    if (pFile->GetComment(&comment) != kDIErrNone || comment.empty())
        return std::string();
    std::string text;
    for (size_t i = 0; i < comment.size(); i++) {
        // A CR just before an LF is dropped, since the LF is copied on the next pass, and a lone
        // CR becomes an LF. Thus "a\r\nb\rc" turns into "a\nb\nc".
        if (comment[i] == '\r')
            text += (i + 1 < comment.size() && comment[i + 1] == '\n') ? "" : "\n";
        else
            text += comment[i];
    }
    // Trailing line ends would print as blank comment lines. A comment made only of line ends
    // becomes empty here and counts as none.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return Decoded(text.c_str());
}

/* The file system of the volume an entry belongs to. */
DiskImg::FSFormat VolumeFormat(const CatalogEntry& e)
{
    // The format comes from the entry's own volume, not the top-level one, so a listing that
    // crosses sub-volumes names types and units correctly for each. An entry without a volume
    // gives the unknown format.
    return e.diskFS != nullptr && e.diskFS->GetDiskImg() != nullptr ? e.diskFS->GetDiskImg()->GetFSFormat()
                                                                     : DiskImg::kFormatUnknown;
}

/* A text as a JSON string. Well-formed UTF-8 with no control character, quote or backslash,
 * what nearly every name is, goes in as it stands between quotes; anything else goes through the
 * JSON library, which escapes it and replaces bytes that are not UTF-8. The text viewed must
 * outlive this. */
class JsonText {
public:
    // Decides once, at construction, how the text will be written, so that size and WriteTo agree.
    // In the escaped case fText views this object's own fEscaped, so a copied or moved JsonText
    // would still view the old object; they are built in place as locals and stay there.
    explicit JsonText(std::string_view text)
    {
        // Names outside ASCII stand for themselves too when they are well-formed UTF-8, as the
        // JSON library writes them.
        // One table look-up a byte; the bytes seen are or-ed together to tell whether any is wide.
        unsigned char seen = 0;
        bool plain = true;
        for (const char ch : text) {
            seen |= (unsigned char) ch;
            if (!kStands[(unsigned char) ch]) {
                plain = false;
                break;
            }
        }
        // The UTF-8 check runs only if some byte had its high bit set, so pure ASCII names pay for
        // the table look-up alone. After an early break the bits in seen are incomplete, but plain
        // is already false then.
        plain = plain && ((seen & 0x80) == 0 || IsWellFormedUTF8(text));
        if (plain) {
            fText = text;
            fQuoted = false;
        } else {
            // The library's output includes its surrounding quotes, which is why fQuoted is set
            // and WriteTo adds none.
            fEscaped = Json(std::string(text)).dump(-1, ' ', false, kJsonErrors);
            fText = fEscaped;
            fQuoted = true;
        }
    }
    // Must match exactly what WriteTo puts out, because callers make room by it. A plain "abc"
    // counts 3 + 2 = 5 bytes; an escaped text already has its quotes counted.
    size_t size() const { return fText.size() + (fQuoted ? 0 : 2); }
    // Writes at p without any bounds check and returns the position just past the last byte, so
    // that calls can be chained. The caller must have made room for size() bytes.
    char* WriteTo(char* p) const
    {
        if (!fQuoted)
            *p++ = '"';
        p = std::copy(fText.begin(), fText.end(), p);
        if (!fQuoted)
            *p++ = '"';
        return p;
    }

private:
    /* The bytes that may stand for themselves between quotes: printable ASCII but '"' and '\\', and
     * every byte of 0x80 and over (which must then make well-formed UTF-8). */
    static constexpr std::array<bool, 256> kStands = [] {
        // Built at compile time. Entries below 0x20 stay false from the initialisation, and the
        // loop clears the quote, the backslash and 0x7f. The counter is an int because an unsigned
        // char could not reach the 0x100 that ends the loop.
        std::array<bool, 256> stands {};
        for (int c = 0x20; c < 0x100; c++)
            stands[(size_t) c] = c != '"' && c != '\\' && c != 0x7f;
        return stands;
    }();

    std::string_view fText;
    std::string fEscaped;
    bool fQuoted = false;  // fText carries its own quotes
};

/* The text of a JSON listing, written to standard output in pieces of about 64 KB; the room an
 * entry asks for is made without being cleared first. */
class ListingOutput {
public:
    // Serves both as the amount that triggers a write in WriteOut and as the spare space Grow adds
    // beyond what was asked for.
    static constexpr size_t kPiece = 64 * 1024;

    /* Room for at least n more bytes at the end, kept up to the pointer given to Keep. */
    char* Room(size_t n)
    {
        // Making room does not count the bytes as used; only Keep does. The pointer holds until
        // the next call to Room or Append, since growing moves the text to a new buffer.
        if (fUsed + n > fSize)
            Grow(n);
        return fData.get() + fUsed;
    }
    // The end must lie in the buffer Room last returned, at or before the room asked for. Bytes
    // written but not kept are overwritten by the next entry.
    void Keep(const char* end) { fUsed = (size_t) (end - fData.get()); }
    void Append(std::string_view text) { Keep(std::copy(text.begin(), text.end(), Room(text.size()))); }
    /* Writes out what is kept once it makes a piece, or whatever there is when always is set. */
    void WriteOut(bool always)
    {
        // Only whole entries are written, since RunLs calls this between them. The buffer keeps
        // its size for reuse. The result of fwrite is not tested here: a failure stays in the
        // stream's error flag, which RunLs looks at after the last write.
        if (fUsed >= kPiece || always) {
            fwrite(fData.get(), 1, fUsed, stdout);
            fUsed = 0;
        }
    }

private:
    // Takes the larger of twice the old size and the need plus one piece, so a single huge entry
    // fits even if doubling falls short. The first call, for the one byte "[", gives 0 + 1 + 65536
    // = 65537 bytes.
    void Grow(size_t n)
    {
        const size_t size = std::max(2 * fSize, fUsed + n + kPiece);
        std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(size);
        // Before the first allocation there is no old buffer to copy from; later only the used
        // part is carried over.
        if (fUsed > 0)
            memcpy(data.get(), fData.get(), fUsed);
        fData = std::move(data);
        fSize = size;
    }

    std::unique_ptr<char[]> fData;
    size_t fSize = 0;
    size_t fUsed = 0;
};

/* Appends one entry as a compact JSON object, its members in a fixed order. Listings of many
 * thousands of entries write them straight into the output: the texts of the entry are found
 * first, then room for all of it is made at once and filled. */
void AppendEntryJson(ListingOutput* pOut, const CatalogEntry& e)
{
    const JsonText path(e.path);
    // Entries without a file take fixed values and return early, so the code below may use e.file
    // freely. The keys match those of a real entry, so a new key that is always written has to be
    // added in both places.
    if (e.file == nullptr) {
        // A volume folder, or a folder the volume lists no entry for: nothing but its name.
        pOut->Append("{\"path\":");
        pOut->Keep(path.WriteTo(pOut->Room(path.size())));
        pOut->Append(e.isDir ? ",\"kind\":\"dir\"" : ",\"kind\":\"file\"");
        // Type 15 is the "$0F" that PrintLongEntry shows for the same entries. The lengths and
        // units that do not apply are null.
        pOut->Append(",\"fileType\":15,\"auxType\":0,\"typeName\":\"DIR\",\"dataLength\":0,\"rsrcLength\":null,"
                 "\"blocks\":null,\"blockSize\":null,\"access\":0,\"created\":null,\"modified\":null,"
                 "\"damaged\":null}");
        return;
    }
    const A2File* pFile = e.file;
    // HFS codes as text too, so that a reader can tell them from ProDOS types.
    const FSFacts* pFS = FindFSFacts(VolumeFormat(e));
    // Decides whether type and aux type are to be read as a pair of four-character codes. It
    // governs the type name here and whether the hfsType and hfsCreator keys appear at all.
    const bool macCodes = pFS != nullptr && pFS->types == TypeFamily::kMacCodes;
    const auto codes = macCodes ? MacCodesOf(pFile->GetFileType(), pFile->GetAuxType())
                                : std::pair<uint32_t, uint32_t>();
    const std::string typeName = FileTypeName(VolumeFormat(e), macCodes ? codes.first : pFile->GetFileType());
    // JsonText only views its text, so every string it is given here is a named local that lasts
    // to the end of the function. Passing a temporary would leave a dangling view.
    const JsonText typeText(typeName);
    const std::string hfsType = macCodes ? FourCharCodeText(codes.first) : std::string();
    const std::string hfsCreator = macCodes ? FourCharCodeText(codes.second) : std::string();
    const JsonText hfsTypeText(hfsType), hfsCreatorText(hfsCreator);
    const std::string damage = pFile->GetQuality() == A2File::kFileDamaged ? DamageText(pFile) : std::string();
    const JsonText damageText(damage);
    const std::string comment = CommentText(pFile);
    const JsonText commentText(comment);
    // A negative length means there is no resource fork and is written as null, whereas 0 is a
    // fork that exists but is empty.
    const di_off_t rsrcLen = pFile->GetRsrcLength();

    // Keys, numbers and dates take well under 400 bytes.
    char* p = pOut->Room(400 + path.size() + typeText.size() + hfsTypeText.size() + hfsCreatorText.size() +
                         damageText.size() + commentText.size());
    // These helpers all advance the same p and check no bounds. A new key, number or date has to
    // fit within the 400 bytes of the request above, and a new text of variable length must add
    // its size there.
    auto text = [&](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
    // The longest 64-bit value, the most negative, takes 20 characters, so the limit of 24 is
    // enough for to_chars to succeed.
    auto number = [&](int64_t value) { p = std::to_chars(p, p + 24, value).ptr; };
    auto date = [&](int64_t when) {
        // A time of 0 stands for no date and becomes null, without quotes.
        if (when == 0) {
            text("null");
            return;
        }
        *p++ = '"';
        p += WriteUTCDate(p, when);
        *p++ = '"';
    };
    text("{\"path\":");
    p = path.WriteTo(p);
    text(e.isDir ? std::string_view(",\"kind\":\"dir\"") : std::string_view(",\"kind\":\"file\""));
    text(",\"fileType\":");
    number((int64_t) pFile->GetFileType());
    text(",\"auxType\":");
    number((int64_t) pFile->GetAuxType());
    text(",\"typeName\":");
    p = typeText.WriteTo(p);
    if (macCodes) {
        text(",\"hfsType\":");
        p = hfsTypeText.WriteTo(p);
        text(",\"hfsCreator\":");
        p = hfsCreatorText.WriteTo(p);
    }
    text(",\"dataLength\":");
    number((int64_t) pFile->GetDataLength());
    text(",\"rsrcLength\":");
    if (rsrcLen < 0)
        text("null");
    else
        number((int64_t) rsrcLen);
    // The space the entry takes as its catalog counts it, in units of blockSize bytes.
    const long blocks = pFile->GetBlocksUsed();
    text(",\"blocks\":");
    if (blocks < 0)
        text("null");
    else
        number((int64_t) blocks);
    text(",\"blockSize\":");
    number((int64_t) CatalogUnitSize(VolumeFormat(e)));
    text(",\"access\":");
    number((int64_t) pFile->GetAccess());
    text(",\"created\":");
    date((int64_t) pFile->GetCreateWhen());
    text(",\"modified\":");
    date((int64_t) pFile->GetModWhen());
    text(",\"damaged\":");
    if (damage.empty())
        text("null");
    else
        p = damageText.WriteTo(p);
    // Unlike damaged, which is null for a sound file, the comment key is present only when there
    // is a comment.
    if (!comment.empty()) {
        text(",\"comment\":");
        p = commentText.WriteTo(p);
    }
    *p++ = '}';
    // Nothing of the entry counts as output until this call, which takes in the whole object at
    // once.
    pOut->Keep(p);
}

/* Prints one line of the long listing, made in *pLine; with mixedUnits the space used says "sec" or "blk". */
void PrintLongEntry(const CatalogEntry& e, bool mixedUnits, std::string* pLine)
{
    // The defaults are what an entry without a file shows. Each view points at a literal here or
    // is set below to one of the strings and buffers that follow, which therefore have to stay
    // alive and unchanged until the line is put together.
    std::string_view name = "DIR", type = "$0F", aux = "$0000", access = "------", data = "-", rsrc = "-",
                     used = "-", modified = "-";
    std::string typeName, typeCode, auxCode, accessText, damage;
    char dataText[24], rsrcText[24], usedText[32], modifiedText[kLocalDateMax];
    if (e.file != nullptr) {
        damage = DamageText(e.file);
        if (!damage.empty())
            damage = "  (damaged: " + damage + ")";
        const FSFacts* pFS = FindFSFacts(VolumeFormat(e));
        const bool macCodes = pFS != nullptr && pFS->types == TypeFamily::kMacCodes;
        const auto codes = MacCodesOf(e.file->GetFileType(), e.file->GetAuxType());
        // The string is stored first and the view then taken from it, so the view does not refer
        // to a temporary.
        name = typeName = FileTypeName(VolumeFormat(e), macCodes ? codes.first : e.file->GetFileType());
        type = typeCode = macCodes ? FourCharCodeText(codes.first) : FormatFileType(e.file->GetFileType());
        aux = auxCode = macCodes ? FourCharCodeText(codes.second) : FormatAuxType(e.file->GetAuxType());
        access = accessText = FormatAccess(e.file->GetAccess());
        auto number = [](char* buf, int64_t value) {
            return std::string_view(buf, (size_t) (std::to_chars(buf, buf + 20, value).ptr - buf));
        };
        data = number(dataText, (int64_t) e.file->GetDataLength());
        if (e.file->GetRsrcLength() >= 0)
            rsrc = number(rsrcText, (int64_t) e.file->GetRsrcLength());
        if (e.file->GetBlocksUsed() >= 0) {
            used = number(usedText, e.file->GetBlocksUsed());
            if (mixedUnits) {
                // The unit is written straight after the digits, giving for instance "12 blk", and
                // the view is then widened by the same 4 bytes. At most 20 characters of number
                // plus 4 fit within the 32 of the buffer.
                memcpy(usedText + used.size(), CatalogUnitSize(VolumeFormat(e)) == 256 ? " sec" : " blk", 4);
                used = std::string_view(usedText, used.size() + 4);
            }
        }
        modified = std::string_view(modifiedText, WriteLocalDate(modifiedText, (int64_t) e.file->GetModWhen()));
    }
    // The columns as "%-4s  %-4s  %-5s  %-6s  %10s  %8s  %7s  %-16s  " would pad them (widths in bytes),
    // put together here: a formatted print per line was most of a long listing's cost.
    const struct {
        std::string_view text;
        size_t width;
        bool left;
    } columns[] = { { name, 4, true },   { type, 4, true },  { aux, 5, true },  { access, 6, true },
                    { data, 10, false }, { rsrc, 8, false }, { used, 7, false }, { modified, 16, true } };
    // An upper bound: the path, a slash, the damage text and the line end, plus the columns added
    // below. The slash is used only for folders, so the final write goes by p and not by this
    // length.
    size_t length = e.path.size() + 1 + damage.size() + 1;
    for (const auto& c : columns)
        length += std::max(c.text.size(), c.width) + 2;
    std::string& line = *pLine;
    // The caller passes the same string for every entry, so its storage is reused and a long
    // listing does not allocate for each line.
    line.resize(length);
    char* p = line.data();
    for (const auto& c : columns) {
        // A text wider than its column gets no padding and is printed whole, pushing the rest of
        // the line to the right. The length above allows for that by taking the larger of text and
        // width.
        const size_t pad = c.text.size() < c.width ? c.width - c.text.size() : 0;
        if (!c.left)
            p = std::fill_n(p, pad, ' ');
        p = std::copy(c.text.begin(), c.text.end(), p);
        if (c.left)
            p = std::fill_n(p, pad, ' ');
        p = std::fill_n(p, 2, ' ');
    }
    p = std::copy(e.path.begin(), e.path.end(), p);
    if (e.isDir)
        *p++ = '/';
    p = std::copy(damage.begin(), damage.end(), p);
    *p++ = '\n';
    fwrite(line.data(), 1, (size_t) (p - line.data()), stdout);
    // A comment follows its entry, each of its lines indented under the path.
    const std::string comment = e.file != nullptr ? CommentText(e.file) : std::string();
    size_t start = 0;
    // Each pass prints one line of the comment; the first carries the label and the others blanks
    // of the same width. The last line has no line end, so its end is the size of the text, and
    // the step past it stops the loop.
    while (start < comment.size()) {
        size_t nl = comment.find('\n', start);
        if (nl == std::string::npos)
            nl = comment.size();
        printf("%*s%s %s\n", 83, "", start == 0 ? "comment:" : "        ", comment.substr(start, nl - start).c_str());
        start = nl + 1;
    }
}

/* The long listing's last line: the volume's used and free space in its own units. */
void PrintSpaceFooter(const DiskFS* pDiskFS)
{
    // RunLs passes the top-level volume, so this line describes that volume even when the listing
    // was narrowed to one folder.
    const std::string text = SpaceFooterText(pDiskFS);
    if (!text.empty())
        printf("%s\n", text.c_str());
}

int RunLs(const std::string& image, const std::string& path, bool longFormat, bool json)
{
    ImageSession session;
    int exitCode = kExitOK;
    if (!OpenVolumeForReading(session, image, &exitCode))
        return exitCode;

    const std::vector<CatalogEntry>& entries = session.GetEntries();
    // The listing is the half-open range from first to last, at the start the whole image. It is
    // narrowed only for a path that names an entry; a path of slashes alone gives -2 from
    // FindEntry and leaves the range as it is.
    size_t first = 0, last = entries.size();
    if (!path.empty()) {
        const long idx = session.FindEntry(path);
        if (idx == -1)
            return Fail(image, NotFound(path));
        // Pre-order puts everything below a folder directly after it, so one range covers it. A
        // folder at index 4 with subtreeEnd 9 lists entries 5 to 8, and an empty folder gives an
        // empty range.
        if (idx >= 0) {
            // A folder lists what it holds; a file lists itself.
            first = entries[idx].isDir ? (size_t) idx + 1 : (size_t) idx;
            last = entries[idx].subtreeEnd;
        }
    }

    if (json) {
        // One compact object per line keeps the array easy to read and to filter. The text goes
        // out in pieces of about 64 KB, so a large listing needs no buffer of its whole size.
        ListingOutput out;
        out.Append("[");
        for (size_t i = first; i < last; i++) {
            // The separator goes before each entry, so no comma follows the last one.
            out.Append(i == first ? "\n  " : ",\n  ");
            AppendEntryJson(&out, entries[i]);
            out.WriteOut(false);
        }
        // An empty range closes the bracket on the same line, giving "[]".
        out.Append(first < last ? "\n]\n" : "]\n");
        out.WriteOut(true);
    } else {
        // The space column is named for the unit the listed volumes count in ("Used" when they differ).
        const char* unitTitle = nullptr;
        bool mixedUnits = false;
        // Runs only for the long format, as the unit is shown nowhere else. It has to finish
        // before the header is printed, because the header already names the unit.
        for (size_t i = first; longFormat && i < last; i++) {
            // Entries without a file show "-" for the space used, so their volume's unit must not
            // affect the heading.
            if (entries[i].file == nullptr)
                continue;
            const char* title = CatalogUnitName(VolumeFormat(entries[i]));
            // Comparing each name with the one before is enough: if any two differ, some
            // neighbouring pair does too. The names are compared as text and not by pointer.
            mixedUnits = mixedUnits || (unitTitle != nullptr && strcmp(unitTitle, title) != 0);
            unitTitle = title;
        }
        if (longFormat)
            printf("%-4s  %-4s  %-5s  %-6s  %10s  %8s  %7s  %-16s  %s\n", "Type", "Code", "Aux", "Access", "Data",
                   "Rsrc", mixedUnits ? "Used" : unitTitle != nullptr ? unitTitle : "Blocks", "Modified", "Path");
        std::string line;
        for (size_t i = first; i < last; i++) {
            if (longFormat)
                PrintLongEntry(entries[i], mixedUnits, &line);
            else {
                // The path is a view into the listing's texts with no promise of a terminating
                // zero, so it is written by length.
                fwrite(entries[i].path.data(), 1, entries[i].path.size(), stdout);
                fputs(entries[i].isDir ? "/\n" : "\n", stdout);
            }
        }
        if (longFormat)
            PrintSpaceFooter(session.GetDiskFS());
    }
    // A write may have failed earlier, while the listing was still going out, even though this
    // last flush succeeds. The error flag catches that case, so a cut-off listing does not end
    // with success.
    if (fflush(stdout) != 0 || ferror(stdout))
        return Fail(image, std::string("standard output: ") + strerror(errno));
    // Only reached once all output is out; the early returns above leave the session to its
    // destructor.
    session.LeaveForExit();
    return kExitOK;
}

/* ---------------------------------------------------------------------------------------------- */
/* catalog */

int RunCatalog(const std::string& image, bool tree)
{
    if (tree) {
        // The document's listing: its tree in the order the windows show it.
        int exitCode = kExitOK;
        // This path has no ImageSession: OpenDocument does the opening and sets the exit code when
        // it returns null.
        std::shared_ptr<KVNDocument> doc = OpenDocument(image, false, &exitCode);
        if (!doc)
            return exitCode;
        for (const std::string& line : doc->catalog())
            printf("%s\n", line.c_str());
        if (fflush(stdout) != 0)
            return Fail(image, std::string("standard output: ") + strerror(errno));
        return kExitOK;
    }
    ImageSession session;
    int exitCode = kExitOK;
    if (!OpenVolumeForReading(session, image, &exitCode))
        return exitCode;
    // The lines are made from the session, sub-volumes and all, before the first is printed.
    for (const std::string& line : CatalogLines(session))
        printf("%s\n", line.c_str());
    if (fflush(stdout) != 0)
        return Fail(image, std::string("standard output: ") + strerror(errno));
    return kExitOK;
}

/* ---------------------------------------------------------------------------------------------- */
/* cat */

struct DescrCloser {
    // Lets a unique_ptr end a descriptor through the library's own Close instead of deleting it.
    void operator()(A2FileDescr* pDescr) const { pDescr->Close(); }
};

int RunCat(const std::string& image, const std::string& path, bool rsrcFork, const std::string& asMode)
{
    ImageSession session;
    int exitCode = kExitOK;
    if (!OpenVolumeForReading(session, image, &exitCode))
        return exitCode;

    const long idx = session.FindEntry(path);
    if (idx == -1)
        return Fail(image, NotFound(path));
    const std::vector<CatalogEntry>& entries = session.GetEntries();
    // The test for -2 must come first, since it is no valid index. A path such as "/" passes the
    // required option and arrives here as the image root.
    if (idx == -2 || entries[idx].isDir)
        return Fail(image, path + ": is a folder");
    A2File* pFile = entries[idx].file;
    // Only a negative length is refused. A resource fork of length 0 exists, and writing it
    // produces no output.
    if (rsrcFork && pFile->GetRsrcLength() < 0)
        return Fail(image, path + ": has no resource fork");
    // Any converting mode is handed over whole, so the code below deals only with the fork's bytes
    // as stored.
    if (!CatIsRaw(asMode))
        return CatConverted(image, path, pFile, rsrcFork, asMode);

    A2FileDescr* pRawDescr = nullptr;
    // A damaged file that cannot be read says why.
    auto readFailure = [&](DIError dierr) {
        // The damage reason takes precedence over the library's error, which is used only for a
        // file not marked as damaged.
        const std::string damage = DamageText(pFile);
        return Fail(image, path + ": " + (damage.empty() ? std::string(DIStrError(dierr)) : "damaged: " + damage));
    };
    DIError dierr = pFile->Open(&pRawDescr, true, rsrcFork);
    if (dierr != kDIErrNone)
        return readFailure(dierr);
    // Ownership starts only after a successful open. As pDescr is declared after the session, it
    // is destroyed first, so every return below closes the descriptor while the volume still
    // exists.
    std::unique_ptr<A2FileDescr, DescrCloser> pDescr(pRawDescr);

    std::vector<char> buf(64 * 1024);
    while (true) {
        size_t actual = 0;
        dierr = pDescr->Read(buf.data(), buf.size(), &actual);
        if (dierr != kDIErrNone) {
            // What was read before the error is pushed out first, so the readable part of a
            // damaged file still reaches the reader ahead of the failure report.
            fflush(stdout);
            return readFailure(dierr);
        }
        if (actual > 0 && fwrite(buf.data(), 1, actual, stdout) != actual)
            return Fail(image, std::string("standard output: ") + strerror(errno));
        // A short read marks the end. A fork of 100000 bytes takes reads of 65536 and 34464; one
        // of exactly 65536 needs a second read that returns 0, which is why the write above is
        // skipped for an empty read.
        if (actual < buf.size())
            break;
    }
    // Closed by hand because LeaveForExit gives up the volume and image, and the descriptor should
    // be finished with before that.
    pDescr.reset();
    if (fflush(stdout) != 0)
        return Fail(image, std::string("standard output: ") + strerror(errno));
    session.LeaveForExit();
    return kExitOK;
}

}  // namespace

void AddReadVerbs(CLI::App& app, VerbAction* pAction)
{
    if (WantVerb("info")) {
        // The options are shared because parsing fills them in after this function has returned.
        // The callback and the action each hold a reference, so the values last until the verb has
        // run.
        auto opts = std::make_shared<std::pair<std::string, bool>>();
        CLI::App* cmd = app.add_subcommand(
            "info", "Show an image's layers, geometry, order, file system, volume, free space and notes");
        cmd->add_option("IMAGE", opts->first, "Disk image file")->required();
        cmd->add_flag("--json", opts->second, "Print one JSON object");
        // The callback runs during parsing and only stores the action, so no image is opened until
        // the caller invokes it. The target of pAction must still exist at that time.
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunInfo(opts->first, opts->second); }; });
    }
    if (WantVerb("ls")) {
        struct LsOptions {
            std::string image, path;
            bool longFormat = false, json = false;
        };
        auto opts = std::make_shared<LsOptions>();
        CLI::App* cmd = app.add_subcommand("ls", "List the files and folders of an image, or of one folder");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        // Not required, unlike the path of cat: left empty, it makes RunLs list the whole image.
        cmd->add_option("PATH", opts->path, "Folder or file inside the image (\"/\"-separated)");
        cmd->add_flag("-l,--long", opts->longFormat, "Show type, aux type, access, fork lengths, blocks (sectors on DOS) and date");
        cmd->add_flag("--json", opts->json, "Print one JSON array, one object per entry");
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunLs(opts->image, opts->path, opts->longFormat, opts->json); };
        });
    }
    if (WantVerb("catalog")) {
        // The pair holds the image path first and the tree flag second, in the order RunCatalog
        // takes them.
        auto opts = std::make_shared<std::pair<std::string, bool>>();
        CLI::App* cmd = app.add_subcommand("catalog", "Print each volume's catalog in its file system's own layout");
        cmd->add_option("IMAGE", opts->first, "Disk image file")->required();
        cmd->add_flag("--tree", opts->second, "Print only the names, two spaces per folder level");
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunCatalog(opts->first, opts->second); }; });
    }
    if (WantVerb("cat")) {
        struct CatOptions {
            std::string image, path, as;
            bool rsrc = false;
        };
        auto opts = std::make_shared<CatOptions>();
        CLI::App* cmd = app.add_subcommand("cat", "Write one fork of a file to standard output");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "File inside the image (\"/\"-separated)")->required();
        cmd->add_flag("--rsrc", opts->rsrc, "Write the resource fork instead of the data fork");
        // The conversion option is defined elsewhere and only stores its text here; RunCat passes
        // that text to CatIsRaw to choose between the stored bytes and a conversion.
        AddCatAsOption(cmd, &opts->as);
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunCat(opts->image, opts->path, opts->rsrc, opts->as); };
        });
    }
}

}  // namespace korvane
