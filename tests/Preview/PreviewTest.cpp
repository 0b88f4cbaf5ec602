/*
 * PreviewTest.cpp: the preview's tree (built from records made in code), its type and size texts,
 * the document's numbering and rows on images made with the library, the page and its attachments,
 * and the thumbnail choice.
 */
#include "GeneratePreviewForURL.h"
#include "PluginBundle.h"
#include "PreviewDocument.h"
#include "PreviewTree.h"
#include "PreviewTypeConverter.h"
#include "TestImages.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace DiskImgLib;
using namespace testimages;
using Preview::KVNDocument;

namespace {

/* Records made in code; the strings live as long as the set. */
class RecordSet {
public:
    void Add(const std::string& path, bool isLeaf, uint32_t fileType = 0x04, uint32_t auxType = 0,
             uint64_t length = 0, uint32_t fsFormat = DiskImg::kFormatProDOS, int64_t when = 0)
    {
        // Each string sits in its own heap object because the record keeps a bare pointer to its
        // characters. When the vector grows it moves the owning pointers and not the strings, so
        // earlier records stay valid.
        fNames.push_back(std::make_unique<std::string>(path));
        DataRecord rec = {};
        rec.pathName = fNames.back()->data();
        rec.fileType = fileType;
        rec.auxType = auxType;
        rec.isLeaf = isLeaf;
        // One time serves for both dates; the default 0 stands for a file without a date.
        rec.createWhen = rec.modWhen = when;
        rec.fsFormat = fsFormat;
        rec.totalLength = length;
        fRecords.push_back(rec);
    }

    // Makes new nodes on each call, in the order the records were added. The tree builder depends
    // on that order for the top level.
    std::vector<std::shared_ptr<Preview::KVNTreeObject>> Nodes() const
    {
        std::vector<std::shared_ptr<Preview::KVNTreeObject>> nodes;
        for (const DataRecord& rec : fRecords)
            nodes.push_back(std::make_shared<Preview::KVNTreeObject>(Preview::KVNTreeRecord(&rec, rec.fsFormat)));
        return nodes;
    }

private:
    std::vector<std::unique_ptr<std::string>> fNames;
    std::vector<DataRecord> fRecords;
};

// Lists the direct children only, in the order the node holds them, so a test can check contents
// and sorting in one comparison.
std::vector<std::string> ChildPaths(const Preview::KVNTreeObject* node)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < node->countOfChildren(); i++)
        paths.push_back(node->childAt(i)->pathName());
    return paths;
}

std::vector<std::string> Paths(const std::vector<std::shared_ptr<Preview::KVNTreeObject>>& nodes)
{
    std::vector<std::string> paths;
    for (const auto& n : nodes)
        paths.push_back(n->pathName());
    return paths;
}

/* A folder with stand-in page resources whose bytes name the file, made the preview's bundle. */
class BundleFixture : public ::testing::Test {
protected:
    // Writes each resource as "bytes of " plus its name, so a test can tell from the returned data
    // which file was picked. The folder must exist before it is registered.
    void SetUp() override
    {
        fDir = MakeTempDir();
        ASSERT_FALSE(fDir.empty());
        fBundle = fDir + "/bundle";
        ASSERT_EQ(mkdir(fBundle.c_str(), 0755), 0);
        // The size drawings are incomplete on purpose: minifloppy has only a 128 one and harddisk
        // only a 512 one, which lets the thumbnail tests reach the fall-back to the plain picture.
        for (const char* name : { "jquery.js", "treeTable.js", "style.css", "Korvane.png", "minifloppy.png",
                                  "microfloppy.png", "harddisk.png", "minifloppy-128.png", "harddisk-512.png" })
            ASSERT_TRUE(WriteHostFile(fBundle + "/" + name, std::string("bytes of ") + name));
        Preview::PluginBundle::registerBundle(Preview::kPreviewBundleIdentifier, fBundle);
    }

