/*
 * AppleWorks word processor records, Merlin source columns and resource fork maps, built here byte by
 * byte from their formats.
 */
#include "Documents.h"
#include "Reformat.h"
#include "Resources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace korvane::reformat;

namespace {

void Text(std::vector<uint8_t>* d, const std::string& s, bool cr)
{
    d->push_back(0);
    d->push_back((uint8_t) (s.size() + 2));
    d->push_back(0);  // indent
    // The low seven bits hold the text length and the high bit marks the end of a paragraph, so s
    // must stay below 128 bytes or its length would spill into the flag.
    d->push_back((uint8_t) (s.size() | (cr ? 0x80 : 0)));
    d->insert(d->end(), s.begin(), s.end());
}

TEST(AppleWorksWP, ParagraphsBlankLinesAndCommands)
{
    for (bool v3 : { false, true }) {
        std::vector<uint8_t> d(300, 0);
        // The 3.0 form sets the byte at 183 and has two more bytes after the 300-byte header, so
        // its records start at 302. The same records follow in both forms and must give the same
        // text.
        if (v3) {
            d[183] = 0x1E;
            d.push_back(0);
            d.push_back(0);
        }
        // The bytes 1 and 2 inside the text are formatting codes and must vanish from the output.
        Text(&d, std::string("DEAR \x01SIR\x02,"), true);
        d.push_back(10);
        d.push_back(0xD0);  // a blank line
        d.push_back(5);
        d.push_back(0xD9);  // a command: not text
        // With no paragraph end on this record, " END" from the next one joins the same line. Byte
        // $16 comes out as a tab.
        Text(&d, std::string("A\x16TAB AND MORE"), false);
        Text(&d, " END", true);
        d.push_back(0xFF);
        d.push_back(0xFF);
        std::string out, err;
        ASSERT_TRUE(AppleWorksWPToText(d, &out, &err)) << err;
        EXPECT_EQ(out, "DEAR SIR,\n\nA\tTAB AND MORE END\n") << (v3 ? "3.0" : "older");
        // Taking off the two $FF bytes leaves the records whole but the file unterminated. The
        // word processor converter then fails outright, unlike the data base and spreadsheet ones,
        // which keep what they read and add a note.
        d.resize(d.size() - 2);
        EXPECT_FALSE(AppleWorksWPToText(d, &out, &err));
        EXPECT_NE(err.find("end mark"), std::string::npos);
    }
}

/* An AppleWorks data base: header with the category names, reports, then the records' entries as given. */
std::vector<uint8_t> DataBase(const std::vector<std::string>& cats, size_t reports, uint16_t counted,
                              const std::vector<std::vector<uint8_t>>& records, bool endMark = true)
{
    // The sizes fix the offsets quoted in the damage cases: two categories give 357 + 44 = 401, so
    // with no reports the first record's length word is at 401 and its first entry at 403. A
    // category slot is 22 bytes, a length and up to 21 characters; a longer name would run into
    // the next slot.
    const size_t headerLen = 357 + 22 * cats.size();
    std::vector<uint8_t> d(headerLen + 600 * reports, 0);
    d[0] = (uint8_t) headerLen;
    d[1] = (uint8_t) (headerLen >> 8);
    d[35] = (uint8_t) cats.size();
    d[36] = (uint8_t) counted;
    d[37] = (uint8_t) (counted >> 8);
    d[38] = (uint8_t) reports;
    for (size_t c = 0; c < cats.size(); c++) {
        d[357 + 22 * c] = (uint8_t) cats[c].size();
        std::copy(cats[c].begin(), cats[c].end(), d.begin() + (long) (358 + 22 * c));
    }
    for (const std::vector<uint8_t>& r : records) {
        // The length counts the closing $FF but not the length word itself. The high byte is fixed
        // at 0, so a record can hold at most 254 bytes of entries.
        d.push_back((uint8_t) (r.size() + 1));
        d.push_back(0);
        d.insert(d.end(), r.begin(), r.end());
        d.push_back(0xFF);
    }
    if (endMark) {
        d.push_back(0xFF);
        d.push_back(0xFF);
    }
    return d;
}

/* A category entry: its length, then its bytes. */
std::vector<uint8_t> Entry(const std::string& s)
{
    // A control byte of $81 and up is read as a skip over categories, so the length must stay
    // below $80 for the entry to be taken as text.
    std::vector<uint8_t> e{ (uint8_t) s.size() };
    e.insert(e.end(), s.begin(), s.end());
    return e;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AppleWorksDB, CategoriesRecordsDatesAndTimes)
{
    // Dates start with $C0 and times with $D4. Letters stand for the month and the hour: E is the
    // fifth month, so 85E07 is May 7 85, and N is the fourteenth letter, counted from 0, so N05 is
    // 13:05. Day 00 means no day. The literals are split after the hex escape because digits
    // following \xC0 would otherwise be taken as part of it.
    const std::vector<std::vector<uint8_t>> records = {
        Join({ Entry("?"), Entry("?"), Entry("?"), Entry("?") }),  // the standard values
        Join({ Entry("SMITH, JO"), Entry("\xC0" "85E07"), Entry("\xD4" "N05"), Entry("SAID \"HI\"") }),
        Join({ Entry("LEE"), { 0x82 }, Entry(" X ") }),  // two categories skipped
        Join({ Entry("ONLY") }),                          // the rest left empty
        Join({ Entry("\xC0" "99L00") }),                 // a date of month and year
    };
    std::string out, err;
    // The count of 4 goes with five records because the standard values are not counted; that
    // surplus of one tells the converter to leave the first record out.
    ASSERT_TRUE(AppleWorksDBToCSV(DataBase({ "NAME", "BORN", "AT", "NOTE" }, 2, 4, records), &out, &err)) << err;
    EXPECT_EQ(out,
              "NAME,BORN,AT,NOTE\n"
              "\"SMITH, JO\",May 7 85,13:05,\"SAID \"\"HI\"\"\"\n"
              "LEE,,,\" X \"\n"
              "ONLY,,,\n"
              "Dec 99,,,\n");
    // Without a standard values record the count says so.
    const std::vector<std::vector<uint8_t>> two(records.begin() + 3, records.end());
    ASSERT_TRUE(AppleWorksDBToCSV(DataBase({ "NAME", "BORN", "AT", "NOTE" }, 0, 2, two), &out, &err)) << err;
    EXPECT_EQ(out, "NAME,BORN,AT,NOTE\nONLY,,,\nDec 99,,,\n");
    FileFacts f;
    f.fileType = 0x19;
    // The file type alone must put this converter first, as no file contents are passed.
    EXPECT_STREQ(ApplicableConverters(f, {}).front()->id, "appleworks-db");
}

TEST(AppleWorksDB, DamageStopsWithANote)
{
    const std::vector<std::string> cats{ "A", "B" };
    // A null csv marks a file whose header cannot be read, where the conversion must fail. In the
    // other cases it succeeds and the damage is reported inside the output. The offsets follow
    // from the 401-byte header: { 0x82 } at 403 skips both categories, so the entry at 404 has
    // none left. M is past the twelfth month and Y past the twenty-fourth hour.
    const struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* csv;   // what is shown before the note
        const char* note;  // in the note (or the error when the header is unreadable)
    } cases[] = {
        { "no end mark", DataBase(cats, 0, 1, { Entry("X") }, false), "A,B\nX,\n", "offset 406: the file ends" },
        { "bad control byte", DataBase(cats, 0, 2, { Entry("X"), { 0x80 } }), "A,B\n", "offset 408: a byte that is not" },
        { "entry past last category", DataBase(cats, 0, 1, { Join({ { 0x82 }, Entry("X") }) }), "A,B\n",
          "offset 404: an entry past the last category" },
        { "skip past last category", DataBase(cats, 0, 1, { { 0x83 } }), "A,B\n", "offset 403: a skip past the last" },
        { "bad date", DataBase(cats, 0, 1, { Entry("\xC0" "85M01") }), "A,B\n", "offset 404: a date or time" },
        { "bad time", DataBase(cats, 0, 1, { Entry("\xD4" "Y00") }), "A,B\n", "a date or time" },
        { "count differs", DataBase(cats, 0, 5, { Entry("X") }), "A,B\nX,\n", "counts 5 records; the file holds 1" },
        { "cut in the header", std::vector<uint8_t>(100, 0), nullptr, "header of at least 357" },
        { "no categories", DataBase({}, 0, 0, {}), nullptr, "0 categories" },
    };
    for (const Case& c : cases) {
        std::string out, err;
        const bool ok = AppleWorksDBToCSV(c.file, &out, &err);
        if (c.csv == nullptr) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_NE(err.find(c.note), std::string::npos) << c.what << ": " << err;
            continue;
        }
        ASSERT_TRUE(ok) << c.what << ": " << err;
        // Just the start of the output is compared, since the note comes after the rows that were
        // converted.
        EXPECT_EQ(out.substr(0, strlen(c.csv)), c.csv) << c.what;
        EXPECT_NE(out.find(c.note), std::string::npos) << c.what << ": " << out;
    }
    // A record whose stated length runs past the file, and every truncation of a good file, end with
    // a note or an error, never a fault.
    std::vector<uint8_t> good = DataBase(cats, 1, 1, { Join({ Entry("\xC0" "85A01"), Entry("Z") }) });
    // The loop stops short of the full size, so at least one byte of the end mark is missing on
    // each pass and a success without the note is an error.
    for (size_t n = 0; n < good.size(); n++) {
        std::string out, err;
        if (AppleWorksDBToCSV(std::span<const uint8_t>(good).first(n), &out, &err)) {
            EXPECT_NE(out.find("[conversion stops"), std::string::npos) << n;
        }
    }
}

