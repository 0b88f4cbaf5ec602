/*
 * The format facts tables: their rows agree with each other and with the library's classes, the
 * look-ups choose as documented, and the generated desktop MIME file lists exactly what they say.
 */
#include "DiskImgDetail.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace DiskImgLib;

namespace {

// Checks the fact tables against the library's factories and look-ups, the generated XML, and file
// systems formatted on temporary images. Rows calls a table function, which returns a pointer and
// stores the row count through its argument, and copies the rows into a vector that a loop can
// walk. Only the row structs are copied, so strings they point to still belong to the table.
// Expectations are mostly built from the rows themselves, so a new row is covered without editing
// the loops, while the look-up and file-system tests use fixed cases.
template <typename T>
std::vector<T> Rows(const T* (*table)(size_t*))
{
    size_t count = 0;
    const T* pRows = table(&count);
    return std::vector<T>(pRows, pRows + count);
}

}  // namespace

TEST(Facts, RowsNameWhatTheLibraryBuilds)
{
    DiskImg img;
    // Gathered first so that each MIME type named by an extension row can be checked against the
    // types that have a row of their own.
    std::set<std::string> mimeTypes;
    for (const MimeTypeFacts& mt : Rows(MimeTypeTable))
        mimeTypes.insert(mt.type);
    for (const ExtensionFacts& ee : Rows(ExtensionTable)) {
        SCOPED_TRACE(ee.ext);
        // The image is never opened; it is only handed to the factory. The unique_ptr frees the
        // wrapper at the end of each pass.
        std::unique_ptr<ImageWrapper> pWrapper(CreateImageWrapper(&img, ee.format, ee.nibble));
        EXPECT_NE(pWrapper, nullptr);
        // An extension may have no MIME type, which is not an error.
        if (ee.mimeType != nullptr) {
            EXPECT_EQ(mimeTypes.count(ee.mimeType), 1u);
        }
    }
    for (const OuterFacts& of : Rows(OuterTable)) {
        std::unique_ptr<OuterWrapper> pOuter(CreateOuterWrapper(of.format));
        EXPECT_NE(pOuter, nullptr) << of.ext;
    }
    for (const CreateFacts& cf : Rows(CreateTable)) {
        SCOPED_TRACE(cf.name);
        // A row with a refusal is known but cannot be created, so it owes neither a wrapper nor an
        // extension.
        if (cf.refusal != nullptr)
            continue;
        std::unique_ptr<ImageWrapper> pWrapper(
            CreateImageWrapper(&img, cf.format, DiskImg::IsNibbleFormat(cf.physical)));
        EXPECT_NE(pWrapper, nullptr);
        EXPECT_NE(cf.extensions[0], nullptr);
        // Looking a row up by its own name must lead back to that row even though ProDOS is
        // passed, so an exact name outranks the file system's preferred order.
        EXPECT_STREQ(FindCreateFacts(cf.name, DiskImg::kFormatProDOS)->name, cf.name);
    }
    for (const FSFacts& fs : Rows(FSTable)) {
        // Only file systems with a creation name can be asked for by name, so the rest have no
        // sizes to check.
        if (fs.createName == nullptr)
            continue;
        SCOPED_TRACE(fs.createName);
        std::unique_ptr<DiskFS> pFS(CreateDiskFSForFormat(fs.format));
        EXPECT_NE(pFS, nullptr);
        EXPECT_EQ(FindFSFactsByCreateName(fs.createName)->format, fs.format);
        // The sizes sit in a fixed array, and a zero ends the list early when it is not full.
        for (long blocks : fs.createBlocks) {
            if (blocks == 0)
                break;
            EXPECT_GE(blocks, fs.minBlocks);
            // A maximum of 0 means no upper limit. Without this test every offered size would fail
            // against it.
            if (fs.maxBlocks != 0) {
                EXPECT_LE(blocks, fs.maxBlocks);
            }
        }
    }
}

