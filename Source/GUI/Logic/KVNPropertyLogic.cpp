/*
 * KVNPropertyLogic.cpp: types, access, volume names and new images, as the windows edit them.
 */
#include "KVNPropertyLogic.h"

#include "KVNDocument.h"
#include "ModelLog.h"

#include "DiskImg.h"

using DiskImgLib::DiskImg;

namespace {

// Translates between what the editing windows hold and the values the model stores: file types,
// access bits, volume names and the parameters of a new image. The info and change-types windows
// share one type editor, which load or begin must fill before updateOptions shows it and before
// applyChanges or valuesToStore reads the widgets back through getOptions. The volume-name and
// new-image functions are static and keep no state between calls, so file system and format are
// passed in again. Nothing here writes to a disk image; results go back to the caller as values.
constexpr uint32_t kMaxProDOSBlocks = 65536;
constexpr uint32_t kMaxHFSBlocks = 4194303;
// Equals the ProDOS limit, so in newPlatter this second check can bite only on HFS, whose own
// limit is far higher.
constexpr uint32_t kMaxHDVBlocks = 65536;

const char* const kInvalidBlockCount = "Invalid block count";

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* The two ways of giving a type */

KVNTypeView KVNTypeEditor::updateOptions() const
{
    KVNTypeView view;
    view.macWay = !isProDOSTypes;
    if (isProDOSTypes) {
        view.popupFilled = true;
        // The popup lists the 256 type names in numeric order, so the low byte is also the row:
        // type 0x06 selects row 6.
        view.fields.popupIndex = (int) (fileType & 0xFF);
        view.auxEditable = true;
        view.fields.auxText = StringPrintf("%04X", auxType & 0xFFFF);
        view.codesEditable = false;
    } else {
        view.popupFilled = false;
        // No row is selected; getOptions ignores a negative index, so this cannot overwrite the
        // Apple II type.
        view.fields.popupIndex = -1;
        view.auxEditable = false;
        view.codesEditable = true;
        view.fields.typeCodeText = KVNDocument::makeMacType(hfsFileType);
        view.fields.creatorCodeText = KVNDocument::makeMacType(hfsCreatorType);
    }
    return view;
}

// Shifts in four bytes, first character highest: "BIN" becomes 0x42494E20 with one space of
// padding. Empty text gives 0x20202020, not zero, and characters after the fourth are ignored. The
// casts to uint8_t keep bytes above 0x7F from sign-extending into the bytes already collected.
uint32_t KVNTypeEditor::fourCharCode(const std::string& text)
{
    uint32_t code = 0;
    for (size_t i = 0; i < 4; i++) {
        const uint8_t b = i < text.size() ? (uint8_t) text[i] : (uint8_t) ' ';
        code = code << 8 | b;
    }
    return code;
}

bool KVNTypeEditor::getOptions(const KVNTypeFields& fields, std::string* error)
{
    if (isProDOSTypes) {
        HexFormatter hex;
        std::optional<uint32_t> aux;
        std::string why;
        // A successful parse without a value counts as a failure too. This runs before any
        // assignment, so a refused aux text leaves the editor's type and aux type as they were.
        if (!hex.getObjectValue(&aux, fields.auxText, &why) || !aux) {
            if (error != nullptr)
                *error = "The aux type must be a hexadecimal value of up to four digits.";
            return false;
        }
        // An index outside 0 to 255, such as -1 for no selection, is not an error: the previous
        // file type stays.
        if (fields.popupIndex >= 0 && fields.popupIndex < 256)
            fileType = (uint32_t) fields.popupIndex;
        auxType = *aux;
    } else {
        // This way cannot fail, since text of any length yields a code.
        hfsFileType = fourCharCode(fields.typeCodeText);
        hfsCreatorType = fourCharCode(fields.creatorCodeText);
    }
    return true;
}

bool KVNTypeEditor::switchWay(bool macWay, const KVNTypeFields& fields, std::string* error)
{
    // The fields must be read while the old way is still set, because getOptions picks which
    // fields to read by it. If they are unreadable, the way stays as it is.
    if (!getOptions(fields, error))
        return false;
    // Only the flag changes. The values of the way being left stay in the editor, so switching
    // back shows them again.
    isProDOSTypes = !macWay;
    return true;
}

/* ---------------------------------------------------------------------------------------------- */
/* File info */

constexpr uint32_t KVNInfoWindowLogic::kAccessBits[6];
// Parallel to kAccessBits: title i names bit i, from "Destroy" for 0x80 to "Read" for 0x01.
// Reorder both together.
const char* const KVNInfoWindowLogic::kAccessTitles[6] = { "Destroy", "Rename", "Backup", "Invisible", "Write", "Read" };

void KVNInfoWindowLogic::load(const FileAttributes& attrs, uint32_t format, bool readOnly)
{
    diskFormat = format;
    // Missing attributes are loaded as zero, here and for the two types below.
    origAccess = attrs.filePermissions.value_or(0);
    newAccess = origAccess;
    hfsCheckBoxEnabled = format == DiskImg::kFormatMacHFS && !readOnly;
    origFileType = attrs.fileTypes.value_or(0);
    origAuxType = attrs.auxTypes.value_or(0);
    // The size of the type decides the way, not the disk format: an Apple II type fits in one
    // byte, while a four-character code such as 'TEXT' (0x54455854) is far larger. In that case
    // the aux type carries the creator code.
    if (origFileType > 255) {
        editor.isProDOSTypes = false;
        origHfsFileType = editor.hfsFileType = origFileType;
        origHfsCreatorType = editor.hfsCreatorType = origAuxType;
        // The unused way starts from zero. origFileType still holds the large code, so a later
        // switch to the Apple II way, whose popup gives at most 255, is seen as a change by
        // applyChanges.
        editor.fileType = editor.auxType = 0;
        hfsCheckBoxOn = true;
    } else {
        editor.isProDOSTypes = true;
        editor.fileType = origFileType;
        editor.auxType = origAuxType;
        origHfsFileType = origHfsCreatorType = editor.hfsFileType = editor.hfsCreatorType = 0;
        hfsCheckBoxOn = false;
    }
    controlsEnabled = !readOnly;
}

// An empty result has two meanings, told apart by *ok: true means there is nothing to store, false
// means the fields were unreadable and *error has the reason.
std::optional<KVNInfoWindowLogic::Applied> KVNInfoWindowLogic::applyChanges(uint32_t checkedAccessBits,
                                                                            const KVNTypeFields& fields, bool* ok,
                                                                            std::string* error)
{
    *ok = true;
    if (!editor.getOptions(fields, error)) {
        *ok = false;
        return std::nullopt;
    }
    newAccess = checkedAccessBits;
    bool accessChanged = false;
    if (newAccess != origAccess) {
        // Moves the baseline forward, so applying again with the same boxes checked does not count
        // as another access change.
        origAccess = newAccess;
        accessChanged = true;
    }
    uint32_t type, aux;
    if (editor.isProDOSTypes) {
        // A change of access alone is enough to go on; the unchanged type is then stored along
        // with it.
        if (editor.fileType == origFileType && editor.auxType == origAuxType && !accessChanged)
            return std::nullopt;
        type = editor.fileType;
        aux = editor.auxType;
    } else {
        if (editor.hfsFileType == origHfsFileType && editor.hfsCreatorType == origHfsCreatorType && !accessChanged)
            return std::nullopt;
        type = editor.hfsFileType;
        aux = editor.hfsCreatorType;
    }
    Applied applied;
    // Both ways share these two fields: a Macintosh type and creator go where the Apple II type
    // and aux type would, which is the layout load expects.
    applied.toStore.fileTypes = type;
    applied.toStore.auxTypes = aux;
    applied.toStore.filePermissions = newAccess;
    applied.texts = FileTypeConverter::convertFileType(type, aux, diskFormat);
    applied.accessText = FileTypeConverter::convertAccess(newAccess);
    return applied;
}

/* ---------------------------------------------------------------------------------------------- */
/* Change file types */

void KVNChangeWindowLogic::begin(uint32_t format)
{
    diskFormat = format;
    if (format == DiskImg::kFormatMacHFS) {
        hfsCheckBoxEnabled = true;
        hfsCheckBoxOn = true;
        editor.isProDOSTypes = false;
        editor.hfsFileType = MakeFourCC('B', 'I', 'N', 'A');
        editor.hfsCreatorType = MakeFourCC('p', 'd', 'o', 's');
        // The Apple II values are filled in on HFS as well, so that clearing the check box shows a
        // usable type at once. 0x06 is the ProDOS binary type, the counterpart of 'BINA'.
        editor.fileType = 0x06;
        editor.auxType = 0;
    } else {
        hfsCheckBoxEnabled = false;
        hfsCheckBoxOn = false;
        editor.isProDOSTypes = true;
        editor.fileType = 0x06;
        editor.auxType = 0x0000;
        editor.hfsFileType = editor.hfsCreatorType = 0;
    }
}

std::optional<std::pair<uint32_t, uint32_t>> KVNChangeWindowLogic::valuesToStore(const KVNTypeFields& fields,
                                                                                 bool checkBoxOn, std::string* error)
{
    if (!editor.getOptions(fields, error))
        return std::nullopt;
    // Codes are returned only when the disk is HFS, the box is on and the editor is in the
    // Macintosh way. Otherwise the pair is the Apple II type and aux type the editor holds.
    if (diskFormat == DiskImg::kFormatMacHFS && checkBoxOn && !editor.isProDOSTypes)
        return std::make_pair(editor.hfsFileType, editor.hfsCreatorType);
    return std::make_pair(editor.fileType, editor.auxType);
}

/* ---------------------------------------------------------------------------------------------- */
/* Volume name */

KVNRenameSetup KVNRenameWindowLogic::editVolumeName(uint32_t diskFormat, const std::string& volumeName)
{
    KVNRenameSetup setup;
    switch (diskFormat) {
    case DiskImg::kFormatProDOS:
    case DiskImg::kFormatPascal:
    case DiskImg::kFormatMacHFS:
        setup.nameEnabled = true;
        setup.nameText = volumeName;
        setup.numberEnabled = false;
        setup.focusNumber = false;
        break;
    case DiskImg::kFormatDOS33:
    case DiskImg::kFormatDOS32:
        setup.nameEnabled = false;
        setup.numberEnabled = true;
        // Drops a three-character prefix, so "DOS254" would put "254" in the field. The length
        // test matters because substr throws when the start lies past the end of the string.
        setup.numberText = volumeName.size() > 3 ? volumeName.substr(3) : std::string();
        setup.focusNumber = true;
        break;
    default:
        // The one case that turns off the change button; the others rely on its default of true.
        setup.nameEnabled = setup.numberEnabled = setup.changeEnabled = false;
        break;
    }
    return setup;
}

std::string KVNRenameWindowLogic::textToStore(uint32_t diskFormat, const std::string& nameText,
                                              const std::string& numberText)
{
    // Must name the same formats for which editVolumeName enables the number field, or the text of
    // a disabled field would be stored.
    if (diskFormat == DiskImg::kFormatDOS33 || diskFormat == DiskImg::kFormatDOS32)
        return numberText;
    return nameText;
}

std::string KVNRenameWindowLogic::nameRule(uint32_t diskFormat)
{
    switch (diskFormat) {
    case DiskImg::kFormatProDOS:
        return "A ProDOS volume name has 1 to 15 letters, digits and periods, and starts with a letter.";
    case DiskImg::kFormatDOS33:
    case DiskImg::kFormatDOS32:
        return "A DOS volume number is a number from 1 to 254.";
    case DiskImg::kFormatPascal:
        return "A Pascal volume name has 1 to 7 characters, without spaces or $ = ? , [ # :.";
    case DiskImg::kFormatMacHFS:
        return "An HFS volume name has 1 to 27 characters, without colons.";
    default:
        return "Volumes of this file system cannot be renamed here.";
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* New image */

const std::vector<std::string>& KVNNewPlatterLogic::fileSystems()
{
    // These strings are also keys: choicesFor and newPlatter compare them literally. "ProDOS" is
    // not compared but handled by the final else, so an unknown or misspelled name is treated as
    // ProDOS.
    static const std::vector<std::string> kNames = { "ProDOS", "DOS 3.3", "Pascal", "HFS" };
    return kNames;
}

KVNNewImageChoices KVNNewPlatterLogic::choicesFor(const std::string& fileSystem, bool isSizeSpecified)
{
    static const std::vector<std::string> kBlockFormats = { "2IMG (.2mg)", "ProDOS-ordered (.po)", "Sim //e HDV" };
    KVNNewImageChoices c;
    if (fileSystem == "DOS 3.3") {
        c.formats = { "DOS-ordered (.do)" };
        c.sizes = { "140 KB" };
        c.sizeCheckBoxEnabled = false;
        // DOS 3.3 and Pascal come in fixed sizes, so a size specified earlier under another file
        // system has to be dropped.
        c.clearsSpecifiedSize = true;
        c.sizeFieldEditable = false;
        c.volumeNumberEditable = true;
    } else if (fileSystem == "Pascal") {
        c.formats = kBlockFormats;
        c.sizes = { "140 KB", "800 KB" };
        c.sizeCheckBoxEnabled = false;
        c.clearsSpecifiedSize = true;
        c.sizeFieldEditable = false;
        c.volumeNumberEditable = false;
    } else if (fileSystem == "HFS") {
        c.formats = kBlockFormats;
        // With a specified size the list stays empty and the block field takes its place.
        if (!isSizeSpecified)
            c.sizes = { "800 KB", "1440 KB", "32 MB" };
        c.sizeCheckBoxEnabled = true;
        c.sizeFieldEditable = isSizeSpecified;
        c.volumeNumberEditable = false;
    } else {
        c.formats = kBlockFormats;
        if (!isSizeSpecified)
            c.sizes = { "140 KB", "800 KB", "1440 KB", "32 MB" };
        c.sizeCheckBoxEnabled = true;
        c.sizeFieldEditable = isSizeSpecified;
        c.volumeNumberEditable = false;
    }
    return c;
}

namespace {

// Blocks are 512 bytes: 140 KB is 140 * 1024 / 512 = 280. The texts must match the sizes offered
// by choicesFor; an unknown one gives 0 without an alert.
uint32_t BlocksForSize(const std::string& size)
{
    if (size == "140 KB")
        return 280;
    if (size == "800 KB")
        return 1600;
    if (size == "1440 KB")
        return 2880;
    if (size == "32 MB")
        return 65536;
    return 0;
}

// Takes 64 bits so that the comparison happens before narrowing; 4294967297 would otherwise wrap
// to 1 and pass. A count equal to the limit is accepted without an alert.
uint32_t Limited(uint64_t blocks, uint32_t limit, const char* message, KVNNewImagePlan* plan)
{
    if (blocks > limit) {
        plan->alerts.emplace_back(kInvalidBlockCount, message);
        return limit;
    }
    return (uint32_t) blocks;
}

}  // namespace

KVNNewImagePlan KVNNewPlatterLogic::newPlatter(const KVNNewImageRequest& req)
{
    KVNNewImagePlan plan;
    if (req.fileSystem == "DOS 3.3") {
        plan.attrs.fsFormat = DiskImg::kFormatDOS33;
        plan.blockCount = 280;
        plan.attrs.dos33Volume = req.volumeNumber;
    } else if (req.fileSystem == "Pascal") {
        plan.attrs.fsFormat = DiskImg::kFormatPascal;
        // Sizes other than "800 KB", including an empty text, fall back to 280 blocks.
        plan.blockCount = req.size == "800 KB" ? 1600 : 280;
    } else if (req.fileSystem == "HFS") {
        plan.attrs.fsFormat = DiskImg::kFormatMacHFS;
        plan.blockCount = req.sizeSpecified
                              ? Limited(req.specifiedBlocks, kMaxHFSBlocks,
                                        "Block count is set to the maximum permitted by HFS Format", &plan)
                              : BlocksForSize(req.size);
    } else {
        plan.attrs.fsFormat = DiskImg::kFormatProDOS;
        plan.blockCount = req.sizeSpecified
                              ? Limited(req.specifiedBlocks, kMaxProDOSBlocks,
                                        "Set block count to maximum permitted by FileSystem", &plan)
                              : BlocksForSize(req.size);
    }

    if (req.format == "2IMG (.2mg)") {
        plan.attrs.fileFormat = DiskImg::kFileFormat2MG;
        plan.attrs.sectorOrder = DiskImg::kSectorOrderProDOS;
        plan.extension = "2mg";
    } else if (req.format == "Sim //e HDV") {
        plan.attrs.fileFormat = DiskImg::kFileFormatSim2eHDV;
        plan.attrs.sectorOrder = DiskImg::kSectorOrderProDOS;
        plan.extension = "hdv";
        // Runs after the file system's limit and can add a second alert. An HFS request for
        // 5000000 blocks is first cut to 4194303, then to 65536; one for 100000 gets just the
        // second cut.
        plan.blockCount = Limited(plan.blockCount, kMaxHDVBlocks,
                                  "Set to block count maximum permitted for Disk Image", &plan);
    } else if (req.format == "DOS-ordered (.do)") {
        plan.attrs.fileFormat = DiskImg::kFileFormatUnadorned;
        plan.attrs.sectorOrder = DiskImg::kSectorOrderDOS;
        plan.extension = "do";
    } else {
        plan.attrs.fileFormat = DiskImg::kFileFormatUnadorned;
        plan.attrs.sectorOrder = DiskImg::kSectorOrderProDOS;
        plan.extension = "po";
    }
    // Needs the extension chosen above: location "/Disks", name "WORK" and the 2IMG format give
    // "/Disks/WORK.2mg".
    plan.path = req.location + "/" + req.name + "." + plan.extension;
    return plan;
}

// The current text is only tested for being empty; it is not itself returned.
std::string KVNNewPlatterLogic::initialLocation(const std::string& currentText, const std::string& defaultLocation,
                                                const std::string& currentDirectory)
{
    return currentText.empty() ? defaultLocation : currentDirectory;
}