/* An AppleWorks spreadsheet: header, rows (number and cell entries), end mark. */
std::vector<uint8_t> Spreadsheet(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& rows, bool v3 = false)
{
    std::vector<uint8_t> d(300, 0);
    // As in the word processor files, the 3.0 form moves the first row from 300 to 302.
    if (v3) {
        d[242] = 30;
        d.push_back(0);
        d.push_back(0);
    }
    for (const auto& [num, cells] : rows) {
        // The row length covers the two-byte row number, the cells and the closing $FF, but not
        // its own two bytes.
        const size_t len = 2 + cells.size() + 1;
        d.push_back((uint8_t) len);
        d.push_back((uint8_t) (len >> 8));
        d.push_back((uint8_t) num);
        d.push_back((uint8_t) (num >> 8));
        d.insert(d.end(), cells.begin(), cells.end());
        d.push_back(0xFF);
    }
    d.push_back(0xFF);
    d.push_back(0xFF);
    return d;
}

std::vector<uint8_t> Label(const std::string& s)
{
    // The length counts the zero flag byte as well as the text; that flag sets a label apart from
    // a value, which has $80 there.
    std::vector<uint8_t> e{ (uint8_t) (s.size() + 1), 0x00 };
    e.insert(e.end(), s.begin(), s.end());
    return e;
}

