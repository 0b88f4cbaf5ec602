/*
 * CreateVerb.cpp: korvane create.
 */
#include "CreateVerb.h"

#include "MacRoman.h"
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

/* How the size turns into geometry. */
enum class Layout {
    kBlocks,          // sectors addressed as 512-byte blocks
    kThirteenSector,  // 35-track-style 13-sector data, by tracks
    kNibbles,         // nibble tracks, 16 or 13 sectors each
};

/* One container the library can create, as --format names it. */
struct ContainerChoice {
    const char* name;
    const char* extensions[2];  // image file extensions that choose it when --format is absent
    DiskImg::FileFormat fileFormat;
    DiskImg::PhysicalFormat physical;
    DiskImg::SectorOrder order;     // for ProDOS, Pascal, HFS and blank images
    DiskImg::SectorOrder dosOrder;  // for DOS 3.3 volumes
    Layout layout;
};

const ContainerChoice kContainers[] = {
    { "po", { "po", nullptr }, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, Layout::kBlocks },
    { "do", { "do", nullptr }, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS, Layout::kBlocks },
    { "d13", { "d13", nullptr }, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS, Layout::kThirteenSector },
    { "2mg", { "2mg", "2img" }, DiskImg::kFileFormat2MG, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderDOS, Layout::kBlocks },
    { "hdv", { "hdv", nullptr }, DiskImg::kFileFormatSim2eHDV, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, Layout::kBlocks },
    { "dc42", { "dc", "dc42" }, DiskImg::kFileFormatDiskCopy42, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, Layout::kBlocks },
    { "nib", { "nib", "raw" }, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6656,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, Layout::kNibbles },
    { "nb2", { "nb2", nullptr }, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6384,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, Layout::kNibbles },
    { "app", { "app", nullptr }, DiskImg::kFileFormatTrackStar, DiskImg::kPhysicalFormatNib525_Var,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, Layout::kNibbles },
    { "ddd", { "ddd", nullptr }, DiskImg::kFileFormatDDD, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS, Layout::kBlocks },
    { "sdk", { "sdk", "shk" }, DiskImg::kFileFormatNuFX, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, Layout::kBlocks },
};

/* The file systems --fs names. */
struct FSChoice {
    const char* name;
    DiskImg::FSFormat format;  // kFormatUnknown: leave the image blank
};

const FSChoice kFileSystems[] = {
    { "prodos", DiskImg::kFormatProDOS },
    { "dos33", DiskImg::kFormatDOS33 },
    { "pascal", DiskImg::kFormatPascal },
    { "hfs", DiskImg::kFormatMacHFS },
    { "nufx", DiskImg::kFormatNuFX },
    { "none", DiskImg::kFormatUnknown },
};

/* The thread formats --compress names (NuFX thread format numbers). */
struct CompressChoice {
    const char* name;
    int threadFormat;
};

const CompressChoice kCompressions[] = {
    { "none", 0 },
    { "lzw2", 3 },
    { "deflate", 6 },
    { "bzip2", 7 },
};

constexpr uint64_t kMaxImageBytes = 1ull << 40;

struct CreateOptions {
    std::string image;
    std::string fs;
    std::string size;
    std::string format;
    std::string name;
    std::string compress;
    int volumeNumber = -1;
};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char) tolower(c); });
    return text;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const ContainerChoice* FindContainer(const std::string& name)
{
    for (const ContainerChoice& c : kContainers) {
        if (name == c.name)
            return &c;
    }
    // Other names for the same choices.
    if (name == "shk")
        return FindContainer("sdk");
    if (name == "2img")
        return FindContainer("2mg");
    if (name == "raw")
        return FindContainer("nib");
    return nullptr;
}

const ContainerChoice* FindContainerByExtension(const std::string& ext, DiskImg::FSFormat fsFormat)
{
    // ".dsk" holds either order; DOS 3.3 disks are conventionally DOS-ordered.
    if (ext == "dsk")
        return FindContainer(fsFormat == DiskImg::kFormatDOS33 ? "do" : "po");
    for (const ContainerChoice& c : kContainers) {
        for (const char* e : c.extensions) {
            if (e != nullptr && ext == e)
                return &c;
        }
    }
    return nullptr;
}

