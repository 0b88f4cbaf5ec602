/*
 * VerbsEdit.cpp: mkdir, settype, setaccess and rename-volume.
 */
#include "VerbsEdit.h"

#include "FileTypeConverter.h"
#include "MacRoman.h"
#include "TransferRunner.h"

#include <cctype>
#include <ctime>

using namespace DiskImgLib;

namespace korvane {

namespace {

/* Hex digits with an optional "$" or "0x" in front; false when anything else is there. */
bool ParseHex(const std::string& text, uint64_t max, uint32_t* pValue, bool* pHadPrefix = nullptr)
{
    // Works on a copy, so that the prefix can be cut off: "$2000" and "0x2000" both become "2000".
    std::string digits = text;
    bool prefix = false;
    if (!digits.empty() && digits[0] == '$') {
        digits.erase(0, 1);
        prefix = true;
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
        prefix = true;
    }
    // Set before the digits are checked, so a caller learns of the prefix even when the parse
    // fails. *pValue, by contrast, is written only on success.
    if (pHadPrefix != nullptr)
        *pHadPrefix = prefix;
    // Refuses a lone "$" and anything over eight digits, leading zeros included. Eight hex digits
    // fit in 32 bits, so the sum below cannot overflow its 64-bit variable.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint64_t value = 0;
    for (char ch : digits) {
        if (!isxdigit((unsigned char) ch))
            return false;
        // Each digit shifts the value up by one hex place: for "C3", C gives 12, then 12 * 16 + 3
        // = 195. Both letter cases count the same.
        value = value * 16 + (uint64_t) (isdigit((unsigned char) ch) ? ch - '0' : tolower((unsigned char) ch) - 'a' + 10);
    }
    if (value > max)
        return false;
    *pValue = (uint32_t) value;
    return true;
}

/* Four characters as a four-character code (Mac OS Roman). */
bool ParseFourCC(const std::string& text, uint32_t* pCode)
{
    // The length is checked after the conversion, so it counts Mac OS Roman bytes: an accented
    // letter that takes two bytes in UTF-8 can still be one of the four characters.
    bool exact = true;
    const std::string bytes = UTF8ToMacRoman(text, &exact);
    if (!exact || bytes.size() != 4)
        return false;
    *pCode = MakeFourCC(bytes[0], bytes[1], bytes[2], bytes[3]);
    return true;
}

// Uses the same prefix test as ParseHex. The parsers ask this first, so that text such as "$123",
// which also has four characters, is read as a number and not as a four-character code.
bool HasHexPrefix(const std::string& text)
{
    return (!text.empty() && text[0] == '$') || (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'));
}

/* Looks the entry up for a change of its type or access; writes the error line when it cannot. */
bool EntryAttributes(KVNDocument& doc, const std::string& image, const std::string& path, FileAttributes* pAttrs,
                     int* pExit)
{
    std::optional<KVNError> error;
    std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(CleanImagePath(path), &error);
    // An empty path after cleaning means the root of the image, which is refused here like a
    // missing entry: its attributes are not to be changed by these verbs.
    if (!attrs || CleanImagePath(path).empty()) {
        *pExit = Fail(image, path + ": " + DIStrError(kDIErrFileNotFound));
        return false;
    }
    *pAttrs = *attrs;
    return true;
}

// The last step of settype and setaccess: stores the changed attributes, then flushes the
// document. A refusal returns before the flush.
int Apply(KVNDocument& doc, const std::string& image, const std::string& path, const FileAttributes& attrs)
{
    std::optional<KVNError> error;
    if (!doc.setAttributes(attrs, CleanImagePath(path), &error))
        return Fail(image, path + ": " + (error ? error->localizedFailureReason() : std::string("refused")));
    return FlushDocument(doc, image);
}

/* ---------------------------------------------------------------------------------------------- */

/*
 * Makes one folder whose parent exists, its name made legal when the volume needs it (and said so);
 * *pMade (when given) gets the path made. Writes the error line and returns false when it cannot.
 */
bool MakeFolder(KVNDocument* doc, const std::string& image, const std::string& path, int* pExit, std::string* pMade);

// Opens the image for writing, makes one folder or (with parents) a chain of them, and flushes
// once at the end. Each failure returns earlier, without reaching the flush.
int RunMkdir(const std::string& image, const std::string& rawPath, bool parents)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    const std::string path = CleanImagePath(rawPath);
    if (path.empty())
        return Fail(image, "no folder name given");
    if (parents) {
        // Each missing folder on the way is made; folders that exist are fine, files are not.
        // Made folders keep the names the volume gave them, for the folders below.
        std::string sofar;
        size_t start = 0;
        // Walks the path one component at a time. For "A/B" the first round takes "A" and moves
        // start to 2; the second finds no slash, takes "B" up to the end and moves start to 4,
        // past the size of 3, which ends the loop.
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string component = path.substr(start, end - start);
            sofar = sofar.empty() ? component : sofar + "/" + component;
            start = end + 1;
            if (doc->isDirectory(sofar))
                continue;
            if (doc->fileExistsAtPath(sofar))
                return Fail(image, sofar + ": is a file, not a folder");
            // sofar is both the path read and the place for the result, so MakeFolder must not
            // write *pMade until it has finished with path. Taking the result back matters when a
            // name was changed: the next component is then joined to the folder that really
            // exists.
            if (!MakeFolder(doc.get(), image, sofar, &status, &sofar))
                return status;
        }
        return FlushDocument(*doc, image);
    }
    // Without -p, anything already at the path is an error, a folder as much as a file.
    if (doc->fileExistsAtPath(path))
        return Fail(image, path + ": already exists");
    if (!MakeFolder(doc.get(), image, path, &status, nullptr))
        return status;
    return FlushDocument(*doc, image);
}

// Checks the volume and the parent, settles the name, then creates the folder. It does not flush;
// RunMkdir does that after the last folder.
bool MakeFolder(KVNDocument* doc, const std::string& image, const std::string& path, int* pExit, std::string* pMade)
{
    // Writes the error line, stores the exit code and yields false, so that each check below can
    // fail in one statement.
    auto fail = [pExit, &image](const std::string& message) {
        *pExit = Fail(image, message);
        return false;
    };
    const size_t slash = path.rfind('/');
    // "A/B/C" splits into the parent "A/B" and the name "C"; a path without a slash has an empty
    // parent, which stands for the root.
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!doc->isHierarchical(parent))
        return fail("this volume has no folders");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The root needs no check, so only a parent with a name is looked up.
    if (!parent.empty() && !doc->isDirectory(parent))
        return fail(parent + ": no such folder in the image");
    // A name the volume cannot take as it stands is made legal, as add and mv do, and said so.
    std::string target = path;
    if (!doc->validateFileName(name, parent)) {
        const std::string legal = doc->normalizedPath(path);
        const size_t cut = legal.rfind('/');
        const std::string legalName = cut == std::string::npos ? legal : legal.substr(cut + 1);
        // Gives up when normalizing changed nothing, since the same name was just refused, or when
        // the new last component is empty or still not valid.
        if (legal == path || legalName.empty() || !doc->validateFileName(legalName, parent))
            return fail(name + ": not a valid folder name on this volume");
        // The legal form may match another entry even though the typed name did not, so the check
        // for an existing entry is made again with the new path.
        if (doc->fileExistsAtPath(legal))
            return fail(path + ": would be named " + legal + ", which already exists");
        printf("made %s as %s\n", path.c_str(), legal.c_str());
        target = legal;
    }
    FileAttributes attrs;
    attrs.fileCreationDate = attrs.fileModificationDate = (int64_t) time(nullptr);
    // Drops any error left from earlier calls, so that the reason printed below can only come from
    // this attempt.
    doc->clearLastError();
    if (!doc->createDirectoryAtPath(target, &attrs))
        return fail(target + ": cannot create the folder: " +
                    (doc->lastError() ? doc->lastError()->localizedFailureReason() : std::string("refused")));
    // Written as the last step because RunMkdir passes the same string as path and pMade; an
    // earlier write would change path while it is still being read.
    if (pMade != nullptr)
        *pMade = target;
    return true;
}

