/*
 * DiskImgAnalysis.cpp: opening an image and working out what it holds: the outer layer, the
 * container (by extension, then by probing), the geometry and the file system.
 *
 * The four detection tables (extension hints, container probe order, file-system test order,
 * file-system classes) are here and nowhere else; adding a format is adding a row.
 */
#include "DiskImgDetail.h"
#include "GFDJournal.h"
#include "GFDMapped.h"

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace DiskImgLib {

namespace {

/* ---------------------------------------------------------------------------------------------- */
/* Containers */

typedef DIError (*ContainerTestFunc)(GenericFD* pGFD, di_off_t wrappedLength);
// The caller owns the object returned. The NuFX factory reads its compression type from pImg, so a
// caller asking for NuFX must pass an image; the WOZ one accepts null.
typedef ImageWrapper* (*ContainerFactory)(const DiskImg* pImg);

// One row joins a container's test to the class that unwraps it. The same table serves opening,
// which runs test before create, and image creation, which goes straight to create through
// CreateImageWrapper.
struct ContainerEntry {
    DiskImg::FileFormat format;
    bool nibble;                  // the unadorned nibble and sector containers share a file format
    ContainerTestFunc test;
    ContainerFactory create;
};

/* Every container the library reads or creates. */
const ContainerEntry kContainers[] = {
    { DiskImg::kFileFormatUnadorned, false, WrapperUnadornedSector::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperUnadornedSector; } },
    { DiskImg::kFileFormatUnadorned, true, WrapperUnadornedNibble::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperUnadornedNibble; } },
    { DiskImg::kFileFormatSim2eHDV, false, WrapperSim2eHDV::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperSim2eHDV; } },
    { DiskImg::kFileFormatDiskCopy42, false, WrapperDiskCopy42::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperDiskCopy42; } },
    { DiskImg::kFileFormat2MG, false, Wrapper2MG::Test,
      [](const DiskImg*) -> ImageWrapper* { return new Wrapper2MG; } },
    { DiskImg::kFileFormatNuFX, false, WrapperNuFX::Test,
      [](const DiskImg* pImg) -> ImageWrapper* {
          // The compression type has to be carried over here, because callers afterwards hold a
          // plain ImageWrapper pointer, and the NuFX setter is called on the concrete class.
          WrapperNuFX* pWrapper = new WrapperNuFX;
          pWrapper->SetCompressType(pImg->GetNuFXCompressType());
          return pWrapper;
      } },
    { DiskImg::kFileFormatDDD, false, WrapperDDD::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperDDD; } },
    { DiskImg::kFileFormatTrackStar, false, WrapperTrackStar::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperTrackStar; } },
    { DiskImg::kFileFormatFDI, false, WrapperFDI::Test,
      [](const DiskImg*) -> ImageWrapper* { return new WrapperFDI; } },
    { DiskImg::kFileFormatWoz, false, WrapperWoz::Test,
      [](const DiskImg* pImg) -> ImageWrapper* {
          // Without an image to ask, the wrapper is built for 16 sectors per track.
          return new WrapperWoz(pImg != nullptr ? pImg->GetNumSectPerTrack() : 16);
      } },
};

const ContainerEntry* FindContainer(DiskImg::FileFormat format, bool nibble)
{
    for (const ContainerEntry& ce : kContainers) {
        // The nibble flag counts for unadorned files alone. Asking for NuFX with nibble set still
        // finds the NuFX row, while unadorned with nibble set finds WrapperUnadornedNibble and
        // without it WrapperUnadornedSector. A new format that needs two rows would have to be
        // added to this condition, or its second row would never be reached.
        if (ce.format == format && (format != DiskImg::kFileFormatUnadorned || ce.nibble == nibble))
            return &ce;
    }
    return nullptr;
}

// The type names are constants because both the extension table and the type table use them; a
// spelling that differed between the two would leave an extension pointing at a type nobody
// describes.
constexpr const char kMimeDisk[] = "application/x-apple2-disk-image";
constexpr const char kMimeNibble[] = "application/x-apple2-nibble-image";
constexpr const char kMime2IMG[] = "application/x-apple2-2img";
constexpr const char kMimeDiskCopy[] = "application/x-apple2-diskcopy-image";
constexpr const char kMimeNuFX[] = "application/x-apple2-nufx-disk";
constexpr const char kMimeTrackStar[] = "application/x-apple2-trackstar-image";
constexpr const char kMimeDDD[] = "application/x-apple2-ddd-image";
constexpr const char kMimeFDI[] = "application/x-apple2-fdi-image";
constexpr const char kMimeWoz[] = "application/x-apple2-woz-image";
constexpr const char kMimeBinaryII[] = "application/x-apple2-binary2";

/*
 * File extensions, in the order opening tries them. Generic names that other systems use too (.img,
 * .raw, .image, .dc6) get no desktop type of their own.
 */
const ExtensionFacts kExtensions[] = {
    { "2mg", DiskImg::kFileFormat2MG, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMime2IMG },
    { "2img", DiskImg::kFileFormat2MG, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMime2IMG },
    { "shk", DiskImg::kFileFormatNuFX, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeNuFX },
    { "sdk", DiskImg::kFileFormatNuFX, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeNuFX },
    { "bxy", DiskImg::kFileFormatNuFX, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeNuFX },
    // Self-extracting: the archive follows the extractor's code.
    { "sea", DiskImg::kFileFormatNuFX, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeNuFX },
    { "hdv", DiskImg::kFileFormatSim2eHDV, false, ExtensionHint::kProbe, DiskImg::kSectorOrderUnknown, kMimeDisk },
    { "dsk", DiskImg::kFileFormatDiskCopy42, false, ExtensionHint::kProbe, DiskImg::kSectorOrderUnknown, kMimeDisk },
    { "dc", DiskImg::kFileFormatDiskCopy42, false, ExtensionHint::kProbe, DiskImg::kSectorOrderUnknown,
      kMimeDiskCopy },
    { "dc42", DiskImg::kFileFormatDiskCopy42, false, ExtensionHint::kNone, DiskImg::kSectorOrderUnknown,
      kMimeDiskCopy },
    { "image", DiskImg::kFileFormatDiskCopy42, false, ExtensionHint::kNone, DiskImg::kSectorOrderUnknown, nullptr },
    { "ddd", DiskImg::kFileFormatDDD, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeDDD },
    { "app", DiskImg::kFileFormatTrackStar, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown,
      kMimeTrackStar },
    { "fdi", DiskImg::kFileFormatFDI, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeFDI },
    { "woz", DiskImg::kFileFormatWoz, false, ExtensionHint::kRefuse, DiskImg::kSectorOrderUnknown, kMimeWoz },
    { "img", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderPhysical, nullptr },
    { "nib", DiskImg::kFileFormatUnadorned, true, ExtensionHint::kProbe, DiskImg::kSectorOrderUnknown, kMimeNibble },
    { "raw", DiskImg::kFileFormatUnadorned, true, ExtensionHint::kProbe, DiskImg::kSectorOrderUnknown, nullptr },
    { "do", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderDOS, kMimeDisk },
    { "d13", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderDOS, kMimeDisk },
    { "po", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderProDOS, kMimeDisk },
    { "dc6", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderProDOS, nullptr },
    // Raw HFS volumes, as Mac tools save them.
    { "hfs", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderProDOS, nullptr },
    // Binary II archives: found by probing, like any file without a container of its own.
    { "bny", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kNone, DiskImg::kSectorOrderUnknown, kMimeBinaryII },
    { "bqy", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kNone, DiskImg::kSectorOrderUnknown, kMimeBinaryII },
};

/* The name the application gives its own volume files: internal, never offered to users. */
const ExtensionFacts kPrivateExtensions[] = {
    { "ostrel-win-vol", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kNoTest, DiskImg::kSectorOrderProDOS,
      nullptr },
};

