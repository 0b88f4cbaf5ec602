/* gzip and ZIP layers: reading, writing back in the same form, refusals, and safe rewrites. */
#include "OuterWrapperImpl.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace DiskImgLib;

namespace {

// Compresses data into a gzip file at path and returns the file's bytes. The file stays on disk,
// so a test can open it as it is or overwrite it with a damaged copy. gzclose has to come before
// the read, because it writes out the remaining compressed data and the gzip trailer.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data, const std::string& path)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, data.data(), (unsigned) data.size());
    gzclose(gz);
    return testutil::ReadFile(path);
}

/* A ZIP holding one stored member. */
std::vector<uint8_t> StoredZip(const std::vector<uint8_t>& data, const std::string& name, const std::string& comment = "")
{
    std::vector<uint8_t> out;
    // Both helpers write the low byte first, as ZIP requires: put32(0x04034b50) gives the bytes 50
    // 4b 03 04.
    auto put16 = [&](uint16_t v) { out.push_back(v & 0xff); out.push_back(v >> 8); };
    auto put32 = [&](uint32_t v) { put16(v & 0xffff); put16(v >> 16); };
    uint32_t crc = (uint32_t) crc32(0, data.data(), (uInt) data.size());
    // The fixed part of the local header is 30 bytes. With the name "a.po" the member's data
    // therefore starts at offset 34, which the checksum test below relies on.
    put32(0x04034b50); put16(10); put16(0); put16(0); put16(0); put16(0);
    put32(crc); put32((uint32_t) data.size()); put32((uint32_t) data.size());
    put16((uint16_t) name.size()); put16(0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    // Taken before the central directory is appended, since the end record must hold both its
    // offset and its size.
    uint32_t cdOffset = (uint32_t) out.size();
    // The fixed part of a central directory entry is 46 bytes, with the compression method at
    // offset 10. The closing put32(0) points at the local header, which starts the file.
    put32(0x02014b50); put16(20); put16(10); put16(0); put16(0); put16(0); put16(0);
    put32(crc); put32((uint32_t) data.size()); put32((uint32_t) data.size());
    put16((uint16_t) name.size()); put16(0); put16(0); put16(0); put16(0); put32(0); put32(0);
    out.insert(out.end(), name.begin(), name.end());
    uint32_t cdSize = (uint32_t) out.size() - cdOffset;
    // The end record is 22 bytes plus the comment, with the entry counts at offsets 8 and 10. The
    // tests below patch it by counting back 22 bytes, which works only for archives without a
    // comment.
    put32(0x06054b50); put16(0); put16(0); put16(1); put16(1); put32(cdSize); put32(cdOffset);
    put16((uint16_t) comment.size());
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
}

/* A stream whose reads always fail, to make a save fail half-way. */
class FailingGFD : public GFDBuffer {
public:
    // Only Read is overridden, so opening succeeds and the error appears once a save asks for
    // data.
    DIError Read(void*, size_t, size_t*) override { return kDIErrReadFailed; }
};

}  // namespace

TEST(Outer, GzipRoundTripAndExtensionBelowIt)
{
    testutil::TempDir dir;
    std::string path = dir.File("disk.po.gz");
    {
        DiskImg img;
        // 280 blocks of 512 bytes make the 143360 bytes expected when the file is opened again.
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatGzip, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 280L, false),
                  kDIErrNone);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);   // nothing compressed before the flush
        std::vector<uint8_t> blk(512, 0x99);
        ASSERT_EQ(img.WriteBlock(5, blk.data()), kDIErrNone);
        // A fast-only flush must succeed without compressing, so the file is still empty
        // afterwards. CloseImage is what writes the gzip data.
        ASSERT_EQ(img.FlushImage(DiskImg::kFlushFastOnly), kDIErrNone);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    std::vector<uint8_t> file = testutil::ReadFile(path);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 0x1f);
    EXPECT_EQ(file[1], 0x8b);
    // The check with the external tool is skipped on a machine without gzip.
    if (system("command -v gzip >/dev/null") == 0) {
        EXPECT_EQ(system(("gzip -t '" + path + "'").c_str()), 0);
    }

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
    EXPECT_EQ(img.GetOuterFormat(), DiskImg::kOuterFormatGzip);
    // The order expected here matches the .po that remains once .gz is taken off the name.
    EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderProDOS);
    EXPECT_EQ(img.GetDataLength(), 143360);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    uint8_t blk[512];
    ASSERT_EQ(img.ReadBlockSwapped(5, blk, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS), kDIErrNone);
    EXPECT_EQ(blk[100], 0x99);

    // Not gzip at all: read as it is.
    std::string plain = dir.File("plain.po.gz");
    testutil::WriteFile(plain, std::vector<uint8_t>(143360, 0));
    DiskImg plainImg;
    ASSERT_EQ(plainImg.OpenImage(plain.c_str(), '/', true), kDIErrNone);
    EXPECT_EQ(plainImg.GetOuterFormat(), DiskImg::kOuterFormatNone);
}

