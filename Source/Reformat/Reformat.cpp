/*
 * Reformat.cpp: the converter table. Each row says, from the file's type, aux type, system and bytes,
 * how well it fits, and converts.
 */
#include "Reformat.h"

#include "Basic.h"
#include "Disasm.h"
#include "Documents.h"
#include "HexDump.h"
#include "Pictures.h"
#include "Resources.h"
#include "Text.h"

#include "DiskImg.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace korvane::reformat {

namespace {

using Bytes = std::span<const uint8_t>;

// Picks and runs the conversion of a file through kConverters, a constant table whose rows pair a
// scoring function with a converting one. FactsOfFile and ReadFork gather what the rows look at;
// ApplicableConverters scores the rows against it and sorts them, and BestOfFamily and
// ReadableConverter choose from that list. Convert then runs the chosen row and clears the output
// when it fails. Scores are compared across families, so changing one number can change which view
// of a file comes first. The functions share no state that changes.
constexpr uint32_t kTypePascalText = 0x03;
constexpr uint32_t kTypeTXT = 0x04;
constexpr uint32_t kTypeBIN = 0x06;
constexpr uint32_t kTypeADB = 0x19;
constexpr uint32_t kTypeAWP = 0x1A;
constexpr uint32_t kTypeASP = 0x1B;
constexpr uint32_t kTypeFOT = 0x08;
constexpr uint32_t kTypeS16 = 0xB3;
constexpr uint32_t kTypePNT = 0xC0;
constexpr uint32_t kTypePIC = 0xC1;
constexpr uint32_t kTypeCMD = 0xF0;
constexpr uint32_t kTypeINT = 0xFA;
constexpr uint32_t kTypeBAS = 0xFC;
constexpr uint32_t kTypeSYS = 0xFF;
constexpr uint32_t kMacTEXT = 0x54455854;  // 'TEXT'
constexpr uint32_t kMacPNTG = 0x504E5447;  // 'PNTG'

/* Mostly printable 7-bit characters, looked at in the first 4 KB (padding NULs at the end aside). */
bool LooksLikeText(Bytes data)
{
    // The sample keeps scoring cheap, because this test runs again whenever a file's converters
    // are listed.
    size_t n = std::min<size_t>(data.size(), 4096);
    // NULs are dropped just when the sample reaches the end of the file. In a 5000-byte file the
    // sample stops at 4096, so NULs there are content and count against it.
    if (n == data.size()) {
        while (n > 0 && data[n - 1] == 0)
            n--;
    }
    // An empty or all-NUL sample has to be refused here, since the percentage test below would
    // pass it as 0 >= 0.
    if (n == 0)
        return false;
    size_t good = 0;
    for (size_t i = 0; i < n; i++) {
        // Apple II text often has the high bit set, so it is masked off first: 0xC1 counts as 'A'
        // and 0x8D as a carriage return.
        const uint8_t c = data[i] & 0x7F;
        // 0x1A is Ctrl-Z, the end-of-text mark of CP/M and MS-DOS.
        if ((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t' || c == 0x1A)
            good++;
    }
    // At least 95 percent, in whole numbers: 100 bytes may hold 5 bad ones, but 10 bytes may hold
    // none, as 9 * 100 is less than 10 * 95.
    return good * 100 >= n * 95;
}

bool IsBinary(const FileFacts& f)
{
    return f.fileType == kTypeBIN;
}

// A hi-res page is 8192 bytes, and its last 8 are not shown on the screen, so files saved without
// them (8184 bytes) count too.
bool HiResLength(Bytes d)
{
    return d.size() >= 8184 && d.size() <= 8192;
}

// The addresses of hi-res pages 1 and 2.
bool ScreenAddress(uint32_t aux)
{
    return aux == 0x2000 || aux == 0x4000;
}

// Returns true so that a converter can end with it, or chain it after a decoder with &&. It leaves
// png alone and relies on Convert having reset *pOut.
bool TextOut(std::string text, const char* ext, Output* pOut)
{
    pOut->isPicture = false;
    pOut->text = std::move(text);
    pOut->extension = ext;
    return true;
}

/* Decodes with one of the picture decoders, then writes the PNG. */
template <typename Decode>
bool PictureOut(Decode decode, Output* pOut, std::string* pError)
{
    // The decoder fills a local image, so *pOut is untouched when decoding fails; the message then
    // comes from the decoder through its own captured pointer.
    RGBImage image;
    if (!decode(&image))
        return false;
    // These are set before the encoder runs. If encoding fails, Convert clears them again.
    pOut->isPicture = true;
    pOut->extension = ".png";
    return EncodePNG(image, &pOut->png, pError);
}

/* Text ------------------------------------------------------------------------------------------ */

int FitDOSText(const FileFacts& f, Bytes) { return f.system == SourceSystem::DOS && f.fileType == kTypeTXT ? 90 : 0; }
// The file type alone brings a file here; its bytes are not looked at when scoring.
bool ConvDOSText(const FileFacts&, Bytes d, Output* o, std::string*) { return TextOut(DOSTextToUTF8(d), ".txt", o); }

// Covers the Unknown system as well, so TXT files from a format without a system of its own are
// read by ProDOS rules.
int FitProDOSText(const FileFacts& f, Bytes)
{
    return f.system != SourceSystem::DOS && f.system != SourceSystem::Pascal && f.fileType == kTypeTXT ? 90 : 0;
}
bool ConvProDOSText(const FileFacts& f, Bytes d, Output* o, std::string*)
{
    // On ProDOS the aux type of a TXT file is the record length of a random-access file, so the
    // decoder is given it. ConvPlainText passes 0 instead.
    return TextOut(ProDOSTextToUTF8(d, f.auxType), ".txt", o);
}

// The type is tested together with the system because this small number means text just on Pascal
// volumes.
int FitPascalText(const FileFacts& f, Bytes)
{
    return f.system == SourceSystem::Pascal && f.fileType == kTypePascalText ? 90 : 0;
}
bool ConvPascalText(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    std::string text;
    // TextOut runs after a successful decode; otherwise the decoder's message in *e is what the
    // caller sees.
    return PascalTextToUTF8(d, &text, e) && TextOut(std::move(text), ".txt", o);
}

// These systems record no file type, so the bytes decide. Such a guess scores 60, below the 90 of
// a row that knows the type.
int FitCPMText(const FileFacts& f, Bytes d)
{
    return (f.system == SourceSystem::CPM || f.system == SourceSystem::MSDOS) && LooksLikeText(d) ? 60 : 0;
}
bool ConvCPMText(const FileFacts&, Bytes d, Output* o, std::string*) { return TextOut(CPMTextToUTF8(d), ".txt", o); }

int FitMacText(const FileFacts& f, Bytes) { return f.system == SourceSystem::HFS && f.fileType == kMacTEXT ? 90 : 0; }
bool ConvMacText(const FileFacts&, Bytes d, Output* o, std::string*) { return TextOut(MacTextToUTF8(d), ".txt", o); }

// A fallback for text under some other type. TXT, Mac TEXT, CP/M and MS-DOS files are turned away
// because rows of their own handle them, and a second text entry would repeat those.
int FitPlainText(const FileFacts& f, Bytes d)
{
    if (f.rsrcFork || f.fileType == kTypeTXT || f.fileType == kMacTEXT || f.system == SourceSystem::CPM ||
        f.system == SourceSystem::MSDOS)
        return 0;
    return LooksLikeText(d) ? 30 : 0;
}
bool ConvPlainText(const FileFacts&, Bytes d, Output* o, std::string*)
{
    return TextOut(ProDOSTextToUTF8(d, 0), ".txt", o);
}

// Needs the type, a matching name and matching content. Its 95 then beats the 90 of the DOS and
// ProDOS text rows, which also apply to the same file and stay available as second choices.
int FitMerlin(const FileFacts& f, Bytes d)
{
    if (f.fileType != kTypeTXT || f.rsrcFork)
        return 0;
    // Merlin names its source files T.NAME on DOS and NAME.S on ProDOS.
    std::string upper;
    // The cast matters: toupper is undefined for negative values, which a plain char above 0x7F
    // can be.
    for (char c : f.name)
        upper += (char) std::toupper((unsigned char) c);
    // T.HELLO matches on DOS, and HELLO.S on any system. The length test keeps the subtraction
    // from wrapping on short names and refuses a bare ".S".
    const bool named = (f.system == SourceSystem::DOS && upper.rfind("T.", 0) == 0) ||
                       (upper.size() > 2 && upper.compare(upper.size() - 2, 2, ".S") == 0);
    return named && LooksLikeMerlin(d) ? 95 : 0;
}
bool ConvMerlin(const FileFacts&, Bytes d, Output* o, std::string*) { return TextOut(MerlinToText(d), ".txt", o); }

/* Documents and resources ---------------------------------------------------------------------- */

int FitAppleWorksWP(const FileFacts& f, Bytes) { return f.fileType == kTypeAWP && !f.rsrcFork ? 100 : 0; }
bool ConvAppleWorksWP(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    std::string text;
    return AppleWorksWPToText(d, &text, e) && TextOut(std::move(text), ".txt", o);
}

// The type belongs to the whole file, so a resource fork carries it too. The fork test keeps those
// bytes away from the data base decoder.
int FitAppleWorksDB(const FileFacts& f, Bytes) { return f.fileType == kTypeADB && !f.rsrcFork ? 100 : 0; }
bool ConvAppleWorksDB(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    std::string text;
    return AppleWorksDBToCSV(d, &text, e) && TextOut(std::move(text), ".csv", o);
}

int FitAppleWorksSS(const FileFacts& f, Bytes) { return f.fileType == kTypeASP && !f.rsrcFork ? 100 : 0; }
bool ConvAppleWorksSS(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    std::string text;
    return AppleWorksSSToCSV(d, &text, e) && TextOut(std::move(text), ".csv", o);
}

int FitResources(const FileFacts& f, Bytes) { return f.rsrcFork ? 100 : 0; }
// HFS forks are read in the Mac form alone. Elsewhere either form may turn up, so the IIgs form is
// tried first and the Mac form second.
bool ConvResources(const FileFacts& f, Bytes d, Output* o, std::string* e)
{
    std::string text;
    if (f.system == SourceSystem::HFS)
        return ListMacResources(d, &text, e) && TextOut(std::move(text), ".txt", o);
    if (ListIIgsResources(d, &text, e))
        return TextOut(std::move(text), ".txt", o);
    // The second attempt gets a string of its own, so if both fail the caller is told why the IIgs
    // form did not fit.
    std::string macError;
    if (ListMacResources(d, &text, &macError)) {
        // The failed IIgs attempt left its message in *e, which must not accompany a success.
        e->clear();
        return TextOut(std::move(text), ".txt", o);
    }
    return false;
}

/* BASIC ----------------------------------------------------------------------------------------- */

int FitApplesoft(const FileFacts& f, Bytes) { return f.fileType == kTypeBAS && !f.rsrcFork ? 100 : 0; }
// FitApplesoft goes by the type alone, so a BAS file with other content still gets here and must
// be refused with a reason.
bool ConvApplesoft(const FileFacts& f, Bytes d, Output* o, std::string* e)
{
    if (!LooksLikeApplesoft(d)) {
        *e = "the file does not hold an Applesoft program (its first line is not well formed)";
        return false;
    }
    // With no aux type the listing assumes 0x0801, the usual start of an Applesoft program. The
    // cast keeps the low 16 bits.
    return TextOut(ListApplesoft(d, f.auxType ? (uint16_t) f.auxType : 0x0801), ".bas.txt", o);
}

int FitInteger(const FileFacts& f, Bytes) { return f.fileType == kTypeINT && !f.rsrcFork ? 100 : 0; }
bool ConvInteger(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    // An empty file is let through and lists as an empty program; the content test is for files
    // that have bytes.
    if (!d.empty() && !LooksLikeIntegerBASIC(d)) {
        *e = "the file does not hold an Integer BASIC program (its first line is not well formed)";
        return false;
    }
    return TextOut(ListIntegerBASIC(d), ".bas.txt", o);
}

/* Pictures -------------------------------------------------------------------------------------- */

int FitHiRes(const FileFacts& f, Bytes d)
{
    // Length comes first, as it is required for both file types below.
    if (!HiResLength(d))
        return 0;
    if (f.fileType == kTypeFOT && f.auxType < 0x4000)
        return 90;
    // A BIN file can hold anything, so the length must be backed by a screen address. At 80 the
    // picture then outranks the disassembly's 40.
    return IsBinary(f) && ScreenAddress(f.auxType) ? 80 : 0;
}
// Five points under the colour row, so colour is offered first: 90 gives 85 and 80 gives 75. The
// test for 0 keeps a file that does not fit at 0 rather than -5.
int FitHiResMono(const FileFacts& f, Bytes d) { return FitHiRes(f, d) ? FitHiRes(f, d) - 5 : 0; }
bool ConvHiRes(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    // The lambda captures by reference, which works because PictureOut calls it before returning.
    return PictureOut([&](RGBImage* img) { return DecodeHiRes(d, true, img, e); }, o, e);
}
bool ConvHiResMono(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeHiRes(d, false, img, e); }, o, e);
}

int FitDoubleHiRes(const FileFacts& f, Bytes d)
{
    // Exactly two banks of 8192 bytes. FitHiRes stops at 8192, so a file cannot score as both
    // single and double hi-res.
    if (d.size() != 16384)
        return 0;
    if (f.fileType == kTypeFOT && f.auxType < 0x4000)
        return 90;
    // Both banks saved as one ProDOS binary at $2000; DOS cannot load the auxiliary bank.
    return IsBinary(f) && f.auxType == 0x2000 && f.system != SourceSystem::DOS ? 80 : 0;
}
int FitDoubleHiResMono(const FileFacts& f, Bytes d) { return FitDoubleHiRes(f, d) ? FitDoubleHiRes(f, d) - 5 : 0; }
bool ConvDoubleHiRes(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeDoubleHiRes(d, true, img, e); }, o, e);
}
bool ConvDoubleHiResMono(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeDoubleHiRes(d, false, img, e); }, o, e);
}