/* Splits a trailing ".gz" or ".zip" off as the outer layer. */
DiskImg::OuterFormat TakeOuterSuffix(std::string* pText)
{
    if (EndsWith(*pText, ".gz")) {
        pText->resize(pText->size() - 3);
        return DiskImg::kOuterFormatGzip;
    }
    if (EndsWith(*pText, ".zip")) {
        pText->resize(pText->size() - 4);
        return DiskImg::kOuterFormatZip;
    }
    return DiskImg::kOuterFormatNone;
}

std::string FileNameOnly(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The image's file name without its compression suffix and its extension. */
std::string DefaultVolumeName(const std::string& path)
{
    std::string name = FileNameOnly(path);
    std::string lower = Lower(name);
    if (TakeOuterSuffix(&lower) != DiskImg::kOuterFormatNone)
        name.resize(lower.size());
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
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
    if (!opts.format.empty() && Lower(opts.format) != "shk")
        return UsageError("--format: file archives are written as shk");
    std::string fileName = Lower(FileNameOnly(image));
    if (TakeOuterSuffix(&fileName) != DiskImg::kOuterFormatNone)
        return UsageError("file archives cannot be created inside .gz or .zip");
    DIError dierr = DiskFSNuFX::CreateEmptyArchive(image.c_str());
    if (dierr != kDIErrNone)
        return Fail(image, ErrorText("cannot create the archive", dierr));
    printf("Created %s: empty NuFX file archive\n", image.c_str());
    fflush(stdout);
    return kExitOK;
}

// Flux images record a real disk's pulses; there is nothing to record for a new one.
const char kFDIRefusal[] = "FDI flux images can be opened but not created; choose another format";

int RunCreate(const CreateOptions& opts)
{
    const std::string& image = opts.image;

    const FSChoice* pFS = nullptr;
    for (const FSChoice& f : kFileSystems) {
        if (Lower(opts.fs) == f.name)
            pFS = &f;
    }
    if (pFS == nullptr)
        return UsageError("--fs: unknown file system '" + opts.fs + "' (prodos, dos33, pascal, hfs, nufx or none)");
    int compressType = -1;
    if (!opts.compress.empty()) {
        for (const CompressChoice& c : kCompressions) {
            if (Lower(opts.compress) == c.name)
                compressType = c.threadFormat;
        }
        if (compressType < 0)
            return UsageError("--compress: unknown compression '" + opts.compress + "' (none, lzw2, deflate or bzip2)");
    }
    if (pFS->format == DiskImg::kFormatNuFX) {
        if (compressType >= 0 && compressType != 3)
            return UsageError("--compress: a new file archive is empty; its new records are compressed as the "
                              "archive's own records are (LZW/2 for a new one)");
        return CreateFileArchive(opts);
    }
    if (opts.size.empty())
        return UsageError("--size is required");

    uint64_t bytes = 0;
    if (!ParseImageSize(opts.size, &bytes) || bytes == 0)
        return UsageError("--size: '" + opts.size + "' is not a size (a block count, or a number with b, k, m or g)");
    if (bytes > kMaxImageBytes)
        return UsageError("--size: '" + opts.size + "' is too large");

    DiskImg::OuterFormat outer;
    const ContainerChoice* pContainer;
    if (!opts.format.empty()) {
        std::string fmt = Lower(opts.format);
        outer = TakeOuterSuffix(&fmt);
        if (fmt == "fdi")
            return Fail(image, kFDIRefusal);
        pContainer = FindContainer(fmt);
        if (pContainer == nullptr)
            return UsageError("--format: unknown format '" + opts.format +
                              "' (po, do, d13, 2mg, hdv, dc42, nib, nb2, app, ddd or sdk, optionally "
                              "followed by .gz or .zip)");
    } else {
        std::string fileName = Lower(FileNameOnly(image));
        outer = TakeOuterSuffix(&fileName);
        const size_t dot = fileName.find_last_of('.');
        const std::string ext = dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
        if (ext == "fdi")
            return Fail(image, kFDIRefusal);
        pContainer = FindContainerByExtension(ext, pFS->format);
        if (pContainer == nullptr)
            pContainer = FindContainer(pFS->format == DiskImg::kFormatDOS33 ? "do" : "po");
    }

    const bool isNibble = pContainer->layout == Layout::kNibbles;
    if (opts.volumeNumber != -1) {
        if (opts.volumeNumber < 1 || opts.volumeNumber > 254)
            return UsageError("--volume-number: must be from 1 to 254");
        if (pFS->format != DiskImg::kFormatDOS33 && !isNibble)
            return UsageError("--volume-number: only DOS 3.3 volumes and nibble images carry a volume number");
    }

    // Geometry from the size.
    long numBlocks = 0, numTracks = 0, numSectors = 0;
    const NibbleDescr* pNibbleDescr = nullptr;
    switch (pContainer->layout) {
    case Layout::kBlocks:
        if (bytes % DiskImg::kBlockSize != 0)
            return UsageError(std::string("--size: ") + pContainer->name +
                              " images are a whole number of 512-byte blocks");
        numBlocks = (long) (bytes / DiskImg::kBlockSize);
        break;
    case Layout::kThirteenSector:
        if (bytes % DiskImg::kTrackLen13 != 0)
            return UsageError("--size: 13-sector images are a whole number of 3328-byte tracks (113.75k for 35)");
        numTracks = (long) (bytes / DiskImg::kTrackLen13);
        numSectors = 13;
        break;
    case Layout::kNibbles:
        if (bytes % DiskImg::kTrackLen16 == 0) {
            numTracks = (long) (bytes / DiskImg::kTrackLen16);
            numSectors = 16;
            pNibbleDescr = DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std);
        } else if (bytes % DiskImg::kTrackLen13 == 0) {
            numTracks = (long) (bytes / DiskImg::kTrackLen13);
            numSectors = 13;
            pNibbleDescr = DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS32Std);
        } else {
            return UsageError("--size: nibble images hold whole tracks of 16 sectors (4k) or 13 sectors (3.25k)");
        }
        break;
    }

    // HFS volumes start at 800 KB; the library only says "generic error" for a smaller one.
    constexpr long kMinHFSBlocks = 1600;
    if (pFS->format == DiskImg::kFormatMacHFS && numBlocks < kMinHFSBlocks)
        return UsageError("--size: HFS volumes need at least 1600 blocks (800k)");

    const DiskImg::SectorOrder order = pFS->format == DiskImg::kFormatDOS33 ? pContainer->dosOrder : pContainer->order;
    DiskImg::FSFormat generic;
    switch (order) {
    case DiskImg::kSectorOrderDOS:
        generic = DiskImg::kFormatGenericDOSOrd;
        break;
    case DiskImg::kSectorOrderPhysical:
        generic = DiskImg::kFormatGenericPhysicalOrd;
        break;
    default:
        generic = DiskImg::kFormatGenericProDOSOrd;
        break;
    }

    const std::string volNameText = opts.name.empty() ? DefaultVolumeName(image) : opts.name;
    bool exact = true;
    const std::string volName = UTF8ToMacRoman(volNameText, &exact);
    if (!exact)
        return UsageError("--name: '" + volNameText + "' has characters an Apple II volume name cannot hold");

    // A failure after the library created the file leaves a partial image; only a file this call
    // made is removed, never one that was there before.
    struct stat sb;
    const bool existed = lstat(image.c_str(), &sb) == 0;
    auto img = std::make_unique<DiskImg>();
    std::unique_ptr<DiskFS> pDiskFS;
    auto failed = [&](const std::string& message) {
        pDiskFS.reset();
        img.reset();
        if (!existed)
            unlink(image.c_str());
        return Fail(image, message);
    };

    if (opts.volumeNumber != -1)
        img->SetDOSVolumeNum(opts.volumeNumber);
    if (compressType >= 0) {
        if (pContainer->fileFormat != DiskImg::kFileFormatNuFX)
            return UsageError("--compress: only NuFX archives (sdk, shk) are compressed");
        img->SetNuFXCompressType(compressType);
    }
    DIError dierr;
    const char* storageName = volName.c_str();
    if (pContainer->layout == Layout::kBlocks) {
        dierr = img->CreateImage(image.c_str(), storageName, outer, pContainer->fileFormat, pContainer->physical,
                                 nullptr, order, generic, numBlocks, pContainer->physical == DiskImg::kPhysicalFormatSectors);
    } else {
        dierr = img->CreateImage(image.c_str(), storageName, outer, pContainer->fileFormat, pContainer->physical,
                                 pNibbleDescr, order, generic, numTracks, numSectors, !isNibble);
    }
    if (dierr != kDIErrNone) {
        if (existed)
            return Fail(image, DIStrError(dierr));
        if (dierr == kDIErrUnrecognizedImage || dierr == kDIErrUnsupportedFileFmt)
            return failed(std::string("cannot create a \"") + DiskImg::ToString(pContainer->fileFormat) +
                          "\" container: " + DIStrError(dierr));
        return failed(ErrorText("cannot create the image", dierr));
    }

    if (pFS->format != DiskImg::kFormatUnknown) {
        if (opts.volumeNumber != -1)
            img->SetDOSVolumeNum(opts.volumeNumber);
        // DOS 3.3 takes the name "DOS" as the request for its system tracks; other names make a data disk.
        const char* formatName = volName.c_str();
        if (pFS->format == DiskImg::kFormatDOS33 && opts.name.empty())
            formatName = nullptr;
        dierr = img->FormatImage(pFS->format, formatName);
        if (dierr == kDIErrInvalidFileName)
            return failed("cannot format " + FSFormatName(pFS->format) + " with the volume name '" + volNameText +
                          "': " + DIStrError(dierr) + (opts.name.empty() ? " (choose one with --name)" : ""));
        if (dierr != kDIErrNone)
            return failed("cannot format " + FSFormatName(pFS->format) + ": " + DIStrError(dierr));

        pDiskFS.reset(img->OpenAppropriateDiskFS(false));
        if (pDiskFS == nullptr)
            return failed(ErrorText("cannot read the new volume", kDIErrUnsupportedFSFmt));
        dierr = pDiskFS->Initialize(img.get(), DiskFS::kInitModeFull);
        if (dierr != kDIErrNone)
            return failed(ErrorText("cannot read the new volume", dierr));
    }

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

    dierr = img->FlushImage(DiskImg::kFlushAll);
    if (dierr != kDIErrNone)
        return failed(ErrorText("cannot write the image", dierr));
    pDiskFS.reset();
    dierr = img->CloseImage();
    if (dierr != kDIErrNone)
        return failed(ErrorText("cannot close the image", dierr));
    img.reset();

    printf("Created %s: %s\n", image.c_str(), summary.c_str());
    fflush(stdout);
    return kExitOK;
}

}  // namespace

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
    if (pos == 0)
        return false;
    uint64_t frac = 0, fracScale = 1;
    if (pos < text.size() && text[pos] == '.') {
        pos++;
        const size_t fracStart = pos;
        while (pos < text.size() && isdigit((unsigned char) text[pos])) {
            if (fracScale > 1000000000ull)
                return false;
            frac = frac * 10 + (uint64_t) (text[pos] - '0');
            fracScale *= 10;
            pos++;
        }
        if (pos == fracStart)
            return false;
    }
    const std::string unit = Lower(text.substr(pos));
    uint64_t multiplier;
    if (unit.empty()) {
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
    if (frac * multiplier % fracScale != 0)
        return false;
    *pBytes = whole * multiplier + frac * multiplier / fracScale;
    return true;
}