/* A value cell; formula bytes after the value make it a formula. */
std::vector<uint8_t> Value(double v, std::vector<uint8_t> formula = {})
{
    // Ten bytes are the two flag bytes and the eight of the number. A control byte above $80 skips
    // columns, so the formula must be short enough to keep the total below $80.
    std::vector<uint8_t> e{ (uint8_t) (10 + formula.size()), 0x80, 0x00 };
    uint64_t bits;
    // Copying the bits and shifting them out stores the double low byte first whatever the byte
    // order of the host.
    memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; i++)
        e.push_back((uint8_t) (bits >> (8 * i)));
    e.insert(e.end(), formula.begin(), formula.end());
    return e;
}

TEST(AppleWorksSS, RowsCellsAndFormulas)
{
    for (bool v3 : { false, true }) {
        // Row 3 is absent and must still appear as an empty line, so that later rows keep their
        // place. In row 4, $81 skips column A and the values fall in B, C and D. The NAN in D
        // prints as nothing and does not widen the table, which stays at three columns.
        const std::vector<uint8_t> d = Spreadsheet(
            {
                { 1, Join({ Label("ITEM"), Label("COST, EACH") }) },
                { 2, Join({ Label("NUTS"), Value(1.25) }) },
                { 4, Join({ { 0x81 }, Value(2.5, { 0xE0, 0x01 }), Value(-1e20), Value(NAN) }) },
            },
            v3);
        std::string out, err;
        ASSERT_TRUE(AppleWorksSSToCSV(d, &out, &err)) << err;
        EXPECT_EQ(out,
                  "ITEM,\"COST, EACH\",\n"
                  "NUTS,1.25,\n"
                  ",,\n"
                  ",2.5,-1e+20\n"
                  "[formula cells: 1; each shows the value last computed, not its formula]\n"
                  "[value cells holding no number (an error or NA), left empty: 1]\n")
            << (v3 ? "3.0" : "older");
    }
    FileFacts f;
    f.fileType = 0x1B;
    EXPECT_STREQ(ApplicableConverters(f, {}).front()->id, "appleworks-ss");
}

