/*
 * CatalogLayouts.cpp: one table row per file system says how its catalog looks (title, columns,
 * footer); one walk over the session's entries prints every volume and folder with its row.
 */
#include "CatalogLayouts.h"

#include "CliSupport.h"
#include "MacRoman.h"
#include "ModelLog.h"

#include "CPM.h"
#include "DOS33.h"
#include "Pascal.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <unordered_map>

using namespace DiskImgLib;

namespace korvane {

namespace {

/* One folder of one volume: what a single catalog of the file system would list. */
struct Section {
    // Points at the volume the rows belong to and is borrowed from the session, so a Section must
    // not outlive it.
    const DiskFS* fs = nullptr;
    // Picks the layout and also guards the downcasts of fs and of the files. It has to be the
    // format of this same fs, because static_cast checks nothing at run time.
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    std::string folder;  // path inside the volume, "" for its top level
    // Points into the session's entry vector. Entries that stand for whole volumes are left out,
    // since those get a listing of their own.
    std::vector<const CatalogEntry*> rows;
};

// The order of a layout's columns is the order printed. A text longer than its width is not cut:
// it pushes the rest of that line to the right.
struct Column {
    const char* title;
    int width;   // the field's width; the last column may run past it
    bool right;  // right-aligned
    int gap;     // blanks before the field
    // A plain function pointer, so a value can depend on nothing but the section and the entry. An
    // entry may have a null file, and the function has to cope with that.
    std::string (*value)(const Section& s, const CatalogEntry& e);
};

// The title and footer functions return whole lines: an empty string prints a blank line, and an
// empty vector prints nothing at all.
struct Layout {
    // Used for the answers of CatalogUnitSize and CatalogUnitName. The footers take the unit that
    // the volume itself reports instead.
    int unitSize;  // what GetBlocksUsed counts in
    bool titles;   // print a line of column titles
    // Has an effect just when titles is set too.
    bool gapAfterTitles;  // and a blank line below it
    std::vector<std::string> (*title)(const Section& s);
    std::vector<Column> columns;
    std::vector<std::string> (*footer)(const Section& s);
};

// A volume without a name gives an empty string. The conversion yields UTF-8, which is why Pad has
// to count characters rather than bytes.
std::string VolumeName(const Section& s)
{
    return MacRomanToUTF8(s.fs->GetVolumeName() != nullptr ? s.fs->GetVolumeName() : "");
}

// The three results may be used only when this returns true. The null test comes first so that a
// missing file system is never called, and the unit is tested after the call that fills it in.
bool GetSpace(const DiskFS* pDiskFS, long* pTotal, long* pFree, int* pUnit)
{
    return pDiskFS != nullptr && pDiskFS->GetFreeSpaceCount(pTotal, pFree, pUnit) == kDIErrNone && *pUnit > 0;
}

// A time of 0 means that no date is recorded, so it must not be shown as the start of 1970. The
// broken-down time goes into the caller's own struct.
bool LocalTime(time_t when, struct tm* pTm)
{
    return when != 0 && localtime_r(&when, pTm) != nullptr;
}

// Indexed by tm_mon, which runs from 0 to 11, so the order matters.
const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

/* ---------------------------------------------------------------------------------------------- */
/* Field values shared by several layouts */

std::string Name(const Section&, const CatalogEntry& e)
{
    return std::string(e.name);
}

std::string Blocks(const Section&, const CatalogEntry& e)
{
    // An entry without a file, such as a folder the volume keeps no entry for, takes the same path
    // as an unknown count: both are negative and print "-".
    const long used = e.file != nullptr ? e.file->GetBlocksUsed() : -1;
    return used < 0 ? "-" : std::to_string(used);
}

std::string TypeName(const Section& s, const CatalogEntry& e)
{
    // The format goes along with the number because the name of a file type depends on the file
    // system.
    return e.file != nullptr ? FileTypeName(s.format, e.file->GetFileType()) : "DIR";
}

std::string Length(const Section&, const CatalogEntry& e)
{
    return e.file != nullptr ? std::to_string((int64_t) e.file->GetDataLength()) : "";
}

std::string RsrcLength(const Section&, const CatalogEntry& e)
{
    // A negative length leaves the field blank, while a resource fork of 0 bytes still prints "0".
    return e.file != nullptr && e.file->GetRsrcLength() >= 0 ? std::to_string((int64_t) e.file->GetRsrcLength())
                                                             : "";
}

std::string Aux(const Section&, const CatalogEntry& e)
{
    return e.file != nullptr ? FormatAuxType(e.file->GetAuxType()) : "";
}

std::string Access(const Section&, const CatalogEntry& e)
{
    return e.file != nullptr ? FormatAccess(e.file->GetAccess()) : "";
}

/* The lock mark DOS and BASIC.SYSTEM print before a name that cannot be written. */
std::string Lock(const Section&, const CatalogEntry& e)
{
    // Bit 0x02 of the access flags is the write permission. Access 0x21 has it clear and gives
    // "*", 0xC3 has it set and gives a blank. An entry without a file counts as unlocked.
    return e.file != nullptr && (e.file->GetAccess() & 0x02) == 0 ? "*" : " ";
}

std::string Modified(const Section&, const CatalogEntry& e)
{
    return e.file != nullptr ? FormatLocalDate((int64_t) e.file->GetModWhen()) : "-";
}

std::string Created(const Section&, const CatalogEntry& e)
{
    return e.file != nullptr ? FormatLocalDate((int64_t) e.file->GetCreateWhen()) : "-";
}

std::vector<std::string> SpaceFooter(const Section& s)
{
    // The separating blank line is added only together with the text, so a volume of unknown space
    // does not end in a stray blank line.
    const std::string text = SpaceFooterText(s.fs);
    return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{ "", text };
}

/* ---------------------------------------------------------------------------------------------- */
/* DOS 3.x: " A 002 HELLO" under "DISK VOLUME 254"; length and aux type follow the name. */

std::vector<std::string> DOSTitle(const Section& s)
{
    // The default number stands unless the format shows that fs really is a DiskFSDOS33, which is
    // what makes the cast below valid.
    int volume = DiskFSDOS33::kDefaultVolumeNum;
    if (s.format == DiskImg::kFormatDOS33 || s.format == DiskImg::kFormatDOS32)
        volume = static_cast<const DiskFSDOS33*>(s.fs)->GetDiskVolumeNum();
    return { "", StringPrintf("DISK VOLUME %d", volume), "" };
}

std::string DOSSectors(const Section&, const CatalogEntry& e)
{
    // Three digits with leading zeros, so 2 prints as "002". A count above 999 simply takes more
    // room.
    return e.file != nullptr ? StringPrintf("%03ld", e.file->GetBlocksUsed()) : "";
}

std::string DOSAux(const Section&, const CatalogEntry& e)
{
    // An aux type of 0 is left blank. Otherwise 0x0801 prints as "A=$0801", the 7 characters the
    // column is wide.
    if (e.file == nullptr || e.file->GetAuxType() == 0)
        return "";
    return StringPrintf("A=$%04X", (unsigned) e.file->GetAuxType());
}

std::vector<std::string> DOSFooter(const Section& s)
{
    long total = 0, free = 0;
    int unit = 0;
    // With the space unknown there is no footer, not a line of zeros.
    if (!GetSpace(s.fs, &total, &free, &unit))
        return {};
    // The library reports total and free, so the used count is the difference: 560 sectors with
    // 496 free gives 64 used.
    return { "", StringPrintf("SECTORS FREE: %ld   SECTORS USED: %ld   TOTAL SECTORS: %ld", free, total - free,
                              total) };
}

/* ---------------------------------------------------------------------------------------------- */
/* ProDOS: CATALOG under BASIC.SYSTEM, one listing per directory. */

std::vector<std::string> ProDOSTitle(const Section& s)
{
    // The top level of volume WORK prints as "/WORK" and its folder DOCS as "/WORK/DOCS", with a
    // blank line above and below.
    return { "", "/" + VolumeName(s) + (s.folder.empty() ? "" : "/" + s.folder), "" };
}

std::string ProDOSDate(time_t when)
{
    struct tm t = {};
    if (!LocalTime(when, &t))
        return "<NO DATE>";
    // Works on a copy because the month table is shared with the Pascal dates, which keep the
    // mixed case.
    std::string month = kMonths[t.tm_mon];
    for (char& c : month)
        c = (char) toupper((unsigned char) c);
    // tm_year counts from 1900, so 2024 is 124 and the remainder prints "24". The result is 15
    // characters, the width of the date columns: " 5-MAR-24  9:07".
    return StringPrintf("%2d-%s-%02d %2d:%02d", t.tm_mday, month.c_str(), t.tm_year % 100, t.tm_hour, t.tm_min);
}

std::string ProDOSModified(const Section&, const CatalogEntry& e)
{
    // Passing 0 for a missing file makes ProDOSDate print "<NO DATE>".
    return ProDOSDate(e.file != nullptr ? e.file->GetModWhen() : 0);
}

std::string ProDOSCreated(const Section&, const CatalogEntry& e)
{
    return ProDOSDate(e.file != nullptr ? e.file->GetCreateWhen() : 0);
}

/* The record length of a text file, the load address of a binary one, the aux type of others. */
std::string ProDOSSubtype(const Section&, const CatalogEntry& e)
{
    if (e.file == nullptr || e.isDir)
        return "";
    const uint32_t type = e.file->GetFileType(), aux = e.file->GetAuxType();
    // The number is padded to five places so that the text fills the 7 characters of the column:
    // 128 prints as "R=  128".
    if (type == 0x04)
        return StringPrintf("R=%5u", (unsigned) aux);
    if (type == 0x06)
        return StringPrintf("A=$%04X", (unsigned) aux);
    // For the remaining types an aux type of 0 is treated as nothing to show.
    return aux != 0 ? StringPrintf("$%04X", (unsigned) aux) : "";
}

std::vector<std::string> ProDOSFooter(const Section& s)
{
    long total = 0, free = 0;
    int unit = 0;
    if (!GetSpace(s.fs, &total, &free, &unit))
        return {};
    return { "", StringPrintf("BLOCKS FREE:%5ld     BLOCKS USED:%5ld     TOTAL BLOCKS:%5ld", free, total - free,
                              total) };
}

/* ---------------------------------------------------------------------------------------------- */
/* Pascal: the Filer's extended list. */

std::vector<std::string> PascalTitle(const Section& s)
{
    return { VolumeName(s) + ":" };
}

std::string PascalDate(const Section&, const CatalogEntry& e)
{
    // A missing date leaves the field blank here. The day is not padded, and the longest form,
    // such as "15-Mar-84", is the 9 characters of the column, which aligns right.
    struct tm t = {};
    if (e.file == nullptr || !LocalTime(e.file->GetModWhen(), &t))
        return "";
    return StringPrintf("%d-%s-%02d", t.tm_mday, kMonths[t.tm_mon], t.tm_year % 100);
}

// The one place that casts to the Pascal file type, and it does so only in a Pascal section. A
// null file stays null through the cast, so callers need a single null test for both cases.
const A2FilePascal* PascalFile(const Section& s, const CatalogEntry& e)
{
    return s.format == DiskImg::kFormatPascal ? static_cast<const A2FilePascal*>(e.file) : nullptr;
}

std::string PascalStart(const Section& s, const CatalogEntry& e)
{
    const A2FilePascal* pFile = PascalFile(s, e);
    return pFile != nullptr ? std::to_string(pFile->fStartBlock) : "";
}

std::string PascalLastBytes(const Section& s, const CatalogEntry& e)
{
    const A2FilePascal* pFile = PascalFile(s, e);
    return pFile != nullptr ? std::to_string(pFile->fBytesRemaining) : "";
}

std::string PascalKind(const Section& s, const CatalogEntry& e)
{
    // The position in the table is the file type number stored on disk, so entries must not be
    // reordered.
    static const char* const kKinds[] = { "Untyped", "Badfile", "Codefile", "Textfile", "Infofile",
                                          "Datafile", "Graffile", "Fotofile", "Securedir" };
    const A2FilePascal* pFile = PascalFile(s, e);
    if (pFile == nullptr)
        return "";
    // The table covers 0 to 8. A larger number from the disk would read past its end, so 9 prints
    // as "kind 9" instead.
    if (pFile->fFileType < std::size(kKinds))
        return kKinds[pFile->fFileType];
    return StringPrintf("kind %u", (unsigned) pFile->fFileType);
}

std::vector<std::string> PascalFooter(const Section& s)
{
    long total = 0, free = 0;
    int unit = 0;
    if (!GetSpace(s.fs, &total, &free, &unit))
        return {};
    // GetLargestFreeArea is reached through DiskFSPascal, hence the format test before the cast.
    // The figure matters because a Pascal file occupies consecutive blocks, so a new file cannot
    // be larger than the largest gap.
    const long largest =
        s.format == DiskImg::kFormatPascal ? static_cast<const DiskFSPascal*>(s.fs)->GetLargestFreeArea() : 0;
    // Both counts come from the same rows, because the listing prints a line for each of them.
    return { StringPrintf("%zu/%zu files <listed/in-dir>, %ld blocks used, %ld unused, %ld in largest", s.rows.size(),
                          s.rows.size(), total - free, free, largest) };
}

/* ---------------------------------------------------------------------------------------------- */
/* HFS: a Finder list view, one per folder. */

std::vector<std::string> HFSTitle(const Section& s)
{
    std::string path = VolumeName(s);
    if (!s.folder.empty())
        path += ":" + s.folder;
    // Folder paths arrive with slashes, while HFS separates with colons: volume Disk and folder
    // "A/B" first give "Disk:A/B", then "Disk:A:B".
    for (char& c : path)
        c = c == '/' ? ':' : c;
    return { "", path, "" };
}

std::string HFSSize(const Section&, const CatalogEntry& e)
{
    if (e.file == nullptr || e.isDir)
        return "-";
    // Two 512-byte blocks make 1K, and adding 1 rounds a half up: 3 blocks show as 2K.
    return std::to_string((e.file->GetBlocksUsed() + 1) / 2) + "K";
}

std::string HFSKind(const Section&, const CatalogEntry& e)
{
    // Matched against the four-character type code exactly, including case. A code not listed here
    // is called "document".
    static const struct {
        const char* type;
        const char* kind;
    } kKinds[] = { { "APPL", "application" }, { "TEXT", "text document" }, { "PICT", "picture" },
                   { "PNTG", "painting" },      { "FNDR", "system file" },   { "zsys", "system file" },
                   { "FFIL", "font" },          { "DFIL", "desk accessory" } };
    if (e.file == nullptr || e.isDir)
        return "folder";
    // A file on HFS carries its creator code in the aux type. If the creator that MacCodesOf
    // returns differs from the stored aux type, the stored values were ProDOS ones and have been
    // translated, so the text shows the stored values and not the translation.
    const auto codes = MacCodesOf(e.file->GetFileType(), e.file->GetAuxType());
    if (codes.second != e.file->GetAuxType()) {
        // Typed for ProDOS: named by that type.
        return "ProDOS " + FileTypeName(DiskImg::kFormatProDOS, e.file->GetFileType()) + " file (" +
               FormatAuxType(e.file->GetAuxType()) + ")";
    }
    const std::string type = FourCharCodeText(codes.first);
    const char* kind = "document";
    for (const auto& k : kKinds) {
        if (type == k.type)
            kind = k.kind;
    }
    // Type TEXT with creator ttxt gives "text document (TEXT/ttxt)".
    return std::string(kind) + " (" + type + "/" + FourCharCodeText(codes.second) + ")";
}

std::vector<std::string> HFSFooter(const Section& s)
{
    long total = 0, free = 0;
    int unit = 0;
    if (!GetSpace(s.fs, &total, &free, &unit))
        return {};
    // The allocation unit of an HFS volume varies with its size, so the counts are scaled by the
    // reported unit and not by 512. The multiplication is done in 64 bits because the byte count
    // of a large volume can overflow a 32-bit long. The division rounds down: 3 free units of 512
    // bytes show as 1K.
    const long long usedK = (long long) ((int64_t) (total - free) * unit / 1024);
    const long long freeK = (long long) ((int64_t) free * unit / 1024);
    return { "", StringPrintf("%zu item%s, %lldK in disk, %lldK available", s.rows.size(),
                              s.rows.size() == 1 ? "" : "s", usedK, freeK) };
}

/* ---------------------------------------------------------------------------------------------- */
/* CP/M: the directory with each file's user number. */

std::vector<std::string> CPMTitle(const Section&)
{
    return { "", "A: (all user numbers)", "" };
}

std::string CPMUser(const Section& s, const CatalogEntry& e)
{
    // Both casts below rely on this test: only a CP/M section has a DiskFSCPM and A2FileCPM files.
    if (e.file == nullptr || s.format != DiskImg::kFormatCPM)
        return "";
    const auto* pFS = static_cast<const DiskFSCPM*>(s.fs);
    // The file knows only its index in the directory; the user number is read from the directory
    // entry that the file system holds.
    return std::to_string(pFS->GetDirEntry(static_cast<const A2FileCPM*>(e.file)->GetDirIdx())->userNumber);
}

/* The name and the type of "USER:NAME.TYP", each as DIR shows it (the user has its own column). */
std::string CPMFileName(const CatalogEntry& e)
{
    // "3:PIP.COM" becomes "PIP.COM", and a name without a colon is kept whole.
    const size_t colon = e.name.find(':');
    return std::string(colon == std::string::npos ? e.name : e.name.substr(colon + 1));
}

std::string CPMBase(const Section&, const CatalogEntry& e)
{
    const std::string name = CPMFileName(e);
    // Without a dot, find returns npos and substr keeps the whole name. CPMType cuts at the same
    // first dot, so the two columns never overlap or lose a part other than the dot.
    return name.substr(0, name.find('.'));
}

std::string CPMType(const Section&, const CatalogEntry& e)
{
    const std::string name = CPMFileName(e);
    const size_t dot = name.find('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

std::string CPMKilobytes(const Section&, const CatalogEntry& e)
{
    // Rounded up in the same way as HFSSize: 5 blocks of 512 bytes show as 3k.
    return e.file != nullptr ? std::to_string((e.file->GetBlocksUsed() + 1) / 2) + "k" : "";
}

std::string CPMAccess(const Section&, const CatalogEntry& e)
{
    // An entry without a file shows "R/W".
    return e.file != nullptr && (e.file->GetAccess() & 0x02) == 0 ? "R/O" : "R/W";
}

std::vector<std::string> CPMFooter(const Section& s)
{
    long total = 0, free = 0;
    int unit = 0;
    if (!GetSpace(s.fs, &total, &free, &unit))
        return {};
    return { "", StringPrintf("Bytes Remaining On A: %lldk", (long long) ((int64_t) free * unit / 1024)) };
}

/* ---------------------------------------------------------------------------------------------- */
/* Everything else: plain columns. */

std::vector<std::string> PlainTitle(const Section& s)
{
    return { "", VolumeName(s) + (s.folder.empty() ? "" : "/" + s.folder) + ":", "" };
}

// The column titles stay empty because this layout prints none. Lock and type sit side by side
// with no gap, which gives the " A 002 HELLO" form. A sector is 256 bytes, unlike the 512-byte
// blocks of most other layouts.
const Layout kDOSLayout = { 256, false, false, DOSTitle,
                            { { "", 1, false, 0, Lock },
                              { "", 1, false, 0, TypeName },
                              { "", 3, true, 1, DOSSectors },
                              { "", 30, false, 1, Name },
                              { "", 8, true, 1, Length },
                              { "", 7, false, 2, DOSAux } },
                            DOSFooter };

// The name column is 15 wide, the longest name ProDOS allows. With fields inside their widths a
// row is 79 characters up to SUBTYPE, and RSRC adds 9 more for extended files.
const Layout kProDOSLayout = { 512, true, true, ProDOSTitle,
                               { { "", 1, false, 0, Lock },
                                 { "NAME", 15, false, 0, Name },
                                 { "TYPE", 4, false, 1, TypeName },
                                 { "BLOCKS", 6, true, 1, Blocks },
                                 { "MODIFIED", 15, false, 2, ProDOSModified },
                                 { "CREATED", 15, false, 2, ProDOSCreated },
                                 { "ENDFILE", 8, true, 1, Length },
                                 { "SUBTYPE", 7, false, 1, ProDOSSubtype },
                                 { "RSRC", 8, true, 1, RsrcLength } },
                               ProDOSFooter };

const Layout kPascalLayout = { 512, false, false, PascalTitle,
                               { { "", 15, false, 0, Name },
                                 { "", 5, true, 0, Blocks },
                                 { "", 9, true, 1, PascalDate },
                                 { "", 6, true, 0, PascalStart },
                                 { "", 6, true, 0, PascalLastBytes },
                                 { "", 9, false, 2, PascalKind } },
                               PascalFooter };

// A name on HFS can have 31 characters, which sets the first width.
const Layout kHFSLayout = { 512, true, false, HFSTitle,
                            { { "Name", 31, false, 0, Name },
                              { "Size", 7, true, 2, HFSSize },
                              { "Kind", 30, false, 2, HFSKind },
                              { "Data", 10, true, 2, Length },
                              { "Rsrc", 10, true, 1, RsrcLength },
                              { "Last Modified", 16, false, 2, Modified },
                              { "Created", 16, false, 2, Created } },
                            HFSFooter };

// Base name and type get the 8 and 3 characters of a CP/M file name.
const Layout kCPMLayout = { 512, true, false, CPMTitle,
                            { { "User", 4, true, 0, CPMUser },
                              { "Name", 8, false, 2, CPMBase },
                              { "Typ", 3, false, 1, CPMType },
                              { "Size", 6, true, 2, CPMKilobytes },
                              { "Bytes", 8, true, 2, Length },
                              { "Acc", 3, false, 2, CPMAccess } },
                            CPMFooter };

/* Sector-counted file systems and block-counted ones differ only in the unit. */
std::vector<Column> PlainColumns(const char* unitTitle)
{
    return { { "Name", 24, false, 0, Name },       { "Type", 4, false, 2, TypeName },
             { "Aux", 5, false, 2, Aux },          { unitTitle, 7, true, 2, Blocks },
             { "Data", 10, true, 2, Length },      { "Rsrc", 8, true, 2, RsrcLength },
             { "Modified", 16, false, 2, Modified }, { "Access", 6, false, 2, Access } };
}
const Layout kPlainSectorLayout = { 256, true, false, PlainTitle, PlainColumns("Sectors"), SpaceFooter };
const Layout kPlainBlockLayout = { 512, true, false, PlainTitle, PlainColumns("Blocks"), SpaceFooter };

// Holds pointers so that several formats can share one layout. A new file system with a layout of
// its own needs a row here, or LayoutFor gives it the plain block layout.
const struct {
    DiskImg::FSFormat format;
    const Layout* layout;
} kLayouts[] = {
    { DiskImg::kFormatDOS33, &kDOSLayout },           { DiskImg::kFormatDOS32, &kDOSLayout },
    { DiskImg::kFormatProDOS, &kProDOSLayout },       { DiskImg::kFormatPascal, &kPascalLayout },
    { DiskImg::kFormatMacHFS, &kHFSLayout },          { DiskImg::kFormatCPM, &kCPMLayout },
    { DiskImg::kFormatRDOS33, &kPlainSectorLayout },  { DiskImg::kFormatRDOS32, &kPlainSectorLayout },
    { DiskImg::kFormatRDOS3, &kPlainSectorLayout },   { DiskImg::kFormatGutenberg, &kPlainSectorLayout },
};

// Never fails: a format without a row, kFormatUnknown included, gets the plain layout in blocks.
// The layouts are static, so the returned reference stays valid.
const Layout& LayoutFor(DiskImg::FSFormat format)
{
    for (const auto& row : kLayouts) {
        if (row.format == format)
            return *row.layout;
    }
    return kPlainBlockLayout;
}

std::string Pad(const std::string& text, int width, bool right)
{
    // Widths count characters, not the bytes of UTF-8 names.
    int chars = 0;
    // A UTF-8 continuation byte has 10 as its top two bits and is not counted. The letter é is the
    // bytes C3 A9: C3 counts, A9 masks to 0x80 and does not, so it is one character.
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80 ? 1 : 0;
    // Returning here also keeps the difference below positive; a negative one converted to size_t
    // would ask for an enormous string.
    if (chars >= width)
        return text;
    const std::string fill((size_t) (width - chars), ' ');
    return right ? fill + text : text + fill;
}

// Padding the last left-aligned or empty fields leaves blanks at the end of a line, and they are
// removed here. The empty test must come first, as back() needs a character to look at.
std::string TrimRight(std::string line)
{
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

void AppendSection(const Section& s, std::vector<std::string>* pLines)
{
    const Layout& layout = LayoutFor(s.format);
    for (const std::string& line : layout.title(s))
        pLines->push_back(line);
    // Titles and entries go through the same function with a different source of text, so both get
    // the same gaps, widths and alignment and stay in line.
    auto formatRow = [&](auto&& text) {
        std::string line;
        // With a gap of 1 and a right-aligned width of 6, the value "12" comes out as one blank,
        // four blanks of fill and the two digits.
        for (const Column& c : layout.columns)
            line += std::string((size_t) c.gap, ' ') + Pad(text(c), c.width, c.right);
        return TrimRight(line);
    };
    if (layout.titles)
        pLines->push_back(formatRow([](const Column& c) { return std::string(c.title); }));
    if (layout.titles && layout.gapAfterTitles)
        pLines->push_back("");
    for (const CatalogEntry* e : s.rows)
        pLines->push_back(formatRow([&](const Column& c) { return c.value(s, *e); }));
    for (const std::string& line : layout.footer(s))
        pLines->push_back(line);
}

/* Each entry's place in its volume's own file list: catalogs list in the order the disk keeps. */
using DiskOrder = std::unordered_map<const A2File*, size_t>;

void AddDiskOrder(DiskFS* pDiskFS, DiskOrder* pOrder)
{
    // The map's size before the insertion serves as the next number, giving 0, 1, 2 and so on in
    // the order GetNextFile returns the files.
    for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile))
        pOrder->emplace(pFile, pOrder->size());
    // Numbering goes on through nested volumes in the same map. Their numbers do not restart at 0,
    // which does no harm because only the order among the entries of one folder is compared.
    for (DiskFS::SubVolume* pSub = pDiskFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pDiskFS->GetNextSubVolume(pSub))
        AddDiskOrder(pSub->GetDiskFS(), pOrder);
}

/*
 * Lists the folder whose children lie in entries [begin, end) at childDepth, then each of its
 * folders in turn: a folder standing for a volume starts that volume's own listing.
 */
void Walk(const std::vector<CatalogEntry>& entries, const DiskOrder& order, const DiskFS* pDiskFS,
          const std::string& volumePrefix, const std::string& folder, size_t begin, size_t end, int childDepth,
          std::vector<std::string>* pLines)
{
    Section s;
    s.fs = pDiskFS;
    // A file system without an image is listed as an unknown format, in the plain block layout.
    s.format = pDiskFS->GetDiskImg() != nullptr ? pDiskFS->GetDiskImg()->GetFSFormat() : DiskImg::kFormatUnknown;
    s.folder = folder;
    std::vector<size_t> folders;
    // Jumps over the whole subtree of an entry, because subtreeEnd is the index just past its last
    // descendant. If entry 0 is a folder with subtreeEnd 3, the loop visits 0 and then 3. Taking
    // at least i + 1 guarantees progress whatever subtreeEnd holds.
    for (size_t i = begin; i < end; i = std::max(entries[i].subtreeEnd, i + 1)) {
        if (entries[i].depth != childDepth)
            continue;
        // An ordinary folder becomes a row here and is also kept below for a listing of its own. A
        // volume is only kept below.
        if (!entries[i].isVolume)
            s.rows.push_back(&entries[i]);
        if (entries[i].isDir)
            folders.push_back(i);
    }
    // Folders the volume lists no entry for come last, in the tree's order.
    auto place = [&](const CatalogEntry* e) {
        // Known files have places below order.size(), so returning that size puts an entry without
        // one after them all.
        const auto it = e->file != nullptr ? order.find(e->file) : order.end();
        return it != order.end() ? it->second : order.size();
    };
    // The sort has to be stable: entries that are not in the map share one place, and only
    // stability keeps them in their original order.
    std::stable_sort(s.rows.begin(), s.rows.end(),
                     [&](const CatalogEntry* a, const CatalogEntry* b) { return place(a) < place(b); });
    // Sorts indexes, not entries, because the ranges passed to the recursive calls depend on the
    // entries keeping their positions.
    std::stable_sort(folders.begin(), folders.end(),
                     [&](size_t a, size_t b) { return place(&entries[a]) < place(&entries[b]); });
    // A volume that only holds other volumes (a partition map) has no listing of its own.
    if (!s.rows.empty() || folders.empty())
        AppendSection(s, pLines);
    // Runs after this folder's own section is out, so a parent is listed completely before its
    // folders, and each of those with its whole subtree before the next one.
    for (size_t i : folders) {
        const CatalogEntry& f = entries[i];
        // An entry marked as a volume but without a file system is handled as a plain folder of
        // the current volume.
        if (f.isVolume && f.diskFS != nullptr) {
            // Each volume inside the image says which folder of the listing it is.
            const DiskImg* pImg = f.diskFS->GetDiskImg();
            pLines->push_back("");
            pLines->push_back("Volume " + std::string(f.path) + " (" +
                              FSFormatName(pImg != nullptr ? pImg->GetFSFormat() : DiskImg::kFormatUnknown) + ")");
            // Starts afresh inside the volume: its own file system, an empty folder and a new
            // prefix to strip. The children follow their parent directly, so their range is from i
            // + 1 to subtreeEnd, one level deeper.
            Walk(entries, order, f.diskFS, std::string(f.path) + "/", "", i + 1, f.subtreeEnd, f.depth + 1, pLines);
        } else {
            // Entry paths start at the top of the image, but a title shows the path inside the
            // volume. With prefix "Part1/", 6 characters long, "Part1/DOCS" becomes "DOCS". The
            // outermost volume has an empty prefix and keeps the path whole.
            Walk(entries, order, pDiskFS, volumePrefix, std::string(f.path.substr(volumePrefix.size())), i + 1, f.subtreeEnd,
                 f.depth + 1, pLines);
        }
    }
}

}  // namespace

int CatalogUnitSize(DiskImg::FSFormat format)
{
    return LayoutFor(format).unitSize;
}

const char* CatalogUnitName(DiskImg::FSFormat format)
{
    // Derived from the unit size so that the title and the number cannot disagree.
    return CatalogUnitSize(format) == 256 ? "Sectors" : "Blocks";
}

std::string SpaceFooterText(const DiskFS* pDiskFS)
{
    long total = 0, free = 0;
    int unitSize = 0;
    if (!GetSpace(pDiskFS, &total, &free, &unitSize))
        return std::string();
    // A unit that is neither 512 nor 256 bytes, as on a larger HFS volume, has no short name of
    // its own.
    const char* unit = unitSize == 512 ? "blocks" : unitSize == 256 ? "sectors" : "allocation units";
    // With 280 blocks, 100 of them free, the text is "180 blocks used, 100 free, of 280 (50 KB
    // free)", since 100 * 512 / 1024 is 50.
    return StringPrintf("%ld %s used, %ld free, of %ld (%ld KB free)", total - free, unit, free, total,
                  (long) ((int64_t) free * unitSize / 1024));
}

std::vector<std::string> CatalogLines(ImageSession& session)
{
    std::vector<std::string> lines;
    // The sections built by Walk hold pointers into this vector, so it must not change until Walk
    // returns.
    const std::vector<CatalogEntry>& entries = session.GetEntries();
    // A session without a file system gives no lines at all, not an empty listing with a title.
    if (session.GetDiskFS() != nullptr) {
        DiskOrder order;
        // The order must be complete, nested volumes included, before Walk starts, since it sorts
        // at all levels from this one map.
        AddDiskOrder(session.GetDiskFS(), &order);
        Walk(entries, order, session.GetDiskFS(), "", "", 0, entries.size(), 0, &lines);
    }
    return lines;
}

}  // namespace korvane
