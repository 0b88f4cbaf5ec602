/*
 * WOZ images through the command line, as a user meets them: create, info, add and cat.
 */
#include "HostFiles.h"
#include "Programs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives the shared helper a fixed name prefix, so a test declares its directory without arguments.
// A test's image, its host files and the captured output of its runs all go under it.
struct TempDir : testcommon::TempDir { TempDir() : testcommon::TempDir("korvane-wozcli") {} };

// Runs one program to its end and returns its exit status with both output streams. The streams
// pass through two files in dir that each run reuses, so they are read into the result before
// returning.
testcommon::RunResult RunTool(const TempDir& dir, const char* program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = { program };
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir.File("stdout"), err = dir.File("stderr");
    testcommon::RunResult r;
    // The fixed environment keeps messages and dates independent of the locale and time zone of
    // the machine. Waiting here, before the files are read, means their text is complete.
    r.status = testcommon::WaitProgram(
        testcommon::StartProgram(argv, { "LC_ALL=C", "TZ=UTC", "PATH=/usr/bin:/bin" }, out, err));
    // A file that cannot be opened gives an empty string, not an error.
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

testcommon::RunResult Korvane(const TempDir& dir, const std::vector<std::string>& args)
{
    return RunTool(dir, KORVANE_BIN, args);
}

// One disk to create. fs and size go to the command line as they stand and are also joined into
// the test's name, so they may hold only letters, digits and underscores, and each pair must be
// unique.
struct CreateCase {
    const char* fs;
    const char* size;
    const char* diskType;
    const char* infoLine;   // a further INFO line the disk's kind shows
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const CreateCase& c, std::ostream* os)
{
    *os << c.fs << " " << c.size;
}

class WozCli : public ::testing::TestWithParam<CreateCase> {};

// Each step is a separate process, so what one step did reaches the next only through the image
// file on disk.
TEST_P(WozCli, CreateInfoAddCat)
{
    const CreateCase& c = GetParam();
    TempDir dir;
    const std::string image = dir.File("new.woz");
    const std::string hostFile = dir.File("NOTE");
    testcommon::WriteFile(hostFile, std::vector<uint8_t>{ 'h', 'i', '\n' });

    testcommon::RunResult r = Korvane(dir, { "create", image, "--fs", c.fs, "--size", c.size, "--name", "WOZTEST" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane(dir, { "info", image });
    ASSERT_EQ(r.status, 0) << r.err;
    // These expectations include the padding after each label, so a change in column width fails
    // here too.
    EXPECT_NE(r.out.find("Container:     WOZ disk image"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("Disk type:           ") + c.diskType), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Creator:             Korvane"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("meta.contributor:    Korvane"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.infoLine), std::string::npos) << r.out;
    r = Korvane(dir, { "info", image, "--json" });
    EXPECT_NE(r.out.find("\"containerRecord\""), std::string::npos) << r.out;

    // No name is given for the stored file; the next command expects it under the host file's own
    // name, NOTE.
    r = Korvane(dir, { "add", image, hostFile });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane(dir, { "cat", image, "NOTE" });
    ASSERT_EQ(r.status, 0) << r.err;
    // DOS 3.3 keeps no exact length for every file type: the bytes come back, perhaps padded.
    EXPECT_EQ(r.out.substr(0, 3), "hi\n");
}

INSTANTIATE_TEST_SUITE_P(Disks, WozCli,
                         ::testing::Values(CreateCase { "dos33", "140k", "5.25-inch", "16-sector" },
                                           CreateCase { "dos32", "140k", "5.25-inch", "13-sector" },
                                           CreateCase { "prodos", "140k", "5.25-inch", "16-sector" },
                                           CreateCase { "pascal", "140k", "5.25-inch", "16-sector" },
                                           CreateCase { "prodos", "800k", "3.5-inch", "Sides:               2" },
                                           CreateCase { "prodos", "400k", "3.5-inch", "Sides:               1" },
                                           CreateCase { "hfs", "800k", "3.5-inch", "Sides:               2" }),
                         [](const ::testing::TestParamInfo<CreateCase>& info) {
                             // Gives names such as prodos800k; prodos appears three times and is
                             // told apart by its size.
                             return std::string(info.param.fs) + info.param.size;
                         });

// A request that cannot be met ends with status 2, whereas the damaged file in the next test gives
// 1.
TEST(WozCliErrors, SizesAndFileSystemsRefused)
{
    TempDir dir;
    // The first case fails on its size, since prodos is accepted at 140k, 400k and 800k above. The
    // other two ask for sizes that other file systems do get.
    for (const auto& args : std::vector<std::vector<std::string>>{
             { "--fs", "prodos", "--size", "200k" }, { "--fs", "dos33", "--size", "800k" },
             { "--fs", "dos32", "--size", "400k" } }) {
        // Nothing but the .woz extension tells the tool which container is wanted.
        std::vector<std::string> full = { "create", dir.File("x.woz") };
        full.insert(full.end(), args.begin(), args.end());
        const testcommon::RunResult r = Korvane(dir, full);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("WOZ"), std::string::npos) << r.err;
    }
}

TEST(WozCliErrors, DamagedFileNamesTheFile)
{
    TempDir dir;
    const std::string image = dir.File("bad.woz");
    // A 12-byte file header with a zero CRC, then an INFO chunk header at offset 12 whose
    // little-endian length is 255. The file ends at byte 20, where the chunk's data would begin.
    std::vector<uint8_t> bytes = { 'W', 'O', 'Z', '2', 0xff, 0x0a, 0x0d, 0x0a, 0, 0, 0, 0, 'I', 'N', 'F', 'O', 0xff, 0, 0, 0 };
    testcommon::WriteFile(image, bytes);
    const testcommon::RunResult r = Korvane(dir, { "info", image });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.woz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the INFO chunk at offset 12 (255 bytes) runs past the end of the file"), std::string::npos)
        << r.err;
}

// Rewrites the META text by hand, then checks that the metadata and preview programs both show it.
TEST(WozCli, TitleAndPublisherInPreviewAndMetadata)
{
    TempDir dir;
    const std::string image = dir.File("titled.woz");
    ASSERT_EQ(Korvane(dir, { "create", image, "--fs", "prodos", "--size", "140k", "--name", "T" }).status, 0);

    // The new file ends with its META chunk: put another text in its place.
    std::vector<uint8_t> file = testcommon::ReadFile(image);
    // A tab parts key from value and a bar parts several values of one key. The angle brackets and
    // the ampersand show whether the page escapes them.
    const std::string meta = "title\tSpace <Quest> & More\npublisher\tAcme Soft|Beta Co\n";
    // Chunks start after the 12-byte file header. Each step passes the eight-byte chunk header and
    // the data: a 60-byte chunk at 12 leads to 80.
    size_t at = 12;
    while (at + 8 <= file.size() && memcmp(&file[at], "META", 4) != 0)
        at += 8 + (file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | (size_t) file[at + 7] << 24);
    ASSERT_LT(at, file.size());
    // Keeps the chunk header and drops the old text. The length in that header is stale until the
    // loop below stores the new one: 55 bytes, so 37 00 00 00.
    file.resize(at + 8);
    for (int i = 0; i < 4; i++)
        file[at + 4 + i] = (uint8_t) (meta.size() >> (8 * i));
    file.insert(file.end(), meta.begin(), meta.end());
    // The CRC covers everything from byte 12 on, so it is taken after the length and the text are
    // in place.
    const uint32_t crc = (uint32_t) crc32(crc32(0L, Z_NULL, 0), file.data() + 12, (uInt) (file.size() - 12));
    for (int i = 0; i < 4; i++)
        file[8 + i] = (uint8_t) (crc >> (8 * i));
    testcommon::WriteFile(image, file);

    testcommon::RunResult r = RunTool(dir, KORVANE_METADATA_BIN, { image, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"kMDItemTitle\": \"Space <Quest> & More\""), std::string::npos) << r.out;
    // The bar has split the publisher into two list entries; the page below joins them with a
    // comma.
    EXPECT_NE(r.out.find("\"Acme Soft\",\n    \"Beta Co\""), std::string::npos) << r.out;

    const std::string outDir = dir.File("page");
    r = RunTool(dir, KORVANE_PREVIEW_BIN, { image, "-o", outDir });
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(outDir + "/index.html");
    std::stringstream page;
    page << in.rdbuf();
    EXPECT_NE(page.str().find("<p id=\"diskTitle\"><b>Space &lt;Quest&gt; &amp; More</b> &mdash; Acme Soft, Beta Co</p>"),
              std::string::npos);
}

}  // namespace