/* A ProDOS volume directory starts in block 2: no previous block, storage type $F. */
const SignatureByte kProDOSSignature[] = { { 1024, 0x00, 0xff }, { 1025, 0x00, 0xff }, { 1028, 0xf0, 0xf0 } };
// Each signature entry is an offset in the file, the expected value and a mask of the bits that
// count. In the ProDOS signature above, block 2 starts at 2 * 512 = 1024, and the mask 0xf0 at
// 1028 compares the high half of the byte and ignores the low half.
const SignatureByte k2IMGSignature[] = { { 0, '2', 0xff }, { 1, 'I', 0xff }, { 2, 'M', 0xff }, { 3, 'G', 0xff } };
/* "NuFile" with alternating high bits. */
const SignatureByte kNuFXSignature[] = { { 0, 0x4e, 0xff }, { 1, 0xf5, 0xff }, { 2, 0x46, 0xff },
                                         { 3, 0xe9, 0xff }, { 4, 0x6c, 0xff }, { 5, 0xe5, 0xff } };
/* A Binary II header: three ID bytes and the version byte at 18. */
const SignatureByte kBinaryIISignature[] = { { 0, 0x0a, 0xff }, { 1, 0x47, 0xff }, { 2, 0x4c, 0xff }, { 18, 0x02, 0xff } };

/* "WOZ" then the version digit, then FF 0A 0D 0A. */
const SignatureByte kWozSignature[] = { { 0, 'W', 0xff }, { 1, 'O', 0xff }, { 2, 'Z', 0xff }, { 4, 0xff, 0xff },
                                        { 5, 0x0a, 0xff }, { 6, 0x0d, 0xff }, { 7, 0x0a, 0xff } };

// A row with a null signature and count 0 has no fixed bytes to offer. Where there is a signature,
// the pointer and the std::size beside it must name the same array, or a reader of the table would
// run past its end or miss bytes.
const MimeTypeFacts kMimeTypes[] = {
    { kMimeDisk, "Apple II disk image", "media-floppy", kProDOSSignature, std::size(kProDOSSignature) },
    { kMimeNibble, "Apple II nibble disk image", "media-floppy", nullptr, 0 },
    { kMime2IMG, "Apple II 2IMG disk image", "media-floppy", k2IMGSignature, std::size(k2IMGSignature) },
    { kMimeDiskCopy, "DiskCopy 4.2 disk image", "media-floppy", nullptr, 0 },
    { kMimeNuFX, "NuFX (ShrinkIt) archive", "package-x-generic", kNuFXSignature, std::size(kNuFXSignature) },
    { kMimeTrackStar, "TrackStar Apple II disk image", "media-floppy", nullptr, 0 },
    { kMimeDDD, "DDD compressed Apple II disk image", "media-floppy", nullptr, 0 },
    { kMimeFDI, "FDI Apple II disk image", "media-floppy", nullptr, 0 },
    { kMimeWoz, "WOZ Apple II disk image", "media-floppy", kWozSignature, std::size(kWozSignature) },
    { kMimeBinaryII, "Binary II archive", "package-x-generic", kBinaryIISignature, std::size(kBinaryIISignature) },
};

// The extension in a row is what makes AnalyzeImageFile try that layer at all, through
// OuterExtension. A compression format added to kOuterFormats needs a row here too, or its test
// will not run for files bearing its extension.
const OuterFacts kOuterFacts[] = {
    { "gz", DiskImg::kOuterFormatGzip, "application/x-apple2-disk-image-gzip",
      "Apple II disk image (gzip-compressed)", "application/gzip" },
    { "zip", DiskImg::kOuterFormatZip, nullptr, nullptr, nullptr },
};

/*
 * Ways of creating an image, in the order the command line lists them and the new-image window
 * offers the titled ones. Where two rows claim an extension the first is the fallback.
 */
const CreateFacts kCreateFormats[] = {
    { "2mg", { "2mg", "2img" }, "2IMG (.2mg)", DiskImg::kFileFormat2MG, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderDOS, CreateLayout::kBlocks, false, 0, nullptr, nullptr, 0 },
    { "po", { "po", "dsk" }, "ProDOS-ordered (.po)", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, true, 0, nullptr, nullptr, 0 },
    { "hdv", { "hdv" }, "Sim //e HDV", DiskImg::kFileFormatSim2eHDV, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, false, 65536,
      "Set to block count maximum permitted for Disk Image", nullptr, 0 },
    { "do", { "do", "dsk" }, "DOS-ordered (.do)", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS, CreateLayout::kBlocks, true, 0, nullptr, nullptr, 0 },
    { "d13", { "d13" }, nullptr, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS, CreateLayout::kThirteenSector, false, 0, nullptr, nullptr, 0 },
    { "dc42", { "dc", "dc42" }, nullptr, DiskImg::kFileFormatDiskCopy42, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, false, 0, nullptr, nullptr, 1600 },
    { "nib", { "nib", "raw" }, "Nibble (.nib)", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6656,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, CreateLayout::kNibbles, false, 0, nullptr,
      nullptr, 0 },
    { "nb2", { "nb2" }, nullptr, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6384,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, CreateLayout::kNibbles, false, 0, nullptr,
      nullptr, 0 },
    { "app", { "app" }, nullptr, DiskImg::kFileFormatTrackStar, DiskImg::kPhysicalFormatNib525_Var,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, CreateLayout::kNibbles, false, 0, nullptr,
      nullptr, 0 },
    { "ddd", { "ddd" }, nullptr, DiskImg::kFileFormatDDD, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderDOS,
      DiskImg::kSectorOrderDOS, CreateLayout::kBlocks, false, 0, nullptr, nullptr, 280 },
    { "sdk", { "sdk", "shk" }, nullptr, DiskImg::kFileFormatNuFX, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, false, 0, nullptr, nullptr, 0 },
    // Flux images record a real disk's pulses; there is nothing to record for a new one.
    { "fdi", { "fdi" }, nullptr, DiskImg::kFileFormatFDI, DiskImg::kPhysicalFormatNib525_Var,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, CreateLayout::kNibbles, false, 0, nullptr,
      "FDI flux images can be opened but not created; choose another format", 0 },
    // WOZ 2: a 140 KB 5.25-inch disk of nibble tracks; the command line takes the 3.5-inch row for 800 KB.
    { "woz", { "woz" }, "WOZ 2, 5.25-inch (.woz)", DiskImg::kFileFormatWoz, DiskImg::kPhysicalFormatNib525_Var,
      DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical, CreateLayout::kNibbles, false, 0, nullptr,
      nullptr, 0 },
    { "woz35", { "woz" }, "WOZ 2, 3.5-inch (.woz)", DiskImg::kFileFormatWoz, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, false, 0, nullptr, nullptr,
      1600 },
    { "woz35ss", { "woz" }, nullptr, DiskImg::kFileFormatWoz, DiskImg::kPhysicalFormatSectors,
      DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, false, 0, nullptr, nullptr,
      800 },
};

// A row is just the key that FindContainer takes; the test itself stays in kContainers. The first
// success ends probing, so the order decides between tests that would both accept a file:
// unadorned nibble stands before unadorned sectors, and a file fitting both opens as nibbles.
struct ProbeEntry {
    DiskImg::FileFormat format;
    bool nibble;
};

/* Probe order when the extension does not decide. */
const ProbeEntry kProbeOrder[] = {
    { DiskImg::kFileFormatNuFX, false },
    { DiskImg::kFileFormatWoz, false },   // a signature, whatever the size (many are multiples of 512)
    { DiskImg::kFileFormatDiskCopy42, false },
    { DiskImg::kFileFormat2MG, false },
    { DiskImg::kFileFormatDDD, false },
    { DiskImg::kFileFormatSim2eHDV, false },
    { DiskImg::kFileFormatTrackStar, false },
    { DiskImg::kFileFormatFDI, false },
    { DiskImg::kFileFormatUnadorned, true },
    { DiskImg::kFileFormatUnadorned, false },
};

/* File archives: opened as a volume over the whole file when no disk container takes the file.
   Tried in this order after the disk containers' tests (a NuFX archive that holds one disk stays
   a disk). */
struct FileArchiveEntry {
    DiskImg::FSFormat format;
    DIError (*test)(GenericFD* pGFD, di_off_t length);
};

// Probing runs these rows as soon as the NuFX disk test, the first in kProbeOrder, has failed for
// a reason other than a bad checksum. They therefore come ahead of WOZ, DiskCopy and the other
// containers, and a test added here must not accept such files.
const FileArchiveEntry kFileArchives[] = {
    { DiskImg::kFormatNuFX, DiskFSNuFX::TestArchive },
    { DiskImg::kFormatBinaryII, DiskFSBinaryII::TestArchive },
};