// The image is opened before the type and aux texts are parsed, because what they may contain
// depends on the file system at the path.
int RunSetType(const std::string& image, const std::string& path, const std::string& typeText,
               const std::string& auxText)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    // Asks about the path and not the image as a whole, so the rules follow the volume that holds
    // the file. On HFS both values may be four-character codes or hex up to 32 bits; elsewhere the
    // type stops at FF and the aux type at FFFF.
    const bool hfs = doc->diskFormatAtPath(CleanImagePath(path)) == DiskImg::kFormatMacHFS;
    uint32_t type = 0, aux = 0;
    if (!ParseFileType(typeText, hfs, &type))
        return UsageError(typeText + ": not a file type (hex such as 06 or $06, or a name such as BIN" +
                          std::string(hfs ? ", or a four-character code)" : ")"));
    if (!ParseAuxType(auxText, hfs, &aux))
        return UsageError(auxText + ": not an aux type (hex up to FFFF" +
                          std::string(hfs ? ", or a four-character code)" : ")"));
    FileAttributes attrs;
    // The current attributes are read first and only the two type fields replaced, so the other
    // fields go back to setAttributes as they were read.
    if (!EntryAttributes(*doc, image, path, &attrs, &status))
        return status;
    if (doc->isDirectory(CleanImagePath(path)))
        return Fail(image, path + ": is a folder; folders keep their type");
    attrs.fileTypes = type;
    attrs.auxTypes = aux;
    return Apply(*doc, image, path, attrs);
}

