/*
 * TestCollection.h: the folder of images the index suites catalog: two ProDOS volumes holding the
 * same files (other bytes, same contents), a DOS 3.3 disk, a file with an image's extension that
 * holds no image, and one that is no image at all.
 */
#ifndef KORVANE_TESTS_INDEX_TESTCOLLECTION_H
#define KORVANE_TESTS_INDEX_TESTCOLLECTION_H

#include "TestImages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

/* Makes the collection under root (root/games.po, root/deeper/copy.po, ...); "" or what failed. */
inline std::string MakeTestCollection(const std::string& root)
{
    using namespace testimages;
    std::filesystem::create_directories(root + "/deeper");
    const time_t when = MakeTime(2024, 1, 31, 12, 0);
    std::string error = MakeProDOSImage(root + "/games.po", "GAMES", 280,
                                        { File("README.TXT", "read me\n", 0x04, 0, when), Dir("DOCS", when),
                                          File("DOCS:MANUAL.TXT", PatternBytes(3000), 0x04, 0, when),
                                          File("RUNME", PatternBytes(700, 5), 0x06, 0x2000, when) });
    if (error.empty())
        error = MakeProDOSImage(root + "/deeper/copy.po", "COPYVOL", 1600,
                                { File("README.TXT", "read me\n", 0x04, 0, when), Dir("DOCS", when),
                                  File("DOCS:MANUAL.TXT", PatternBytes(3000), 0x04, 0, when),
                                  File("RUNME", PatternBytes(700, 5), 0x06, 0x2000, when) });
    if (error.empty())
        error = MakeDOS33Image(root + "/deeper/dos.do", 254, { File("HELLO", PatternBytes(300, 2), 0x06, 0x0800) });
    if (error.empty()) {
        WriteHostFile(root + "/broken.po", std::string(1000, 'x'));
        WriteHostFile(root + "/notes.txt", "not an image");
    }
    return error;
}

/* A test with the collection made in a fresh folder: fRoot holds the images, fDb names the index. */
class CollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fDir = testimages::MakeTempDir();
        fRoot = std::filesystem::canonical(fDir).string() + "/images";
        fDb = fDir + "/catalog.db";
        ASSERT_EQ(MakeTestCollection(fRoot), "");
    }
    void TearDown() override { testimages::RemoveTree(fDir); }

    std::string fDir, fRoot, fDb;
};

#endif  // KORVANE_TESTS_INDEX_TESTCOLLECTION_H
