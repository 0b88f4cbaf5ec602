/*
 * CreateVerb.cpp: korvane create.
 */
#include "CreateVerb.h"

#include "ImageConvert.h"
#include "MacRoman.h"
#include "StoredNames.h"
#include "NuFXFS.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace DiskImgLib;

namespace korvane {

namespace {

/* The choice of --fs that leaves the image blank. */
constexpr const char kBlankFS[] = "none";

// One tebibyte. RunCreate holds every size against it, typed or derived, before any geometry is
// worked out.
constexpr uint64_t kMaxImageBytes = 1ull << 40;

/* The thread formats --compress names (NuFX thread format numbers). */
struct CompressChoice {
    // Compared with the user's text after FoldCase, so an entry has to be written in lower case to
    // be found.
    const char* name;
    int threadFormat;
};

// The --compress help text and the unknown-compression message in RunCreate spell these names out
// by hand, so a new entry has to be added to both as well.
const CompressChoice kCompressions[] = {
    { "none", 0 },
    { "lzw2", 3 },
    { "deflate", 6 },
    { "bzip2", 7 },
};
// The lzw2 entry above. It is the one --compress choice RunCreate accepts for a file archive,
// which has no records to compress yet.
constexpr int kDefaultThreadFormat = 3;

// The parser fills this in and RunCreate reads it afterwards. An empty string means the option was
// left out, which RunCreate treats differently from a given value: a missing size or name is
// derived, a given one is checked.
struct CreateOptions {
    std::string image;
    std::string fs;
    std::string size;
    std::string format;
    std::string name;
    std::string compress;
    // -1 stands for "not given"; the range 1 to 254 is enforced in RunCreate, not by the parser.
    int volumeNumber = -1;
};

/* "a, b or c": the names a table offers, for help and usage texts. */
std::string ChoiceList(const std::vector<std::string>& names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++) {
        // The separator goes in front of an item, so the last one gets " or ": three names give
        // "a, b or c", two give "a or b", and a single name stands alone.
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

// Table entries without a createName cannot be made and are left out. The blank choice is not in
// the table, so it is appended last. Both the --fs help and its error message use this list, which
// keeps them in step with the table.
std::vector<std::string> CreatableFileSystemNames()
{
    std::vector<std::string> names;
    size_t count = 0;
    const FSFacts* pTable = FSTable(&count);
    for (size_t i = 0; i < count; i++) {
        if (pTable[i].createName != nullptr)
            names.push_back(pTable[i].createName);
    }
    names.push_back(kBlankFS);
    return names;
}

// Lists only containers without a refusal text. RunCreate still tests the entry it looks up for a
// refusal, so that a known but unmakeable container gets its own explanation instead of "unknown
// format".
std::vector<std::string> CreatableContainerNames()
{
    std::vector<std::string> names;
    size_t count = 0;
    const CreateFacts* pTable = CreateTable(&count);
    for (size_t i = 0; i < count; i++) {
        if (pTable[i].refusal == nullptr)
            names.push_back(pTable[i].name);
    }
    return names;
}

namespace {

// A path without a slash is returned whole, and one that ends in a slash gives an empty string.
std::string FileNameOnly(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The image's file name without its compression suffix and its extension. */
std::string DefaultVolumeName(const std::string& path)
{
    std::string name = FileNameOnly(path);
    // TakeOuterLayer shortens its argument and is given folded text, so it works on a copy; the
    // original is then cut to the same length and keeps its case. This relies on FoldCase
    // preserving length. "Games.PO.gz" becomes "Games.PO" here and "Games" below.
    std::string lower = FoldCase(name);
    if (TakeOuterLayer(&lower) != DiskImg::kOuterFormatNone)
        name.resize(lower.size());
    const size_t dot = name.find_last_of('.');
    // A dot in first place is part of the name, not the start of an extension, so ".disk" stays as
    // it is instead of becoming empty.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

/* A number with thousands separated by commas: 65,535. */
std::string Grouped(long value)
{
    std::string digits = std::to_string(value);
    // Works from the right so that an insertion does not shift the positions still to come. For
    // 1234567 the commas go in at 4 and then 1, giving "1,234,567"; pos is signed because the next
    // step is -2, which ends the loop.
    for (int pos = (int) digits.size() - 3; pos > 0; pos -= 3)
        digits.insert((size_t) pos, ",");
    return digits;
}

/* A size in blocks as users name it: "800 KB", "32 MB". */
std::string BlocksAsSize(long blocks)
{
    // A block is 512 bytes, so two make a kilobyte. An odd count below 1 MB keeps its half: 455
    // blocks read "227.5 KB".
    const long kb = blocks / 2;
    if (blocks % 2 != 0 && kb < 1024)
        return std::to_string(kb) + ".5 KB";
    // Whole megabytes are exact: 65536 blocks are 32768 KB, or "32 MB". Other sizes stay in KB
    // until 10 MB, so 2880 blocks read "1440 KB".
    if (kb >= 1024 && kb % 1024 == 0)
        return std::to_string(kb / 1024) + " MB";
    // From 10 MB up the figure is rounded to the nearest megabyte: 65535 blocks give 32767 KB, and
    // (32767 + 512) / 1024 is 32.
    if (kb >= 10240)
        return std::to_string((kb + 512) / 1024) + " MB";
    return std::to_string(kb) + " KB";
}

/*
 * A volume name the file system takes, made from a file name it refuses: letters go upper case,
 * characters it refuses are replaced by "." (separators) or dropped,
 * leading characters a name cannot start with are dropped, and the name is cut to the longest
 * prefix the file system takes. Empty when nothing of the name survives.
 */
std::string LegalVolumeName(const std::string& name, bool (*valid)(const char*))
{
    if (valid(name.c_str()))
        return name;
    // Asks the file system's own rule about one character by placing it after an 'A', so a
    // character that is legal anywhere but at the start still counts as taken. It assumes that 'A'
    // may begin a name.
    auto takes = [valid](char ch) {
        const char probe[3] = { 'A', ch, '\0' };
        return valid(probe);
    };
    std::string out;
    for (char ch : name) {
        const char upper = (char) toupper((unsigned char) ch);
        // Upper case is tried first, then the character as typed, then a period for separators;
        // what fits none of these is dropped. Under a rule of letters, digits and periods,
        // "my_disk 1" becomes "MY.DISK.1".
        if (takes(upper))
            out += upper;
        else if (takes(ch))
            out += ch;
        else if ((ch == '-' || ch == '_' || ch == ' ') && takes('.'))
            out += '.';
    }
    // The probe above cannot tell what may come first, so the first character is now tested as a
    // name by itself. Where names must begin with a letter, "2.GAMES" loses the "2" and then the
    // period.
    while (!out.empty() && !valid(out.substr(0, 1).c_str()))
        out.erase(0, 1);
    // Cutting from the end handles a length limit without knowing it: the loop stops at the first
    // length the rule accepts.
    while (!out.empty() && !valid(out.c_str()))
        out.pop_back();
    return out;
}

std::string ErrorText(const char* what, DIError dierr)
{
    return std::string(what) + ": " + DIStrError(dierr);
}

/* A new, empty NuFX file archive: files are added to it afterwards. */
int CreateFileArchive(const CreateOptions& opts)
{
    const std::string& image = opts.image;
    if (!opts.size.empty())
        return UsageError("--size: a file archive has no size; it grows as files are added");
    if (!opts.format.empty() && FoldCase(opts.format) != "shk")
        return UsageError("--format: file archives are written as shk");
    // With no --format to read, the wrapper can only show in the file name, so its suffix is
    // tested on a folded copy.
    std::string fileName = FoldCase(FileNameOnly(image));
    if (TakeOuterLayer(&fileName) != DiskImg::kOuterFormatNone)
        return UsageError("file archives cannot be created inside .gz or .zip");
    DIError dierr = DiskFSNuFX::CreateEmptyArchive(image.c_str());
    if (dierr != kDIErrNone)
        return Fail(image, ErrorText("cannot create the archive", dierr));
    printf("Created %s: empty NuFX file archive\n", image.c_str());
    fflush(stdout);
    return kExitOK;
}

// Options are settled in dependency order: file system, container, size, geometry, then volume
// name. Nothing is written until CreateImageIn, so checks before it simply return; errors after it
// go through the failed lambda, which cleans up. The success lines are printed only once the image
// has been closed without error.
int RunCreate(const CreateOptions& opts)
{
    const std::string& image = opts.image;

    const std::string fsName = FoldCase(opts.fs);
    // After this check a null pFS can only mean the blank choice, and later code relies on that
    // when it tests pFS.
    const FSFacts* pFS = FindFSFactsByCreateName(fsName.c_str());
    if (pFS == nullptr && fsName != kBlankFS)
        return UsageError("--fs: unknown file system '" + opts.fs + "' (" + ChoiceList(CreatableFileSystemNames()) +
                          ")");
    const DiskImg::FSFormat fsFormat = pFS != nullptr ? pFS->format : DiskImg::kFormatUnknown;
    // -1 means no choice was made, in which case the library's compression setting is left alone.
    // Zero cannot serve for that, because it is the format number of "none".
    int compressType = -1;
    if (!opts.compress.empty()) {
        for (const CompressChoice& c : kCompressions) {
            if (FoldCase(opts.compress) == c.name)
                compressType = c.threadFormat;
        }
        if (compressType < 0)
            return UsageError("--compress: unknown compression '" + opts.compress + "' (none, lzw2, deflate or bzip2)");
    }
    if (fsFormat == DiskImg::kFormatNuFX) {
        if (compressType >= 0 && compressType != kDefaultThreadFormat)
            return UsageError("--compress: a new file archive is empty; the records added to it are compressed "
                              "with LZW/2");
        return CreateFileArchive(opts);
    }

    DiskImg::OuterFormat outer;
    const CreateFacts* pContainer;
    if (!opts.format.empty()) {
        std::string fmt = FoldCase(opts.format);
        // Strips a trailing .gz or .zip from fmt and reports it separately, so "sdk.gz" is looked
        // up as "sdk".
        outer = TakeOuterLayer(&fmt);
        pContainer = FindCreateFacts(fmt.c_str(), fsFormat);
        if (pContainer == nullptr)
            return UsageError("--format: unknown format '" + opts.format + "' (" +
                              ChoiceList(CreatableContainerNames()) + ", optionally followed by .gz or .zip)");
    } else {
        std::string fileName = FoldCase(FileNameOnly(image));
        outer = TakeOuterLayer(&fileName);
        // The outer suffix is already gone, so "disk.woz.gz" yields "woz". Unlike a wrong
        // --format, an extension that names no container is not an error: a second lookup falls
        // back on the file system, and its result is used without a null test, so it must find an
        // entry.
        const size_t dot = fileName.find_last_of('.');
        const std::string ext = dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
        pContainer = FindCreateFacts(ext.c_str(), fsFormat);
        if (pContainer == nullptr)
            pContainer = FindCreateFacts("", fsFormat);
    }
    if (pContainer->refusal != nullptr)
        return Fail(image, pContainer->refusal);
    if (fsFormat == DiskImg::kFormatDOS32 && pContainer->layout == CreateLayout::kBlocks)
        return UsageError("--fs: DOS 3.2 volumes are made on 13-sector disks (d13, nib or woz images)");

    // Without --size, a size the format fixes: the file system's one size, or 35 tracks for the
    // track containers.
    uint64_t bytes = 0;
    // The first rule that applies wins, so a container made in one size decides before the file
    // system does. For 13-sector images 35 tracks of 3328 bytes come to 116480 bytes, the 113.75k
    // quoted in the messages.
    if (opts.size.empty()) {
        if (pContainer->onlyBlocks != 0)
            bytes = (uint64_t) pContainer->onlyBlocks * DiskImg::kBlockSize;
        else if (pFS != nullptr && !pFS->sizeSpecifiable && pFS->createBlocks[0] != 0)
            bytes = (uint64_t) pFS->createBlocks[0] * DiskImg::kBlockSize;
        else if (pContainer->layout == CreateLayout::kThirteenSector)
            bytes = 35ull * DiskImg::kTrackLen13;
        else if (pContainer->layout == CreateLayout::kNibbles)
            bytes = 35ull * DiskImg::kTrackLen16;
        else
            return UsageError("--size: needed for " + (pFS != nullptr ? std::string(pFS->name) + " volumes"
                                                                        : std::string("blank images")) +
                              " (a block count, or a number with b, k, m or g)");
    } else if (!ParseImageSize(opts.size, &bytes) || bytes == 0) {
        return UsageError("--size: '" + opts.size + "' is not a size (a block count, or a number with b, k, m or g)");
    }
    if (bytes > kMaxImageBytes)
        return UsageError("--size: '" + opts.size + "' is too large");
    const bool thirteen = fsFormat == DiskImg::kFormatDOS32;
    if (pContainer->format == DiskImg::kFileFormatWoz) {
        // One name, three disks: 140 KB is a 5.25-inch recording (16 or, for DOS 3.2, 13 sectors a
        // track), 800 KB a 3.5-inch one and 400 KB a single-sided 3.5-inch one.
        constexpr uint64_t k525 = 140 * 1024, k35 = 800 * 1024, k35ss = 400 * 1024;
        if (bytes != k525 && bytes != k35 && bytes != k35ss)
            return UsageError("--size: WOZ images are 140k (5.25-inch), 400k or 800k (3.5-inch)");
        if (bytes != k525 && (fsFormat == DiskImg::kFormatDOS33 || fsFormat == DiskImg::kFormatPascal || thirteen))
            return UsageError("--fs: 400k and 800k WOZ images hold ProDOS or HFS volumes");
        // Swaps the general WOZ entry for the one that matches the disk size. The checks below,
        // isNibble among them, must come after this, since the new entry may have another layout.
        pContainer = FindCreateFacts(bytes == k35 ? "woz35" : bytes == k35ss ? "woz35ss" : "woz", fsFormat);
    }

    const bool isNibble = pContainer->layout == CreateLayout::kNibbles;
    if (opts.volumeNumber != -1) {
        if (opts.volumeNumber < 1 || opts.volumeNumber > 254)
            return UsageError("--volume-number: must be from 1 to 254");
        // DOS 3.2 passes as well, through thirteen, and a nibble image passes whatever its file
        // system, even blank.
        if (fsFormat != DiskImg::kFormatDOS33 && !thirteen && !isNibble)
            return UsageError("--volume-number: only DOS 3.3 volumes and nibble images carry a volume number");
    }

    // Geometry from the size.
    CreateGeometry geo;
    // Fails when the size does not divide into the units of the container's layout. The layout
    // then selects the message, with nibble images leaving the switch for the one after it.
    if (!CreateGeometryFor(*pContainer, fsFormat, bytes, &geo)) {
        switch (pContainer->layout) {
        case CreateLayout::kBlocks:
            return UsageError(std::string("--size: ") + pContainer->name +
                              " images are a whole number of 512-byte blocks");
        case CreateLayout::kThirteenSector:
            return UsageError("--size: 13-sector images are a whole number of 3328-byte tracks (113.75k for 35)");
        case CreateLayout::kNibbles:
            break;
        }
        return UsageError("--size: nibble images hold whole tracks of 16 sectors (4k) or 13 sectors (3.25k)");
    }
    // Nibble files record 35 tracks (a TrackStar image may hold 40); a WOZ size is checked above.
    if (pContainer->layout == CreateLayout::kNibbles && pContainer->format != DiskImg::kFileFormatWoz) {
        // 160k, for example, is 40 tracks of 4k: a TrackStar image takes it, other nibble files do
        // not.
        const bool forty = pContainer->format == DiskImg::kFileFormatTrackStar;
        if (geo.numTracks != 35 && !(forty && geo.numTracks == 40))
            return UsageError(std::string("--size: ") + pContainer->name + " images hold 35 tracks" +
                              (forty ? " or 40" : "") + " (140k; 113.75k with 13 sectors)");
    }
    const long numBlocks = geo.numBlocks;

    // The library only says "generic error" for a volume its file system cannot hold.
    if (pFS != nullptr && pContainer->layout == CreateLayout::kBlocks) {
        const long minBlocks = pFS->minBlocks;
        // Zero means no limit of its own: the file system's maximum gives way to the container's,
        // and if that is zero too the upper bound is not tested.
        const long maxBlocks = pFS->maxBlocks != 0 ? pFS->maxBlocks : pContainer->maxBlocks;
        // File systems with fixed sizes are not tested here; if FormatImage refuses one, the error
        // lists the sizes they are made in.
        if (pFS->sizeSpecifiable && (numBlocks < minBlocks || (maxBlocks != 0 && numBlocks > maxBlocks))) {
            // With limits of 280 and 65535 blocks the text reads "280 to 65,535 blocks (140 KB to
            // 32 MB)".
            std::string range = minBlocks > 0 ? Grouped(minBlocks) + " to " + Grouped(maxBlocks) + " blocks"
                                              : "up to " + Grouped(maxBlocks) + " blocks";
            if (minBlocks > 0)
                range += " (" + BlocksAsSize(minBlocks) + " to " + BlocksAsSize(maxBlocks) + ")";
            else
                range += " (" + BlocksAsSize(maxBlocks) + ")";
            return UsageError(std::string("--size: ") + pFS->name + " volumes hold " + range);
        }
    }
    if (pContainer->onlyBlocks != 0 && numBlocks != pContainer->onlyBlocks)
        return Fail(image, std::string("--size: ") + pContainer->name + " images are made only in " +
                               BlocksAsSize(pContainer->onlyBlocks) + " (" + Grouped(pContainer->onlyBlocks) + " blocks)");
    if (pContainer->maxBlocks != 0 && numBlocks > pContainer->maxBlocks)
        return UsageError(std::string("--size: ") + pContainer->name + " images hold up to " +
                          Grouped(pContainer->maxBlocks) + " blocks (" + BlocksAsSize(pContainer->maxBlocks) + ")");

    const DiskImg::SectorOrder order = CreateOrderFor(*pContainer, fsFormat);
    const DiskImg::FSFormat generic = GenericFormatFor(order);

    const std::string volNameText = opts.name.empty() ? DefaultVolumeName(image) : opts.name;
    // Cleared when the conversion to Mac Roman loses characters. That is an error only for a name
    // typed with --name; one taken from the file name goes on and can still be repaired below.
    bool exact = true;
    std::string volName = UTF8ToMacRoman(volNameText, &exact);
    if (!exact && !opts.name.empty())
        return UsageError("--name: '" + volNameText + "' has characters an Apple II volume name cannot hold");
    // A name given with --name is the user's and is refused when illegal; one taken from the file
    // name is made legal, and the new volume's name is reported.
    bool derivedName = false;
    if (pFS != nullptr && pFS->volumeName == VolumeNameKind::kName && pFS->validVolumeName != nullptr) {
        if (!opts.name.empty() && !pFS->validVolumeName(volName.c_str()))
            return Fail(image, "--name: '" + volNameText + "' is not a legal " + pFS->name + " volume name. " +
                                   pFS->volumeNameRule);
        if (opts.name.empty() && !pFS->validVolumeName(volName.c_str())) {
            volName = LegalVolumeName(volName, pFS->validVolumeName);
            if (volName.empty())
                return UsageError("cannot make a " + std::string(pFS->name) + " volume name from '" + volNameText +
                                  "'; choose one with --name. " + pFS->volumeNameRule);
            derivedName = true;
        }
    }

    // A failure after the library created the file leaves a partial image; only a file this call
    // made is removed, never one that was there before.
    struct stat sb;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing, and it is not unlinked on failure.
    const bool existed = lstat(image.c_str(), &sb) == 0;
    auto img = std::make_unique<DiskImg>();
    // Declared after img so that it is destroyed first on return: the file system object is
    // initialized with a raw pointer to the image.
    std::unique_ptr<DiskFS> pDiskFS;
    auto failed = [&](const std::string& message) {
        // The order matters: the file system object goes before the image it uses, and both go
        // before the file is unlinked. After this img is null, so a caller has to return at once.
        pDiskFS.reset();
        img.reset();
        if (!existed)
            unlink(image.c_str());
        return Fail(image, message);
    };

    // Needed before CreateImageIn because a nibble image carries a volume number even when blank,
    // and a blank image skips the second call ahead of FormatImage.
    if (opts.volumeNumber != -1)
        img->SetDOSVolumeNum(opts.volumeNumber);
    if (compressType >= 0) {
        // No file has been made yet, so a plain return is enough.
        if (pContainer->format != DiskImg::kFileFormatNuFX)
            return UsageError("--compress: only NuFX disk archives (sdk) are compressed");
        img->SetNuFXCompressType(compressType);
    }
    DIError dierr;
    const char* storageName = volName.c_str();
    dierr = CreateImageIn(img.get(), image.c_str(), storageName, outer, *pContainer, geo, order, generic);
    if (dierr != kDIErrNone) {
        if (existed)
            return Fail(image, DIStrError(dierr));
        if (dierr == kDIErrUnrecognizedImage || dierr == kDIErrUnsupportedFileFmt)
            return failed(std::string("cannot create a \"") + DiskImg::ToString(pContainer->format) +
                          "\" container: " + DIStrError(dierr));
        return failed(ErrorText("cannot create the image", dierr));
    }

    // A blank image skips this whole block, and pDiskFS stays null, which is how the summary below
    // recognizes it.
    if (fsFormat != DiskImg::kFormatUnknown) {
        if (opts.volumeNumber != -1)
            img->SetDOSVolumeNum(opts.volumeNumber);
        // DOS 3.3 takes the name "DOS" as the request for its system tracks; other names make a data disk.
        const char* formatName = volName.c_str();
        // Without this, an image file called DOS.dsk would pass its derived name "DOS" and so ask
        // for system tracks the user never requested.
        if ((fsFormat == DiskImg::kFormatDOS33 || thirteen) && opts.name.empty())
            formatName = nullptr;
        dierr = img->FormatImage(fsFormat, formatName);
        // The file systems refuse a name they cannot hold as an invalid argument (sizes were checked above).
        const FSFacts* pNameFacts = FindFSFacts(fsFormat);
        if (dierr == kDIErrInvalidFileName ||
            (dierr == kDIErrInvalidArg && pNameFacts != nullptr && pNameFacts->volumeName == VolumeNameKind::kName))
            return failed("cannot format " + FSFormatName(fsFormat) + " with the volume name '" + volNameText +
                          "': " + (pNameFacts != nullptr ? pNameFacts->volumeNameRule : DIStrError(dierr)) +
                          (opts.name.empty() ? " (choose one with --name)" : ""));
        if (dierr != kDIErrNone && pFS != nullptr && !pFS->sizeSpecifiable) {
            std::vector<std::string> sizes;
            // Zero entries are unused slots in the table. Sizes of 280 and 1600 blocks are listed
            // as "140 KB (280 blocks) or 800 KB (1,600 blocks)".
            for (long b : pFS->createBlocks) {
                if (b != 0)
                    sizes.push_back(BlocksAsSize(b) + " (" + Grouped(b) + " blocks)");
            }
            return failed("cannot format " + FSFormatName(fsFormat) + " on this size: " + DIStrError(dierr) + "; " +
                          pFS->name + " volumes are made " + ChoiceList(sizes));
        }
        if (dierr != kDIErrNone)
            return failed("cannot format " + FSFormatName(fsFormat) + ": " + DIStrError(dierr));

        // The new volume is opened again to prove that it can be read, and to report the name it
        // really holds instead of the one requested.
        pDiskFS.reset(img->OpenAppropriateDiskFS(false));
        if (pDiskFS == nullptr)
            return failed(ErrorText("cannot read the new volume", kDIErrUnsupportedFSFmt));
        dierr = pDiskFS->Initialize(img.get(), DiskFS::kInitModeFull);
        if (dierr != kDIErrNone)
            return failed(ErrorText("cannot read the new volume", dierr));
    }

    // Collected now because it queries the image and file system objects, which are gone by the
    // time the text is printed.
    std::string summary = FSFormatName(img->GetFSFormat());
    if (pDiskFS != nullptr)
        summary += std::string(" volume ") + MacRomanToUTF8(pDiskFS->GetVolumeName());
    else
        summary = "blank image";
    if (img->GetHasBlocks())
        summary += ", " + std::to_string(img->GetNumBlocks()) + " blocks";
    else if (img->GetHasSectors())
        summary += ", " + std::to_string(img->GetNumTracks()) + " tracks of " +
                   std::to_string(img->GetNumSectPerTrack()) + " sectors";
    summary += std::string(", ") + DiskImg::ToString(img->GetFileFormat());
    if (isNibble)
        summary += std::string(", ") + DiskImg::ToString(img->GetPhysicalFormat());
    if (outer != DiskImg::kOuterFormatNone)
        summary += std::string(" in ") + DiskImg::ToString(outer);

    // Flushing and closing explicitly lets a write error be reported and the partial file removed;
    // a destructor could not return it. The file system object is released between the two, while
    // its image is still open.
    dierr = img->FlushImage(DiskImg::kFlushAll);
    if (dierr != kDIErrNone)
        return failed(ErrorText("cannot write the image", dierr));
    pDiskFS.reset();
    dierr = img->CloseImage();
    if (dierr != kDIErrNone)
        return failed(ErrorText("cannot close the image", dierr));
    img.reset();

    if (derivedName)
        printf("'%s' is not a legal %s volume name; the volume is named %s\n", volNameText.c_str(), pFS->name,
               MacRomanToUTF8(volName).c_str());
    printf("Created %s: %s\n", image.c_str(), summary.c_str());
    fflush(stdout);
    return kExitOK;
}

}  // namespace

// Takes digits, an optional fraction and an optional unit, and sets *pBytes only on success. A
// bare number counts 512-byte blocks, so "1600" and "800k" both give 819200. Zero parses;
// RunCreate refuses it.
bool ParseImageSize(const std::string& text, uint64_t* pBytes)
{
    size_t pos = 0;
    uint64_t whole = 0;
    while (pos < text.size() && isdigit((unsigned char) text[pos])) {
        if (whole > (1ull << 50))
            return false;
        whole = whole * 10 + (uint64_t) (text[pos] - '0');
        pos++;
    }
    // A digit must come first, so ".5k" is refused, as is a sign or a leading blank.
    if (pos == 0)
        return false;
    uint64_t frac = 0, fracScale = 1;
    if (pos < text.size() && text[pos] == '.') {
        pos++;
        const size_t fracStart = pos;
        while (pos < text.size() && isdigit((unsigned char) text[pos])) {
            // Tested before the multiplication, so ten fraction digits pass and an eleventh fails.
            // frac thus stays below 10^10, and its product with the largest unit, 2^30, still fits
            // in 64 bits.
            if (fracScale > 1000000000ull)
                return false;
            frac = frac * 10 + (uint64_t) (text[pos] - '0');
            fracScale *= 10;
            pos++;
        }
        if (pos == fracStart)
            return false;
    }
    const std::string unit = FoldCase(text.substr(pos));
    uint64_t multiplier;
    if (unit.empty()) {
        // fracScale leaves 1 as soon as a fraction digit is read, so even "1600.0" is refused
        // without a unit.
        if (fracScale != 1)
            return false;  // a block count is whole
        multiplier = DiskImg::kBlockSize;
    } else if (unit == "b") {
        multiplier = 1;
    } else if (unit == "k" || unit == "kb") {
        multiplier = 1024;
    } else if (unit == "m" || unit == "mb") {
        multiplier = 1024 * 1024;
    } else if (unit == "g" || unit == "gb") {
        multiplier = 1024ull * 1024 * 1024;
    } else {
        return false;
    }
    // The fraction must come to whole bytes. For "113.75k", 75 * 1024 / 100 is exactly 768, and
    // with 113 * 1024 the total is 116480; "1.3k" fails because 3 * 1024 leaves a remainder of 2
    // when divided by 10.
    if (frac * multiplier % fracScale != 0)
        return false;
    *pBytes = whole * multiplier + frac * multiplier / fracScale;
    return true;
}

void AddCreateVerb(CLI::App& app, VerbAction* pAction)
{
    if (!WantVerb("create"))
        return;
    // Shared because the parser writes into these fields after this function has returned, and the
    // stored action reads them later still.
    auto opts = std::make_shared<CreateOptions>();
    CLI::App* cmd = app.add_subcommand("create", "Create a new image file, formatted or blank");
    cmd->add_option("IMAGE", opts->image, "New image file (must not exist)")->required();
    cmd->add_option("--fs", opts->fs, "File system: " + ChoiceList(CreatableFileSystemNames()))->required();
    cmd->add_option("--size", opts->size,
                    "Size: a block count (1600), or bytes with b, k, m or g (140k, 800k, 32m); may be left out "
                    "where the format fixes it (dos33: 140k; dc42: 800k; .d13 and .nib: 35 tracks); not for nufx");
    cmd->add_option("--compress", opts->compress,
                    "Compression of a NuFX disk archive's disk (sdk): none, lzw2 (default), deflate or bzip2");
    cmd->add_option("--format", opts->format,
                    "Container: " + ChoiceList(CreatableContainerNames()) +
                        ", optionally with .gz or .zip (default: from the file name's extension)");
    cmd->add_option("--name", opts->name,
                    "Volume name (default: the file name without its extension, made legal); for dos33, which "
                    "names no volume, --name DOS writes the DOS system tracks and any other name makes a data disk");
    cmd->add_option("--volume-number", opts->volumeNumber, "DOS volume number, 1 to 254 (default 254)");
    // Parsing only stores the action; the image is made when the caller runs *pAction. Both
    // lambdas copy the shared pointer to keep the options alive, but pAction is held as a raw
    // pointer and must remain valid until parsing is done.
    cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunCreate(*opts); }; });
}

}  // namespace korvane