TEST(Facts, CreationFormatFollowsNameExtensionAndFileSystemOrder)
{
    struct Case {
        const char* nameOrExt;
        DiskImg::FSFormat fs;
        const char* expect;  // the row's name; null for none
    } const kCases[] = {
        { "dsk", DiskImg::kFormatDOS33, "do" },     // claimed twice: the file system's own order wins
        { "dsk", DiskImg::kFormatProDOS, "po" },
        { "DSK", DiskImg::kFormatPascal, "po" },
        { "dsk", DiskImg::kFormatUnknown, "po" },   // no order: the first claimant
        { "", DiskImg::kFormatDOS33, "do" },        // no extension: the default rows
        { "", DiskImg::kFormatMacHFS, "po" },
        { "shk", DiskImg::kFormatProDOS, "sdk" },   // an extension of a row
        { "2img", DiskImg::kFormatDOS33, "2mg" },
        { "woz", DiskImg::kFormatDOS33, "woz" },    // known, refused when created
        { "vhd", DiskImg::kFormatProDOS, nullptr },
    };
    for (const Case& c : kCases) {
        const CreateFacts* pFacts = FindCreateFacts(c.nameOrExt, c.fs);
        if (c.expect == nullptr) {
            // A missing row is a valid answer and has no name to compare. In the other branch
            // ASSERT_NE stops the test before a null pointer is dereferenced.
            EXPECT_EQ(pFacts, nullptr) << c.nameOrExt;
        } else {
            ASSERT_NE(pFacts, nullptr) << c.nameOrExt;
            EXPECT_STREQ(pFacts->name, c.expect) << c.nameOrExt << " for " << DiskImg::ToString(c.fs);
        }
    }
    EXPECT_EQ(FindCreateFacts("woz", DiskImg::kFormatDOS33)->refusal, nullptr);
    EXPECT_EQ(FindCreateFacts("woz", DiskImg::kFormatProDOS)->format, DiskImg::kFileFormatWoz);
    // The 2mg row does not settle the sector order alone; the file system does, and DOS 3.3 gets
    // DOS order.
    EXPECT_EQ(CreateOrderFor(*FindCreateFacts("2mg", DiskImg::kFormatDOS33), DiskImg::kFormatDOS33),
              DiskImg::kSectorOrderDOS);
}

/* An extension known only to users (dialogs, desktop) leaves opening to the probe. */
TEST(Facts, UserOnlyExtensionsProbe)
{
    testutil::TempDir dir;
    for (const char* name : { "x.dc42", "x.image" }) {
        const std::string path = dir.File(name);
        // The file has the size of a 280-block image and holds only zeros, so there is no header
        // to recognize and the contents alone lead to an unadorned image.
        testutil::WriteFile(path, std::vector<uint8_t>(143360, 0));
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone) << name;
        EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatUnadorned) << name;
    }
}

/* The desktop file names each type's extensions as the tables do, and nothing else. */
TEST(Facts, GeneratedMimeFileListsExactlyTheTables)
{
    std::ifstream in(KORVANE_MIME_XML);
    // Stop here if the file cannot be read; otherwise the comparisons below would report every
    // type as missing and hide the real cause.
    ASSERT_TRUE(in.good()) << "no generated MIME file at " << KORVANE_MIME_XML;
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();

    std::map<std::string, std::set<std::string>> found;
    std::set<std::string> withMagic;
    // The lazy *? ends each match at the first closing tag; a greedy one would run on to the last
    // and merge all types into one. [\s\S] is used because a dot does not match a line break.
    const std::regex typeRe("<mime-type type=\"([^\"]+)\">([\\s\\S]*?)</mime-type>");
    // Matches a glob only when pattern is its sole attribute, so a generator that added another
    // would make its entries look missing.
    const std::regex globRe("<glob pattern=\"([^\"]+)\"/>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), typeRe), end; it != end; ++it) {
        // This must be a named string: the inner iterator keeps positions inside it and would
        // dangle over a temporary.
        const std::string body = (*it)[2];
        // Indexing creates the entry even when the type has no globs, so a type without patterns
        // still takes part in the comparison.
        std::set<std::string>& globs = found[(*it)[1]];
        for (std::sregex_iterator g(body.begin(), body.end(), globRe); g != end; ++g)
            globs.insert((*g)[1]);
        if (body.find("<magic") != std::string::npos)
            withMagic.insert((*it)[1]);
    }

    std::map<std::string, std::set<std::string>> expected;
    std::set<std::string> expectMagic;
    for (const MimeTypeFacts& mt : Rows(MimeTypeTable)) {
        // Creates an empty set for the type, matching what the parser does for a type without
        // globs.
        expected[mt.type];
        if (mt.signatureLen > 0)
            expectMagic.insert(mt.type);
    }
    for (const ExtensionFacts& ee : Rows(ExtensionTable)) {
        if (ee.mimeType == nullptr)
            continue;
        expected[ee.mimeType].insert(std::string("*.") + ee.ext);
        // A compressed image is listed under the outer format's type, not the inner one's. For
        // example, po inside an outer extension gz would add *.po.gz to the outer type.
        for (const OuterFacts& of : Rows(OuterTable)) {
            if (of.mimeType != nullptr)
                expected[of.mimeType].insert(std::string("*.") + ee.ext + "." + of.ext);
        }
    }
    // Comparing whole maps catches both a missing pattern and an extra one.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(withMagic, expectMagic);
    // The sets above show only which types have a magic element, so this pins the exact text of
    // one signature match.
    EXPECT_NE(xml.find("<match type=\"string\" offset=\"0\" value=\"2IMG\"/>"), std::string::npos);
}