TEST(AppleWorksSS, DamageStopsWithANote)
{
    // Rows start at 300 here: length at 300, row number at 302, first cell at 304. A one-letter
    // label takes three bytes and the closing $FF one, so the second row's number is at 310. For
    // the column limit, $FE skips 126 columns, the first label lands in column 127, which is DW,
    // and the label at 308 is one too many.
    const struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* note;
    } cases[] = {
        { "rows out of order", Spreadsheet({ { 3, Label("A") }, { 2, Label("B") } }), "offset 310: row 2 follows row 3" },
        { "row past the last", Spreadsheet({ { 10000, Label("A") } }), "offset 302: row 10000 is past the last row" },
        { "short value cell", Spreadsheet({ { 1, { 3, 0x80, 0, 0 } } }), "offset 304: a value cell of 3 bytes" },
        { "zero control byte", Spreadsheet({ { 1, Join({ Label("A"), { 0x00 } }) } }), "offset 307: a byte that is not" },
        { "cell past its row", Spreadsheet({ { 1, { 0x20, 0x00, 'A' } } }), "offset 304: a cell runs past its row" },
        { "too many columns", Spreadsheet({ { 1, Join({ { 0xFE }, Label("A"), Label("B") }) } }), "offset 308: a cell past column DW" },
    };
    for (const Case& c : cases) {
        std::string out, err;
        ASSERT_TRUE(AppleWorksSSToCSV(c.file, &out, &err)) << c.what << ": " << err;
        EXPECT_NE(out.find("[conversion stops at " + std::string(c.note)), std::string::npos) << c.what << ": " << out;
    }
    std::string out, err;
    EXPECT_FALSE(AppleWorksSSToCSV(std::vector<uint8_t>(200, 0), &out, &err));
    const std::vector<uint8_t> good = Spreadsheet({ { 1, Join({ Label("A"), Value(3) }) }, { 2, Label("B") } });
    // Cuts begin at 302, after the header and the first row's length word. From there on the
    // conversion succeeds, with a note for the part that is lost.
    for (size_t n = 302; n < good.size(); n++) {
        ASSERT_TRUE(AppleWorksSSToCSV(std::span<const uint8_t>(good).first(n), &out, &err)) << n;
        EXPECT_NE(out.find("[conversion stops"), std::string::npos) << n;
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
    // Opcodes start at column 9, operands at 15 and comments at 26, counted from 0. The blanks
    // inside the quotes must not split the operand, a line starting with * is not laid out in
    // columns, and ;NOTE moves to the comment column though no separator precedes it.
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
    // The contents are unchanged, so the .S ending is what puts Merlin ahead of plain text.
    f.name = "HELLO";
    EXPECT_STREQ(ApplicableConverters(f, src).front()->id, "prodos-text");
}

// Overwrites n bytes in place, low byte first; d must already reach off + n.
void PutLE(std::vector<uint8_t>* d, size_t off, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        (*d)[off + (size_t) i] = (uint8_t) (v >> (8 * i));
}

// The same as PutLE with the high byte first, for the Mac structures.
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
    // A name record ties an ID to a length-prefixed name. The low word of this resource's own ID,
    // $00018001, is the type whose resources it names, $8001, so MAIN belongs to the icon with ID
    // 1.
    std::vector<uint8_t> nameRes{ 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 'M', 'A', 'I', 'N' };  // ID 1: "MAIN"
    f.insert(f.end(), nameRes.begin(), nameRes.end());
    const size_t map = f.size();
    f.resize(map + 32 + 3 * 20, 0);
    PutLE(&f, 4, (uint32_t) map, 4);
    PutLE(&f, 8, 32 + 3 * 20, 4);
    PutLE(&f, map + 0x0E, 32, 2);
    PutLE(&f, map + 0x14, 3, 4);
    // The third entry has type 0 and must not be listed, although the map counts three entries.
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
              "Type                           ID      Size  Name\n"
              "$8001 rIcon             $00000001        10  MAIN\n"
              "$8014 rResName          $00018001        15  \n");
    // A map size of $FFFF runs past the end of the file, so the listing must be refused.
    PutLE(&f, 8, 0xFFFF, 4);
    EXPECT_FALSE(ListIIgsResources(f, &out, &err));
}

TEST(Resources, IIgsTypeNames)
{
    const struct {
        uint16_t type;
        const char* name;
    } cases[] = { { 0x8001, "rIcon" }, { 0x8016, "rText" }, { 0x802F, "rPatternList" }, { 0xC003, "rFont" },
                  { 0x8000, nullptr }, { 0x0001, nullptr }, { 0x8030, nullptr } };
    for (const auto& c : cases) {
        const char* name = IIgsResourceTypeName(c.type);
        // Null is turned into "(none)" on both sides, because building a std::string from a null
        // pointer is not allowed.
        EXPECT_EQ(name ? std::string(name) : "(none)", c.name ? c.name : "(none)") << c.type;
    }
}

TEST(Resources, MacMapWithNames)
{
    // Data at 16: one resource of 3 bytes. Map after it: 28-byte header, type list, refs, names.
    std::vector<uint8_t> f(16, 0);
    // The first four bytes are the length, high byte first. The listing shows 3, leaving them out.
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
    // Counts in the map are stored less one, so 0 here means one type, and 0 at map + 34 one
    // resource.
    PutBE(&f, map + 28, 0, 2);             // one type
    f[map + 30] = 'S'; f[map + 31] = 'T'; f[map + 32] = 'R'; f[map + 33] = ' ';
    PutBE(&f, map + 34, 0, 2);             // one resource
    // The type list takes 2 bytes for its count and 8 for its one type, so the reference starts 10
    // bytes in, at map + 38.
    PutBE(&f, map + 36, 10, 2);            // its references, from the type list
    // IDs are signed 16-bit numbers: -16000 is stored as $C180 and has to be listed as negative
    // again.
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
