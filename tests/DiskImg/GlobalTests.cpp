/* Error texts, version, notes, byte order, path helpers and the SHA-256 digest. */
#include "DiskImg.h"
#include "Sha256Digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

using namespace DiskImgLib;

TEST(Global, ErrorTexts)
{
    EXPECT_STREQ(DIStrError(kDIErrNone), "(no error)");
    EXPECT_STREQ(DIStrError(kDIErrFileArchive), "this looks like a file archive, not a disk archive");
    EXPECT_STREQ(DIStrError(kDIErrNufxLibInitFailed), "NufxLib initialization failed");
    // A negative code without a text of its own is shown as its number.
    EXPECT_STREQ(DIStrError((DIError) -1), "(error=-1)");
    EXPECT_STREQ(DIStrError((DIError) -107), "(error=-107)");
    // Positive codes are host errno values and take the system's own text.
    EXPECT_STREQ(DIStrError((DIError) ENOENT), strerror(ENOENT));
}

TEST(Global, VersionFillsOnlyGivenOutputs)
{
    // The minor version is passed as null and must simply be skipped. Starting from -1 shows that
    // the other two were really filled in.
    int32_t major = -1, patch = -1;
    Global::GetVersion(&major, nullptr, &patch);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(patch, 0);
    // The flag is checked before this test makes its own AppInit call, so the library has to be
    // started before the test runs.
    EXPECT_TRUE(Global::GetAppInitCalled());
    EXPECT_EQ(Global::AppInit(), kDIErrNone);   // a second start-up is harmless
}

TEST(Global, NotesKeepOrderAndPrefixes)
{
    DiskImg img;
    // An image that was never opened has empty notes, not a null pointer.
    EXPECT_STREQ(img.GetNotes(), "");
    img.AddNote(DiskImg::kNoteInfo, "first %d", 1);
    img.AddNote(DiskImg::kNoteWarning, "second\n");
    // Each note ends in exactly one newline: the first gets one added, the second brings its own
    // and gets no other.
    EXPECT_STREQ(img.GetNotes(), "- first 1\n- WARNING: second\n");

    DiskImg longImg;
    std::string longText(700, 'x');
    longImg.AddNote(DiskImg::kNoteInfo, "%s", longText.c_str());
    // An overlong note is cut but keeps its newline: 2 characters of prefix, 508 of the 700 and
    // the newline make 511.
    EXPECT_EQ(strlen(longImg.GetNotes()), 511u);
    EXPECT_EQ(longImg.GetNotes()[510], '\n');
}

/* Known digests, whole and fed in uneven pieces; an empty input may come without a buffer. */
TEST(Util, Sha256Digest)
{
    EXPECT_EQ(Sha256Digest::Of(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Digest::Of(std::vector<uint8_t>()), Sha256Digest::Of(nullptr, 0));
    // The 56-byte text leaves no room for the padding in its 64-byte block (56 + 1 + 8 = 65), so a
    // second block is needed. The 1000 bytes span many blocks.
    struct Case {
        std::string text;
        const char* hex;
    } const cases[] = {
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3" },
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
        EXPECT_EQ(Sha256Digest::Of(bytes, c.text.size()), c.hex) << c.text.size();
        Sha256Digest pieces;
        // The pieces are 1, 4, 13, 40, 24, 73 bytes and so on, never more than 97, so they fall
        // across the 64-byte block boundaries. The position has to advance by the old step before
        // the next step is computed.
        for (size_t at = 0, step = 1; at < c.text.size(); at += step, step = step * 3 % 97 + 1) {
            pieces.Update(bytes + at, std::min(step, c.text.size() - at));
            // An empty update between pieces must leave the running digest unchanged.
            pieces.Update(nullptr, 0);
        }
        EXPECT_EQ(pieces.HexDigest(), c.hex) << c.text.size();
    }
}

TEST(Util, ByteOrder)
{
    uint8_t buf[4];
    PutLongBE(buf, 0x12345678);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(GetLongLE(buf), 0x78563412u);
    EXPECT_EQ(Get24BE(buf), 0x123456u);
    // Only the first two bytes are replaced, with EF BE, which read back high byte first give
    // 0xEFBE.
    PutShortLE(buf, 0xBEEF);
    EXPECT_EQ(GetShortBE(buf), 0xEFBE);
}

TEST(Util, PathHelpers)
{
    // A trailing separator stays with the last name, and '\0' means the path has no separator. An
    // extension starts at the last dot of the name, dot included; a dot in a folder name or at the
    // very end does not count.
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
        EXPECT_STREQ(FilenameOnly(c.path, c.sep), c.name) << c.path;
        const char* ext = FindExtension(c.path, c.sep);
        if (c.ext == nullptr)
            EXPECT_EQ(ext, nullptr) << c.path;
        else
            EXPECT_STREQ(ext, c.ext) << c.path;
    }
}