int FitLoRes(const FileFacts& f, Bytes d)
{
    // 0x0400 is text page 1, which lo-res shares. The page is 1024 bytes with 8 unseen ones at the
    // end, hence the lower limit of 1016.
    return IsBinary(f) && f.auxType == 0x0400 && d.size() >= 1016 && d.size() <= 1024 ? 60 : 0;
}
bool ConvLoRes(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeLoRes(d, img, e); }, o, e);
}

int FitDoubleLoRes(const FileFacts& f, Bytes d)
{
    // Two banks of 1024 bytes, a length FitLoRes does not accept, so the two rows do not compete.
    return IsBinary(f) && f.auxType == 0x0400 && d.size() == 2048 ? 50 : 0;
}
bool ConvDoubleLoRes(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeDoubleLoRes(d, img, e); }, o, e);
}

// A PIC file with aux type 0 is accepted at any length and left to the decoder to judge. A BIN
// file must be a full screen: 32000 bytes of pixels, 256 of line control and 512 of palettes make
// 32768.
int FitSHR(const FileFacts& f, Bytes d)
{
    if (f.fileType == kTypePIC && f.auxType == 0x0000)
        return 100;
    return IsBinary(f) && f.auxType == 0x2000 && d.size() == 32768 ? 50 : 0;
}
bool ConvSHR(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeSuperHiRes(d, img, e); }, o, e);
}