TEST(Outer, GzipBombAndDamage)
{
    testutil::TempDir dir;
    std::string big = dir.File("big.po.gz");
    // One byte over the limit, so the refusal is tested right at its edge.
    Gzip(std::vector<uint8_t>(OuterGzip::kMaxUncompressed + 1, 0), big);
    DiskImg bigImg;
    EXPECT_EQ(bigImg.OpenImage(big.c_str(), '/', true), kDIErrTooBig);

    // A stream cut off after exactly one 140 KB disk is accepted read-only with a warning.
    std::string cut = dir.File("cut.do.gz");
    std::vector<uint8_t> whole = Gzip(testutil::NumberedSectors(143360), cut);
    // The last four bytes of a gzip file hold the uncompressed length. Dropping them leaves the
    // compressed data whole, so the full disk still comes out although the stream never ends
    // properly.
    whole.resize(whole.size() - 4);
    testutil::WriteFile(cut, whole);
    DiskImg cutImg;
    ASSERT_EQ(cutImg.OpenImage(cut.c_str(), '/', false), kDIErrNone);
    EXPECT_TRUE(cutImg.GetReadOnly());
    EXPECT_STREQ(cutImg.GetNotes(), "- WARNING: The zip/gzip wrapper appears to be damaged.\n");

    // Cut anywhere else, the stream is refused.
    std::string cut2 = dir.File("cut2.do.gz");
    std::vector<uint8_t> half = Gzip(testutil::NumberedSectors(143360), cut2);
    // Here part of the compressed data itself is lost, not just the trailer.
    half.resize(half.size() / 2);
    testutil::WriteFile(cut2, half);
    DiskImg cut2Img;
    EXPECT_EQ(cut2Img.OpenImage(cut2.c_str(), '/', false), kDIErrReadFailed);
}

TEST(Outer, ZipMembersNamesAndComments)
{
    testutil::TempDir dir;
    std::vector<uint8_t> disk = testutil::NumberedSectors(143360);

    std::string stored = dir.File("stored.zip");
    // The comment moves the end record away from the last 22 bytes, so the reader has to search
    // backwards for it. The folder in the member's name must not disturb the extension.
    testutil::WriteFile(stored, StoredZip(disk, "dir/disk.do", "a trailing comment"));
    DiskImg img;
    ASSERT_EQ(img.OpenImage(stored.c_str(), '/', true), kDIErrNone);
    EXPECT_EQ(img.GetOuterFormat(), DiskImg::kOuterFormatZip);
    EXPECT_STREQ(img.GetOuterWrapper()->GetExtension(), "do");
    EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderDOS);

    std::vector<uint8_t> two = StoredZip(disk, "a.po");
    // Only the two counts change from 1 to 2; the directory still lists one member.
    two[two.size() - 22 + 8] = 2;
    two[two.size() - 22 + 10] = 2;
    testutil::WriteFile(dir.File("two.zip"), two);
    DiskImg twoImg;
    EXPECT_EQ(twoImg.OpenImage(dir.File("two.zip").c_str(), '/', true), kDIErrFileArchive);

    std::vector<uint8_t> method = StoredZip(disk, "a.po");
    // Counts back over the end record (22), the entry's fixed part (46) and the name "a.po" (4) to
    // the start of the central directory.
    size_t cd = method.size() - 22 - 46 - 4;
    method[cd + 10] = 12;   // bzip2 member
    testutil::WriteFile(dir.File("method.zip"), method);
    DiskImg methodImg;
    EXPECT_NE(methodImg.OpenImage(dir.File("method.zip").c_str(), '/', true), kDIErrNone);

    std::vector<uint8_t> crc = StoredZip(disk, "a.po");
    // Flips data byte 1000, after the 30-byte header and 4-byte name, while both stored checksums
    // keep the old value.
    crc[30 + 4 + 1000] ^= 0xff;
    testutil::WriteFile(dir.File("crc.zip"), crc);
    DiskImg crcImg;
    EXPECT_EQ(crcImg.OpenImage(dir.File("crc.zip").c_str(), '/', true), kDIErrBadChecksum);
}

TEST(Outer, ZipWrittenBackWholeAndReadable)
{
    testutil::TempDir dir;
    std::string path = dir.File("new.zip");
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatZip, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 1600L, false),
                  kDIErrNone);
        // Eight blocks are sixteen 256-byte sectors numbered 0 to 15. Block 1001 begins with
        // sector 2, hence the 2 expected in its first byte further down.
        std::vector<uint8_t> blocks = testutil::NumberedSectors(8 * 512);
        ASSERT_EQ(img.WriteBlocks(1000, 8, blocks.data()), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    std::vector<uint8_t> file = testutil::ReadFile(path);
    ASSERT_GT(file.size(), 100u);
    EXPECT_EQ(GetLongLE(file.data()), 0x04034b50u);
    // Finding the signature exactly 22 bytes from the end also shows that the archive was written
    // without a comment.
    EXPECT_EQ(GetLongLE(&file[file.size() - 22]), 0x06054b50u);
    if (system("command -v unzip >/dev/null") == 0) {
        EXPECT_EQ(system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
    }

    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(img.GetNumBlocks(), 1600);
        uint8_t blk[512];
        ASSERT_EQ(img.ReadBlockSwapped(1001, blk, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS),
                  kDIErrNone);
        EXPECT_EQ(blk[0], 2);

        // A save that fails half-way leaves the archive as it was, with no stray file beside it.
        OuterZip zip;
        FailingGFD failing;
        // The length equals the image's 1600 blocks of 512 bytes, so the save fails on reading and
        // not on a size mismatch.
        ASSERT_EQ(failing.Open(nullptr, 819200, true, false, true), kDIErrNone);
        GFDFile outer;
        ASSERT_EQ(outer.Open(path.c_str(), false), kDIErrNone);
        EXPECT_NE(zip.Save(&outer, &failing, 819200), kDIErrNone);
    }
    // Compared after the scope has ended, so whatever closing the image and the streams does is
    // covered too.
    EXPECT_EQ(testutil::ReadFile(path), file);
    int entries = 0;
    // The folder held only new.zip, so a leftover temporary file would make the count 2.
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void) e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}
