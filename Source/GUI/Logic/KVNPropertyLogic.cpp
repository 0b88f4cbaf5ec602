/*
 * KVNPropertyLogic.cpp: types, access, volume names and new images, as the windows edit them.
 */
#include "KVNPropertyLogic.h"

#include "KVNDocument.h"

#include "ImageConvert.h"
#include "ModelLog.h"

#include "DiskImg.h"

#include <algorithm>
#include <cctype>

using DiskImgLib::CreateFacts;
using DiskImgLib::CreateLayout;
using DiskImgLib::DiskImg;
using DiskImgLib::FSFacts;
using DiskImgLib::VolumeNameKind;

namespace {

const char* const kInvalidBlockCount = "Invalid block count";

/* The file system keeps Macintosh type and creator codes (the windows offer both ways of typing). */
bool KeepsMacCodes(uint32_t diskFormat)
{
    return FileTypeConverter::typeFamily(diskFormat) == DiskImgLib::TypeFamily::kMacCodes;
}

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
    origAccess = attrs.filePermissions.value_or(0);
    newAccess = origAccess;
    hfsCheckBoxEnabled = KeepsMacCodes(format) && !readOnly;
    origFileType = attrs.fileTypes.value_or(0);
    origAuxType = attrs.auxTypes.value_or(0);
    if (origFileType > 255) {
        editor.isProDOSTypes = false;
        origHfsFileType = editor.hfsFileType = origFileType;
        origHfsCreatorType = editor.hfsCreatorType = origAuxType;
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
    if (KeepsMacCodes(format)) {
        hfsCheckBoxEnabled = true;
        hfsCheckBoxOn = true;
        editor.isProDOSTypes = false;
        editor.hfsFileType = MakeFourCC('B', 'I', 'N', 'A');
        editor.hfsCreatorType = MakeFourCC('p', 'd', 'o', 's');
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
    if (KeepsMacCodes(diskFormat) && checkBoxOn && !editor.isProDOSTypes)
        return std::make_pair(editor.hfsFileType, editor.hfsCreatorType);
    return std::make_pair(editor.fileType, editor.auxType);
}

/* ---------------------------------------------------------------------------------------------- */
/* Volume name */

namespace {

VolumeNameKind VolumeNameKindOf(uint32_t diskFormat)
{
    const FSFacts* pFS = DiskImgLib::FindFSFacts((DiskImg::FSFormat) diskFormat);
    return pFS != nullptr ? pFS->volumeName : VolumeNameKind::kNone;
}

}  // namespace

KVNRenameSetup KVNRenameWindowLogic::editVolumeName(uint32_t diskFormat, const std::string& volumeName)
{
    KVNRenameSetup setup;
    switch (VolumeNameKindOf(diskFormat)) {
    case VolumeNameKind::kName:
        setup.nameEnabled = true;
        setup.nameText = volumeName;
        setup.numberEnabled = false;
        setup.focusNumber = false;
        break;
    case VolumeNameKind::kNumber:
        // The volume is shown as "DOS" followed by its number.
        setup.nameEnabled = false;
        setup.numberEnabled = true;
        setup.numberText = volumeName.size() > 3 ? volumeName.substr(3) : std::string();
        setup.focusNumber = true;
        break;
    case VolumeNameKind::kNone:
        setup.nameEnabled = setup.numberEnabled = setup.changeEnabled = false;
        break;
    }
    return setup;
}

bool KVNRenameWindowLogic::namedByNumber(uint32_t diskFormat)
{
    return VolumeNameKindOf(diskFormat) == VolumeNameKind::kNumber;
}

std::string KVNRenameWindowLogic::textToStore(uint32_t diskFormat, const std::string& nameText,
                                              const std::string& numberText)
{
    return namedByNumber(diskFormat) ? numberText : nameText;
}

std::string KVNRenameWindowLogic::nameRule(uint32_t diskFormat)
{
    const FSFacts* pFS = DiskImgLib::FindFSFacts((DiskImg::FSFormat) diskFormat);
    if (pFS == nullptr)
        pFS = DiskImgLib::FindFSFacts(DiskImg::kFormatUnknown);
    return pFS->volumeNameRule;
}

/* ---------------------------------------------------------------------------------------------- */
/* New image */

namespace {

/* The file system a window choice names, null for none. */
const FSFacts* CreatableFS(const std::string& name)
{
    size_t count = 0;
    const FSFacts* pTable = DiskImgLib::FSTable(&count);
    for (size_t i = 0; i < count; i++) {
        if (pTable[i].createName != nullptr && name == pTable[i].name)
            return &pTable[i];
    }
    return nullptr;
}

/* The file system a request names; the window's first choice when it names none. */
const FSFacts& RequestedFS(const std::string& name)
{
    const FSFacts* pFS = CreatableFS(name);
    return pFS != nullptr ? *pFS : *CreatableFS(KVNNewPlatterLogic::fileSystems().front());
}

/* "140 KB", "32 MB": a size as the window shows it. */
std::string SizeText(long blocks)
{
    const uint64_t bytes = (uint64_t) blocks * DiskImg::kBlockSize;
    constexpr uint64_t kMB = 1024 * 1024;
    if (bytes % kMB == 0)
        return std::to_string(bytes / kMB) + " MB";
    return std::to_string(bytes / 1024) + " KB";
}

/* A 35-track 5.25-inch disk, the one size the window makes nibble images in. */
constexpr long kNibbleDiskBlocks = 35 * DiskImg::kTrackLen16 / DiskImg::kBlockSize;

/* The one size a container is made in by the window (0: any). */
long OnlyBlocks(const CreateFacts& format)
{
    return format.layout == CreateLayout::kNibbles ? kNibbleDiskBlocks : format.onlyBlocks;
}

/*
 * The window's container choices: the titled formats laid down in the file system's own order, and
 * the nibble ones (tracks in physical order) for the file systems made on 5.25-inch disks.
 */
std::vector<const CreateFacts*> WindowFormats(const FSFacts& fs)
{
    const bool fiveInch = std::find(std::begin(fs.createBlocks), std::end(fs.createBlocks), kNibbleDiskBlocks) !=
                          std::end(fs.createBlocks);
    std::vector<const CreateFacts*> formats;
    size_t count = 0;
    const CreateFacts* pTable = DiskImgLib::CreateTable(&count);
    for (size_t i = 0; i < count; i++) {
        const CreateFacts& row = pTable[i];
        if (row.title == nullptr || row.refusal != nullptr)
            continue;
        if (row.layout == CreateLayout::kNibbles ? fiveInch : row.order == fs.order)
            formats.push_back(&row);
    }
    return formats;
}

}  // namespace

const std::vector<std::string>& KVNNewPlatterLogic::fileSystems()
{
    static const std::vector<std::string> kNames = []() {
        std::vector<std::string> names;
        size_t count = 0;
        const FSFacts* pTable = DiskImgLib::FSTable(&count);
        for (size_t i = 0; i < count; i++) {
            if (pTable[i].createName != nullptr && pTable[i].createBlocks[0] != 0)
                names.push_back(pTable[i].name);
        }
        return names;
    }();
    return kNames;
}

KVNNewImageChoices KVNNewPlatterLogic::choicesFor(const std::string& fileSystem, bool isSizeSpecified)
{
    const FSFacts& fs = RequestedFS(fileSystem);
    KVNNewImageChoices c;
    for (const CreateFacts* pFormat : WindowFormats(fs))
        c.formats.push_back(pFormat->title);
    const bool specified = isSizeSpecified && fs.sizeSpecifiable;
    if (!specified) {
        for (long blocks : fs.createBlocks) {
            if (blocks != 0)
                c.sizes.push_back(SizeText(blocks));
        }
    }
    c.sizeCheckBoxEnabled = fs.sizeSpecifiable;
    c.clearsSpecifiedSize = !fs.sizeSpecifiable;
    c.sizeFieldEditable = specified;
    c.volumeNumberEditable = fs.volumeName == VolumeNameKind::kNumber;
    return c;
}

namespace {

uint32_t Limited(uint64_t blocks, long limit, const char* message, KVNNewImagePlan* plan)
{
    if (limit > 0 && blocks > (uint64_t) limit) {
        plan->alerts.emplace_back(kInvalidBlockCount, message);
        return (uint32_t) limit;
    }
    return (uint32_t) blocks;
}

}  // namespace

KVNNewImagePlan KVNNewPlatterLogic::newPlatter(const KVNNewImageRequest& req)
{
    KVNNewImagePlan plan;
    const FSFacts& fs = RequestedFS(req.fileSystem);
    plan.attrs.fsFormat = fs.format;
    if (fs.volumeName == VolumeNameKind::kNumber)
        plan.attrs.dos33Volume = req.volumeNumber;
    if (req.sizeSpecified && fs.sizeSpecifiable) {
        plan.blockCount = Limited(req.specifiedBlocks, fs.maxBlocks, fs.maxBlocksMessage, &plan);
    } else {
        // A size the file system does not offer takes its first when it has no others to specify.
        plan.blockCount = fs.sizeSpecifiable ? 0 : (uint32_t) fs.createBlocks[0];
        for (long blocks : fs.createBlocks) {
            if (blocks != 0 && req.size == SizeText(blocks))
                plan.blockCount = (uint32_t) blocks;
        }
    }

    const CreateFacts* pFormat = nullptr;
    for (const CreateFacts* pChoice : WindowFormats(fs)) {
        if (req.format == pChoice->title)
            pFormat = pChoice;
    }
    if (pFormat == nullptr)
        pFormat = DiskImgLib::FindCreateFacts("", DiskImg::kFormatProDOS);
    plan.attrs.fileFormat = pFormat->format;
    plan.attrs.sectorOrder = DiskImgLib::CreateOrderFor(*pFormat, fs.format);
    plan.attrs.createFormat = pFormat->name;
    plan.extension = pFormat->extensions[0];
    plan.blockCount = Limited(plan.blockCount, pFormat->maxBlocks, pFormat->maxBlocksMessage, &plan);
    const long only = OnlyBlocks(*pFormat);
    if (only != 0 && plan.blockCount != (uint32_t) only) {
        // A container made in one size only (a WOZ or nibble disk) is made in that size.
        plan.alerts.emplace_back(kInvalidBlockCount,
                                 std::string(pFormat->title) + " images are made only in " + SizeText(only));
        plan.blockCount = (uint32_t) only;
    }
    plan.path = req.location + "/" + req.name + "." + plan.extension;
    return plan;
}

// The current text is only tested for being empty; it is not itself returned.
std::string KVNNewPlatterLogic::initialLocation(const std::string& currentText, const std::string& defaultLocation,
                                                const std::string& currentDirectory)
{
    return currentText.empty() ? defaultLocation : currentDirectory;
}

/* ---------------------------------------------------------------------------------------------- */
/* File dialog filters */

namespace {

std::string ImageFilter(const std::vector<std::string>& extensions)
{
    // One pattern per extension, in the tables' order (".dsk" is claimed by more than one row).
    std::vector<std::string> seen;
    std::string patterns;
    for (const std::string& ext : extensions) {
        if (std::find(seen.begin(), seen.end(), ext) != seen.end())
            continue;
        seen.push_back(ext);
        patterns += (patterns.empty() ? "*." : " *.") + ext;
    }
    return "Disk images (" + patterns + ")";
}

}  // namespace

std::string KVNFileFilters::openImageFilter()
{
    size_t count = 0;
    const char* const* pExts = DiskImgLib::OpenableExtensions(&count);
    return ImageFilter(std::vector<std::string>(pExts, pExts + count));
}

std::string KVNFileFilters::newImageFilter()
{
    std::vector<std::string> extensions;
    size_t count = 0;
    const CreateFacts* pTable = DiskImgLib::CreateTable(&count);
    for (size_t i = 0; i < count; i++) {
        for (const char* ext : pTable[i].extensions) {
            if (ext != nullptr && pTable[i].refusal == nullptr)
                extensions.push_back(ext);
        }
    }
    return ImageFilter(extensions);
}

std::vector<KVNSaveAsChoice> KVNSaveAsChoices(const DiskImgLib::DiskImg& img)
{
    std::vector<KVNSaveAsChoice> choices;
    for (const CreateFacts* facts : DiskImgLib::ContainersForVolume(img)) {
        KVNSaveAsChoice c;
        c.formatName = facts->name;
        std::string patterns;
        for (const char* ext : facts->extensions) {
            if (ext == nullptr)
                break;
            c.extensions.push_back(ext);
            patterns += (patterns.empty() ? "*." : " *.") + std::string(ext);
        }
        c.filter = std::string(facts->title != nullptr ? facts->title : facts->name) + " (" + patterns + ")";
        choices.push_back(std::move(c));
    }
    return choices;
}

std::pair<std::string, std::string> KVNSaveAsTarget(const std::string& path, const KVNSaveAsChoice& chosen)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        const std::string ext = chosen.extensions.empty() ? chosen.formatName : chosen.extensions.front();
        std::string base = path;
        if (!base.empty() && base.back() == '.')
            base.pop_back();
        return { base + "." + ext, chosen.formatName };
    }
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return (char) std::tolower(ch); });
    for (const std::string& e : chosen.extensions) {
        if (e == ext)
            return { path, chosen.formatName };
    }
    return { path, std::string() };
}