// This row, FitAPF and FitPaintworks split the PNT type by aux type 1, 2 and 0, so at most one of
// them applies. A PNT file with another aux type gets none of the three.
int FitPackedSHR(const FileFacts& f, Bytes) { return f.fileType == kTypePNT && f.auxType == 0x0001 ? 100 : 0; }
bool ConvPackedSHR(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodePackedSuperHiRes(d, img, e); }, o, e);
}

int FitAPF(const FileFacts& f, Bytes) { return f.fileType == kTypePNT && f.auxType == 0x0002 ? 100 : 0; }
bool ConvAPF(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeAPF(d, img, e); }, o, e);
}

int FitPaintworks(const FileFacts& f, Bytes) { return f.fileType == kTypePNT && f.auxType == 0x0000 ? 100 : 0; }
bool ConvPaintworks(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodePaintworks(d, img, e); }, o, e);
}

int FitMacPaint(const FileFacts& f, Bytes) { return f.fileType == kMacPNTG && !f.rsrcFork ? 100 : 0; }
bool ConvMacPaint(const FileFacts&, Bytes d, Output* o, std::string* e)
{
    return PictureOut([&](RGBImage* img) { return DecodeMacPaint(d, img, e); }, o, e);
}

/* Code ------------------------------------------------------------------------------------------ */