    // The registration outlives a single test, so it is replaced with an empty path before the
    // folder it names is removed.
    void TearDown() override
    {
        Preview::PluginBundle::registerBundle(Preview::kPreviewBundleIdentifier, std::string());
        RemoveTree(fDir);
    }

    // Images and other test files go here, beside the bundle folder and not among the page
    // resources.
    std::string fDir;
    std::string fBundle;
};

// The time of day is there to show that the date texts leave it out.
const time_t kWhen = MakeTime(2024, 3, 9, 14, 30);

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

TEST(PreviewTree, NestedFoldersFromTheirRecords)
{
    // Both folders have records of their own, so nothing has to be made up. A folder's path text
    // ends in a slash, while its file name comes without one.
    RecordSet set;
    set.Add("DOCS", false);
    set.Add("DOCS/OLD", false);
    set.Add("DOCS/OLD/NOTE", true);
    auto top = Preview::KVNTree::buildMultipleRoots(set.Nodes());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0]->pathName(), "DOCS/");
    EXPECT_EQ(top[0]->parentObject(), nullptr);
    ASSERT_EQ(ChildPaths(top[0].get()), std::vector<std::string>{ "DOCS/OLD/" });
    const Preview::KVNTreeObject* old = top[0]->childAt(0);
    EXPECT_EQ(old->parent(), top[0].get());
    EXPECT_EQ(old->fileName(), "OLD");
    ASSERT_EQ(ChildPaths(old), std::vector<std::string>{ "DOCS/OLD/NOTE" });
    EXPECT_EQ(old->childAt(0)->fileName(), "NOTE");
    EXPECT_TRUE(old->childAt(0)->isLeaf());
    EXPECT_EQ(old->childAt(0)->countOfChildren(), 0u);
}

TEST(PreviewTree, SynthesisedFolderForAVolumePrefix)
{
    // No record describes _V itself; the builder has to derive the folder from the paths of its
    // two files. They carry a date and a length, so a value taken over from them would show in the
    // folder's texts.
    RecordSet set;
    set.Add("_V/X", true, 0x06, 0, 10, DiskImg::kFormatProDOS, kWhen);
    set.Add("_V/Y", true, 0x06, 0, 10, DiskImg::kFormatProDOS, kWhen);
    auto top = Preview::KVNTree::buildMultipleRoots(set.Nodes());
    ASSERT_EQ(top.size(), 1u);
    const Preview::KVNTreeObject* folder = top[0].get();
    EXPECT_FALSE(folder->isLeaf());
    EXPECT_EQ(folder->fileName(), "_V");
    EXPECT_EQ(folder->fileTypeText(), "DIR");
    // A made-up folder has no dates of its own (not even the parent's) and no size.
    EXPECT_EQ(folder->modificationDateTime(), "");
    EXPECT_EQ(folder->creationDateTime(), "");
    EXPECT_EQ(folder->totalSize(), "");
    EXPECT_EQ(ChildPaths(folder), (std::vector<std::string>{ "_V/X", "_V/Y" }));
}

TEST(PreviewTree, FilesGoUnderTheFolderNotAFileOfTheSameName)
{
    // The file comes first, so a lookup by bare name would find it before the folder. The slash at
    // the end of a folder's path keeps the two apart, and INSIDE must land under the second node.
    RecordSet set;
    set.Add("DATA", true);
    set.Add("DATA", false);
    set.Add("DATA/INSIDE", true);
    auto top = Preview::KVNTree::buildMultipleRoots(set.Nodes());
    ASSERT_EQ(Paths(top), (std::vector<std::string>{ "DATA", "DATA/" }));
    EXPECT_EQ(top[0]->countOfChildren(), 0u);
    EXPECT_EQ(ChildPaths(top[1].get()), std::vector<std::string>{ "DATA/INSIDE" });
}