// Parses the access text twice: first against 0, only to check its form, then against the entry's
// real bits, because a change such as +w has no result without them.
int RunSetAccess(const std::string& image, const std::string& path, const std::string& accessText)
{
    uint32_t access = 0;
    const char* kForms = ": not access bits (letters from dnbiwr in either case, changes such as +w, -w, +l, or hex such as C3)";
    // The form is checked before the image is opened, so that a slip changes nothing.
    if (!ParseAccess(accessText, 0, &access))
        return UsageError(accessText + kForms);
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    FileAttributes attrs;
    if (!EntryAttributes(*doc, image, path, &attrs, &status))
        return status;
    // For an entry at C3, "-w" clears 02 and gives C1. An entry with no recorded access counts as
    // 0. Full forms such as hex ignore the current bits.
    if (!ParseAccess(accessText, attrs.filePermissions.value_or(0), &access))
        return UsageError(accessText + kForms);
    attrs.filePermissions = access;
    return Apply(*doc, image, path, attrs);
}

int RunRenameVolume(const std::string& image, const std::string& name)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    // DOS volumes carry a number, not a name.
    const FSFacts* pFS = FindFSFacts(doc->diskImg() != nullptr ? doc->diskImg()->GetFSFormat() : DiskImg::kFormatUnknown);
    // Catches a name given to a numbered volume early, to answer with the rule and the right
    // command. A valid number goes on to setVolumeName like a name does, and so does any text when
    // the format has no entry in the facts table.
    if (pFS != nullptr && pFS->volumeName == VolumeNameKind::kNumber && !pFS->validVolumeName(name.c_str()))
        return Fail(image, std::string(pFS->name) + " volumes have a number, not a name. " + pFS->volumeNameRule +
                               " Change it with: korvane rename-volume " + image + " NUMBER");
    std::optional<KVNError> error;
    if (!doc->setVolumeName(name, &error))
        return Fail(image, "cannot name the volume \"" + name + "\": " +
                               (error ? error->localizedFailureReason() : std::string("refused")));
    return FlushDocument(*doc, image);
}

}  // namespace

