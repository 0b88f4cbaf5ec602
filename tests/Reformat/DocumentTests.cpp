/*
 * AppleWorks word processor records, Merlin source columns and resource fork maps, built here byte by
 * byte from their formats.
 */
#include "Documents.h"
#include "Reformat.h"
#include "Resources.h"

#include <gtest/gtest.h>

using namespace korvane::reformat;

namespace {

void Text(std::vector<uint8_t>* d, const std::string& s, bool cr)
{
    d->push_back(0);
    d->push_back((uint8_t) (s.size() + 2));
    d->push_back(0);  // indent
    d->push_back((uint8_t) (s.size() | (cr ? 0x80 : 0)));
    d->insert(d->end(), s.begin(), s.end());
}

TEST(AppleWorksWP, ParagraphsBlankLinesAndCommands)
{
    for (bool v3 : { false, true }) {
        std::vector<uint8_t> d(300, 0);
        if (v3) {
            d[183] = 0x1E;
            d.push_back(0);
            d.push_back(0);
        }
        Text(&d, std::string("DEAR \x01SIR\x02,"), true);
        d.push_back(10);
        d.push_back(0xD0);  // a blank line
        d.push_back(5);
        d.push_back(0xD9);  // a command: not text
        Text(&d, std::string("A\x16TAB AND MORE"), false);
        Text(&d, " END", true);
        d.push_back(0xFF);
        d.push_back(0xFF);
        std::string out, err;
        ASSERT_TRUE(AppleWorksWPToText(d, &out, &err)) << err;
        EXPECT_EQ(out, "DEAR SIR,\n\nA\tTAB AND MORE END\n") << (v3 ? "3.0" : "older");
        d.resize(d.size() - 2);
        EXPECT_FALSE(AppleWorksWPToText(d, &out, &err));
        EXPECT_NE(err.find("end mark"), std::string::npos);
    }
}

std::vector<uint8_t> Merlin(const std::string& s)
{
    // '|' marks a field separator ($A0); a blank stays a literal blank ($20); '\n' ends a line.
    std::vector<uint8_t> out;
    for (char c : s)
        out.push_back(c == '|' ? 0xA0 : c == '\n' ? 0x8D : c == ' ' ? 0x20 : (uint8_t) (c | 0x80));
    return out;
}

TEST(Merlin, FieldsInColumns)
{
    const std::vector<uint8_t> src = Merlin("* A COMMENT|LINE\nSTART|LDA|#\"A B\"|SET IT\n|RTS\n|ASC|'X Y';NOTE\n");
    EXPECT_TRUE(LooksLikeMerlin(src));
    EXPECT_EQ(MerlinToText(src),
              "* A COMMENT LINE\n"
              "START    LDA   #\"A B\"     SET IT\n"
              "         RTS\n"
              "         ASC   'X Y'      ;NOTE\n");
    const std::string plain = "PLAIN TEXT\r";
    EXPECT_FALSE(LooksLikeMerlin(std::vector<uint8_t>(plain.begin(), plain.end())));
    FileFacts f;
    f.system = SourceSystem::ProDOS;
    f.fileType = 0x04;
    f.name = "HELLO.S";
    EXPECT_STREQ(ApplicableConverters(f, src).front()->id, "merlin");
    f.name = "HELLO";
    EXPECT_STREQ(ApplicableConverters(f, src).front()->id, "prodos-text");
}

void PutLE(std::vector<uint8_t>* d, size_t off, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        (*d)[off + (size_t) i] = (uint8_t) (v >> (8 * i));
}

void PutBE(std::vector<uint8_t>* d, size_t off, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        (*d)[off + (size_t) i] = (uint8_t) (v >> (8 * (n - 1 - i)));
}

TEST(Resources, IIgsMapWithNames)
{
    // Header (140 bytes), two resources' data, then the map: 32-byte header, no free list, 3 entries.
    std::vector<uint8_t> f(140, 0);
    const size_t icon = f.size();
    f.resize(f.size() + 10, 0xAA);
    const size_t names = f.size();
    std::vector<uint8_t> nameRes{ 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 'M', 'A', 'I', 'N' };  // ID 1: "MAIN"
    f.insert(f.end(), nameRes.begin(), nameRes.end());
    const size_t map = f.size();
    f.resize(map + 32 + 3 * 20, 0);
    PutLE(&f, 4, (uint32_t) map, 4);
    PutLE(&f, 8, 32 + 3 * 20, 4);
    PutLE(&f, map + 0x0E, 32, 2);
    PutLE(&f, map + 0x14, 3, 4);
    const struct { uint16_t type; uint32_t id, off, size; } entries[] = {
        { 0x8001, 1, (uint32_t) icon, 10 }, { 0x8014, 0x00018001, (uint32_t) names, (uint32_t) nameRes.size() }, { 0, 0, 0, 0 },
    };
    for (size_t i = 0; i < 3; i++) {
        const size_t e = map + 32 + i * 20;
        PutLE(&f, e, entries[i].type, 2);
        PutLE(&f, e + 2, entries[i].id, 4);
        PutLE(&f, e + 6, entries[i].off, 4);
        PutLE(&f, e + 12, entries[i].size, 4);
    }
    std::string out, err;
    ASSERT_TRUE(ListIIgsResources(f, &out, &err)) << err;
    EXPECT_EQ(out,
              "Type            ID      Size  Name\n"
              "$8001    $00000001        10  MAIN\n"
              "$8014    $00018001        15  \n");
    PutLE(&f, 8, 0xFFFF, 4);
    EXPECT_FALSE(ListIIgsResources(f, &out, &err));
}

TEST(Resources, MacMapWithNames)
{
    // Data at 16: one resource of 3 bytes. Map after it: 28-byte header, type list, refs, names.
    std::vector<uint8_t> f(16, 0);
    const std::vector<uint8_t> data{ 0, 0, 0, 3, 'a', 'b', 'c' };
    f.insert(f.end(), data.begin(), data.end());
    const size_t map = f.size();
    f.resize(map + 28 + 2 + 8 + 12 + 5, 0);
    PutBE(&f, 0, 16, 4);
    PutBE(&f, 4, (uint32_t) map, 4);
    PutBE(&f, 8, (uint32_t) data.size(), 4);
    PutBE(&f, 12, 28 + 2 + 8 + 12 + 5, 4);
    PutBE(&f, map + 24, 28, 2);            // type list
    PutBE(&f, map + 26, 28 + 2 + 8 + 12, 2);  // name list
    PutBE(&f, map + 28, 0, 2);             // one type
    f[map + 30] = 'S'; f[map + 31] = 'T'; f[map + 32] = 'R'; f[map + 33] = ' ';
    PutBE(&f, map + 34, 0, 2);             // one resource
    PutBE(&f, map + 36, 10, 2);            // its references, from the type list
    PutBE(&f, map + 38, (uint32_t) (int16_t) -16000 & 0xFFFF, 2);
    PutBE(&f, map + 40, 0, 2);             // name at 0
    PutBE(&f, map + 43, 0, 3);             // data at 0
    f[map + 50] = 4; f[map + 51] = 'N'; f[map + 52] = 'A'; f[map + 53] = 'M'; f[map + 54] = 'E';
    std::string out, err;
    ASSERT_TRUE(ListMacResources(f, &out, &err)) << err;
    EXPECT_EQ(out, "Type            ID      Size  Name\nSTR         -16000         3  NAME\n");
    FileFacts facts;
    facts.system = SourceSystem::HFS;
    facts.rsrcFork = true;
    EXPECT_STREQ(ApplicableConverters(facts, f).front()->id, "resources");
    PutBE(&f, 4, 0xFFFFFF, 4);
    EXPECT_FALSE(ListMacResources(f, &out, &err));
}

}  // namespace