bool IsIIgsCode(const FileFacts& f)
{
    return f.fileType >= kTypeS16 && f.fileType <= 0xBF && f.fileType != 0xB0;  // S16, RTL, EXE, PIF, TIF, NDA, CDA, TOL, DVR, LDF, FST
}

// None of these types lies in the range IsIIgsCode tests, so a file is one kind or the other, and
// the order of the two tests in the callers does not matter.
bool Is8BitCode(const FileFacts& f)
{
    return f.fileType == kTypeBIN || f.fileType == kTypeSYS || f.fileType == kTypeCMD || f.fileType == 0xF2 ||
           f.fileType == 0xFE;
}

// Gives the address the listing starts from, which the branch targets and labels of a program
// depend on.
uint32_t LoadAddress(const FileFacts& f)
{
    // ProDOS loads system programs at 0x2000 whatever their aux type says, while for a DOS file
    // the aux type is the load address.
    if (f.fileType == kTypeSYS || f.fileType == kTypeCMD)
        return f.system == SourceSystem::DOS ? f.auxType : 0x2000;
    if (IsIIgsCode(f))
        return 0;
    // An aux type above 16 bits cannot be an 8-bit load address, so 0x12000 gives 0.
    return f.auxType <= 0xFFFF ? f.auxType : 0;
}