TEST(PreviewTree, FolderContentsSortedTopLevelInCatalogOrder)
{
    // The records are added out of alphabetical order at both levels. The top level must keep that
    // order, with ZED first and ALPHA last, while beta, Alpha and gamma inside F must come out
    // sorted.
    RecordSet set;
    set.Add("ZED", true);
    set.Add("F", false);
    for (const char* name : { "F/beta", "F/Alpha", "F/gamma" })
        set.Add(name, true);
    set.Add("_V/INSIDE", true);
    set.Add("ALPHA", true);
    auto top = Preview::KVNTree::buildMultipleRoots(set.Nodes());
    // A made-up folder stands where its first content came.
    EXPECT_EQ(Paths(top), (std::vector<std::string>{ "ZED", "F/", "_V/", "ALPHA" }));
    EXPECT_EQ(ChildPaths(top[1].get()), (std::vector<std::string>{ "F/Alpha", "F/beta", "F/gamma" }));
}

TEST(PreviewTree, RecordTextsDecodeMacRomanAndKeepColons)
{
    RecordSet set;
    set.Add("CAF\x8E/A:B", true);  // 0x8E is e with an acute accent; ":" belongs to the name
    const auto nodes = set.Nodes();
    // The one Mac Roman byte becomes the two UTF-8 bytes C3 A9. Only the slash splits the path, so
    // the file name is the whole of "A:B".
    EXPECT_EQ(nodes[0]->pathName(), "CAF\xC3\xA9/A:B");
    EXPECT_EQ(nodes[0]->fileName(), "A:B");
}

TEST(PreviewTree, DatesInLocalTimeAndNoneForZero)
{
    // A time of 0 must give an empty text and not the first day of the Unix epoch.
    RecordSet set;
    set.Add("DATED", true, 0x04, 0, 1, DiskImg::kFormatProDOS, kWhen);
    set.Add("UNDATED", true, 0x04, 0, 1, DiskImg::kFormatDOS33, 0);
    const auto nodes = set.Nodes();
    EXPECT_EQ(nodes[0]->modificationDateTime(), "2024-03-09");
    EXPECT_EQ(nodes[0]->creationDateTime(), "2024-03-09");
    EXPECT_EQ(nodes[1]->modificationDateTime(), "");
    EXPECT_EQ(nodes[1]->creationDateTime(), "");
}

TEST(PreviewTree, RootIsAnEmptyFolder)
{
    // The root stands for no record, so its path, name and date are empty, yet it still reports
    // itself as a folder.
    auto root = Preview::KVNTreeObject::rootTreeObject();
    EXPECT_FALSE(root->isLeaf());
    EXPECT_EQ(root->pathName(), "");
    EXPECT_EQ(root->fileName(), "");
    EXPECT_EQ(root->fileTypeText(), "DIR");
    EXPECT_EQ(root->modificationDateTime(), "");
    // A leaf takes no children.
    RecordSet set;
    set.Add("FILE", true);
    // Copying the shared pointer keeps the node alive after the temporary list from Nodes() is
    // gone.
    auto leaf = set.Nodes()[0];
    // A refused child is reported by a false result, and the leaf's child count must stay at 0.
    EXPECT_FALSE(leaf->addChildObject(Preview::KVNTreeObject::rootTreeObject()));
    EXPECT_EQ(leaf->countOfChildren(), 0u);
}

TEST(PreviewTree, SizeTexts)
{
    // Units step by 1024 and show at most one decimal, dropped when it is zero: 1100 / 1024 = 1.07
    // gives "1.1 KB". The unit is chosen before rounding, so 1048575 bytes, one short of a
    // megabyte, read "1024 KB" and not "1 MB".
    const struct {
        uint32_t size;
        const char* text;
    } kCases[] = {
        { 0, "0 bytes" },          { 1023, "1023 bytes" },     { 1024, "1 KB" },
        { 1536, "1.5 KB" },        { 1100, "1.1 KB" },         { 1048575, "1024 KB" },
        { 1048576, "1 MB" },       { 3 * 1048576 / 2, "1.5 MB" }, { 1073741824, "1 GB" },
        { 4294967295u, "4 GB" },
    };
    for (const auto& c : kCases)
        EXPECT_EQ(Preview::KVNTreeRecord::fileSize(c.size), c.text) << c.size;

    // The record's length is taken as 32 bits.
    RecordSet set;
    // 2^32 + 2048 does not fit in 32 bits; the upper part is lost and the remaining 2048 bytes
    // read "2 KB".
    set.Add("BIG", true, 0x06, 0, (1ull << 32) + 2048);
    EXPECT_EQ(set.Nodes()[0]->totalSize(), "2 KB");
}

