/*
 * The 2IMG container: header validation (including headers whose sizes lie), the comment and
 * creator chunks, header writing, and images opened and created through DiskImg.
 */
#include "TwoImg.h"

#include "HostFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <ostream>

using namespace DiskImgLib;

namespace {

// Builds 2IMG headers and files from a set of editable field values, then checks what the header
// class, the container wrapper and DiskImg make of them. Most tests start from consistent defaults
// and spoil one aspect, either by packing the header alone for the parser or by appending
// patterned data and a tail for whole-file reads. Case tables drive the repetitive checks, and a
// failing row is identified by its test name or its trace. Header writing is tested by reading the
// result back, and disk images are closed before the bytes on disk are compared. The size below is
// 280 blocks of 512 bytes.
constexpr uint32_t kProDOS140 = 143360;

/* A fresh folder named for this suite, removed with its contents at the end of the test. */
struct TempDir : testcommon::TempDir { TempDir() : testcommon::TempDir("korvane-2mg") {} };

using testcommon::ReadFile;
using testcommon::WriteFile;

/* Header values as they go into the file, with a valid 140 KB ProDOS-order image as the default. */
struct Fields {
    // The defaults agree with one another: 280 blocks times 512 is 143360, and the data begins
    // where the 64-byte header ends. A case therefore has to change only the values it wants to be
    // wrong, and those edits must keep related fields in step when only one fault is meant.
    uint32_t magic = TwoImgHeader::kMagic;
    uint32_t creator = 0x54455354;   // "TEST"
    uint16_t headerLen = 64;
    uint16_t version = 1;
    uint32_t format = 1;
    uint32_t flags = 0;
    uint32_t numBlocks = 280;
    uint32_t dataOffset = 64;
    uint32_t dataLen = kProDOS140;
    uint32_t cmtOffset = 0;
    uint32_t cmtLen = 0;
    uint32_t creatorOffset = 0;
    uint32_t creatorLen = 0;
};

// Lays the fields out at their fixed offsets. The magic and creator go in high byte first so that
// they read as text in the file, the rest low byte first. Nothing is checked here, so
// contradictory values reach the parser unchanged. Bytes 48 to 63 stay zero.
std::vector<uint8_t> Pack(const Fields& f)
{
    std::vector<uint8_t> b(64, 0);
    PutLongBE(&b[0], f.magic);
    PutLongBE(&b[4], f.creator);
    PutShortLE(&b[8], f.headerLen);
    PutShortLE(&b[10], f.version);
    PutLongLE(&b[12], f.format);
    PutLongLE(&b[16], f.flags);
    PutLongLE(&b[20], f.numBlocks);
    PutLongLE(&b[24], f.dataOffset);
    PutLongLE(&b[28], f.dataLen);
    PutLongLE(&b[32], f.cmtOffset);
    PutLongLE(&b[36], f.cmtLen);
    PutLongLE(&b[40], f.creatorOffset);
    PutLongLE(&b[44], f.creatorLen);
    return b;
}

/* A whole file: header, data (block numbers in each block), then whatever tail is given. */
std::vector<uint8_t> MakeFile(const Fields& f, uint32_t dataBytes, const std::string& tail = "")
{
    std::vector<uint8_t> file = Pack(f);
    // The amount of data comes from dataBytes and not from f.dataLen, so a header can disagree
    // with its file. The first byte of a block is its number cut to 8 bits: offset 1536 holds 3,
    // while block 256 starts with 0 again. Other bytes follow the offset modulo 253, which keeps
    // neighbouring blocks from looking alike.
    for (uint32_t i = 0; i < dataBytes; i++)
        file.push_back((uint8_t) (i % 512 == 0 ? i / 512 : i % 253));
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Header validation */

struct UnpackCase {
    const char* name;
    // A plain function pointer, which works because the lambdas in the table capture nothing.
    void (*edit)(Fields&);
    long lengthDelta;          // file length relative to header + dataLen of the default
    bool accept;
    // Called only for rows that must be accepted; null where acceptance is all there is to check.
    void (*check)(const TwoImgHeader&);
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const UnpackCase& c, std::ostream* os)
{
    *os << c.name;
}


// A row starts from the default fields. Refusal concerns the header as a whole, while a bad
// comment or creator chunk leaves the header accepted and merely has its fields cleared. In
// blocks_wrap, 0x00800000 + 280 blocks times 512 is 4 GB plus 143360, which in 32 bits would match
// the default dataLen exactly.
const UnpackCase kUnpackCases[] = {
    { "prodos280", [](Fields&) {}, 0, true,
      [](const TwoImgHeader& h) {
          EXPECT_EQ(h.fDataLen, kProDOS140);
          EXPECT_EQ(h.fDataOffset, 64u);
          EXPECT_STREQ(h.GetMagicStr(), "2IMG");
          EXPECT_STREQ(h.GetCreatorStr(), "TEST");
      } },
    { "blocks279", [](Fields& f) { f.numBlocks = 279; }, 0, false, nullptr },
    { "version0", [](Fields& f) { f.version = 0; }, 0, true, nullptr },
    { "version2", [](Fields& f) { f.version = 2; }, 0, false, nullptr },
    { "format3", [](Fields& f) { f.format = 3; }, 0, false, nullptr },
    { "bad_magic", [](Fields& f) { f.magic = 0x32494d48; }, 0, false, nullptr },
    { "one_byte_short", [](Fields&) {}, -1, false, nullptr },
    { "dos_order", [](Fields& f) { f.format = 0; }, 0, true, nullptr },
    { "woof_zero_len",
      [](Fields& f) {
          // With this creator a zero length is filled in from the block count: 1600 times 512 is
          // 819200. The length delta of 675840 makes the file big enough for that result.
          f.creator = TwoImgHeader::kCreatorWOOF;
          f.numBlocks = 1600;
          f.dataLen = 0;
      },
      819200 - (long) kProDOS140, true, [](const TwoImgHeader& h) { EXPECT_EQ(h.fDataLen, 819200u); } },
    { "woof_nibble_zero_len",
      [](Fields& f) {
          // For nibble data the zero length is accepted but stays zero, since a block count does
          // not tell how many nibble bytes are stored.
          f.creator = TwoImgHeader::kCreatorWOOF;
          f.format = 2;
          f.dataLen = 0;
      },
      0, true, [](const TwoImgHeader& h) { EXPECT_EQ(h.fDataLen, 0u); } },
    { "other_creator_zero_len", [](Fields& f) { f.dataLen = 0; }, 0, false, nullptr },
    // Sizes near 4 GB must not wrap into something that looks valid.
    { "offset_wraps",
      [](Fields& f) {
          // In 32 bits 0xffffff00 + 512 comes out as 256, which would seem to lie well inside the
          // file. One block and 512 bytes agree with each other, so the offset is the only thing
          // left to refuse.
          f.dataOffset = 0xffffff00;
          f.numBlocks = 1;
          f.dataLen = 512;
      },
      0, false, nullptr },
    { "blocks_wrap", [](Fields& f) { f.numBlocks = 0x00800000 + 280; }, 0, false, nullptr },
    { "data_over_header", [](Fields& f) { f.dataOffset = 0; }, 0, false, nullptr },
    { "comment_in_data",
      [](Fields& f) {
          // Offset 100 lies inside the data, which runs from 64 up to 143424. The chunk is
          // forgotten, but the image itself stays usable.
          f.cmtOffset = 100;
          f.cmtLen = 10;
      },
      0, true,
      [](const TwoImgHeader& h) {
          EXPECT_EQ(h.fCmtOffset, 0u);
          EXPECT_EQ(h.fCmtLen, 0u);
      } },
    { "creator_inside_comment",
      [](Fields& f) {
          // The comment covers 143424 up to 143434 and the creator chunk starts at 143429. With a
          // delta of 14 the file ends at 143438, so both chunks fit and the overlap is the only
          // reason to drop the second one.
          f.cmtOffset = 64 + kProDOS140;
          f.cmtLen = 10;
          f.creatorOffset = 64 + kProDOS140 + 5;
          f.creatorLen = 4;
      },
      14, true,
      [](const TwoImgHeader& h) {
          EXPECT_EQ(h.fCmtLen, 10u);
          EXPECT_EQ(h.fCreatorOffset, 0u);
          EXPECT_EQ(h.fCreatorLen, 0u);
      } },
    { "dos_volume",
      [](Fields& f) {
          // The low byte 0xfe is volume 254, and bit 0x100 says that a volume number is present.
          // The top bit is the lock flag, which must not leak into the volume number.
          f.format = 0;
          f.flags = 0x80000000 | 0x1fe;
      },
      0, true,
      [](const TwoImgHeader& h) {
          EXPECT_EQ(h.GetDOSVolumeNum(), 254);
          EXPECT_EQ(h.fFlags & TwoImgHeader::kLocked, TwoImgHeader::kLocked);
      } },
};

class TwoImgUnpack : public testing::TestWithParam<UnpackCase> {};

// Runs once per table row, on a fresh header object.
TEST_P(TwoImgUnpack, Validates)
{
    const UnpackCase& uc = GetParam();
    Fields f;
    uc.edit(f);
    std::vector<uint8_t> bytes = Pack(f);
    // Only the length is passed on; bytes holds just the 64 header bytes. UnpackHeader has to
    // judge offsets and sizes against this number without touching the data. The 64-bit type keeps
    // the sum from wrapping.
    const di_off_t total = 64 + (di_off_t) kProDOS140 + uc.lengthDelta;
    TwoImgHeader header;
    EXPECT_EQ(header.UnpackHeader(bytes.data(), total), uc.accept ? 0 : -1);
    // A refused header is not inspected, so the table promises nothing about field values after a
    // failure.
    if (uc.accept && uc.check != nullptr)
        uc.check(header);
}

INSTANTIATE_TEST_SUITE_P(Headers, TwoImgUnpack, testing::ValuesIn(kUnpackCases),
                         [](const testing::TestParamInfo<UnpackCase>& info) {
                             // The row name becomes part of the test name, so it must be unique
                             // and limited to letters, digits and underscores.
                             return std::string(info.param.name);
                         });

/* ---------------------------------------------------------------------------------------------- */
/* Chunks, read through a descriptor and through a host stream */

namespace {

/* Reads the header of file through either stream kind; returns ReadHeader's result. */
int ReadThrough(bool viaFile, std::vector<uint8_t>& file, TwoImgHeader* pHeader)
{
    if (!viaFile) {
        GFDBuffer gfd;
        // The value -99 marks a failed setup and cannot be mistaken for the 0 or -1 expected from
        // header calls.
        if (gfd.Open(file.data(), (di_off_t) file.size(), false, false, true) != kDIErrNone)
            return -99;
        int result = pHeader->ReadHeader(&gfd, (di_off_t) file.size());
        // The position is back just after the header whatever happened to the chunks.
        EXPECT_EQ(gfd.Tell(), 64);
        return result;
    }
    // The temporary file has no name to clean up and vanishes when it is closed.
    FILE* fp = tmpfile();
    if (fp == nullptr)
        return -99;
    fwrite(file.data(), 1, file.size(), fp);
    // After writing, the position is at the end of the file. Going back is needed to find the
    // header, and C also demands a repositioning between writing and reading on the same stream.
    rewind(fp);
    int result = pHeader->ReadHeader(fp, (di_off_t) file.size());
    // Same rule as for the descriptor: reading chunks near the end of the file must not leave the
    // stream there, because the caller expects to go on with the data.
    EXPECT_EQ(ftell(fp), 64);
    fclose(fp);
    return result;
}

}  // namespace

struct ChunkCase {
    const char* name;
    uint32_t cmtOffsetDelta;     // from the end of the data
    uint32_t cmtLen;
    // Also counted from the end of the data. It is ignored when creatorLen is zero.
    uint32_t creatorOffsetDelta;
    uint32_t creatorLen;
    const char* expectComment;   // null: dropped
    const char* expectCreator;
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const ChunkCase& c, std::ostream* os)
{
    *os << c.name;
}


// The tail is 19 bytes long: 13 of comment, then 6 of creator data. In comment_len_lies the end of
// the comment would wrap to 143408 in 32 bits and seem to fit; its claimed range also covers the
// creator chunk, and both are dropped. In comment_past_end the comment starts beyond the creator
// chunk, which survives. In creator_past_end offset 19 is exactly the end of the file.
const ChunkCase kChunkCases[] = {
    { "both", 0, 13, 13, 6, "Hello, world.", "CRDATA" },
    { "comment_only", 0, 13, 0, 0, "Hello, world.", nullptr },
    { "comment_len_lies", 0, 0xfffffff0u, 13, 6, nullptr, nullptr },
    { "comment_past_end", 1000, 13, 13, 6, nullptr, "CRDATA" },
    { "creator_len_lies", 0, 13, 13, 0x7fffffffu, "Hello, world.", nullptr },
    { "creator_past_end", 0, 13, 19, 6, "Hello, world.", nullptr },
};

// Pairs a table row with a stream kind, so the six rows give twelve tests and both read paths must
// treat a damaged chunk alike.
class TwoImgChunks : public testing::TestWithParam<std::tuple<ChunkCase, bool>> {};

TEST_P(TwoImgChunks, ReadOrDropped)
{
    const ChunkCase& cc = std::get<0>(GetParam());
    const bool viaFile = std::get<1>(GetParam());
    Fields f;
    f.cmtOffset = 64 + kProDOS140 + cc.cmtOffsetDelta;
    f.cmtLen = cc.cmtLen;
    // Without a creator length both creator fields stay zero, which is how a header says that
    // there is no such chunk.
    if (cc.creatorLen != 0) {
        f.creatorOffset = 64 + kProDOS140 + cc.creatorOffsetDelta;
        f.creatorLen = cc.creatorLen;
    }
    std::vector<uint8_t> file = MakeFile(f, kProDOS140, "Hello, world.CRDATA");
    TwoImgHeader header;
    // Expected to succeed for damaged chunks as well: losing a comment must not make the disk data
    // unreachable.
    ASSERT_EQ(ReadThrough(viaFile, file, &header), 0);
    if (cc.expectComment != nullptr) {
        ASSERT_NE(header.GetComment(), nullptr);
        EXPECT_STREQ(header.GetComment(), cc.expectComment);
    } else {
        // Pointer, length and offset have to be cleared together. Otherwise the header would still
        // announce a chunk that it no longer holds.
        EXPECT_EQ(header.GetComment(), nullptr);
        EXPECT_EQ(header.fCmtLen, 0u);
        EXPECT_EQ(header.fCmtOffset, 0u);
    }
    if (cc.expectCreator != nullptr) {
        ASSERT_NE(header.GetCreatorChunk(), nullptr);
        // Compared by length, because creator data is binary and need not end in a zero byte. Each
        // chunk that the table expects to survive is 6 bytes.
        EXPECT_EQ(memcmp(header.GetCreatorChunk(), cc.expectCreator, 6), 0);
    } else {
        EXPECT_EQ(header.GetCreatorChunk(), nullptr);
        EXPECT_EQ(header.fCreatorLen, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, TwoImgChunks, testing::Combine(testing::ValuesIn(kChunkCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<ChunkCase, bool>>& info) {
                             // The suffix keeps the two runs of one row from getting the same test
                             // name.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_stdio" : "_gfd");
                         });

// Checks that setting or removing one chunk recomputes the offsets of the other, and that a
// written image reads back with the same contents through both stream kinds.
TEST(TwoImgHeaderWrite, ChunksMoveAndRoundTrip)
{
    TwoImgHeader header;
    ASSERT_EQ(header.InitHeader(TwoImgHeader::kImageFormatProDOS, kProDOS140, 280), 0);
    EXPECT_EQ(header.fMagic, TwoImgHeader::kMagic);
    EXPECT_STREQ(header.GetCreatorStr(), "OsTr");
    EXPECT_EQ(header.fHeaderLen, 64);
    EXPECT_EQ(header.fVersion, 1);

    // The zero in the middle shows up code that treats the chunk as a string: it would stop after
    // two bytes.
    const uint8_t creator[5] = { 1, 2, 0, 4, 5 };
    header.SetCreatorChunk(creator, 5);
    // With no comment yet, the creator chunk sits directly behind the data at 143424.
    EXPECT_EQ(header.fCreatorOffset, 64 + kProDOS140);
    // The comment goes in front of the creator chunk although it is set later, so the chunk moves
    // on by 9 bytes to 143433. The stored length leaves out the terminating zero.
    header.SetComment("A comment");
    EXPECT_EQ(header.fCmtOffset, 64 + kProDOS140);
    EXPECT_EQ(header.fCmtLen, 9u);
    EXPECT_EQ(header.fCreatorOffset, 64 + kProDOS140 + 9);
    EXPECT_EQ(header.fCreatorLen, 5u);

    for (bool viaFile : { false, true }) {
        SCOPED_TRACE(viaFile ? "stdio" : "gfd");
        std::vector<uint8_t> file;
        if (!viaFile) {
            GFDBuffer gfd;
            // Starts with room for the header only and has to grow as the data and the chunks are
            // written.
            ASSERT_EQ(gfd.Open(nullptr, 64, true, true, false), kDIErrNone);
            // The order is header, data, footer. The offsets in the header are already final here,
            // so exactly fDataLen bytes must come between the two calls for the chunks to land
            // where it says.
            ASSERT_EQ(header.WriteHeader(&gfd), 0);
            std::vector<uint8_t> data(kProDOS140, 0x5a);
            ASSERT_EQ(gfd.Write(data.data(), data.size()), kDIErrNone);
            ASSERT_EQ(header.WriteFooter(&gfd), 0);
            // The bytes are copied out before gfd goes out of scope at the end of this branch.
            file.assign((uint8_t*) gfd.GetBuffer(), (uint8_t*) gfd.GetBuffer() + gfd.GetLength());
        } else {
            FILE* fp = tmpfile();
            ASSERT_NE(fp, nullptr);
            ASSERT_EQ(header.WriteHeader(fp), 0);
            std::vector<uint8_t> data(kProDOS140, 0x5a);
            fwrite(data.data(), 1, data.size(), fp);
            ASSERT_EQ(header.WriteFooter(fp), 0);
            // Everything was written in sequence, so the position after the footer is also the
            // file length.
            long len = ftell(fp);
            file.resize(len);
            rewind(fp);
            ASSERT_EQ(fread(file.data(), 1, len, fp), (size_t) len);
            fclose(fp);
        }
        // 64 + 143360 + 9 + 5 is 143438: no padding between the parts and no terminator behind the
        // comment.
        ASSERT_EQ(file.size(), 64 + kProDOS140 + 9 + 5);
        TwoImgHeader back;
        ASSERT_EQ(ReadThrough(viaFile, file, &back), 0);
        EXPECT_STREQ(back.GetComment(), "A comment");
        ASSERT_NE(back.GetCreatorChunk(), nullptr);
        EXPECT_EQ(memcmp(back.GetCreatorChunk(), creator, 5), 0);
        EXPECT_EQ(back.fCreator, TwoImgHeader::kCreatorOurs);
        EXPECT_EQ(back.fNumBlocks, 280u);
        EXPECT_EQ(back.fDataLen, kProDOS140);
    }

    // Removing the comment clears its fields and pulls the creator chunk back to the end of the
    // data.
    header.SetComment(nullptr);
    EXPECT_EQ(header.fCmtOffset, 0u);
    EXPECT_EQ(header.fCmtLen, 0u);
    EXPECT_EQ(header.fCreatorOffset, 64 + kProDOS140);
    header.SetCreatorChunk(nullptr, 0);
    EXPECT_EQ(header.fCreatorOffset, 0u);
    EXPECT_EQ(header.fCreatorLen, 0u);
}

TEST(TwoImgHeaderWrite, InitRefusesImpossibleSizes)
{
    TwoImgHeader header;
    EXPECT_EQ(header.InitHeader(TwoImgHeader::kImageFormatProDOS, 0, 0), -1);
    EXPECT_EQ(header.InitHeader(3, 512, 1), -1);
    // 279 blocks are 142848 bytes, which contradicts the given length.
    EXPECT_EQ(header.InitHeader(TwoImgHeader::kImageFormatDOS, kProDOS140, 279), -1);
    // The nibble length is 35 tracks of 6656 bytes. It need not equal 280 times 512, so the block
    // count check does not apply to this format.
    EXPECT_EQ(header.InitHeader(TwoImgHeader::kImageFormatNibble, 232960, 280), 0);
}

/* ---------------------------------------------------------------------------------------------- */
/* The container */

TEST(Wrapper2MGCreate, RefusesWhatItCannotHold)
{
    // The rows cover sector orders that the container cannot express, a length that is not a whole
    // number of blocks, and nibble layouts other than 35 tracks of 6656 bytes. The 6384-byte
    // layout is refused here even though Prep accepts it when reading an existing file.
    struct Case {
        const char* name;
        di_off_t length;
        DiskImg::PhysicalFormat physical;
        DiskImg::SectorOrder order;
    } cases[] = {
        { "cpm_order", kProDOS140, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderCPM },
        { "physical_order", kProDOS140, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderPhysical },
        { "odd_length", 1000, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS },
        { "nibble_6384", 223440, DiskImg::kPhysicalFormatNib525_6384, DiskImg::kSectorOrderPhysical },
        { "nibble_var", 6525 * 35, DiskImg::kPhysicalFormatNib525_Var, DiskImg::kSectorOrderPhysical },
        { "nibble_short", 232959, DiskImg::kPhysicalFormatNib525_6656, DiskImg::kSectorOrderPhysical },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GFDBuffer gfd;
        ASSERT_EQ(gfd.Open(nullptr, 64, true, true, false), kDIErrNone);
        Wrapper2MG wrapper;
        di_off_t wrapped = -1;
        GenericFD* pData = nullptr;
        EXPECT_EQ(wrapper.Create(c.length, c.physical, c.order, -1, &gfd, &wrapped, &pData), kDIErrInvalidArg);
        // A refused Create must hand out no descriptor, so the caller has nothing to delete.
        EXPECT_EQ(pData, nullptr);
        EXPECT_EQ(GetLongBE((const uint8_t*) gfd.GetBuffer()), 0u);   // no header written
    }
}

TEST(Wrapper2MGCreate, VolumeNumberInFlags)
{
    GFDBuffer gfd;
    // The buffer has its full size from the start, so the small write further down does not need
    // to extend it.
    ASSERT_EQ(gfd.Open(nullptr, 64 + kProDOS140, true, true, false), kDIErrNone);
    Wrapper2MG wrapper;
    di_off_t wrapped = -1;
    GenericFD* pData = nullptr;
    ASSERT_EQ(wrapper.Create(kProDOS140, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderDOS, 254, &gfd,
                             &wrapped, &pData),
              kDIErrNone);
    // The caller owns the descriptor that Create hands out. Being declared after gfd, it is
    // destroyed first, while the buffer beneath it still exists.
    std::unique_ptr<GenericFD> data(pData);
    EXPECT_EQ(wrapped, 64 + (di_off_t) kProDOS140);
    const uint8_t* hdr = (const uint8_t*) gfd.GetBuffer();
    // 0x1fe is the "volume present" bit 0x100 combined with 254. The format field checked next is
    // 0 for DOS order.
    EXPECT_EQ(GetLongLE(hdr + 16), 0x1feu);
    EXPECT_EQ(GetLongLE(hdr + 12), 0u);
    EXPECT_EQ(GetLongBE(hdr + 4), TwoImgHeader::kCreatorOurs);
    // The data descriptor starts right behind the header.
    const uint8_t sector[4] = { 9, 8, 7, 6 };
    // Position 0 of the data descriptor corresponds to byte 64 of the container, so users of it
    // never have to account for the header.
    ASSERT_EQ(data->Write(sector, 4), kDIErrNone);
    EXPECT_EQ(memcmp((const uint8_t*) gfd.GetBuffer() + 64, sector, 4), 0);

    TwoImgHeader back;
    ASSERT_EQ(back.UnpackHeader(hdr, 64 + (di_off_t) kProDOS140), 0);
    EXPECT_EQ(back.GetDOSVolumeNum(), 254);
}

TEST(Wrapper2MGPrep, NibbleLengths)
{
    // 232960 is 35 times 6656 and 223440 is 35 times 6384. The track length is worked out from the
    // total, and 230000 fits neither.
    struct Case {
        uint32_t dataLen;
        DIError expect;
        DiskImg::PhysicalFormat physical;
    } cases[] = {
        { 232960, kDIErrNone, DiskImg::kPhysicalFormatNib525_6656 },
        { 223440, kDIErrNone, DiskImg::kPhysicalFormatNib525_6384 },
        { 230000, kDIErrWrongImageSize, DiskImg::kPhysicalFormatUnknown },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLen);
        Fields f;
        f.format = 2;
        f.dataLen = c.dataLen;
        f.flags = 0x100 | 17;
        // The file is as long as its header claims, so an odd size is no contradiction at this
        // level.
        std::vector<uint8_t> file = MakeFile(f, c.dataLen);
        GFDBuffer gfd;
        ASSERT_EQ(gfd.Open(file.data(), (di_off_t) file.size(), false, false, true), kDIErrNone);
        // Test looks at the header alone and passes for all three rows. The bad track size shows
        // up only in Prep.
        ASSERT_EQ(Wrapper2MG::Test(&gfd, (di_off_t) file.size()), kDIErrNone);
        Wrapper2MG wrapper;
        di_off_t length = -1;
        DiskImg::PhysicalFormat physical = DiskImg::kPhysicalFormatUnknown;
        DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
        int16_t vol = -1;
        LinearBitmap* pBad = nullptr;
        GenericFD* pData = nullptr;
        EXPECT_EQ(wrapper.Prep(&gfd, (di_off_t) file.size(), true, &length, &physical, &order, &vol, &pBad, &pData),
                  c.expect);
        // Takes ownership before the checks below, so that a failing assertion cannot leak the
        // descriptor; a null pointer is harmless here.
        std::unique_ptr<GenericFD> data(pData);
        if (c.expect == kDIErrNone) {
            EXPECT_EQ(physical, c.physical);
            EXPECT_EQ(order, DiskImg::kSectorOrderPhysical);
            EXPECT_EQ(length, (di_off_t) c.dataLen);
            EXPECT_EQ(vol, 17);
            ASSERT_NE(data, nullptr);
            uint8_t first = 0;
            ASSERT_EQ(data->Read(&first, 1), kDIErrNone);
            EXPECT_EQ(first, file[64]);
        }
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Images through DiskImg */

TEST(TwoImgImages, CreateSectorImagesAndReopen)
{
    struct Case {
        const char* name;
        DiskImg::SectorOrder order;
        // The value expected in the format field of the header: 1 for ProDOS order, 0 for DOS
        // order.
        uint32_t expectFormat;
    } cases[] = {
        { "prodos", DiskImg::kSectorOrderProDOS, 1 },
        { "dos", DiskImg::kSectorOrderDOS, 0 },
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".2mg");
        {
            DiskImg img;
            ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormat2MG,
                                      DiskImg::kPhysicalFormatSectors, nullptr, c.order,
                                      DiskImg::kFormatGenericProDOSOrd, 280, false),
                      kDIErrNone);
            uint8_t block[512];
            for (long b = 0; b < 280; b++) {
                // One byte cannot number 280 blocks, so the second byte carries the high part.
                // Block 279 is 0x117 and gets 0x17 and 1; blocks 7 and 263 differ only in that
                // second byte.
                memset(block, (int) (b & 0xff), sizeof(block));
                block[1] = (uint8_t) (b >> 8);
                ASSERT_EQ(img.WriteBlock(b, block), kDIErrNone);
            }
            // The image must be closed before the file is read back, so that pending writes and
            // the header are on disk.
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        std::vector<uint8_t> file = ReadFile(path);
        ASSERT_EQ(file.size(), 64 + kProDOS140);
        EXPECT_EQ(GetLongBE(&file[0]), TwoImgHeader::kMagic);
        EXPECT_EQ(GetLongBE(&file[4]), TwoImgHeader::kCreatorOurs);
        EXPECT_EQ(GetShortLE(&file[8]), 64);
        EXPECT_EQ(GetShortLE(&file[10]), 1);
        EXPECT_EQ(GetLongLE(&file[12]), c.expectFormat);
        EXPECT_EQ(GetLongLE(&file[20]), 280u);
        EXPECT_EQ(GetLongLE(&file[24]), 64u);
        EXPECT_EQ(GetLongLE(&file[28]), kProDOS140);

        // A new object, so format and order have to come from the file and not from what
        // CreateImage was told.
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormat2MG);
        EXPECT_EQ(img.GetSectorOrder(), c.order);
        EXPECT_EQ(img.GetNumBlocks(), 280);
        EXPECT_EQ(img.GetDataLength(), (di_off_t) kProDOS140);
        uint8_t block[512];
        // Both ends of the image and one block between them. Naming the image order and asking for
        // ProDOS blocks makes the dos row undo the same sector rearrangement that its writes went
        // through.
        for (long b : { 0L, 7L, 279L }) {
            ASSERT_EQ(img.ReadBlockSwapped(b, block, c.order, DiskImg::kSectorOrderProDOS), kDIErrNone);
            EXPECT_EQ(block[0], (uint8_t) (b & 0xff));
            EXPECT_EQ(block[1], (uint8_t) (b >> 8));
        }
    }
}

TEST(TwoImgImages, NibbleImageCreateAndReopen)
{
    TempDir dir;
    const std::string path = dir.File("nib.2mg");
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormat2MG,
                                  DiskImg::kPhysicalFormatNib525_6656,
                                  DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                                  DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35, 16, false),
                  kDIErrNone);
        uint8_t buf[256];
        memset(buf, 0x3c, sizeof(buf));
        // The sector is encoded into nibbles inside its track, so this write and the later read
        // exercise the codec as well as the container offset.
        ASSERT_EQ(img.WriteTrackSector(12, 7, buf), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    std::vector<uint8_t> file = ReadFile(path);
    ASSERT_EQ(file.size(), 64u + 232960u);
    EXPECT_EQ(GetLongLE(&file[12]), 2u);
    // The block count describes the decoded capacity: 35 tracks of 16 sectors of 256 bytes are 280
    // blocks, although 232960 bytes are stored.
    EXPECT_EQ(GetLongLE(&file[20]), 280u);
    EXPECT_EQ(GetLongLE(&file[28]), 232960u);
    EXPECT_EQ(file[64 + 48], 0xd5);   // the first address field of track 0 behind the sync bytes

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormat2MG);
    EXPECT_EQ(img.GetPhysicalFormat(), DiskImg::kPhysicalFormatNib525_6656);
    EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderPhysical);
    ASSERT_NE(img.GetNibbleDescr(), nullptr);
    // The reopened image was given no descriptor, so analysis must have recognised this one from
    // the track contents.
    EXPECT_STREQ(img.GetNibbleDescr()->description, "DOS 3.3 Standard");
    EXPECT_EQ(img.GetDOSVolumeNum(), 254);
    uint8_t buf[256];
    // Naming physical order on both sides means that no sector translation takes place, so sector
    // 7 is the one written above.
    ASSERT_EQ(img.ReadTrackSectorSwapped(12, 7, buf, DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderPhysical),
              kDIErrNone);
    EXPECT_TRUE(std::all_of(buf, buf + 256, [](uint8_t b) { return b == 0x3c; }));
}