void AddCreateVerb(CLI::App& app, VerbAction* pAction)
{
    auto opts = std::make_shared<CreateOptions>();
    CLI::App* cmd = app.add_subcommand("create", "Create a new image file, formatted or blank");
    cmd->add_option("IMAGE", opts->image, "New image file (must not exist)")->required();
    cmd->add_option("--fs", opts->fs, "File system: prodos, dos33, pascal, hfs, nufx (a file archive) or none")
        ->required();
    cmd->add_option("--size", opts->size,
                    "Size: a block count (1600), or bytes with b, k, m or g (140k, 800k, 32m); not for nufx");
    cmd->add_option("--compress", opts->compress,
                    "NuFX compression of the disk (sdk): none, lzw2 (default), deflate or bzip2");
    cmd->add_option("--format", opts->format,
                    "Container: po, do, d13, 2mg, hdv, dc42, nib, nb2, app, ddd or sdk, optionally with "
                    ".gz or .zip (default: from the file name's extension)");
    cmd->add_option("--name", opts->name,
                    "Volume name (default: the file name without its extension); for dos33, DOS writes the "
                    "DOS system tracks");
    cmd->add_option("--volume-number", opts->volumeNumber, "DOS volume number, 1 to 254 (default 254)");
    cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunCreate(*opts); }; });
}

}  // namespace korvane