TEST(PreviewTree, TypeTexts)
{
    // HFS types are four characters packed into a number, first character in the highest byte:
    // 0x54455854 is 'TEXT'. An HFS file with a small type such as 0x04 is shown in the ProDOS
    // manner instead. DOS 3.3 and Pascal files also go by ProDOS types, a type without a name is
    // printed in hex, and CP/M ignores both numbers.
    const struct {
        uint32_t format, fileType, auxType;
        const char *type, *aux, *fs;
    } kCases[] = {
        { DiskImg::kFormatProDOS, 0x06, 0x2000, "BIN", "$2000", "ProDOS" },
        { DiskImg::kFormatDOS33, 0x04, 0x0000, "TXT", "$0000", "ProDOS" },
        { DiskImg::kFormatPascal, 0x0D, 0x0000, "$0D", "$0000", "ProDOS" },
        { DiskImg::kFormatProDOS, 0xA0, 0x0001, "WP ", "$0001", "ProDOS" },
        { DiskImg::kFormatMacHFS, 0x54455854, 0x74747874, "'TEXT'", "'ttxt'", "HFS" },
        { DiskImg::kFormatMacHFS, 0x04, 0x0000, "TXT", "$0000", "ProDOS" },
        { DiskImg::kFormatCPM, 0x06, 0x1234, "NON", "$0000", "Unknown" },
    };
    for (const auto& c : kCases) {
        const Preview::TypeDictionary dict =
            Preview::FileTypeConverter::convertFileType(c.fileType, c.auxType, c.format);
        EXPECT_EQ(dict.fileType, c.type) << c.format << " " << c.fileType;
        EXPECT_EQ(dict.auxType, c.aux) << c.format << " " << c.fileType;
        EXPECT_EQ(dict.fileSystem, c.fs) << c.format << " " << c.fileType;
    }
    // 300 is more than one byte can hold, so it gets the placeholder and not a hex text.
    EXPECT_EQ(Preview::FileTypeConverter::stringWithFileType(300), "???");

    RecordSet set;
    // The record has a type, an aux type and 512 bytes of length, but for a folder the size text
    // stays empty and the type reads DIR.
    set.Add("DIR", false, 0x0F, 0x1234, 512);
    const auto folder = set.Nodes()[0];
    EXPECT_EQ(folder->fileTypeText(), "DIR");
    EXPECT_EQ(folder->totalSize(), "");
}

TEST(PreviewTree, HTMLEscape)
{
    // Ampersand, angle brackets and double quotes are replaced, while single quotes and UTF-8
    // bytes pass unchanged. Text that already looks like an entity is escaped again, so "&AMP;"
    // appears on the page just as it is named on the disk.
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        { "PLAIN.NAME", "PLAIN.NAME" },
        { "A&B", "A&amp;B" },
        { "<IMG SRC=X>", "&lt;IMG SRC=X&gt;" },
        { "\"Q\" 'S'", "&quot;Q&quot; 'S'" },
        { "&AMP;", "&amp;AMP;" },
        { "CAF\xC3\xA9", "CAF\xC3\xA9" },
    };
    for (const auto& c : kCases)
        EXPECT_EQ(Preview::HTMLEscape(c.in), c.out);
}

/* ---------------------------------------------------------------------------------------------- */

class PreviewDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fDir = MakeTempDir();
        ASSERT_FALSE(fDir.empty());
    }
    void TearDown() override { RemoveTree(fDir); }

    std::string fDir;
};

TEST_F(PreviewDocumentTest, RowsOfTopLevelFileAndFolder)
{
    // The image builder takes ":" between folder names and returns an empty text on success, so a
    // failure prints its reason.
    const std::string image = fDir + "/two.po";
    ASSERT_EQ(MakeProDOSImage(image, "TWO", 280,
                              { File("READ.ME", std::string(1536, 'r'), 0x04, 0, kWhen), Dir("DOCS", kWhen),
                                File("DOCS:NOTES", "notes", 0x06, 0x2000, kWhen) }),
              "");
    auto doc = KVNDocument::initWithURL(image);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->recCount(), 3u);
    // Rendering also builds the tree, as no buildTree call comes before it. A file row has four
    // cells; a folder row stops after the type, even though DOCS was given a date. The nested row
    // names its parent's id, which the page's tree table needs to fold it.
    EXPECT_EQ(doc->preRenderedTable(),
              "<tr data-tt-id=\"id-0\">\n<td>READ.ME</td>\n<td>TXT</td>\n<td>2024-03-09</td>\n<td>1.5 KB</td>\n</tr>\n"
              "<tr data-tt-id=\"id-1\">\n<td>DOCS</td>\n<td>DIR</td>\n</tr>\n"
              "<tr data-tt-id=\"id-1-0\" data-tt-parent-id=\"id-1\">\n<td>NOTES</td>\n<td>BIN</td>\n"
              "<td>2024-03-09</td>\n<td>5 bytes</td>\n</tr>\n");
    // The list is filled by the rendering above, so it must be read after it. It holds the same
    // three nodes in row order.
    const auto& list = doc->treeTableList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->parentNodeID(), "");
    EXPECT_EQ(list[2]->levelNumber(), 1u);
}

TEST_F(PreviewDocumentTest, NumberingIsPreOrderBySortedPosition)
{
    // B.DIR receives Z, X and Y in that order, but the ids follow the sorted order: X is id-1-0, Y
    // is id-1-1 and Z is id-1-2. A folder's contents come directly after it, so DEEP stands
    // between Y and Z.
    const std::string image = fDir + "/tree.po";
    ASSERT_EQ(MakeProDOSImage(image, "TREE", 280,
                              { File("A.FILE", "a"), Dir("B.DIR"), File("B.DIR:Z", "z"), File("B.DIR:X", "x"),
                                Dir("B.DIR:Y"), File("B.DIR:Y:DEEP", "d"), Dir("C.EMPTY") }),
              "");
    auto doc = KVNDocument::initWithURL(image);
    ASSERT_NE(doc, nullptr);
    // Nothing is rendered in this test, so the tree and its node list have to be built explicitly.
    doc->buildTree();
    std::vector<std::string> seen;
    for (const Preview::KVNTreeObject* node : doc->treeTableList())
        seen.push_back(node->nodeID() + "<" + node->parentNodeID() + ">" + node->fileName());
    EXPECT_EQ(seen, (std::vector<std::string>{ "id-0<>A.FILE", "id-1<>B.DIR", "id-1-0<id-1>X", "id-1-1<id-1>Y",
                                               "id-1-1-0<id-1-1>DEEP", "id-1-2<id-1>Z", "id-2<>C.EMPTY" }));

    // depthFirst of one node numbers it by its own position and appends its contents after it.
    Preview::KVNTreeObject* y = doc->roots()[1]->childAt(1);
    const size_t before = doc->treeTableList().size();
    doc->depthFirst(y);
    // The list is not cleared first: Y and its one file DEEP are added behind the seven nodes
    // already there. Y keeps the id it had, as that comes from its place under B.DIR.
    ASSERT_EQ(doc->treeTableList().size(), before + 2);
    EXPECT_EQ(doc->treeTableList()[before]->nodeID(), "id-1-1");
    EXPECT_EQ(doc->treeTableList()[before + 1]->nodeID(), "id-1-1-0");
}