/* Files of systems whose code is not 6502 code (HFS, CP/M, MS-DOS) get no disassembly. */
bool ForeignCode(const FileFacts& f)
{
    // A resource fork is refused on any system, since it starts with a header and a map rather
    // than with instructions.
    return f.rsrcFork || f.system == SourceSystem::HFS || f.system == SourceSystem::CPM ||
           f.system == SourceSystem::MSDOS;
}

// Code larger than the machine's memory is not one program; a dump shows it better (and quicker).
constexpr size_t kMax8BitCode = 64 * 1024;
// The 65816 addresses more than 64 KB, so its limit is higher. A 100 KB S16 file still gets the
// 65816 row, but a 100 KB BIN file gets no disassembly.
constexpr size_t kMaxIIgsCode = 256 * 1024;

// Scores the 65C02 row and is the base for the other two. IIgs code gets 2, so the 8-bit view can
// still be chosen but sits far below the 65816 row's 40.
int FitDisasm8(const FileFacts& f, Bytes d)
{
    if (ForeignCode(f) || d.size() > kMax8BitCode)
        return 0;
    if (Is8BitCode(f))
        return 40;
    return IsIIgsCode(f) ? 2 : 0;
}
// One point below the 65C02 row: 39 for 8-bit code and 1 for IIgs code. That 1 ties with the hex
// dump, and the order of the table settles it.
int FitDisasm6502(const FileFacts& f, Bytes d) { return FitDisasm8(f, d) ? FitDisasm8(f, d) - 1 : 0; }
bool ConvDisasm6502(const FileFacts& f, Bytes d, Output* o, std::string*)
{
    return TextOut(Disassemble(d, LoadAddress(f), CPU::M6502), ".s.txt", o);
}
bool ConvDisasm65C02(const FileFacts& f, Bytes d, Output* o, std::string*)
{
    return TextOut(Disassemble(d, LoadAddress(f), CPU::M65C02), ".s.txt", o);
}
// The mirror of FitDisasm8: an S16 file scores 40 here and 2 there, a BIN file 1 here and 40
// there.
int FitDisasm65816(const FileFacts& f, Bytes d)
{
    if (ForeignCode(f) || d.size() > kMaxIIgsCode)
        return 0;
    if (IsIIgsCode(f))
        return 40;
    return FitDisasm8(f, d) ? 1 : 0;
}
bool ConvDisasm65816(const FileFacts& f, Bytes d, Output* o, std::string*)
{
    return TextOut(Disassemble(d, LoadAddress(f), CPU::M65816), ".s.txt", o);
}

/* Hex ------------------------------------------------------------------------------------------- */

int FitHex(const FileFacts&, Bytes) { return 1; }
bool ConvHex(const FileFacts&, Bytes d, Output* o, std::string*) { return TextOut(HexDump(d), ".hex.txt", o); }