/* Outer compression layers; their extensions are in kOuterFacts. */
struct OuterEntry {
    DiskImg::OuterFormat format;
    // Called only for a file whose extension belongs to this format, so the test confirms a name
    // and does not search for compression in general.
    DIError (*test)(GenericFD* pGFD, di_off_t outerLength);
    // Gives a new object that the caller owns. AnalyzeImageFile deletes it if Load fails and
    // otherwise keeps it in fpOuterWrapper.
    OuterWrapper* (*create)();
    bool mustMatch;     // a failed test ends the open instead of reading the file as it is
    const char* foundMsg;
};

// The last row has neither test nor factory. Loops over this table check the pointer they are
// about to call, so the row is passed over and an unknown format gives no wrapper.
const OuterEntry kOuterFormats[] = {
    { DiskImg::kOuterFormatGzip, OuterGzip::Test, []() -> OuterWrapper* { return new OuterGzip; }, false,
      "  DI found gz outer wrapper" },
    { DiskImg::kOuterFormatZip, OuterZip::Test, []() -> OuterWrapper* { return new OuterZip; }, true,
      "  DI found ZIP outer wrapper" },
    { DiskImg::kOuterFormatUnknown, nullptr, nullptr, false, nullptr },
};

/* ---------------------------------------------------------------------------------------------- */
/* File systems */

struct FSTestEntry {
    // The test receives the sector order and format by address and may change both. It reports
    // success with kDIErrNone, and the caller takes over the two values only then.
    FSTestFunc test;
    // Used as the format string of the log call with the sector order as its one argument, so it
    // must hold exactly one %d.
    const char* foundMsg;
    bool wide;    // an 800 KB disk read as 32-sector tracks (wide DOS 3.3, UNIDOS, OzDOS)
};

/* File-system tests in the order they are tried; the first success wins. */
const FSTestEntry kFSTests[] = {
    { DiskFSMacPart::TestFS, " DI found MacPart, order=%d", false },         // 1 MacPart
    { DiskFSMicroDrive::TestFS, " DI found MicroDrive, order=%d", false },   // 2 MicroDrive
    { DiskFSFocusDrive::TestFS, " DI found FocusDrive, order=%d", false },   // 3 FocusDrive
    { DiskFSCFFA::TestFS, " DI found CFFA, order=%d", false },               // 4 CFFA
    { DiskFSFAT::TestFS, " DI found MSDOS, order=%d", false },
    { DiskFSDOS33::TestFS, " DI found DOS3.x, order=%d", false },   // 6 DOS 3.x
    { DiskFSUNIDOS::TestWideFS, " DI found 'wide' DOS3.3, order=%d", true },   // 7 wide DOS
    { DiskFSUNIDOS::TestFS, " DI found UNIDOS, order=%d", true },           // 8 UNIDOS
    { DiskFSOzDOS::TestFS, " DI found OzDOS, order=%d", true },             // 9 OzDOS
    { DiskFSProDOS::TestFS, " DI found ProDOS, order=%d", false },   // 10 ProDOS
    { DiskFSPascal::TestFS, " DI found Pascal, order=%d", false },
    { DiskFSCPM::TestFS, " DI found CP/M, order=%d", false },
    { DiskFSRDOS::TestFS, " DI found RDOS 3.3, order=%d", false },   // 13 RDOS
    { DiskFSHFS::TestFS, " DI found HFS, order=%d", false },   // 14 HFS
    { DiskFSGutenberg::TestFS, " DI found Gutenberg, order=%d", false },   // 15 Gutenberg
    { nullptr, nullptr, false },
};

// Returns a new volume object that belongs to the caller; the factory does not tie it to an image.
typedef DiskFS* (*FSFactory)();

// Several formats may share one class: DOS 3.2 and 3.3 both use DiskFSDOS33, the three RDOS
// variants use DiskFSRDOS, and both CFFA layouts use DiskFSCFFA. The format kept in the image is
// what tells such variants apart.
struct FSClassEntry {
    DiskImg::FSFormat format;
    FSTestFunc overrideTest;    // test run by OverrideFormat; null: accepted without one
    FSFactory create;
};

/* The volume class for each file-system format. */
const FSClassEntry kFSClasses[] = {
    { DiskImg::kFormatProDOS, DiskFSProDOS::TestFS, []() -> DiskFS* { return new DiskFSProDOS; } },
    { DiskImg::kFormatDOS33, DiskFSDOS33::TestFS, []() -> DiskFS* { return new DiskFSDOS33; } },
    { DiskImg::kFormatDOS32, DiskFSDOS33::TestFS, []() -> DiskFS* { return new DiskFSDOS33; } },
    { DiskImg::kFormatPascal, DiskFSPascal::TestFS, []() -> DiskFS* { return new DiskFSPascal; } },
    { DiskImg::kFormatMacHFS, DiskFSHFS::TestFS, []() -> DiskFS* { return new DiskFSHFS; } },
    { DiskImg::kFormatCPM, DiskFSCPM::TestFS, []() -> DiskFS* { return new DiskFSCPM; } },
    { DiskImg::kFormatMSDOS, DiskFSFAT::TestFS, []() -> DiskFS* { return new DiskFSFAT; } },
    { DiskImg::kFormatRDOS33, DiskFSRDOS::TestFS, []() -> DiskFS* { return new DiskFSRDOS; } },
    { DiskImg::kFormatRDOS32, DiskFSRDOS::TestFS, []() -> DiskFS* { return new DiskFSRDOS; } },
    { DiskImg::kFormatRDOS3, DiskFSRDOS::TestFS, []() -> DiskFS* { return new DiskFSRDOS; } },
    { DiskImg::kFormatUNIDOS, DiskFSUNIDOS::TestFS, []() -> DiskFS* { return new DiskFSUNIDOS; } },
    { DiskImg::kFormatOzDOS, DiskFSOzDOS::TestFS, []() -> DiskFS* { return new DiskFSOzDOS; } },
    { DiskImg::kFormatCFFA4, DiskFSCFFA::TestFS, []() -> DiskFS* { return new DiskFSCFFA; } },
    { DiskImg::kFormatCFFA8, DiskFSCFFA::TestFS, []() -> DiskFS* { return new DiskFSCFFA; } },
    { DiskImg::kFormatMacPart, DiskFSMacPart::TestFS, []() -> DiskFS* { return new DiskFSMacPart; } },
    { DiskImg::kFormatMicroDrive, DiskFSMicroDrive::TestFS, []() -> DiskFS* { return new DiskFSMicroDrive; } },
    { DiskImg::kFormatFocusDrive, DiskFSFocusDrive::TestFS, []() -> DiskFS* { return new DiskFSFocusDrive; } },
    { DiskImg::kFormatGutenberg, nullptr, []() -> DiskFS* { return new DiskFSGutenberg; } },
    { DiskImg::kFormatNuFX, nullptr, []() -> DiskFS* { return new DiskFSNuFX; } },
    { DiskImg::kFormatBinaryII, nullptr, []() -> DiskFS* { return new DiskFSBinaryII; } },
    { DiskImg::kFormatUnknown, nullptr, nullptr },
};

const FSClassEntry* FindFSClass(DiskImg::FSFormat format)
{
    for (const FSClassEntry& fe : kFSClasses) {
        // The closing row has kFormatUnknown and no factory. Checking create first makes a search
        // for the unknown format end in null rather than in a row that cannot build anything.
        if (fe.create != nullptr && fe.format == format)
            return &fe;
    }
    return nullptr;
}

/* The row that steers opening for an extension; null when the extension leaves it to probing. */
const ExtensionFacts* FindExtensionHint(const char* ext)
{
    using Rows = std::span<const ExtensionFacts>;
    // The private table is searched here but is left out of ExtensionTable and OpenableExtensions,
    // so the application's own volume files open by name without the name ever being listed.
    for (const Rows table : { Rows(kExtensions), Rows(kPrivateExtensions) }) {
        for (const ExtensionFacts& ee : table) {
            // A matching row with kNone ends the search just as a missing one does: the caller
            // gets null and goes on to probing. Thus "dc42" is listed with a type, yet a file of
            // that name has its container found by content.
            if (ExtensionIs(ext, ee.ext))
                return ee.hint == ExtensionHint::kNone ? nullptr : &ee;
        }
    }
    return nullptr;
}