TEST_F(PreviewDocumentTest, NamesFromTheImageAreEscaped)
{
    // A DOS 3.3 volume is used because its file names may hold spaces, quotes and angle brackets,
    // which ProDOS names cannot.
    const std::string image = fDir + "/names.do";
    ASSERT_EQ(MakeDOS33Image(image, 254, { File("R&D <NOTES> \"Q\"", "x", 0x04), File("&AMP;", "y", 0x04) }), "");
    auto doc = KVNDocument::initWithURL(image);
    ASSERT_NE(doc, nullptr);
    const std::string rows = doc->preRenderedTable();
    // DOS 3.3 keeps no dates, so the date cell is present but empty. A file keeps its four
    // columns, unlike a folder row.
    EXPECT_NE(rows.find("<td>&amp;AMP;</td>\n<td>TXT</td>\n<td></td>\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("<td>R&amp;D &lt;NOTES&gt; &quot;Q&quot;</td>"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("<NOTES>"), std::string::npos);
}

TEST_F(PreviewDocumentTest, FilesThatAreNoImages)
{
    const std::string text = fDir + "/notes.txt";
    ASSERT_TRUE(WriteHostFile(text, "just some words, not a disk\n"));
    // Starts as success, so the check after the first call shows that the failure was really
    // passed out through the pointer.
    DIError dierr = kDIErrNone;
    EXPECT_EQ(KVNDocument::initWithURL(text, &dierr), nullptr);
    EXPECT_NE(dierr, kDIErrNone);
    EXPECT_EQ(KVNDocument::initWithURL(fDir + "/missing.po", &dierr), nullptr);
    EXPECT_NE(dierr, kDIErrNone);
    // The module is stopped again: a real image opens afterwards.
    const std::string image = fDir + "/after.po";
    ASSERT_EQ(MakeProDOSImage(image, "AFTER", 280, { File("ONE", "1") }), "");
    auto doc = KVNDocument::initWithURL(image);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->recCount(), 1u);
}

/* ---------------------------------------------------------------------------------------------- */

class PreviewPageTest : public BundleFixture {};

TEST_F(PreviewPageTest, PageTextAndAttachments)
{
    const std::string image = fDir + "/page.po";
    ASSERT_EQ(MakeProDOSImage(image, "PAGE", 280, { File("READ.ME", "hello", 0x04, 0, kWhen) }), "");
    Preview::QLPreviewRequest request;
    // The return value is noErr whether or not a page was made; the outcome is in the request,
    // through answered and unansweredReason.
    EXPECT_EQ(Preview::GeneratePreviewForURL(nullptr, &request, image, "org.korvane.disk-image", nullptr),
              Preview::noErr);
    ASSERT_TRUE(request.answered) << request.unansweredReason;
    // The whole page is compared as text. Each "cid:" reference has to match the name of an
    // attachment checked further down, or the viewer could not find the script, style or picture.
    EXPECT_EQ(request.data,
              "<!DOCTYPE html>\n<html>\n<head>\n"
              "<script type=\"text/javascript\" src=\"cid:jquery.js\"></script>\n"
              "<script type=\"text/javascript\" src=\"cid:treeTable.js\"></script>\n"
              "<link rel=\"stylesheet\" type=\"text/css\" href=\"cid:style.css\">"
              "<img src=\"cid:Korvane.png\" align=\"right\"><br></head>\n"
              "<body>\n<table id=\"table\">\n"
              "<tr><th>FileName</th>\n<th>File Type</th>\n<th>Date Modified</th><th>Size</th></tr>\n"
              "<tr data-tt-id=\"id-0\">\n<td>READ.ME</td>\n<td>TXT</td>\n<td>2024-03-09</td>\n<td>5 bytes</td>\n</tr>\n"
              "</table>\n"
              "<script type=\"text/javascript\">\n"
              "KorvaneTreeTable.install(this);\n"
              "treeTable($('#table')).expandLevel(0)\n"
              "</script>\n</body>\n</html>\n");
    EXPECT_EQ(request.contentType, "public.html");
    EXPECT_EQ(request.properties.textEncodingName, "UTF-8");
    EXPECT_EQ(request.properties.mimeType, "text/html");

    const struct {
        const char* name;
        const char* mime;
    } kAttachments[] = { { "jquery.js", "text/javascript" }, { "treeTable.js", "text/javascript" },
                         { "style.css", "text/css" }, { "Korvane.png", "image/png" } };
    // The count is checked first, so an extra attachment fails the test as well as a missing one.
    ASSERT_EQ(request.properties.attachments.size(), 4u);
    for (const auto& a : kAttachments) {
        auto it = request.properties.attachments.find(a.name);
        ASSERT_NE(it, request.properties.attachments.end()) << a.name;
        EXPECT_EQ(it->second.mimeType, a.mime);
        EXPECT_EQ(it->second.data, std::string("bytes of ") + a.name);
    }
}

TEST_F(PreviewPageTest, VolumeWithoutFilesHasOnlyTheHeaderRow)
{
    // An empty volume is still a valid image: the request is answered, and the table closes right
    // after its header row.
    const std::string image = fDir + "/empty.po";
    ASSERT_EQ(MakeProDOSImage(image, "EMPTY", 280, {}), "");
    Preview::QLPreviewRequest request;
    Preview::GeneratePreviewForURL(nullptr, &request, image, std::string(), nullptr);
    ASSERT_TRUE(request.answered) << request.unansweredReason;
    EXPECT_NE(request.data.find("<th>Size</th></tr>\n</table>\n"), std::string::npos) << request.data;
    EXPECT_EQ(request.data.find("data-tt-id"), std::string::npos);
}

TEST_F(PreviewPageTest, UnansweredRequests)
{
    // Not a disk image.
    const std::string text = fDir + "/notes.txt";
    ASSERT_TRUE(WriteHostFile(text, std::string(4096, 'x')));
    Preview::QLPreviewRequest notImage;
    EXPECT_EQ(Preview::GeneratePreviewForURL(nullptr, &notImage, text, std::string(), nullptr), Preview::noErr);
    EXPECT_FALSE(notImage.answered);
    // Searching backwards from position 0 tests for a prefix. The library's own message after the
    // colon is left open.
    EXPECT_EQ(notImage.unansweredReason.rfind("cannot be read as a disk image: ", 0), 0u) << notImage.unansweredReason;

    // A page resource missing from the bundle.
    const std::string image = fDir + "/ok.po";
    ASSERT_EQ(MakeProDOSImage(image, "OK", 280, { File("ONE", "1") }), "");
    // The image itself is good here. One missing resource must leave the whole request unanswered,
    // with the full path of that file in the reason.
    ASSERT_EQ(unlink((fBundle + "/style.css").c_str()), 0);
    Preview::QLPreviewRequest noStyle;
    Preview::GeneratePreviewForURL(nullptr, &noStyle, image, std::string(), nullptr);
    EXPECT_FALSE(noStyle.answered);
    EXPECT_NE(noStyle.unansweredReason.find(fBundle + "/style.css"), std::string::npos) << noStyle.unansweredReason;
}

/* ---------------------------------------------------------------------------------------------- */

class ThumbnailTest : public BundleFixture {
protected:
    // Extends an empty file to the wanted size with zero bytes. That is enough because the picture
    // depends on the size and not on the contents. The checks are EXPECT because ASSERT needs a
    // function that returns void.
    std::string FileOfSize(off_t size)
    {
        const std::string path = fDir + "/image-" + std::to_string(size);
        EXPECT_TRUE(WriteHostFile(path, std::string()));
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        return path;
    }
};

TEST_F(ThumbnailTest, PictureChosenByFileSize)
{
    // The size is cut down to whole KB before it is compared: below 400 gives minifloppy, 400 to
    // 1600 microfloppy, and more harddisk. So 1639423 bytes are 1600 KB and 1023 bytes and still
    // count as 1600, while one byte more makes 1601.
    const struct {
        off_t size;
        const char* picture;
    } kCases[] = {
        { 143360, "minifloppy" },   // 140 KB
        { 409599, "minifloppy" },   // 399 KB and a bit
        { 409600, "microfloppy" },  // 400 KB
        { 819200, "microfloppy" },  // 800 KB
        { 1638400, "microfloppy" }, // 1600 KB
        { 1639423, "microfloppy" }, // still 1600 whole KB
        { 1639424, "harddisk" },    // 1601 KB
        { 33553920, "harddisk" },
    };
    for (const auto& c : kCases) {
        EXPECT_STREQ(Preview::ThumbnailNameForFileSize((uint64_t) c.size), c.picture) << c.size;
        Preview::QLThumbnailRequest request;
        // The requested size is zero, which selects the plain picture without a size in its name.
        EXPECT_EQ(Preview::GenerateThumbnailForURL(nullptr, &request, FileOfSize(c.size), std::string(), nullptr,
                                                   Preview::CGSize{}),
                  Preview::noErr);
        ASSERT_TRUE(request.answered) << request.unansweredReason;
        EXPECT_EQ(request.data, std::string("bytes of ") + c.picture + ".png") << c.size;
        EXPECT_EQ(request.properties.typeIdentifierHint, "public.png");
    }
}

TEST_F(ThumbnailTest, SizeDrawingsWhenTheBundleHasThem)
{
    const std::string small = FileOfSize(143360);
    const std::string big = FileOfSize(5000000);
    // Sizes up to 128 ask for the 128 drawing, 256 takes the plain picture, and 512 or more ask
    // for the 512 drawing. If the bundle lacks the drawing, the plain picture is used. The big
    // file has 4882 whole KB, which makes it a harddisk.
    const struct {
        const std::string* file;
        double size;
        const char* picture;
    } kCases[] = {
        { &small, 64, "minifloppy-128.png" }, { &small, 128, "minifloppy-128.png" }, { &small, 256, "minifloppy.png" },
        { &small, 512, "minifloppy.png" },    // no 512 drawing in this bundle
        { &big, 128, "harddisk.png" },        // no 128 drawing in this bundle
        { &big, 1024, "harddisk-512.png" },
    };
    for (const auto& c : kCases) {
        Preview::QLThumbnailRequest request;
        Preview::GenerateThumbnailForURL(nullptr, &request, *c.file, std::string(), nullptr,
                                         Preview::CGSize{ c.size, c.size });
        ASSERT_TRUE(request.answered) << request.unansweredReason;
        EXPECT_EQ(request.data, std::string("bytes of ") + c.picture) << c.size;
    }
}

TEST_F(ThumbnailTest, UnansweredWithoutFileOrPicture)
{
    Preview::QLThumbnailRequest missingFile;
    Preview::GenerateThumbnailForURL(nullptr, &missingFile, fDir + "/nothing.po", std::string(), nullptr, {});
    EXPECT_FALSE(missingFile.answered);
    // The reason is the system's own text for a file that does not exist, so it is compared with
    // strerror and not with fixed words.
    EXPECT_EQ(missingFile.unansweredReason, strerror(ENOENT));

    // 819200 bytes are 800 KB and call for microfloppy. With that picture gone no other kind takes
    // its place, and the reason has to name the missing file.
    ASSERT_EQ(unlink((fBundle + "/microfloppy.png").c_str()), 0);
    Preview::QLThumbnailRequest missingPicture;
    Preview::GenerateThumbnailForURL(nullptr, &missingPicture, FileOfSize(819200), std::string(), nullptr, {});
    EXPECT_FALSE(missingPicture.answered);
    EXPECT_NE(missingPicture.unansweredReason.find("microfloppy.png"), std::string::npos);
}