/* After writes and a flush, nothing but the data changed: header, comment and creator chunk stay. */
TEST(TwoImgImages, WritesKeepHeaderAndChunks)
{
    TempDir dir;
    const std::string path = dir.File("chunks.2mg");
    {
        // The file is put together without DiskImg, so the chunks in it do not depend on what
        // CreateImage supports.
        TwoImgHeader header;
        ASSERT_EQ(header.InitHeader(TwoImgHeader::kImageFormatProDOS, kProDOS140, 280), 0);
        header.SetComment("Made for a test");
        header.SetCreatorChunk("\x01\x02\x03", 3);
        FILE* fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(header.WriteHeader(fp), 0);
        std::vector<uint8_t> zeroes(kProDOS140, 0);
        fwrite(zeroes.data(), 1, zeroes.size(), fp);
        ASSERT_EQ(header.WriteFooter(fp), 0);
        // Closing pushes out buffered bytes before the file is read and opened again by name.
        fclose(fp);
    }
    const std::vector<uint8_t> before = ReadFile(path);
    ASSERT_EQ(before.size(), 64 + kProDOS140 + 15 + 3);
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        ASSERT_EQ(img.GetFileFormat(), DiskImg::kFileFormat2MG);
        ASSERT_EQ(img.GetDataLength(), (di_off_t) kProDOS140);
        uint8_t block[512];
        // The data was all zeroes, so a block that was not written would stand out at the end.
        memset(block, 0xee, sizeof(block));
        // Writing the first and last blocks too puts changed bytes right next to the header and
        // the comment, where an offset error would do damage.
        for (long b = 0; b < 280; b++)
            ASSERT_EQ(img.WriteBlock(b, block), kDIErrNone);
        ASSERT_EQ(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    const std::vector<uint8_t> after = ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 64, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 64 + kProDOS140, after.end(), before.begin() + 64 + kProDOS140));
    EXPECT_TRUE(std::all_of(after.begin() + 64, after.begin() + 64 + kProDOS140, [](uint8_t b) { return b == 0xee; }));
    // The file ends with 15 bytes of comment and 3 of creator data, so the comment lies between 18
    // and 3 bytes from the end.
    EXPECT_EQ(std::string(after.end() - 18, after.end() - 3), "Made for a test");
}