// Returns an empty string, not null, for a format without a row, because the result is handed
// directly to ExtensionIs.
const char* OuterExtension(DiskImg::OuterFormat format)
{
    for (const OuterFacts& of : kOuterFacts) {
        if (of.format == format)
            return of.ext;
    }
    return "";
}

// Generic formats name only a sector order, with no file system behind them. OverrideFormat
// therefore accepts them without a test, and OpenAppropriateDiskFS treats them like an unknown
// format.
bool IsGenericFormat(DiskImg::FSFormat format)
{
    return format == DiskImg::kFormatGenericPhysicalOrd || format == DiskImg::kFormatGenericProDOSOrd ||
           format == DiskImg::kFormatGenericDOSOrd || format == DiskImg::kFormatGenericCPMOrd;
}

// The three variants are recognised by one shared test that reports which of them it found.
// OverrideFormat uses this to spot a request for one variant that was answered with another.
bool IsRDOSFormat(DiskImg::FSFormat format)
{
    return format == DiskImg::kFormatRDOS33 || format == DiskImg::kFormatRDOS32 ||
           format == DiskImg::kFormatRDOS3;
}

}  // namespace

/* Used by image creation: the outer layer object for a compression format, or null. */
OuterWrapper* CreateOuterWrapper(DiskImg::OuterFormat format)
{
    for (const OuterEntry& oe : kOuterFormats) {
        // The caller owns the new wrapper. kOuterFormatNone has no row, so an image without
        // compression gets null here, which is not a failure by itself.
        if (oe.create != nullptr && oe.format == format)
            return oe.create();
    }
    return nullptr;
}

// Takes no nibble flag, since the two unadorned rows share one format and either of them answers
// the question.
bool HasContainer(DiskImg::FileFormat format)
{
    for (const ContainerEntry& ce : kContainers) {
        if (ce.format == format)
            return true;
    }
    return false;
}

/* Used by image creation: the container object for a file format. */
ImageWrapper* CreateImageWrapper(const DiskImg* pImg, DiskImg::FileFormat format, bool nibble)
{
    const ContainerEntry* pEntry = FindContainer(format, nibble);
    // Null means that no row exists for the format. The caller owns the result, and pImg must not
    // be null when the format is NuFX.
    return pEntry != nullptr ? pEntry->create(pImg) : nullptr;
}

/* Used by FormatImage: a fresh volume object for a format, or null. */
DiskFS* CreateDiskFSForFormat(DiskImg::FSFormat format)
{
    const FSClassEntry* pEntry = FindFSClass(format);
    // Null covers both an unlisted format and the unknown one. No file-system test is run here, so
    // this also serves a volume that has yet to be formatted.
    return pEntry != nullptr ? pEntry->create() : nullptr;
}


/* ---------------------------------------------------------------------------------------------- */
/* Format facts */

const ExtensionFacts* ExtensionTable(size_t* pCount)
{
    *pCount = std::size(kExtensions);
    // The array is static, so the pointer stays valid for the life of the program and must not be
    // freed. The order of rows carries meaning, as lookups take the first match.
    return kExtensions;
}

const MimeTypeFacts* MimeTypeTable(size_t* pCount)
{
    *pCount = std::size(kMimeTypes);
    return kMimeTypes;
}

const OuterFacts* OuterTable(size_t* pCount)
{
    *pCount = std::size(kOuterFacts);
    return kOuterFacts;
}

const CreateFacts* CreateTable(size_t* pCount)
{
    *pCount = std::size(kCreateFormats);
    return kCreateFormats;
}

// Picks between the two orders a creation row carries. The 2mg row gives DOS order for DOS 3.3 and
// ProDOS order for the rest; in the other rows both orders are the same, so the file system makes
// no difference.
DiskImg::SectorOrder CreateOrderFor(const CreateFacts& facts, DiskImg::FSFormat fsFormat)
{
    return fsFormat == DiskImg::kFormatDOS33 ? facts.dosOrder : facts.order;
}

// Finds the creation row in two passes: first by the row's own name, then by the extensions it
// claims. With no name given, rows marked as default compete instead. For "dsk" and a DOS-ordered
// file system, the po row claims the extension but is in ProDOS order, so it is kept as a
// fallback; the do row then matches the order and is returned. An extension that no row claims
// gives null.
const CreateFacts* FindCreateFacts(const char* nameOrExtension, DiskImg::FSFormat fsFormat)
{
    const bool byDefault = nameOrExtension == nullptr || nameOrExtension[0] == '\0';
    if (!byDefault) {
        // A name beats any claim to an extension and ignores the file system. This is why "woz"
        // always gives the 5.25-inch row, although woz35 and woz35ss claim the same extension;
        // those two are reached by their full names.
        for (const CreateFacts& cf : kCreateFormats) {
            if (ExtensionIs(nameOrExtension, cf.name))
                return &cf;
        }
    }
    // Several rows may claim an extension (".dsk"): the one laid down in the file system's own order wins.
    const FSFacts* pFS = FindFSFacts(fsFormat);
    // No creation row has an unknown order. If the file system has no facts, nothing can match
    // below, and the first row that claims the extension is used.
    const DiskImg::SectorOrder fsOrder = pFS != nullptr ? pFS->order : DiskImg::kSectorOrderUnknown;
    const CreateFacts* pFirst = nullptr;
    for (const CreateFacts& cf : kCreateFormats) {
        bool claims = byDefault && cf.isDefault;
        for (const char* ext : cf.extensions) {
            // The extension list has a fixed number of slots, and a row with fewer extensions
            // leaves the remaining ones null, so each slot is checked before it is compared.
            if (!byDefault && ext != nullptr && ExtensionIs(nameOrExtension, ext))
                claims = true;
        }
        if (!claims)
            continue;
        // The comparison uses the order the row would really use for this file system. With DOS
        // 3.3 the 2mg row thus counts as DOS-ordered, though its normal order is ProDOS.
        if (CreateOrderFor(cf, fsFormat) == fsOrder)
            return &cf;
        if (pFirst == nullptr)
            pFirst = &cf;
    }
    // Reached when no claiming row has the wanted order: the first of them is still usable, and
    // null is left for the case where nothing claimed the name.
    return pFirst;
}

const char* const* OpenableExtensions(size_t* pCount)
{
    // Built on the first call and kept for the life of the program, so the pointer handed out
    // stays valid and callers must not free it. The entries point at the string literals in the
    // tables. Extensions that are left to probing are included, because such files can be opened
    // too.
    static const std::vector<const char*> kAll = []() {
        std::vector<const char*> all;
        for (const ExtensionFacts& ee : kExtensions)
            all.push_back(ee.ext);
        for (const OuterFacts& of : kOuterFacts)
            all.push_back(of.ext);
        return all;
    }();
    *pCount = kAll.size();
    return kAll.data();
}

/* ---------------------------------------------------------------------------------------------- */
/* Opening */

