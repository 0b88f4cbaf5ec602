/* The byte streams: memory buffers, host files and windows, with their edge rules. */
#include "DiskImgPriv.h"
#include "TestUtil.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

using namespace DiskImgLib;

// Drives the byte streams directly and checks the error, position and length after each edge case.
// Reads, writes and seeks on a stream share one position, so the order of the calls within a test
// matters. GFDBuffer works on memory and GFDFile on a host file, while GFDGFD shows another stream
// from a given offset onward. GFDStagedFile holds its changes back until Flush, and CopyFile moves
// bytes between two streams from where they stand.
TEST(GFDBuffer, GrowsOnlyWhenExpandable)
{
    uint8_t data[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };

    GFDBuffer grow;
    ASSERT_EQ(grow.Open(nullptr, 100, true, true, false), kDIErrNone);
    ASSERT_EQ(grow.Seek(95, kSeekSet), kDIErrNone);
    // Ten bytes at 95 end at 105, five past the old end. The length becomes exactly 105, while the
    // allocation gets 8192 bytes of headroom: 105 + 8192 = 8297.
    ASSERT_EQ(grow.Write(data, 10), kDIErrNone);
    EXPECT_EQ(grow.GetLength(), 105);
    EXPECT_EQ(grow.GetAllocLength(), 8297);
    // The second write ends at 115, well inside the allocation, so the buffer must not move.
    void* before = grow.GetBuffer();
    ASSERT_EQ(grow.Write(data, 10), kDIErrNone);
    EXPECT_EQ(grow.GetBuffer(), before);
    EXPECT_EQ(grow.GetLength(), 115);

    GFDBuffer fixed;
    ASSERT_EQ(fixed.Open(nullptr, 100, true, false, false), kDIErrNone);
    ASSERT_EQ(fixed.Seek(95, kSeekSet), kDIErrNone);
    // A fixed buffer refuses the whole write instead of storing the five bytes that fit, and
    // leaves position and length alone.
    EXPECT_EQ(fixed.Write(data, 10), kDIErrWritePastEOF);
    EXPECT_EQ(fixed.Tell(), 95);
    EXPECT_EQ(fixed.GetLength(), 100);
}

TEST(GFDBuffer, SeekAndReadRules)
{
    GFDBuffer buf;
    ASSERT_EQ(buf.Open(nullptr, 100, true, false, false), kDIErrNone);
    // An absolute seek must land below the length, yet a seek of 0 from the end may reach position
    // 100 itself.
    EXPECT_EQ(buf.Seek(100, kSeekSet), kDIErrInvalidArg);
    EXPECT_EQ(buf.Seek(0, kSeekEnd), kDIErrNone);
    EXPECT_EQ(buf.Tell(), 100);
    EXPECT_EQ(buf.Seek(1, kSeekEnd), kDIErrInvalidArg);

    uint8_t out[10];
    size_t actual = 0;
    ASSERT_EQ(buf.Seek(95, kSeekSet), kDIErrNone);
    // Without a count to report a short read, a read is all or nothing. The failure leaves the
    // position at 95, so the next call can still fetch the 5 remaining bytes.
    EXPECT_EQ(buf.Read(out, 10), kDIErrReadPastEOF);
    EXPECT_EQ(buf.Read(out, 10, &actual), kDIErrNone);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(buf.Read(out, 10, &actual), kDIErrEOF);

    ASSERT_EQ(buf.Seek(40, kSeekSet), kDIErrNone);
    // Truncate cuts at the current position, so the end moves from 100 to 40.
    ASSERT_EQ(buf.Truncate(), kDIErrNone);
    EXPECT_EQ(buf.Seek(0, kSeekEnd), kDIErrNone);
    EXPECT_EQ(buf.Tell(), 40);

    GFDBuffer closed;
    EXPECT_EQ(closed.Read(out, 1), kDIErrNotReady);
    EXPECT_EQ(closed.Close(), kDIErrNone);
    // The size is also too large, but an open stream reports that it is open before it looks at
    // the size.
    EXPECT_EQ(buf.Open(nullptr, GFDBuffer::kMaxReasonableSize + 1, true, false, false), kDIErrImageAlreadyOpen);
    GFDBuffer huge;
    EXPECT_EQ(huge.Open(nullptr, GFDBuffer::kMaxReasonableSize + 1, true, false, false), kDIErrInvalidArg);
    // A failed Open leaves the object closed: this second try is judged on its size and not
    // refused as already open.
    EXPECT_EQ(huge.Open(nullptr, 0, true, false, false), kDIErrInvalidArg);
}

TEST(GFDFile, OpenErrors)
{
    testutil::TempDir dir;
    GFDFile missing;
    EXPECT_EQ(missing.Open(dir.File("nope").c_str(), true), (DIError) ENOENT);
    EXPECT_EQ(missing.Open("", true), kDIErrInvalidArg);

    std::string path = dir.File("locked");
    testutil::WriteFile(path, std::vector<uint8_t>(16, 0xAA));
    // With no permission bits the open fails with the library's own access error, not a raw errno
    // as for a missing file.
    chmod(path.c_str(), 0);
    GFDFile locked;
    if (geteuid() != 0) {   // root reads anything
        EXPECT_EQ(locked.Open(path.c_str(), true), kDIErrAccessDenied);
    }

    chmod(path.c_str(), 0644);
    GFDFile ro;
    ASSERT_EQ(ro.Open(path.c_str(), true), kDIErrNone);
    EXPECT_EQ(ro.Open(path.c_str(), true), kDIErrImageAlreadyOpen);
    uint8_t b = 0;
    EXPECT_EQ(ro.Write(&b, 1), kDIErrAccessDenied);
    uint8_t in[32];
    size_t actual = 0;
    EXPECT_EQ(ro.Read(in, 32, &actual), kDIErrNone);
    EXPECT_EQ(actual, 16u);
    EXPECT_EQ(ro.Read(in, 1), kDIErrEOF);
}