/* Files that claim to be 2IMG and lie: refused with a clear error, or opened without the bad chunk. */
TEST(TwoImgImages, LyingFilesThroughOpen)
{
    // Contradictions in the header give kDIErrUnexpectedContents. In wrapping_offset, 0xfffffff0
    // plus 143360 would be 143344 in 32 bits and seem to fit the file.
    struct Case {
        const char* name;
        void (*edit)(Fields&);
        long truncate;       // bytes cut from the end of the file
        DIError expect;
    } cases[] = {
        { "data_past_end", [](Fields&) {}, 1, kDIErrUnexpectedContents },
        { "bad_block_count", [](Fields& f) { f.numBlocks = 279; }, 0, kDIErrUnexpectedContents },
        { "bad_version", [](Fields& f) { f.version = 7; }, 0, kDIErrUnexpectedContents },
        { "wrapping_offset", [](Fields& f) { f.dataOffset = 0xfffffff0; }, 0, kDIErrUnexpectedContents },
        { "nibble_odd_size",
          [](Fields& f) {
              // The header is consistent, but 143360 bytes match no known nibble track length,
              // hence the different error code.
              f.format = 2;
              f.dataLen = 143360;
          },
          0, kDIErrWrongImageSize },
        { "comment_into_data",
          [](Fields& f) {
              // The comment claims to start on the first data byte. It is dropped and the image
              // opens normally.
              f.cmtOffset = 64;
              f.cmtLen = 0x7fffffff;
          },
          0, kDIErrNone },
        { "creator_huge",
          [](Fields& f) {
              // The offset is right and only the length lies: in 32 bits the end would wrap to
              // 143423, just before the start.
              f.creatorOffset = 64 + kProDOS140;
              f.creatorLen = 0xffffffff;
          },
          0, kDIErrNone },
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fields f;
        c.edit(f);
        // The data is always 143360 bytes, whatever the edited header says.
        std::vector<uint8_t> file = MakeFile(f, kProDOS140);
        file.resize(file.size() - c.truncate);
        const std::string path = dir.File(std::string(c.name) + ".2mg");
        WriteFile(path, file);
        DiskImg img;
        EXPECT_EQ(img.OpenImage(path.c_str(), '/', true), c.expect);
        if (c.expect == kDIErrNone) {
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            EXPECT_EQ(img.GetNumBlocks(), 280);
            uint8_t block[512];
            ASSERT_EQ(img.ReadBlockSwapped(3, block, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS),
                      kDIErrNone);
            // MakeFile put the block number in the first byte, so a 3 shows that dropping a chunk
            // did not shift the data.
            EXPECT_EQ(block[0], 3);
        }
    }

    // Plain sector bytes named .2mg are refused rather than guessed at.
    const std::string path = dir.File("plain.2mg");
    // All zeroes, so there is no magic to find; the extension alone does not get the file accepted
    // as another format.
    WriteFile(path, std::vector<uint8_t>(kProDOS140, 0));
    DiskImg img;
    EXPECT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrUnexpectedContents);
}

/* Without an extension the probe finds 2IMG ahead of the plain containers. */
TEST(TwoImgImages, FoundByProbing)
{
    Fields f;
    // DOS order is chosen so that the sector order checked below must come from the header and not
    // from the default of these tests.
    f.format = 0;
    std::vector<uint8_t> file = MakeFile(f, kProDOS140);
    DiskImg img;
    // A memory buffer has no name, so the contents are all there is to identify the format by.
    ASSERT_EQ(img.OpenImageFromBufferRO(file.data(), (long) file.size()), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormat2MG);
    EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderDOS);
    // The length leaves out the 64 header bytes, which shows that the container was unwrapped and
    // not taken for raw sectors.
    EXPECT_EQ(img.GetDataLength(), (di_off_t) kProDOS140);
}