/* The model's folder, fork and name questions are answered by the file-system rows. */
TEST(Facts, FileSystemRowsAnswerFoldersForksAndNames)
{
    // Where goodName is null, badName may look quite ordinary, such as README.TXT: it is refused
    // because no name is taken at all, not for its spelling.
    struct Case {
        DiskImg::FSFormat format;
        bool folders, forks;
        const char* goodName;  // null: the file system takes no names here
        const char* badName;
    } const kCases[] = {
        { DiskImg::kFormatProDOS, true, true, "HELLO.WORLD", "1HELLO" },
        { DiskImg::kFormatMacHFS, true, true, "Read Me", "a:b" },
        { DiskImg::kFormatMSDOS, true, false, nullptr, "README.TXT" },
        { DiskImg::kFormatDOS33, false, false, "HELLO WORLD", "" },
        { DiskImg::kFormatPascal, false, false, "SYSTEM.PASCAL", "A=B" },
        { DiskImg::kFormatCPM, false, false, nullptr, "FILE.TXT" },
        { DiskImg::kFormatUnknown, false, false, nullptr, "X" },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(FSKeepsFolders(c.format), c.folders);
        EXPECT_EQ(FSKeepsForks(c.format), c.forks);
        if (c.goodName != nullptr) {
            EXPECT_TRUE(FSTakesFileName(c.format, c.goodName));
        }
        EXPECT_FALSE(FSTakesFileName(c.format, c.badName));
    }
    // A number outside the named formats must also get a plain no.
    EXPECT_FALSE(FSKeepsFolders((DiskImg::FSFormat) 99));
}

/* Every writable file system refuses a change on a read-only image through the shared check. */
TEST(Facts, WritableFileSystemsRefuseChangesOnReadOnlyImages)
{
    testutil::TempDir dir;
    // The order and the generic format must agree, since CreateImage gets this pair. The real
    // format is applied afterwards by FormatImage, with a null volume name for DOS 3.3.
    struct Case {
        DiskImg::FSFormat format;
        DiskImg::SectorOrder order;
        DiskImg::FSFormat generic;
        long blocks;
        const char* volName;
    } const kCases[] = {
        { DiskImg::kFormatProDOS, DiskImg::kSectorOrderProDOS, DiskImg::kFormatGenericProDOSOrd, 280, "RO" },
        { DiskImg::kFormatDOS33, DiskImg::kSectorOrderDOS, DiskImg::kFormatGenericDOSOrd, 280, nullptr },
        { DiskImg::kFormatPascal, DiskImg::kSectorOrderProDOS, DiskImg::kFormatGenericProDOSOrd, 280, "RO" },
        { DiskImg::kFormatMacHFS, DiskImg::kSectorOrderProDOS, DiskImg::kFormatGenericProDOSOrd, 1600, "RO" },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(DiskImg::ToString(c.format));
        // The format's number keeps the paths apart; a repeated path would make CreateImage fail.
        const std::string path = dir.File(std::string("ro") + std::to_string(c.format) + ".img");
        {
            DiskImg img;
            ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                      DiskImg::kPhysicalFormatSectors, nullptr, c.order, c.generic, c.blocks, true),
                      kDIErrNone);
            ASSERT_EQ(img.FormatImage(c.format, c.volName), kDIErrNone);
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        // Make sure the probe found the file system just written, or the refusal below could come
        // from a different class.
        ASSERT_EQ(img.GetFSFormat(), c.format);
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        ASSERT_NE(pFS, nullptr);
        ASSERT_EQ(pFS->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
        // One set of parameters serves all four file systems, so the refusal for access has to
        // come before any objection to the values.
        DiskFS::CreateParms parms = { "NEW", ':', 1, 0x04, 0, 0xc3, 0, 0 };
        A2File* pNew = nullptr;
        EXPECT_EQ(pFS->CreateFile(&parms, &pNew), kDIErrAccessDenied);
        EXPECT_EQ(pNew, nullptr);
        // The file system was initialized with a pointer to img, so it is released before the
        // image is closed.
        pFS.reset();
        EXPECT_EQ(img.CloseImage(), kDIErrNone);
    }
}