TEST(GFDGFD, WindowOffsetsAndAccess)
{
    GFDBuffer under;
    ASSERT_EQ(under.Open(nullptr, 256, true, false, false), kDIErrNone);
    GFDGFD window;
    ASSERT_EQ(window.Open(&under, 64, false), kDIErrNone);
    // Opening the window moves the stream beneath to 64, which the window counts as its own
    // position 0.
    EXPECT_EQ(under.Tell(), 64);
    EXPECT_EQ(window.Tell(), 0);
    uint8_t val = 0x5A;
    ASSERT_EQ(window.Write(&val, 1), kDIErrNone);
    EXPECT_EQ(((uint8_t*) under.GetBuffer())[64], 0x5A);

    GFDBuffer roUnder;
    ASSERT_EQ(roUnder.Open(nullptr, 256, true, false, true), kDIErrNone);
    GFDGFD rw, ro;
    // A window cannot gain write access that the stream beneath lacks, but a read-only window over
    // a writable stream is fine.
    EXPECT_EQ(rw.Open(&roUnder, 0, false), kDIErrAccessDenied);
    EXPECT_EQ(ro.Open(&under, 0, true), kDIErrNone);
    EXPECT_EQ(rw.Open(nullptr, 0, true), kDIErrInvalidArg);
}

TEST(GenericFD, CopyFileCopiesAndChecksums)
{
    std::vector<uint8_t> data = testutil::NumberedSectors(100000);
    GFDBuffer src, dst;
    ASSERT_EQ(src.Open(data.data(), (di_off_t) data.size(), false, false, true), kDIErrNone);
    // It starts at one byte because a length of 0 is refused; being expandable, it grows to the
    // copied size.
    ASSERT_EQ(dst.Open(nullptr, 1, true, true, false), kDIErrNone);
    uint32_t crc = 0;
    ASSERT_EQ(GenericFD::CopyFile(&dst, &src, (di_off_t) data.size(), &crc), kDIErrNone);
    EXPECT_EQ(crc, (uint32_t) crc32(0, data.data(), (uInt) data.size()));
    ASSERT_EQ(dst.GetLength(), (di_off_t) data.size());
    EXPECT_EQ(memcmp(dst.GetBuffer(), data.data(), data.size()), 0);
    EXPECT_EQ(GenericFD::CopyFile(&dst, &src, -1), kDIErrInvalidArg);
    EXPECT_EQ(GenericFD::CopyFile(&dst, &src, 10), kDIErrReadPastEOF);   // src is at its end
}

/* A staged file behaves as the host file would, and reaches the disk only on a flush, whole. */
TEST(GFDStagedFile, ActsLikeTheFileAndWritesItWholeOnFlush)
{
    testutil::TempDir dir;
    const std::string target = dir.File("disk.po");
    const std::string link = dir.File("link.po");
    testutil::WriteFile(target, std::vector<uint8_t>{ 1, 2, 3, 4 });
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // The link's target is relative, so it has to be resolved from the link's own directory.
    ASSERT_EQ(symlink("disk.po", link.c_str()), 0);

    GFDStagedFile gfd;
    ASSERT_EQ(gfd.Open(link.c_str()), kDIErrNone);
    uint8_t buf[8];
    size_t actual = 0;
    // Reads past the end are short or at the end, a seek past the end is allowed, and a write
    // there fills the gap with zeros: all as on a file.
    ASSERT_EQ(gfd.Seek(2, kSeekSet), kDIErrNone);
    EXPECT_EQ(gfd.Read(buf, 8, &actual), kDIErrNone);
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(gfd.Read(buf, 1, &actual), kDIErrEOF);
    // The file ends at 4, so writing at 6 leaves bytes 4 and 5 to be zeroed and makes the length
    // 7.
    ASSERT_EQ(gfd.Seek(6, kSeekSet), kDIErrNone);
    const uint8_t tail[] = { 9 };
    ASSERT_EQ(gfd.Write(tail, 1), kDIErrNone);
    EXPECT_EQ(gfd.Seek(0, kSeekEnd), kDIErrNone);
    EXPECT_EQ(gfd.Tell(), 7);
    EXPECT_TRUE(gfd.IsDirty());
    // Nothing reached the file yet.
    EXPECT_EQ(testutil::ReadFile(target), (std::vector<uint8_t>{ 1, 2, 3, 4 }));

    ASSERT_EQ(gfd.Flush(), kDIErrNone);
    EXPECT_FALSE(gfd.IsDirty());
    EXPECT_EQ(testutil::ReadFile(target), (std::vector<uint8_t>{ 1, 2, 3, 4, 0, 0, 9 }));
    // The link is still a link to the file, which kept its permissions.
    struct stat sb;
    // lstat looks at the link itself. Had the flush put a new file in the link's place, stat alone
    // would not show it.
    ASSERT_EQ(lstat(link.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(stat(target.c_str(), &sb), 0);
    // The mask drops the file type bits and keeps the permissions, which must still be those set
    // before the open.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(gfd.Close(), kDIErrNone);
}