// Tries the forms in a fixed order: four-character code (HFS only), hex, then type name. The order
// decides unclear cases: on HFS "0006" is taken as four characters, and the number 6 has to be
// written "06" or "$0006".
bool ParseFileType(const std::string& text, bool hfs, uint32_t* pType)
{
    if (hfs && !HasHexPrefix(text) && ParseFourCC(text, pType))
        return true;
    // Hex comes before names, so text that is valid hex within the limit is never looked up. Text
    // such as "BAD" is hex too, but above FF, so outside HFS it falls through to the name search.
    if (ParseHex(text, hfs ? 0xffffffffu : 0xffu, pType))
        return true;
    if (HasHexPrefix(text))
        return false;
    // A type name, as the listings show them ("BIN", "TXT", "WP").
    for (uint32_t t = 0; t < 256; t++) {
        std::string name = gFileTypeNames[t];
        // Table entries that start with "$" are skipped; text with that prefix has already been
        // turned away above.
        if (name[0] == '$')
            continue;
        // Trailing blanks are cut from the table's entry, so that a padded short name equals the
        // text as a user types it.
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // The sizes are compared first because std::equal reads as many characters from text as
        // name has, and would run past the end of a shorter text.
        if (name.size() == text.size() &&
            std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) { return toupper((unsigned char) a) == toupper((unsigned char) b); })) {
            *pType = t;
            return true;
        }
    }
    return false;
}

// Like ParseFileType but without names: a four-character code on HFS, otherwise hex. On HFS "2000"
// is therefore a code of four characters, while "$2000" is the number.
bool ParseAuxType(const std::string& text, bool hfs, uint32_t* pAux)
{
    if (hfs && !HasHexPrefix(text) && ParseFourCC(text, pAux))
        return true;
    return ParseHex(text, hfs ? 0xffffffffu : 0xffffu, pAux);
}

namespace {

/* The access bit a letter names (either case); 0 for none. */
uint32_t AccessBit(char ch)
{
    // The bits add up: d, n, w and r together give 80 + 40 + 02 + 01 = C3. The letter l has no bit
    // of its own here; ParseAccess handles it as a group.
    switch (tolower((unsigned char) ch)) {
    case 'd': return 0x80;
    case 'n': return 0x40;
    case 'b': return 0x20;
    case 'i': return 0x04;
    case 'w': return 0x02;
    case 'r': return 0x01;
    default: return 0;
    }
}

/* Locked means neither destroy, rename nor write. */
constexpr uint32_t kLockBits = 0x80 | 0x40 | 0x02;

}  // namespace

// Tells four forms apart in order: hex with a prefix, changes starting with a sign, a list of
// letters, and bare hex. Only the change form uses current. *pAccess is left alone when the text
// is refused.
bool ParseAccess(const std::string& text, uint32_t current, uint32_t* pAccess)
{
    if (text.empty())
        return false;
    if (HasHexPrefix(text))
        return ParseHex(text, 0xff, pAccess);
    if (text[0] == '+' || text[0] == '-') {
        // Changes to the current bits: +w, -w, +l (lock), -l (unlock), +rw-i ...
        uint32_t access = current;
        // A sign holds for all letters up to the next sign, so "+rw-i" sets r and w and clears i.
        // any records whether a letter was seen at all.
        bool adding = true, any = false;
        for (char ch : text) {
            if (ch == '+' || ch == '-') {
                adding = ch == '+';
                continue;
            }
            uint32_t bits = AccessBit(ch);
            bool set = adding;
            // Locking takes bits away, so the direction is turned round: "+l" clears C2, making C3
            // into 01, and "-l" sets those bits again.
            if (tolower((unsigned char) ch) == 'l') {
                bits = kLockBits;
                set = !adding;
            }
            // One unknown letter refuses the whole text, so a change is never applied in part.
            if (bits == 0)
                return false;
            access = set ? (access | bits) : (access & ~bits);
            any = true;
        }
        // Signs alone, such as "+" or "+-", name no change and are refused.
        if (!any)
            return false;
        *pAccess = access;
        return true;
    }
    // Letters name the bits that are set; "-" stands for a clear one, as ls -l shows them.
    if (text.find_first_not_of("dnbiwrDNBIWR-") == std::string::npos && text.find_first_not_of('-') != std::string::npos) {
        // Dashes add 0, so "dn--wr" gives C3. Letters win over bare hex here: "db" means d and b,
        // A0, and the number DB has to be written "$DB". A text with a leading dash does not get
        // this far, as it was taken as a change.
        uint32_t access = 0;
        for (char ch : text)
            access |= AccessBit(ch);
        *pAccess = access;
        return true;
    }
    return ParseHex(text, 0xff, pAccess);
}