// Row order breaks ties, so it matters. "hex" has to stay last to come after disassemblies that
// also score 1, and "resources" stands before the picture rows because some of those score 100 by
// type even for a resource fork. Ids must be unique, as FindConverter returns the first match.
const Converter kConverters[] = {
    { "dos-text", "DOS text", Family::Text, FitDOSText, ConvDOSText },
    { "prodos-text", "ProDOS text", Family::Text, FitProDOSText, ConvProDOSText },
    { "pascal-text", "Pascal text", Family::Text, FitPascalText, ConvPascalText },
    { "cpm-text", "CP/M text", Family::Text, FitCPMText, ConvCPMText },
    { "mac-text", "Mac text", Family::Text, FitMacText, ConvMacText },
    { "plain-text", "Text", Family::Text, FitPlainText, ConvPlainText },
    { "merlin", "Merlin source", Family::Text, FitMerlin, ConvMerlin },
    { "appleworks-wp", "AppleWorks word processor", Family::Document, FitAppleWorksWP, ConvAppleWorksWP },
    { "appleworks-db", "AppleWorks data base", Family::Document, FitAppleWorksDB, ConvAppleWorksDB },
    { "appleworks-ss", "AppleWorks spreadsheet", Family::Document, FitAppleWorksSS, ConvAppleWorksSS },
    { "resources", "Resource list", Family::Resource, FitResources, ConvResources },
    { "applesoft", "Applesoft BASIC", Family::Basic, FitApplesoft, ConvApplesoft },
    { "integer", "Integer BASIC", Family::Basic, FitInteger, ConvInteger },
    { "hires-color", "Hi-res (colour)", Family::Picture, FitHiRes, ConvHiRes },
    { "hires-mono", "Hi-res (monochrome)", Family::Picture, FitHiResMono, ConvHiResMono },
    { "dhr-color", "Double hi-res (colour)", Family::Picture, FitDoubleHiRes, ConvDoubleHiRes },
    { "dhr-mono", "Double hi-res (monochrome)", Family::Picture, FitDoubleHiResMono, ConvDoubleHiResMono },
    { "lores", "Lo-res", Family::Picture, FitLoRes, ConvLoRes },
    { "dlores", "Double lo-res", Family::Picture, FitDoubleLoRes, ConvDoubleLoRes },
    { "shr", "Super hi-res", Family::Picture, FitSHR, ConvSHR },
    { "shr-packed", "Super hi-res (packed)", Family::Picture, FitPackedSHR, ConvPackedSHR },
    { "apf", "Apple Preferred picture", Family::Picture, FitAPF, ConvAPF },
    { "paintworks", "Paintworks picture", Family::Picture, FitPaintworks, ConvPaintworks },
    { "macpaint", "MacPaint picture", Family::Picture, FitMacPaint, ConvMacPaint },
    { "disasm-65c02", "65C02 disassembly", Family::Disasm, FitDisasm8, ConvDisasm65C02 },
    { "disasm-6502", "6502 disassembly", Family::Disasm, FitDisasm6502, ConvDisasm6502 },
    { "disasm-65816", "65816 disassembly", Family::Disasm, FitDisasm65816, ConvDisasm65816 },
    { "hex", "Hex dump", Family::Hex, FitHex, ConvHex },
};

}  // namespace

// Many formats fold into few systems, because the converters need just the text rules and the
// meaning of the types.
SourceSystem SourceSystemForFSFormat(int fsFormat)
{
    using DiskImgLib::DiskImg;
    switch (fsFormat) {
    case DiskImg::kFormatDOS33:
    case DiskImg::kFormatDOS32:
    case DiskImg::kFormatUNIDOS:
    case DiskImg::kFormatOzDOS:
    case DiskImg::kFormatRDOS33:
    case DiskImg::kFormatRDOS32:
    case DiskImg::kFormatRDOS3:
    case DiskImg::kFormatGutenberg:
        // The DOS variants share the treatment of DOS 3.3: DOS text rules, and the aux type as
        // load address.
        return SourceSystem::DOS;
    case DiskImg::kFormatProDOS:
        return SourceSystem::ProDOS;
    case DiskImg::kFormatPascal:
        return SourceSystem::Pascal;
    case DiskImg::kFormatCPM:
        return SourceSystem::CPM;
    case DiskImg::kFormatMacHFS:
        return SourceSystem::HFS;
    case DiskImg::kFormatMSDOS:
        return SourceSystem::MSDOS;
    // Unknown is still usable: TXT files then follow ProDOS text rules, and rows that go by type
    // alone work as usual.
    default:
        return SourceSystem::Unknown;
    }
}

// rsrcFork is taken as given, so it must match the fork later passed to ReadFork. Type and aux
// type describe the file and are the same for both forks.
FileFacts FactsOfFile(const DiskImgLib::A2File* pFile, bool rsrcFork)
{
    FileFacts f;
    f.name = pFile->GetFileName();
    f.fileType = pFile->GetFileType();
    f.auxType = pFile->GetAuxType();
    f.system = SourceSystemForFSFormat(pFile->GetFSFormat());
    f.rsrcFork = rsrcFork;
    return f;
}

