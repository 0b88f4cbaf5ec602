/*
 * The path rule for stored names, the tree paths built with it, and the one case-folding routine.
 */
#include "FakeVolume.h"
#include "StoredNames.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <iterator>

using namespace DiskImgLib;
using testimages::FakeVolume;

namespace {

// Checks the pair that turns a stored name into one path component and back, then the functions
// that work on whole tree paths, and last the case folding and the collation keys. The file system
// format picks the rule: HFS trades "/" for ":", while DOS 3.3, Pascal and CP/M names get "%" and
// two hex digits. FakeVolume supplies entries with no image behind them, and its argument is the
// volume's separator, '\0' for none. The last two tests switch the process's locale, on which
// folding and keys depend, and put it back at the end.
TEST(StoredNames, EachNameIsOneComponentAndComesBack)
{
    struct Case {
        uint32_t fsFormat;
        std::string name, component;
    } const kCases[] = {
        { DiskImg::kFormatMacHFS, "DropStuff w/EE 4.0", "DropStuff w:EE 4.0" },
        { DiskImg::kFormatMacHFS, "Apple //e Boot Blocks", "Apple ::e Boot Blocks" },
        { DiskImg::kFormatMacHFS, "100% %2F", "100% %2F" },  // HFS escapes nothing else
        { DiskImg::kFormatMacHFS, "Icon\r", "Icon\r" },
        { DiskImg::kFormatDOS33, "OPERATION: SABOTAGE", "OPERATION: SABOTAGE" },
        { DiskImg::kFormatDOS33, "Excel/Word Plus", "Excel%2FWord Plus" },
        { DiskImg::kFormatDOS33, "\x01HELLO\x1f\x7f", "%01HELLO%1F%7F" },
        { DiskImg::kFormatDOS33, "100%", "100%25" },
        { DiskImg::kFormatDOS33, "%2F", "%252F" },  // the escape itself never collides
        { DiskImg::kFormatPascal, "PACK/UNPACK", "PACK%2FUNPACK" },
        { DiskImg::kFormatCPM, "31:cp/m.sys", "31:cp%2Fm.sys" },  // the user number keeps its ":"
        { DiskImg::kFormatProDOS, "READ.ME", "READ.ME" },
        { DiskImg::kFormatDOS33, "caf\x8e", "caf\x8e" },  // Mac OS Roman bytes pass unchanged
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string component = PathComponentFromName(c.name, c.fsFormat);
        EXPECT_EQ(component, c.component);
        // "/" separates components in a tree path, so one left inside a component would split the
        // name in two.
        EXPECT_EQ(component.find('/'), std::string::npos);
        EXPECT_EQ(NameFromPathComponent(component, c.fsFormat), c.name);
    }
}

TEST(StoredNames, EveryByteSurvivesTheRoundTripOnEveryFileSystem)
{
    for (uint32_t fsFormat : { (uint32_t) DiskImg::kFormatDOS33, (uint32_t) DiskImg::kFormatCPM,
                               (uint32_t) DiskImg::kFormatPascal }) {
        for (int b = 1; b < 256; b++) {
            // The byte also follows a literal "%", so hex digits are tried where they could be
            // taken for an escape: for '4' the name "A4%4" must become "A4%254" and not lose its
            // "%".
            const std::string name = std::string("A") + (char) b + "%" + (char) b;
            EXPECT_EQ(NameFromPathComponent(PathComponentFromName(name, fsFormat), fsFormat), name) << b;
        }
    }
    // HFS has a loop of its own because ":" stands for "/" in its components: a ":" in the name
    // would come back as "/".
    for (int b = 1; b < 256; b++) {
        if (b == ':')
            continue;  // cannot occur in an HFS name
        const std::string name = std::string("A") + (char) b;
        EXPECT_EQ(NameFromPathComponent(PathComponentFromName(name, DiskImg::kFormatMacHFS), DiskImg::kFormatMacHFS),
                  name)
            << b;
    }
}

TEST(StoredNames, TypedFormsReadAsThePathRuleReadsThem)
{
    struct Case {
        const char* typed;
        const char* name;
        const char* canonical;
    } const kCases[] = {
        { "a%2fb", "a/b", "a%2Fb" }, { "50%", "50%", "50%25" }, { "%4", "%4", "%254" },
        { "%zz", "%zz", "%25zz" },   { "%41", "A", "A" },       { "X%0aY", "X\nY", "X%0AY" },
        { "A%00B", "A%00B", "A%2500B" },  // a NUL would end the name: not decoded
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(NameFromPathComponent(c.typed, DiskImg::kFormatDOS33), c.name) << c.typed;
        // The canonical form is the decoded name encoded again: "a%2fb" reads as "a/b" and is
        // written "a%2Fb", while "%41" reads as "A", which needs no escape. The "/" after "D" is a
        // separator and stays.
        EXPECT_EQ(CanonicalTreePath(std::string("D/") + c.typed, DiskImg::kFormatDOS33),
                  std::string("D/") + c.canonical)
            << c.typed;
    }
}

TEST(StoredNames, DisplayNamesShowControlCharactersAsPictures)
{
    // A control code c is shown as U+2400 + c, so 0x1f gives U+241F, and 0x7f gives U+2421. The
    // literals are split because "B" is a hex digit and would be read into the escape before it.
    EXPECT_EQ(DisplayName("A\x01" "B\x1f\x7f"), "A\xe2\x90\x81" "B\xe2\x90\x9f\xe2\x90\xa1");
    EXPECT_EQ(DisplayName("Excel/Word: caf\xc3\xa9"), "Excel/Word: caf\xc3\xa9");
}

TEST(StoredNames, TreePathsJoinEscapedComponentsAndGoBackToTheVolumesForm)
{
    FakeVolume hier(':');
    A2File* pNested = hier.Add("DOCS:A/B");
    EXPECT_EQ(TreePathOfEntry(pNested), "DOCS/A%2FB");  // no image behind it: the general rule
    std::string back;
    char fssep = 0;
    ASSERT_TRUE(VolumePathFromTreePath("DOCS/A%2FB", &hier, &back, &fssep));
    EXPECT_EQ(back, "DOCS:A/B");
    EXPECT_EQ(fssep, ':');
    // Decoded, "A:B" would read as two components on this volume, so the path is refused instead
    // of naming another entry.
    EXPECT_FALSE(VolumePathFromTreePath("DOCS/A%3AB", &hier, &back));  // ":" is the separator

    FakeVolume flat('\0');
    A2File* pFlat = flat.Add("DIR:FILE/X");
    EXPECT_EQ(TreePathOfEntry(pFlat), "DIR:FILE%2FX");
    // fssep still holds ':' from the first volume, so the '\0' expected below must have been
    // written by this call.
    ASSERT_TRUE(VolumePathFromTreePath("DIR:FILE%2FX", &flat, &back, &fssep));
    EXPECT_EQ(back, "DIR:FILE/X");
    EXPECT_EQ(fssep, '\0');
    EXPECT_FALSE(VolumePathFromTreePath("DIR/FILE", &flat, &back));  // no folders on this volume
}

TEST(StoredNames, FoldCaseLowersEveryLetterAndKeepsOtherBytes)
{
    const char* saved = setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the text that saved points to.
    const std::string previous = saved != nullptr ? saved : "C";
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    // The hex digits of an escape are folded too, so "%2F" and "%2f" compare equal.
    EXPECT_EQ(FoldCase("DOCS/Caf\xc3\x89 %2F"), "docs/caf\xc3\xa9 %2f");
    EXPECT_EQ(FoldCase(std::string("A\xff" "B", 3)), std::string("a\xff" "b", 3));  // a malformed byte stays
    // By bytes "Beta" would come first, as 'B' is 0x42 and 'a' is 0x61; the key compares the
    // folded letters.
    EXPECT_LT(CollationKey("alpha").compare(CollationKey("Beta")), 0);
    EXPECT_EQ(CollationKey("ALPHA"), CollationKey("alpha"));
    setlocale(LC_CTYPE, previous.c_str());
}

TEST(StoredNames, CollatorGivesTheLocaleKeyOfEveryAsciiPair)
{
    // The key a collator makes of a plain ASCII text is the locale's transformation of the
    // lower-cased text, byte for byte, in every locale this host has that the quick form covers.
    const std::string savedCollate = setlocale(LC_COLLATE, nullptr);
    const std::string savedCtype = setlocale(LC_CTYPE, nullptr);
    int tried = 0;
    for (const char* locale : { "C", "C.UTF-8" }) {
        if (setlocale(LC_COLLATE, locale) == nullptr || setlocale(LC_CTYPE, locale) == nullptr)
            continue;
        tried++;
        // Made after both categories are set, so no collator is carried over from one locale to
        // the next.
        const Collator collator;
        for (int a = 0x20; a < 0x7f; a++) {
            for (int b = 0x20; b < 0x7f; b++) {
                const std::string text = { (char) a, (char) b };
                wchar_t folded[3] = { (wchar_t) towlower((wint_t) a), (wchar_t) towlower((wint_t) b), L'\0' };
                wchar_t expect[16];
                const size_t n = wcsxfrm(expect, folded, std::size(expect));
                // wcsxfrm returns the length it needs, and the buffer is only usable when that is
                // below its size, so this check comes before expect is read.
                ASSERT_LT(n, std::size(expect));
                std::wstring key = L"k";  // appended, not replaced
                collator.AppendKey(&key, text);
                ASSERT_EQ(key, L"k" + std::wstring(expect, n)) << locale << " \"" << text << "\"";
                ASSERT_EQ(CollationKey(text), std::wstring(expect, n)) << locale << " \"" << text << "\"";
            }
        }
    }
    // Restored ahead of the skip below, because GTEST_SKIP returns from the test at once.
    setlocale(LC_COLLATE, savedCollate.c_str());
    setlocale(LC_CTYPE, savedCtype.c_str());
    if (tried == 0)
        GTEST_SKIP() << "neither the C nor the C.UTF-8 locale could be set";
}

}  // namespace