DIError DiskImg::OpenImage(const char* pathName, char fssep, bool readOnly)
{
    // A data descriptor exists once an open has succeeded, which makes it the mark of an open
    // image. fpWrapperGFD cannot serve for this, since a failed analysis leaves it set.
    if (fpDataGFD != nullptr) {
        LOGI(" DI already open!");
        return kDIErrImageAlreadyOpen;
    }
    // The separator is a single character without a terminator. The precision in %.1s keeps the
    // log call from reading past it, and a zero separator prints as nothing.
    LOGI(" DI OpenImage '%s' '%.1s' ro=%d", pathName, &fssep, readOnly);
    fReadOnly = readOnly;

    if (fpWrapperGFD != nullptr) {
        // A failed earlier open left its descriptor behind; start over.
        delete fpWrapperGFD;
        fpWrapperGFD = nullptr;
    }
    // A change stopped earlier (a kill, a crash) is undone first, whoever opens the image next.
    bool rolledBack = false;
    // Has to come before the file is measured or opened, because undoing a change can alter both
    // its size and its contents. It runs for read-only opens as well, since a half-changed image
    // would be analysed wrongly either way.
    DIError recoverErr = GFDJournaledFile::Recover(pathName, &rolledBack);
    if (recoverErr != kDIErrNone)
        return recoverErr == kDIErrAccessDenied ? kDIErrUnfinishedChange : recoverErr;
    if (rolledBack)
        AddNote(kNoteInfo, "An unfinished change to this image (the program making it was stopped) was undone.");

    // A file to be changed is staged in memory when it is not too large, so that it is rewritten
    // whole through a temporary file on flush; a larger one is changed in place under a journal.
    struct stat sb;
    // Only a non-empty regular file is staged or journaled. Devices and empty files, or a path
    // that stat cannot read, go on to the plain open further down, which reports any error.
    if (!readOnly && stat(pathName, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) {
        std::unique_ptr<GenericFD> pHost;
        DIError dierr;
        // A file of exactly the maximum size is still staged; one byte more and it is journaled.
        if (sb.st_size <= GFDStagedFile::kMaxStagedSize) {
            GFDStagedFile::RemoveLeftovers(pathName);
            auto pStaged = std::make_unique<GFDStagedFile>();
            dierr = pStaged->Open(pathName);
            pHost = std::move(pStaged);
        } else {
            auto pJournaled = std::make_unique<GFDJournaledFile>();
            dierr = pJournaled->Open(pathName);
            // Failing to get exclusive access is final here. Going on to the plain open would
            // change the file in place without a journal while another program is using it.
            if (dierr == kDIErrNoExclusiveAccess)
                return dierr;
            pHost = std::move(pJournaled);
        }
        // Other failures of the staged or journaled open are not returned. Control falls through
        // to the plain GFDFile below, and the caller sees the result of that attempt.
        if (dierr == kDIErrNone) {
            // The descriptor is handed to the image before analysis and stays there if analysis
            // fails; the next open deletes it.
            fpWrapperGFD = pHost.release();
            return AnalyzeImageFile(pathName, fssep);
        }
    }
    // A file only read is read through a map where that saves system calls without keeping the
    // image resident (GFDMapped).
    std::unique_ptr<GFDFile> pFile;
    if (readOnly)
        pFile = std::make_unique<GFDMapped>();
    else
        pFile = std::make_unique<GFDFile>();
    DIError dierr = pFile->Open(pathName, readOnly);
    if (dierr != kDIErrNone)
        return dierr;
    fpWrapperGFD = pFile.release();
    return AnalyzeImageFile(pathName, fssep);
}

// Takes ownership of pGFD whatever the outcome. The path serves only to supply an extension and
// may be null, in which case the contents alone decide.
DIError DiskImg::OpenImageFromGFD(GenericFD* pGFD, const char* pathName, bool readOnly)
{
    // Wrapped before the checks so that the early returns delete the descriptor as well; a caller
    // must not touch it after the call, even on an error.
    std::unique_ptr<GenericFD> owned(pGFD);
    if (fpDataGFD != nullptr) {
        LOGI(" DI already open!");
        return kDIErrImageAlreadyOpen;
    }
    if (pGFD == nullptr)
        return kDIErrInvalidArg;
    LOGI(" DI OpenImage (stream) '%s' ro=%d", pathName != nullptr ? pathName : "", readOnly);
    fReadOnly = readOnly;
    delete fpWrapperGFD;
    fpWrapperGFD = owned.release();
    return AnalyzeImageFile(pathName != nullptr ? pathName : "", '\0');
}

// A buffer has no name and so no extension. That means the container is found by probing, and a
// gzip or zip layer is not looked for, since those tests are chosen by extension.
DIError DiskImg::OpenImageFromBufferRO(const uint8_t* buffer, long length)
{
    if (fpDataGFD != nullptr) {
        LOGI(" DI already open!");
        return kDIErrImageAlreadyOpen;
    }
    LOGI(" DI OpenImage %08lx %ld ro=%d", (unsigned long) (uintptr_t) buffer, length, 1);
    fReadOnly = true;
    auto pBuf = std::make_unique<GFDBuffer>();
    // The const is cast away because the one Open serves both kinds of buffer. The last argument
    // marks this one read-only, matching fReadOnly above.
    DIError dierr = pBuf->Open(const_cast<uint8_t*>(buffer), length, false, false, true);
    if (dierr != kDIErrNone)
        return dierr;
    delete fpWrapperGFD;
    fpWrapperGFD = pBuf.release();
    return AnalyzeImageFile("", '\0');
}

// Differs from the read-only form in the flag given to the buffer and in fReadOnly. The two must
// agree, as later steps consult fReadOnly to decide whether writing is allowed. Analysis may still
// turn it on, for instance for a damaged image.
DIError DiskImg::OpenImageFromBufferRW(uint8_t* buffer, long length)
{
    if (fpDataGFD != nullptr) {
        LOGI(" DI already open!");
        return kDIErrImageAlreadyOpen;
    }
    LOGI(" DI OpenImage %08lx %ld ro=%d", (unsigned long) (uintptr_t) buffer, length, 0);
    fReadOnly = false;
    auto pBuf = std::make_unique<GFDBuffer>();
    DIError dierr = pBuf->Open(buffer, length, false, false, false);
    if (dierr != kDIErrNone)
        return dierr;
    delete fpWrapperGFD;
    fpWrapperGFD = pBuf.release();
    return AnalyzeImageFile("", '\0');
}

// Works from the outside in: measure the file, remove a compression layer, choose the container by
// extension or by probing, then let the wrapper supply the data descriptor. On entry fpWrapperGFD
// must be set. Success leaves fpDataGFD, fLength, fPhysical and fFileFormat filled in; geometry
// and file system are left to AnalyzeImage.
DIError DiskImg::AnalyzeImageFile(const char* pathName, char fssep)
{
    const char* dotExt = FindExtension(pathName, fssep);
    std::string ext = dotExt != nullptr ? dotExt + 1 : "";
    LOGI(" DI AnalyzeImageFile '%s' '%c' ext='%s'", pathName, fssep != '\0' ? fssep : '0', ext.c_str());
    // Analysis starts from a blank state. The steps below set these fields as they go and rely on
    // finding them unknown.
    assert(fOuterFormat == kOuterFormatUnknown && fFileFormat == kFileFormatUnknown &&
           fPhysical == kPhysicalFormatUnknown);

    DIError dierr = fpWrapperGFD->Seek(0, kSeekEnd);
    if (dierr != kDIErrNone) {
        LOGI("  DI Couldn't seek to end of wrapperGFD");
        return dierr;
    }
    // The position at the end of the file is its length. Until a compression layer is found, the
    // outer and the wrapped length are the same; Load replaces the wrapped one with the unpacked
    // size.
    fOuterLength = fWrappedLength = fpWrapperGFD->Tell();
    if (fWrappedLength <= 0)
        return kDIErrUnrecognizedImage;

    /* Outer compression layer. */
    OuterWrapper* pOuter = nullptr;
    for (const OuterEntry& oe : kOuterFormats) {
        if (oe.test == nullptr || !ExtensionIs(ext.c_str(), OuterExtension(oe.format)))
            continue;
        DIError testErr = oe.test(fpWrapperGFD, fOuterLength);
        if (testErr != kDIErrNone) {
            // A file named .zip that fails the zip test ends the open with that error. A .gz file
            // that fails is taken as it is, with its extension unchanged and no outer layer.
            if (oe.mustMatch)
                return testErr;
            break;
        }
        LOGI("%s", oe.foundMsg);
        fOuterFormat = oe.format;
        pOuter = oe.create();
        if (oe.format == kOuterFormatGzip) {
            // disk.po.gz is treated as a .po file.
            std::string inner(FilenameOnly(pathName, fssep));
            // Cuts the last extension off the name and takes the one before it: "disk.po.gz"
            // becomes "disk.po" and gives "po". From "disk.gz" only "disk" remains, which has no
            // extension, so the container is left to probing.
            size_t dot = inner.rfind('.');
            inner.resize(dot != std::string::npos ? dot : inner.size());
            const char* innerExt = FindExtension(inner.c_str(), '\0');
            ext = innerExt != nullptr ? innerExt + 1 : "";
            LOGI("  DI after gz, ext='%s'", ext.c_str());
        }
        break;
    }
    if (pOuter == nullptr) {
        fOuterFormat = kOuterFormatNone;
    } else {
        GenericFD* pNewGFD = nullptr;
        // On success Load supplies a new descriptor over the unpacked data and its length. The
        // compressed file's own descriptor is still needed and is not closed.
        dierr = pOuter->Load(fpWrapperGFD, fOuterLength, fReadOnly, &fWrappedLength, &pNewGFD);
        if (dierr != kDIErrNone) {
            LOGI("  DW outer prep failed");
            delete pOuter;
            // Puts the format back to unknown so that it does not claim a layer whose wrapper has
            // just been deleted. fpWrapperGFD still points to the original file at this stage.
            fOuterFormat = kOuterFormatUnknown;
            return dierr;
        }
        // What could be unpacked is still opened, but read-only: writing would pack damaged data
        // again as if it were whole.
        if (pOuter->IsDamaged()) {
            AddNote(kNoteWarning, "The zip/gzip wrapper appears to be damaged.");
            fReadOnly = true;
        }
        fpOuterWrapper = pOuter;
        // From here on fpWrapperGFD means the unpacked data, so the container code below works the
        // same with or without compression. The descriptor of the compressed file moves to
        // fpOuterGFD; the two assignments must stay in this order or that pointer would be lost.
        fpOuterGFD = fpWrapperGFD;
        fpWrapperGFD = pNewGFD;
        if (fOuterFormat == kOuterFormatZip) {
            // For a zip the extension comes from the wrapper and replaces "zip". If there is none,
            // the empty string leaves the container to probing.
            const char* zipExt = pOuter->GetExtension();
            ext = zipExt != nullptr ? zipExt : "";
        }
    }

    /* Container by extension. */
    const ContainerEntry* pChosen = nullptr;
    const ExtensionFacts* pHint = FindExtensionHint(ext.c_str());
    if (pHint != nullptr) {
        const ExtensionFacts& ee = *pHint;
        const ContainerEntry* pEntry = FindContainer(ee.format, ee.nibble);
        if (ee.hint == ExtensionHint::kNoTest) {
            pChosen = pEntry;
        } else {
            // A hint naming a container without a row counts as a failed test, so it ends in a
            // refusal or in probing like any other mismatch.
            DIError testErr = pEntry != nullptr ? pEntry->test(fpWrapperGFD, fWrappedLength) : kDIErrGeneric;
            if (testErr == kDIErrNone) {
                // When the test fails for a kProbe extension, no branch below applies and pChosen
                // stays null, which sends the file on to probing. Only kRefuse extensions end the
                // open here.
                pChosen = pEntry;
            } else if (ee.hint == ExtensionHint::kRefuse) {
                // A NuFX header whose checksum fails is damage, whatever the archive holds.
                if (ee.format == kFileFormatNuFX && testErr == kDIErrBadChecksum)
                    return testErr;
                if (ee.format == kFileFormatNuFX) {
                    // The disk container has already turned the file down, so an archive that can
                    // be opened as one disk never gets here. Anything else that is a valid archive
                    // opens as a volume of files.
                    const DIError archiveErr = DiskFSNuFX::TestArchive(fpWrapperGFD, fWrappedLength);
                    if (archiveErr == kDIErrNone) {
                        LOGI(" AnalyzeImageFile found a NuFX file archive");
                        return OpenFileArchive(kFormatNuFX);
                    }
                    // A NuFX archive whose records are damaged says so, not just "unexpected".
                    if (archiveErr == kDIErrDamagedArchive || archiveErr == kDIErrBadChecksum)
                        return archiveErr;
                }
                if (ee.format == kFileFormatNuFX && testErr == kDIErrFileArchive)
                    return kDIErrFileArchive;
                LOGI(" DI file extension '%s' did not match contents", ext.c_str());
                return kDIErrUnexpectedContents;
            }
        }
        if (pChosen != nullptr) {
            LOGI(" DI scored hit on extension '%s'", ext.c_str());
            // The extension's order is a starting value that Prep may replace: "do" gives DOS
            // order and "po" ProDOS order. It is applied only if the hinted container was
            // accepted, since a name that was wrong about the container is no guide to the order.
            // Rows with an unknown order leave fOrder alone.
            if (ee.order != kSectorOrderUnknown)
                fOrder = ee.order;
        }
    }

    /* Probing. */
    if (pChosen == nullptr) {
        LOGI(" DI extension '%s' not useful, probing formats", ext.c_str());
        for (const ProbeEntry& pe : kProbeOrder) {
            const ContainerEntry* pEntry = FindContainer(pe.format, pe.nibble);
            if (pEntry == nullptr)
                continue;
            DIError testErr = pEntry->test(fpWrapperGFD, fWrappedLength);
            if (testErr == kDIErrNone) {
                pChosen = pEntry;
                break;
            }
            // Runs once, after the NuFX row. A bad checksum is kept out because the file has
            // already shown itself to be a damaged NuFX archive; it is returned as an error below.
            if (pe.format == kFileFormatNuFX && testErr != kDIErrBadChecksum) {
                for (const FileArchiveEntry& fa : kFileArchives) {
                    const DIError archiveErr = fa.test(fpWrapperGFD, fWrappedLength);
                    if (archiveErr == kDIErrNone) {
                        LOGI(" DI found a file archive (format %d)", fa.format);
                        return OpenFileArchive(fa.format);
                    }
                    // The file was recognised as an archive and found broken, so probing stops.
                    // Otherwise a later and less strict test could accept it as some kind of disk.
                    if (archiveErr == kDIErrDamagedArchive)
                        return archiveErr;
                }
            }
            // These errors mean the format was recognised but cannot be used, and they end the
            // search. Carrying on would let the unadorned tests at the end of the list take a
            // damaged container for raw sectors, with its header read as disk data.
            if ((pe.format == kFileFormatNuFX &&
                 (testErr == kDIErrFileArchive || testErr == kDIErrBadChecksum)) ||
                (pe.format == kFileFormatDiskCopy42 && testErr == kDIErrBadChecksum)) {
                return testErr;
            }
        }
        if (pChosen == nullptr) {
            LOGI(" DI couldn't figure out the file format");
            return kDIErrUnrecognizedImage;
        }
    }
    // Only a first guess, which Prep receives by address and may correct. The TrackStar row, for
    // example, is not marked nibble and starts out as sectors.
    fPhysical = pChosen->nibble ? kPhysicalFormatNib525_6656 : kPhysicalFormatSectors;

    /* Unwrap. */
    if (pChosen->format == kFileFormatFDI)
        fReadOnly = true;
    fpImageWrapper = pChosen->create(this);
    // Prep does the unwrapping: it creates the data descriptor and sets the data length, and may
    // also adjust physical format, order, DOS volume number and bad-block map.
    dierr = fpImageWrapper->Prep(fpWrapperGFD, fWrappedLength, fReadOnly, &fLength, &fPhysical, &fOrder,
                                 &fDOSVolumeNum, &fpBadBlockMap, &fpDataGFD);
    std::vector<std::pair<bool, std::string>> wrapperNotes;
    // Notes are collected before the result of Prep is checked, so whatever the wrapper had to say
    // about a failure reaches the user too. They go through "%s" because a percent sign in a note
    // must not be read as a format.
    fpImageWrapper->GetNotes(&wrapperNotes);
    for (const auto& note : wrapperNotes)
        AddNote(note.first ? kNoteWarning : kNoteInfo, "%s", note.second.c_str());
    if (dierr != kDIErrNone) {
        LOGI(" DI wrapper prep failed (err=%d)", dierr);
        fPhysical = kPhysicalFormatUnknown;
        return dierr;
    }
    // The image still opens, so that its files can be rescued, but read-only: writing it back
    // would give the damaged contents a fresh checksum.
    if (fpImageWrapper->IsDamaged()) {
        AddNote(kNoteWarning, "File checksum didn't match.");
        fReadOnly = true;
    }
    // Set last, so a known file format means that unwrapping succeeded. AnalyzeImage asserts on
    // it.
    fFileFormat = pChosen->format;
    return kDIErrNone;
}

/*
 * A file archive is a volume over the whole file: the data descriptor is a window on it, the
 * image has no sectors or blocks, and the file system is known without analysis.
 */
DIError DiskImg::OpenFileArchive(FSFormat format)
{
    auto pWindow = std::make_unique<GFDGFD>();
    DIError dierr = pWindow->Open(fpWrapperGFD, 0, fReadOnly);
    if (dierr != kDIErrNone)
        return dierr;
    fpDataGFD = pWindow.release();
    fLength = fWrappedLength;
    // Only NuFX has a file format of its own. A Binary II archive is recorded as unadorned, and
    // fFormat is what tells it from a raw disk.
    fFileFormat = format == kFormatNuFX ? kFileFormatNuFX : kFileFormatUnadorned;
    fPhysical = kPhysicalFormatSectors;
    fOrder = kSectorOrderProDOS;
    // With the format set here, AnalyzeImage returns early and neither works out a geometry nor
    // tries the disk file systems.
    fFormat = format;
    return kDIErrNone;
}

const char* DiskImg::GetHostPathName() const
{
    // There is no host path when the data passed through a compression layer, because the file's
    // bytes are then not the image's. The same holds before an open, and for an image opened
    // inside a parent, which has no wrapper descriptor.
    if (fpOuterWrapper != nullptr || fpWrapperGFD == nullptr)
        return nullptr;
    return fpWrapperGFD->GetPathName();
}

// Opens a run of blocks inside another image as an image of its own. It reads and writes through
// the parent's data, so the parent must stay open for as long as this one. For 1600 blocks from
// block 280, the window starts at byte 280 * 512 = 143360 and is 819200 bytes long.
DIError DiskImg::OpenImage(DiskImg* pParent, long firstBlock, long numBlocks)
{
    LOGI(" DI OpenImage parent=0x%08lx %ld %ld", (unsigned long) (uintptr_t) pParent, firstBlock, numBlocks);
    if (fpDataGFD != nullptr) {
        LOGI(" DW already open!");
        return kDIErrImageAlreadyOpen;
    }
    assert(pParent != nullptr && pParent->GetHasBlocks());
    // The range is the caller's duty and is asserted rather than reported. The end may equal the
    // parent's block count, which is a window reaching exactly to the end.
    assert(firstBlock >= 0 && numBlocks > 0 && firstBlock + numBlocks <= pParent->GetNumBlocks());

    fReadOnly = pParent->fReadOnly;
    auto pWindow = std::make_unique<GFDGFD>();
    // The cast comes before the multiplication so that the offset is worked out in di_off_t; where
    // long has 32 bits, a partition far into a large disk would otherwise overflow.
    DIError dierr = pWindow->Open(pParent->fpDataGFD, (di_off_t) firstBlock * kBlockSize, fReadOnly);
    if (dierr != kDIErrNone)
        return dierr;
    fpDataGFD = pWindow.release();
    fLength = fWrappedLength = fOuterLength = (di_off_t) numBlocks * kBlockSize;
    fOuterFormat = kOuterFormatNone;
    fFileFormat = kFileFormatUnadorned;
    fPhysical = pParent->fPhysical;
    // The window holds the parent's bytes unchanged, so it starts with the parent's physical
    // format and order. The file-system tests may settle on another order for this image alone.
    fOrder = pParent->fOrder;
    // Kept so that UpdateScanProgress can find a callback set on an enclosing image.
    fpParentImg = pParent;
    return kDIErrNone;
}

// The same kind of window, placed by tracks, for parents that have sectors. Bad ranges are
// returned as kDIErrInvalidArg, but firstSector must be 0, because a window begins on a track
// boundary.
DIError DiskImg::OpenImage(DiskImg* pParent, long firstTrack, long firstSector, long numSectors)
{
    LOGI(" DI OpenImage parent=0x%08lx %ld %ld %ld", (unsigned long) (uintptr_t) pParent, firstTrack,
         firstSector, numSectors);
    if (fpDataGFD != nullptr) {
        LOGI(" DW already open!");
        return kDIErrImageAlreadyOpen;
    }
    if (pParent == nullptr || firstTrack < 0 || numSectors <= 0 || !pParent->GetHasSectors())
        return kDIErrInvalidArg;
    assert(firstSector == 0);
    int spt = pParent->GetNumSectPerTrack();
    // Rounds up, so a partly used track counts as a whole one: with 16 sectors per track, 50
    // sectors take (50 + 15) / 16 = 4 tracks. The result is the track after the last one used, so
    // it may equal the parent's track count.
    long lastTrack = firstTrack + (numSectors + spt - 1) / spt;
    if (lastTrack > pParent->GetNumTracks())
        return kDIErrInvalidArg;

    fReadOnly = pParent->fReadOnly;
    auto pWindow = std::make_unique<GFDGFD>();
    DIError dierr = pWindow->Open(pParent->fpDataGFD, (di_off_t) firstTrack * spt * kSectorSize, fReadOnly);
    if (dierr != kDIErrNone)
        return dierr;
    fpDataGFD = pWindow.release();
    fLength = fWrappedLength = fOuterLength = (di_off_t) numSectors * kSectorSize;
    fOuterFormat = kOuterFormatNone;
    fFileFormat = kFileFormatUnadorned;
    fPhysical = pParent->fPhysical;
    fOrder = pParent->fOrder;
    fpParentImg = pParent;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Analysis */

DIError DiskImg::AnalyzeImage()
{
    assert(fpDataGFD != nullptr);
    // OpenFileArchive has already set the format, and the asserts below would not hold for it, so
    // archives must leave before them.
    if (IsFileArchiveFormat(fFormat)) {
        // No geometry: the volume is the archive's records.
        fFileSysOrder = fOrder;
        return kDIErrNone;
    }
    assert(fFileFormat != kFileFormatUnknown && fPhysical != kPhysicalFormatUnknown);
    assert(fFormat == kFormatUnknown && !fHasSectors && !fHasBlocks && !fHasNibbles);

    if (IsSectorFormat(fPhysical)) {
        // Must be checked first: zero is a multiple of every track length and would otherwise pass
        // as a disk of no tracks.
        if (fLength == 0) {
            LOGI(" DI zero-length disk images not allowed");
            return kDIErrWrongImageSize;
        }
        // 35 tracks of 13 sectors make 35 * 3328 = 116480 bytes. That is neither a multiple of a
        // 16-sector track nor of a 512-byte block, so without this case such a disk would be
        // refused as odd data.
        if (fLength == 35 * kTrackLen13) {
            fHasSectors = true;
            fNumSectPerTrack = 13;
            fNumTracks = 35;
        } else if (fLength % kTrackLen16 == 0) {
            fHasSectors = true;
            fNumSectPerTrack = 16;
            // A 140 KB image gives 143360 / 4096 = 35 tracks and an 800 KB image 819200 / 4096 =
            // 200. Any length that divides evenly is treated this way, including large volumes
            // that never had tracks.
            fNumTracks = fLength / kTrackLen16;
            if (fSectorPairing) {
                // Pairing leaves this volume half the tracks, which needs an even number to start
                // with.
                if (fNumTracks & 1) {
                    LOGI(" DI error: bad attempt at sector pairing");
                    assert(false);
                    return kDIErrInternal;
                }
                fNumTracks /= 2;
            }
        } else {
            if (fSectorPairing) {
                LOGI("GLITCH: sector pairing enabled, but fLength=%ld", (long) fLength);
                return kDIErrWrongImageSize;
            }
            if (fLength % kBlockSize != 0) {
                // Not a whole number of blocks: a container handed over odd data.
                LOGI(" DI odd data length %ld", (long) fLength);
                return kDIErrWrongImageSize;
            }
            // Whole blocks that do not fill 16-sector tracks get no track geometry. A volume of
            // 65535 blocks is one: it comes to 8191.875 tracks, so it can be addressed by block
            // only.
            fHasBlocks = true;
            fNumBlocks = fLength / kBlockSize;
        }
    } else if (IsNibbleFormat(fPhysical)) {
        fHasNibbles = true;
        fHasSectors = true;
        DIError dierr = AnalyzeNibbleData();
        // Tracks that no known sector layout fits do not make the open fail. The image keeps its
        // nibbles and loses its sectors, so tracks can still be read raw although no file system
        // can be found through sectors.
        if (dierr != kDIErrNone || fpNibbleDescr == nullptr) {
            fHasSectors = false;
            fNumSectPerTrack = -1;
            fOrder = kSectorOrderPhysical;
        } else {
            fNumSectPerTrack = fpNibbleDescr->numSectors;
            fOrder = kSectorOrderPhysical;
            // Such sectors can be read, but the image is made read-only because the descriptor in
            // use does not vouch for their data checksums.
            if (!fReadOnly && !fpNibbleDescr->dataVerifyChecksum) {
                LOGI("DI nibbleDescr does not verify data checksum, disabling writes");
                AddNote(kNoteInfo, "Sectors use non-standard data checksums; writing disabled.");
                fReadOnly = true;
            }
        }
    } else {
        assert(!"unknown physical format");
        return kDIErrInternal;
    }

    // A block is two sectors, so blocks exist only if a track holds an even number of them: 35
    // tracks of 16 sectors give 280 blocks. With 13 sectors a block would straddle two tracks, and
    // the disk stays without blocks.
    if (fHasSectors && (fNumSectPerTrack & 1) == 0) {
        fHasBlocks = true;
        fNumBlocks = fNumTracks * fNumSectPerTrack / 2;
    } else if (fHasBlocks && !fHasSectors && fSectorPairing) {
        if (fNumBlocks & 1) {
            assert(!"odd block count under sector pairing");
            return kDIErrInternal;
        }
        fNumBlocks /= 2;
    }
    assert(fHasSectors || fHasBlocks || fHasNibbles);

    (void) AnalyzeImageFS();
    LOGI(" DI AnalyzeImage tracks=%ld sectors=%d blocks=%ld fileSysOrder=%d", (long) fNumTracks,
         fNumSectPerTrack, (long) fNumBlocks, fFileSysOrder);
    LOGI("    hasBlocks=%d hasSectors=%d hasNibbles=%d", fHasBlocks, fHasSectors, fHasNibbles);
    return kDIErrNone;
}

// Runs the tests in table order and keeps the first success. Finding nothing is a normal result:
// the format becomes unknown and the return value is still kDIErrNone, so callers look at fFormat.
DIError DiskImg::AnalyzeImageFS()
{
    bool found = false;
    for (const FSTestEntry& te : kFSTests) {
        if (te.test == nullptr)
            continue;
        // Each test works on copies. A test that changes them and then fails leaves no trace, and
        // the next one starts from the image's own order and format.
        SectorOrder order = fOrder;
        FSFormat format = fFormat;
        if (te.test(this, &order, &format, DiskFS::kLeniencyNone) != kDIErrNone)
            continue;
        fOrder = order;
        fFormat = format;
        LOGI(te.foundMsg, fOrder);
        if (te.wide) {
            // The same data is described by tracks twice as long: 200 tracks of 16 sectors become
            // 100 tracks of 32, which is 3200 sectors either way. The block count is therefore
            // still right and is not worked out again.
            fNumSectPerTrack = 32;
            fNumTracks /= 2;
        }
        // DOS 3.2 and 3.3 share one test. Thirteen sectors per track is what marks the disk as
        // 3.2, so the format is corrected here, after the geometry is known.
        if (fFormat == kFormatDOS33 && fNumSectPerTrack == 13)
            fFormat = kFormatDOS32;
        found = true;
        break;
    }
    if (!found) {
        fFormat = kFormatUnknown;
        LOGI(" DI no recognizeable filesystem found (fOrder=%d)", fOrder);
    }
    // Depends on the final format and order, so it has to come after both are settled;
    // OverrideFormat calculates it anew for the same reason.
    fFileSysOrder = CalcFSSectorOrder();
    return kDIErrNone;
}

// Lets the caller replace the detected format and order. The physical format cannot be changed and
// must be the one already in use. Nothing is stored until all checks have passed, so a refused
// override leaves the image as it was.
DIError DiskImg::OverrideFormat(PhysicalFormat physical, FSFormat format, SectorOrder order)
{
    LOGI(" DI override: physical=%d format=%d order=%d", physical, format, order);
    if (physical < kPhysicalFormatSectors || physical > kPhysicalFormatNib525_Var)
        return kDIErrUnsupportedPhysicalFmt;
    if (physical != fPhysical)
        return kDIErrInvalidArg;
    if (format == fFormat && order == fOrder) {
        LOGI("  DI override matches existing, ignoring");
        return kDIErrNone;
    }

    // Unknown and generic formats make no claim about the contents, so there is nothing to test
    // and any order is accepted with them.
    if (format != kFormatUnknown && !IsGenericFormat(format)) {
        const FSClassEntry* pEntry = FindFSClass(format);
        // A format whose row has no test is turned down here along with unlisted ones. This
        // applies to Gutenberg, NuFX and Binary II.
        if (pEntry == nullptr || pEntry->overrideTest == nullptr)
            return kDIErrUnsupportedFSFmt;
        SectorOrder testOrder = order;
        FSFormat testFormat = format;
        // Uses high leniency where detection uses none: the caller has named the file system, so a
        // damaged volume may pass that detection would not take on its own.
        DIError dierr = pEntry->overrideTest(this, &testOrder, &testFormat, DiskFS::kLeniencyHigh);
        // The shared RDOS test succeeds for any variant. If it found a different one from the one
        // asked for, the request counts as not found rather than being changed silently.
        if (dierr == kDIErrNone && IsRDOSFormat(format) && testFormat != format)
            dierr = kDIErrFilesystemNotFound;
        if (dierr != kDIErrNone) {
            LOGI(" DI override failed");
            return dierr;
        }
        // The test may have found the file system in some other sector order. Storing the
        // requested one would scramble each read, so the caller is told that the order is the
        // problem.
        if (testOrder != order)
            return kDIErrBadOrdering;
    }

    fFormat = format;
    fOrder = order;
    fFileSysOrder = CalcFSSectorOrder();
    LOGI(" DI override accepted");
    return kDIErrNone;
}

// Returns a new volume object that the caller owns, or null. For an unknown or generic format
// allowUnknown decides between a DiskFSUnknown and null; a known format without a class gives null
// in either case.
DiskFS* DiskImg::OpenAppropriateDiskFS(bool allowUnknown)
{
    if (fFormat == kFormatUnknown || IsGenericFormat(fFormat))
        return allowUnknown ? new DiskFSUnknown : nullptr;
    DiskFS* pDiskFS = CreateDiskFSForFormat(fFormat);
    if (pDiskFS == nullptr)
        LOGI("WARNING: unhandled DiskFS case %d", fFormat);
    return pDiskFS;
}

/* ---------------------------------------------------------------------------------------------- */
/* Scan progress */

void DiskImg::SetScanProgressCallback(ScanProgressCallback func, void* cookie)
{
    // A null callback switches reporting off for this image only; UpdateScanProgress then looks
    // for one on its parents. The counter, message and time start afresh, so nothing from an
    // earlier scan is shown.
    fpScanProgressCallback = func;
    fScanProgressCookie = cookie;
    fScanCount = 0;
    fScanMsg[0] = '\0';
    fScanLastMsgWhen = time(nullptr);
}

// Returns the callback's answer, or true if nobody was called, so a scan without a listener
// carries on. A new message is reported at once, while a null string only counts one more step.
bool DiskImg::UpdateScanProgress(const char* newStr)
{
    DiskImg* pImg = this;
    // Takes the nearest image, from this one outwards, that has a callback. The message, count and
    // time used below belong to that image, so volumes nested in one disk share a single progress
    // display.
    while (pImg != nullptr && pImg->fpScanProgressCallback == nullptr)
        pImg = pImg->fpParentImg;
    if (pImg == nullptr)
        return true;

    bool result;
    time_t now = time(nullptr);
    if (newStr != nullptr) {
        strncpy(pImg->fScanMsg, newStr, sizeof(pImg->fScanMsg) - 1);
        // strncpy adds no terminator when the text fills the space it was given, so the last byte
        // is set by hand and a long message is cut short.
        pImg->fScanMsg[sizeof(pImg->fScanMsg) - 1] = '\0';
        pImg->fScanCount = 0;
        result = pImg->fpScanProgressCallback(pImg->fScanProgressCookie, pImg->fScanMsg, 0);
    } else {
        pImg->fScanCount++;
        // Limits plain steps to one report per clock second; skipped ones are still counted. If
        // 500 steps fall in the second of the last report and the next in a later one, the
        // callback runs once, with a count of 501.
        if (now == pImg->fScanLastMsgWhen)
            return true;
        result = pImg->fpScanProgressCallback(pImg->fScanProgressCookie, pImg->fScanMsg, pImg->fScanCount);
    }
    // Stored after a real report only. Updating it on skipped steps as well would not change the
    // limit but would hide when the listener was last called.
    pImg->fScanLastMsgWhen = now;
    return result;
}

}  // namespace DiskImgLib