// Each verb has its own Options struct, shared by the parser's callback and the stored action so
// that it lives until the action has run. The callbacks only store the action; no image is opened
// while parsing.
void AddEditVerbs(CLI::App& app, VerbAction* pAction)
{
    if (WantVerb("mkdir")) {
        struct Options {
            std::string image, path;
            bool parents = false;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("mkdir", "Create a folder inside an image");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "The new folder (\"/\"-separated)")->required();
        cmd->add_flag("-p,--parents", opts->parents, "Make missing folders on the way; a folder that exists is no error");
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunMkdir(opts->image, opts->path, opts->parents); };
        });
    }
    if (WantVerb("settype")) {
        struct Options {
            std::string image, path, type, aux;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("settype", "Change a file's type and aux type (hex; four-character codes on HFS)");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "File inside the image")->required();
        cmd->add_option("TYPE", opts->type, "File type: hex (06, $06) or a name (BIN); HFS: a type code")->required();
        cmd->add_option("AUX", opts->aux, "Aux type: hex ($2000); HFS: a creator code")->required();
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunSetType(opts->image, opts->path, opts->type, opts->aux); };
        });
    }
    if (WantVerb("setaccess")) {
        struct Options {
            std::string image, path, access;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("setaccess", "Change an entry's access bits (dnbiwr letters or hex)");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "File or folder inside the image")->required();
        // Not marked as required, unlike IMAGE and PATH: a value such as "-w" does not arrive
        // here, and the parser would report it missing before the callback could pick it up.
        cmd->add_option("ACCESS", opts->access,
                        "Letters from dnbiwr in either case (destroy, rename, backup, invisible, write, read); "
                        "changes to the current bits such as +w, -w, +l (lock), -l (unlock); or hex with $ or 0x");
        // "-w" reads as an option to the parser; a change form is taken from what it left over.
        cmd->allow_extras();
        // Settles ACCESS once parsing is done, then stores the action.
        cmd->callback([cmd, opts, pAction]() {
            std::vector<std::string> extra = cmd->remaining();
            // Takes a leftover only when ACCESS is empty and there is exactly one, with a single
            // dash and something after it. So "-w" is accepted, while "--w", a lone "-" or two
            // leftovers are not.
            if (opts->access.empty() && extra.size() == 1 && extra[0].size() > 1 && extra[0][0] == '-' &&
                extra[0][1] != '-') {
                opts->access = extra[0];
                extra.clear();
            }
            // allow_extras turned off the parser's own complaint about unknown arguments, so it is
            // raised here for whatever was not taken as ACCESS.
            if (!extra.empty())
                throw CLI::ExtrasError(extra);
            // Does the work of required() for this option, with the same kind of error the parser
            // would throw.
            if (opts->access.empty())
                throw CLI::RequiredError("ACCESS");
            *pAction = [opts]() { return RunSetAccess(opts->image, opts->path, opts->access); };
        });
    }
    if (WantVerb("rename-volume")) {
        struct Options {
            std::string image, name;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("rename-volume", "Give the volume a new name (DOS: a new volume number)");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        // Kept as text even for a volume number; RunRenameVolume checks it once the image is open
        // and its format known.
        cmd->add_option("NAME", opts->name, "The new volume name; on DOS 3.3, a volume number from 1 to 254")->required();
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunRenameVolume(opts->image, opts->name); }; });
    }
}

}  // namespace korvane
