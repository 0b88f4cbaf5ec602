/* Error texts, version, notes, byte order and path helpers. */
#include "DiskImg.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

using namespace DiskImgLib;

// Pins down small helpers that the rest of the library leans on: error texts, version numbers,
// image notes, byte order and paths. The tests are independent of each other, and most call plain
// functions with fixed input. The expected texts are exact, so a change of wording in the library
// has to be made here as well.
TEST(Global, ErrorTexts)
{
    EXPECT_STREQ(DIStrError(kDIErrNone), "(no error)");
    EXPECT_STREQ(DIStrError(kDIErrFileArchive), "this looks like a file archive, not a disk archive");
    EXPECT_STREQ(DIStrError(kDIErrNufxLibInitFailed), "NufxLib initialization failed");
    // Codes without a text of their own show their number, and positive codes are taken as errno
    // values and described by the system.
    EXPECT_STREQ(DIStrError((DIError) -1), "(error=-1)");
    EXPECT_STREQ(DIStrError((DIError) -107), "(error=-107)");
    EXPECT_STREQ(DIStrError((DIError) ENOENT), strerror(ENOENT));
}

TEST(Global, VersionFillsOnlyGivenOutputs)
{
    int32_t major = -1, patch = -1;
    // Each output is optional; a null pointer is skipped and the others are still filled.
    Global::GetVersion(&major, nullptr, &patch);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(patch, 0);
    EXPECT_TRUE(Global::GetAppInitCalled());
    EXPECT_EQ(Global::AppInit(), kDIErrNone);   // a second start-up is harmless
}

TEST(Global, NotesKeepOrderAndPrefixes)
{
    DiskImg img;
    EXPECT_STREQ(img.GetNotes(), "");
    img.AddNote(DiskImg::kNoteInfo, "first %d", 1);
    // A note that already ends in a newline does not get a second one.
    img.AddNote(DiskImg::kNoteWarning, "second\n");
    EXPECT_STREQ(img.GetNotes(), "- first 1\n- WARNING: second\n");

    DiskImg longImg;
    std::string longText(700, 'x');
    longImg.AddNote(DiskImg::kNoteInfo, "%s", longText.c_str());
    // A long note is cut to 511 characters and still ends in a newline. With the leading dash and
    // space, 508 of the 700 characters remain.
    EXPECT_EQ(strlen(longImg.GetNotes()), 511u);
    EXPECT_EQ(longImg.GetNotes()[510], '\n');
}

TEST(Util, ByteOrder)
{
    uint8_t buf[4];
    PutLongBE(buf, 0x12345678);
    EXPECT_EQ(buf[0], 0x12);
    // The bytes in memory are 12 34 56 78. Read from the low end they give 0x78563412, and the
    // 24-bit read takes just the first three.
    EXPECT_EQ(GetLongLE(buf), 0x78563412u);
    EXPECT_EQ(Get24BE(buf), 0x123456u);
    PutShortLE(buf, 0xBEEF);
    EXPECT_EQ(GetShortBE(buf), 0xEFBE);
}

TEST(Util, PathHelpers)
{
    struct Case {
        const char* path;
        char sep;
        const char* name;
        const char* ext;
    } cases[] = {
        { "dir/file.po", '/', "file.po", ".po" },
        { "dir/sub/", '/', "sub/", nullptr },
        { "/", '/', "/", nullptr },
        { "dir/file.po", '\0', "dir/file.po", ".po" },
        { "dir.x/file", '/', "file", nullptr },
        { "name.", '/', "name.", nullptr },
        { "a.b.dsk", '/', "a.b.dsk", ".dsk" },
    };
    for (const Case& c : cases) {
        // A separator at the very end belongs to the name, and '\0' means that the path has no
        // separator, so it is returned whole.
        EXPECT_STREQ(FilenameOnly(c.path, c.sep), c.name) << c.path;
        // Only a dot in the last path component counts, and it needs at least one character after
        // it: "dir.x/file" and "name." have no extension.
        const char* ext = FindExtension(c.path, c.sep);
        if (c.ext == nullptr)
            EXPECT_EQ(ext, nullptr) << c.path;
        else
            EXPECT_STREQ(ext, c.ext) << c.path;
    }
}