namespace {

// Lets unique_ptr end a descriptor with Close instead of the delete it would use by default.
struct DescrCloser {
    void operator()(DiskImgLib::A2FileDescr* pDescr) const { pDescr->Close(); }
};

}  // namespace

bool ReadFork(DiskImgLib::A2File* pFile, bool rsrcFork, size_t maxLength, std::vector<uint8_t>* pData,
              std::string* pError)
{
    using namespace DiskImgLib;
    const di_off_t len = rsrcFork ? pFile->GetRsrcLength() : pFile->GetDataLength();
    // Checked before opening and allocating, so a refused fork costs nothing. The limit itself is
    // allowed. Negative lengths are tested apart, since the cast would turn -1 into a huge number
    // that a large enough limit could let through.
    if (len < 0 || (uint64_t) len > maxLength) {
        *pError = "too large to convert (" + std::to_string((long long) len) + " bytes)";
        return false;
    }
    A2FileDescr* pRaw = nullptr;
    DIError dierr = pFile->Open(&pRaw, true, rsrcFork);
    if (dierr != kDIErrNone) {
        *pError = DIStrError(dierr);
        return false;
    }
    // Takes over the descriptor as soon as Open succeeds, so the returns below all close it.
    std::unique_ptr<A2FileDescr, DescrCloser> pDescr(pRaw);
    // The vector has its full length before the read, so after a failed read *pData is not
    // meaningful and the caller must go by the return value.
    pData->resize((size_t) len);
    size_t actual = 0;
    dierr = pDescr->Read(pData->data(), pData->size(), &actual);
    if (dierr != kDIErrNone) {
        *pError = DIStrError(dierr);
        return false;
    }
    // A read may deliver less than the stated length. If 900 of 1000 bytes arrive, the 100 zeros
    // left by the first resize are cut off.
    pData->resize(actual);
    return true;
}

std::span<const Converter> AllConverters()
{
    return kConverters;
}

// Runs the whole table, including rows that scan the data, so callers that need several answers do
// well to keep the list.
std::vector<const Converter*> ApplicableConverters(const FileFacts& facts, std::span<const uint8_t> data)
{
    std::vector<std::pair<int, const Converter*>> fits;
    for (const Converter& c : kConverters) {
        const int fit = c.fit(facts, data);
        if (fit > 0)
            fits.push_back({ fit, &c });
    }
    // The sort must be stable: equal scores keep their table order, which is what puts the hex
    // dump last.
    std::stable_sort(fits.begin(), fits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Converter*> out;
    for (const auto& f : fits)
        out.push_back(f.second);
    return out;
}

const Converter* BestOfFamily(const FileFacts& facts, std::span<const uint8_t> data, Family family)
{
    // The list is temporary, but its pointers lead into the constant table, so the one returned
    // stays valid.
    for (const Converter* c : ApplicableConverters(facts, data)) {
        if (c->family == family)
            return c;
    }
    return nullptr;
}

const Converter* ReadableConverter(const FileFacts& facts, std::span<const uint8_t> data)
{
    const std::vector<const Converter*> list = ApplicableConverters(facts, data);
    // Just the front counts. A BIN file full of text scores 40 as code and 30 as plain text, so
    // this returns null although a text row applies. The test for an empty list guards front().
    if (list.empty() || list.front()->family == Family::Hex || list.front()->family == Family::Disasm)
        return nullptr;
    return list.front();
}

// Compares the characters exactly, so case matters. Null has to be expected for ids typed by a
// user.
const Converter* FindConverter(const std::string& id)
{
    for (const Converter& c : kConverters) {
        if (id == c.id)
            return &c;
    }
    return nullptr;
}

// Does not ask the row's fit function, so a caller may force a converter on a file it scores 0
// for. That is why the converters test their input themselves.
bool Convert(const Converter& conv, const FileFacts& facts, std::span<const uint8_t> data, Output* pOut,
             std::string* pError)
{
    *pOut = Output();
    pError->clear();
    if (!conv.convert(facts, data, pOut, pError)) {
        *pOut = Output();
        // A converter may fail after filling part of the output, as PictureOut does when encoding
        // fails. Some may give no reason, so one is made from the label, such as "Lo-res
        // conversion failed".
        if (pError->empty())
            *pError = std::string(conv.label) + " conversion failed";
        return false;
    }
    return true;
}

}  // namespace korvane::reformat
