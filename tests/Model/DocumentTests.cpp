/*
 * The document: opening, every path operation on ProDOS volumes made by the library, DOS 3.3
 * volumes, the file writer's edge cases, the tree and the catalog listing.
 */
#include "KVNWriter.h"
#include "ModelLog.h"
#include "ModelTestUtil.h"
#include "HostFiles.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace modeltest;
using namespace testimages;
using DiskImgLib::DiskImg;

namespace {

// Runs KVNDocument against real image files in a temporary folder. The Document fixture writes a
// sample ProDOS volume to vol.po and opens it as fDoc; DOS33Document starts with no image, and its
// tests make their own. Tests that must prove a change reached the disk flush, let go of the
// document and open the image again. The Save As tests swap in an alert handler through a static
// call, so each of them has to put the former handler back. The sample entries share this one
// time, which lets dates be compared exactly.
const time_t kWhen = MakeTime(2021, 3, 4, 5, 6);

// Entry names separate folders with a colon, while the document's paths use a slash: DOCS:PROG is
// reached as DOCS/PROG. Each folder stands before the files inside it. Many tests below rely on
// the exact sizes, types and order here, so a change to an entry has to be followed through them.
std::vector<Entry> SampleEntries()
{
    Entry text = File("DOCS:CHAP1", "chapter one\r", 0x04, 0x0000, kWhen);
    Entry bin = File("DOCS:PROG", PatternBytes(3000), 0x06, 0x2000, kWhen);
    // Set by hand so that AttributesAndForks has a known access byte to compare.
    bin.access = 0xE3;
    return { Dir("DOCS", kWhen), text, bin, Forked("FORKED", "data part", "rsrc part", kWhen),
             Dir("EMPTY", kWhen), File("README", "read me", 0x04, 0, kWhen) };
}

class Document : public TempDirTest {
protected:
    // The base SetUp comes first because the image is placed in the temporary folder it prepares.
    void SetUp() override {
        TempDirTest::SetUp();
        fImage = Path("vol.po");
        fDoc = OpenProDOS(fImage, SampleEntries());
    }
    std::string fImage;
    // Tests that reopen or patch the image reset this pointer or close the document first, so that
    // two documents do not work on one file.
    std::shared_ptr<KVNDocument> fDoc;
};

TEST_F(Document, LooksUpWholePathsCaseInsensitively)
{
    // CHAP1 alone is not found although DOCS/CHAP1 exists: a lookup takes the path from the root
    // and does not search folders for a name. For a missing path the folder and fork questions
    // answer false too.
    struct Case {
        const char* path;
        bool exists, isDir, forked;
    } cases[] = {
        { "docs/chap1", true, false, false }, { "DOCS/CHAP1", true, false, false }, { "CHAP1", false, false, false },
        { "DOCS", true, true, false },        { "forked", true, false, true },       { "README", true, false, false },
        { "DOCS/NOPE", false, false, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fDoc->fileExistsAtPath(c.path), c.exists) << c.path;
        EXPECT_EQ(fDoc->isDirectory(c.path), c.isDir) << c.path;
        EXPECT_EQ(fDoc->hasResourceForkAtPath(c.path), c.forked) << c.path;
    }
}

TEST_F(Document, AttributesAndForks)
{
    std::optional<KVNError> error;
    std::optional<FileAttributes> a = fDoc->attributesOfItemAtPath("DOCS/PROG", &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->fileTypes, 0x06u);
    EXPECT_EQ(*a->auxTypes, 0x2000u);
    EXPECT_EQ(*a->filePermissions, 0xE3u);
    EXPECT_EQ(*a->fileSize, 3000u);
    EXPECT_EQ(*a->fileModificationDate, (int64_t) kWhen);
    EXPECT_EQ(*a->fileCreationDate, (int64_t) kWhen);
    a = fDoc->attributesOfItemAtPath("FORKED", &error);
    ASSERT_TRUE(a);
    // Nine bytes of "data part" and nine of "rsrc part" make 18.
    EXPECT_EQ(*a->fileSize, 18u);  // data plus resource fork

    EXPECT_FALSE(fDoc->attributesOfItemAtPath("MISSING", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), DiskImgLib::kDIErrFileNotFound);
    EXPECT_EQ(error->localizedDescription(), "Ostrel Error:file not found");
    EXPECT_EQ(error->localizedFailureReason(), "file not found");

    EXPECT_EQ(*fDoc->contentsAtPath("DOCS/PROG", false), Bytes(PatternBytes(3000)));
    EXPECT_EQ(*fDoc->contentsAtPath("FORKED", true), Bytes("rsrc part"));
    std::optional<std::vector<uint8_t>> none = fDoc->contentsAtPath("README", true);
    ASSERT_TRUE(none);  // no resource fork: an empty block, not nothing
    EXPECT_TRUE(none->empty());
    // A missing file gives no value at all, which sets it apart from the empty block of a file
    // without a resource fork.
    EXPECT_FALSE(fDoc->contentsAtPath("MISSING", false));
}

TEST_F(Document, FolderInformationAndTreeObjects)
{
    std::optional<FolderInformation> info = fDoc->folderInformationAtPath("DOCS");
    ASSERT_TRUE(info);
    // DOCS holds CHAP1 with 12 bytes, its carriage return included, and PROG with 3000. The
    // folder's size is their sum.
    EXPECT_EQ(*info->numberItems, 2u);
    EXPECT_EQ(*info->fileSize, 12u + 3000u);
    EXPECT_EQ(*info->fileModificationDate, (int64_t) kWhen);
    // Asking for folder information on a file fails in the same way as asking for a path that does
    // not exist.
    EXPECT_FALSE(fDoc->folderInformationAtPath("README"));
    EXPECT_FALSE(fDoc->folderInformationAtPath("NOPE"));

    std::shared_ptr<KVNTreeObject> node = fDoc->treeObjectAtPath(std::string("DOCS/CHAP1"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->pathName(), "DOCS/CHAP1");
    EXPECT_EQ(node->fileTypeText(), "TXT");
    EXPECT_FALSE(fDoc->treeObjectAtPath(std::nullopt));
    EXPECT_FALSE(fDoc->treeObjectAtPath(std::string("NOPE")));

    // With true as the second argument the folder itself leads the list, so the two files of DOCS
    // give three nodes. A folder's own path name ends in a slash.
    auto inside = fDoc->treeObjectsAtPath(std::string("DOCS"), true);
    ASSERT_TRUE(inside);
    ASSERT_EQ(inside->size(), 3u);
    EXPECT_EQ((*inside)[0]->pathName(), "DOCS/");
    // An empty folder gives a list with nothing in it, while a file gives no list. Callers can
    // therefore tell the two apart.
    EXPECT_TRUE(fDoc->treeObjectsAtPath(std::string("EMPTY"))->empty());
    EXPECT_FALSE(fDoc->treeObjectsAtPath(std::string("README")));
    // The message for a missing path goes to standard output, so it has to be captured around the
    // call.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fDoc->treeObjectsAtPath(std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The path of the parent folder cannot be nil\n");
}

/* A DOS 3.3 volume hidden in the ProDOS disk's tail is a folder of the document's tree. */
TEST_F(Document, VolumesInsideTheImageAreFolders)
{
    const std::string disk = Path("outer.po"), dos = Path("dos.po");
    ASSERT_EQ(MakeProDOSImage(disk, "OUTER", 1600, { File("README", "top") }), "");
    ASSERT_EQ(MakeDOS33Image(dos, 9, { File("HELLO", "HI\r", 0x04), File("BYE", "BYE\r", 0x04) }), "");
    // The DOS volume is written into the outer image before any document opens it, so the document
    // meets it on its first read.
    ASSERT_TRUE(EmbedVolumesInProDOSTail(disk, { dos }));
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    ASSERT_TRUE(doc->readFromURL(disk, "", &error));

    std::vector<std::string> roots;
    for (const auto& node : doc->arrayOfRootObjects())
        roots.push_back(node->pathName());
    // The folder's name is made from the DOS volume number, 9 padded to three digits, and the
    // folder sits at the root beside the outer volume's own files.
    EXPECT_EQ(roots, (std::vector<std::string>{ "_DOS009/", "README" }));

    EXPECT_TRUE(doc->fileExistsAtPath("_DOS009"));
    // A slash at either end and the case of the letters make no difference to reaching the inner
    // volume.
    EXPECT_TRUE(doc->fileExistsAtPath("/_DOS009/"));
    EXPECT_TRUE(doc->isDirectory("_dos009/"));
    EXPECT_FALSE(doc->hasResourceForkAtPath("_DOS009"));
    EXPECT_TRUE(doc->attributesOfItemAtPath("_DOS009", &error));
    std::optional<FolderInformation> info = doc->folderInformationAtPath("_DOS009");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->numberItems, 2u);
    auto inside = doc->treeObjectsAtPath(std::string("_DOS009"), true);
    ASSERT_TRUE(inside);
    ASSERT_EQ(inside->size(), 3u);
    EXPECT_EQ((*inside)[0]->pathName(), "_DOS009/");
    EXPECT_EQ((*inside)[1]->pathName(), "_DOS009/HELLO");
    EXPECT_EQ((*inside)[1]->fileSystemTxt(), "DOS 3.3");
    std::optional<std::vector<uint8_t>> hello = doc->contentsAtPath("_DOS009/HELLO", false);
    ASSERT_TRUE(hello);
    // Only the text itself is compared, because DOS 3.3 keeps no exact length for a text file and
    // more bytes may follow.
    EXPECT_EQ(std::string(hello->begin(), hello->begin() + 3), "HI\r");

    // Changes land in the volume the path leads into; the folder itself is not an entry to change.
    EXPECT_TRUE(doc->createFileAtPath("_DOS009/NEW", { 'N', '\r' }, nullptr, false));
    EXPECT_TRUE(doc->fileExistsAtPath("_DOS009/NEW"));
    // The same name without the folder is not found, so the file went to the inner volume and not
    // to the outer one.
    EXPECT_FALSE(doc->fileExistsAtPath("NEW"));
    EXPECT_TRUE(doc->changePath("_DOS009/NEW", "_DOS009/NEWER", &error));
    EXPECT_TRUE(doc->removeFileAtPath("_DOS009/BYE", &error));
    EXPECT_FALSE(doc->removeFileAtPath("_DOS009", &error));
    EXPECT_FALSE(doc->changePath("_DOS009", "_OTHER", &error));
    ASSERT_TRUE(doc->flush());
    // The tree is built again from the volumes, so the names below reflect what the calls above
    // did.
    doc->rebuildTree();
    // Without the second argument the folder itself is left out and just its contents are
    // returned.
    auto after = doc->treeObjectsAtPath(std::string("_DOS009"));
    ASSERT_TRUE(after);
    std::vector<std::string> names;
    for (const auto& node : *after)
        names.push_back(node->pathName());
    EXPECT_EQ(names, (std::vector<std::string>{ "_DOS009/HELLO", "_DOS009/NEWER" }));
    EXPECT_TRUE(doc->fileExistsAtPath("README"));
}

TEST_F(Document, ChangesReachTheImageFile)
{
    std::optional<KVNError> error;
    // Only the three fields set here are given. The same value serves twice: to change README, and
    // later to create PAPERS/NEW/TWO.
    FileAttributes typed;
    typed.fileTypes = 0xFC;
    typed.auxTypes = 0x0801;
    typed.filePermissions = 0x21;
    EXPECT_TRUE(fDoc->setAttributes(typed, "README", &error));
    EXPECT_FALSE(fDoc->setAttributes(typed, "NOPE", &error));
    EXPECT_EQ(error->code(), DiskImgLib::kDIErrFileNotFound);

    // A rename keeps the entry in its folder: DOCS/CHAP1 to OTHER/CHAP2 gives DOCS/CHAP2.
    EXPECT_TRUE(fDoc->changePath("DOCS/CHAP1", "OTHER/CHAP2", &error));
    EXPECT_TRUE(fDoc->fileExistsAtPath("DOCS/CHAP2"));
    EXPECT_FALSE(fDoc->fileExistsAtPath("DOCS/CHAP1"));
    // Renaming a folder moves the paths of everything inside.
    EXPECT_TRUE(fDoc->changePath("DOCS", "PAPERS", &error));
    EXPECT_TRUE(fDoc->fileExistsAtPath("PAPERS/PROG"));
    // Renaming a path that does not exist reports failure and creates nothing to rename.
    EXPECT_FALSE(fDoc->changePath("NOPE", "X", &error));

    FileAttributes dates;
    dates.fileCreationDate = kWhen;
    dates.fileModificationDate = kWhen;
    EXPECT_TRUE(fDoc->createDirectoryAtPath("PAPERS/NEW", &dates));
    EXPECT_TRUE(fDoc->createDirectoryAtPath("PAPERS/NEW", &dates));  // already there
    EXPECT_TRUE(fDoc->createFileAtPath("PAPERS/NEW/PLAIN", Bytes("abc"), nullptr, false));
    EXPECT_TRUE(fDoc->createFileAtPath("PAPERS/NEW/EMPTY.FILE", {}, nullptr, false));
    // The last argument makes an extended file. Without it the next call would have no resource
    // fork to open, as WriterEdgeCases shows with README.
    EXPECT_TRUE(fDoc->createFileAtPath("PAPERS/NEW/TWO", Bytes("data"), &typed, true));
    EXPECT_TRUE(fDoc->writeResourceFork(Bytes("fork"), "PAPERS/NEW/TWO"));
    // Over an existing file the old one goes first.
    EXPECT_TRUE(fDoc->createFileAtPath("README", Bytes("new text"), nullptr, false));
    EXPECT_TRUE(fDoc->removeFileAtPath("FORKED", &error));
    EXPECT_FALSE(fDoc->removeFileAtPath("FORKED", &error));
    // PAPERS still holds PROG, CHAP2 and NEW, and removal does not descend into a folder.
    EXPECT_FALSE(fDoc->removeFileAtPath("PAPERS", &error));  // not empty
    EXPECT_TRUE(fDoc->flush());
    // Drops the document so that everything checked from here on is read from the image file and
    // not from memory.
    fDoc.reset();

    std::shared_ptr<KVNDocument> doc = Reopen(fImage);
    EXPECT_FALSE(doc->fileExistsAtPath("FORKED"));
    std::optional<FileAttributes> a = doc->attributesOfItemAtPath("README", &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->fileTypes, 0u);  // created without attributes: type 0, aux 0, access 0xE3
    EXPECT_EQ(*a->auxTypes, 0u);
    EXPECT_EQ(*a->filePermissions, 0xE3u);
    EXPECT_EQ(*doc->contentsAtPath("README", false), Bytes("new text"));
    a = doc->attributesOfItemAtPath("PAPERS/NEW", &error);
    ASSERT_TRUE(a);
    // 0x0F is the ProDOS type of a directory; the folder got it although only dates were passed
    // in.
    EXPECT_EQ(*a->fileTypes, 0x0Fu);
    EXPECT_EQ(*a->filePermissions, 0xE3u);
    EXPECT_EQ(*a->fileModificationDate, (int64_t) kWhen);
    a = doc->attributesOfItemAtPath("PAPERS/NEW/TWO", &error);
    EXPECT_EQ(*a->fileTypes, 0xFCu);
    EXPECT_EQ(*a->auxTypes, 0x0801u);
    EXPECT_EQ(*a->filePermissions, 0x21u);
    EXPECT_EQ(*doc->contentsAtPath("PAPERS/NEW/TWO", true), Bytes("fork"));
    EXPECT_TRUE(doc->contentsAtPath("PAPERS/NEW/EMPTY.FILE", false)->empty());
    // The file was renamed once itself and once through its folder, and its contents came through
    // both.
    EXPECT_EQ(*doc->contentsAtPath("PAPERS/CHAP2", false), Bytes("chapter one\r"));
}

TEST_F(Document, NormalizedPathFollowsTheVolume)
{
    // ProDOS keeps letters, digits, dots and spaces, and starts a name with a letter.
    EXPECT_EQ(fDoc->normalizedPath("DOCS/my file.txt"), "DOCS/my file.txt");
    // The hyphen, underscore and parentheses are dropped. What is left begins with a digit, so an
    // A is put in front.
    EXPECT_EQ(fDoc->normalizedPath("2nd-try_(copy)"), "A2ndtrycopy");
    // Each part between slashes is treated by itself and the slash stays, so the result is still a
    // path with the same number of parts.
    EXPECT_EQ(fDoc->normalizedPath("new folder/x+y"), "new folder/xy");
    // The result is DOCS/A2ndtry. It is used to create a file, which proves that the volume
    // accepts a normalized name, and the file is then found in other letter case as well.
    const std::string created = fDoc->normalizedPath("DOCS/2nd-try");
    EXPECT_TRUE(fDoc->createFileAtPath(created, Bytes("x"), nullptr, false));
    EXPECT_TRUE(fDoc->fileExistsAtPath(created));
    EXPECT_TRUE(fDoc->fileExistsAtPath("docs/a2NDTRY"));
}

TEST_F(Document, VolumeQuestions)
{
    EXPECT_TRUE(fDoc->isHierarchical());
    EXPECT_TRUE(fDoc->hasResourceFork());
    EXPECT_FALSE(fDoc->isReadOnly());
    EXPECT_EQ(fDoc->volumeName(), "TEST");
    EXPECT_TRUE(fDoc->validateFileName("GOOD.NAME"));
    // A ProDOS name may not begin with a digit and may have at most 15 characters;
    // "much.too.long.name" has 18.
    EXPECT_FALSE(fDoc->validateFileName("1BAD"));
    EXPECT_FALSE(fDoc->validateFileName("much.too.long.name"));
    std::optional<KVNError> error;
    EXPECT_FALSE(fDoc->setVolumeName("bad name!", &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(fDoc->setVolumeName("RENAMED", &error));
    // A call that succeeds clears the error which the failed call before it left in the same
    // variable.
    EXPECT_FALSE(error);
    EXPECT_EQ(fDoc->volumeName(), "RENAMED");
    // Free space is counted in kilobytes. The limits leave some room, so the test does not depend
    // on how many blocks the sample entries take.
    const uint64_t before = fDoc->freeSpace();
    EXPECT_GT(before, 700u);
    EXPECT_LT(before, 800u);
    EXPECT_TRUE(fDoc->createFileAtPath("BIG", Bytes(PatternBytes(20 * 1024)), nullptr, false));
    fDoc->calculateFreeSpace();
    // The count is renewed by calculateFreeSpace before it is read. The file's data takes 20 KB
    // and ProDOS needs an index block on top, hence "at most" and not an exact number.
    EXPECT_LE(fDoc->freeSpace(), before - 20);

    // The value is read from its highest byte down: 0x54 0x45 0x58 0x54 is TEXT. Zero bytes at the
    // end are dropped, and bytes that are no printable characters become question marks.
    EXPECT_EQ(KVNDocument::makeMacType(0x54455854), "TEXT");
    EXPECT_EQ(KVNDocument::makeMacType(0x41420000), "AB");
    EXPECT_EQ(KVNDocument::makeMacType(0x01020304), "????");
}

TEST_F(Document, TreeCatalogAndRebuild)
{
    std::vector<std::string> lines = fDoc->catalog();
    // Entries inside a folder are indented by two spaces. EMPTY is listed before FORKED although
    // it was created after it, so the listing does not follow the order of creation.
    EXPECT_EQ(lines, (std::vector<std::string>{ "DOCS", "  CHAP1", "  PROG", "EMPTY", "FORKED", "README" }));
    // Folders count as entries too: DOCS, EMPTY and the four files.
    EXPECT_EQ(fDoc->allFileEntries().size(), 6u);
    EXPECT_TRUE(fDoc->createFileAtPath("EMPTY/NEWFILE", Bytes("n"), nullptr, false));
    fDoc->rebuildTree();
    lines = fDoc->catalog();
    EXPECT_EQ(lines, (std::vector<std::string>{ "DOCS", "  CHAP1", "  PROG", "EMPTY", "  NEWFILE", "FORKED", "README" }));
}

TEST_F(Document, SaveAndClose)
{
    std::vector<std::pair<std::string, std::string>> alerts;
    // The handler holds a reference to the local list, so the former handler has to be back in
    // place before the list goes out of scope.
    auto old = KVNDocument::SetAlertHandler(
        [&alerts](const KVNError& a) { alerts.emplace_back(a.alertTitle(), a.alertMessage()); });
    std::optional<KVNError> error;
    fDoc->setEdited(true);
    EXPECT_TRUE(fDoc->saveToURL(fImage, "", KVNDocument::kSaveOperation, &error));
    EXPECT_FALSE(fDoc->isEdited());
    // This operation is refused, and without an alert; the list checked next must still be empty.
    EXPECT_FALSE(fDoc->saveToURL(fImage, "", KVNDocument::kSaveToOperation, &error));
    EXPECT_TRUE(alerts.empty());
    KVNDocument::SetAlertHandler(old);
    fDoc->close();
    // After closing, the document can still be asked. It has no tree and finds no path.
    EXPECT_TRUE(fDoc->arrayOfRootObjects().empty());
    EXPECT_FALSE(fDoc->fileExistsAtPath("README"));
}

TEST_F(Document, SaveAsWritesTheVolumeIntoTheNewContainerAndTakesTheNewFile)
{
    std::vector<std::string> alerts;
    auto old = KVNDocument::SetAlertHandler([&alerts](const KVNError& a) { alerts.push_back(a.alertMessage()); });
    // An unsaved change must reach the copy.
    ASSERT_TRUE(fDoc->createFileAtPath("EMPTY/NEWFILE", Bytes("new"), nullptr, false));
    fDoc->setEdited(true);
    // The container is chosen by the extension of the new name, here 2IMG, which the file format
    // check below confirms.
    const std::string copy = Path("copy.2mg");
    std::optional<KVNError> error;
    ASSERT_TRUE(fDoc->saveToURL(copy, "", KVNDocument::kSaveAsOperation, &error))
        << (error ? error->alertMessage() : "");
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(fDoc->fileURL(), copy);
    EXPECT_EQ(fDoc->displayName(), "copy.2mg");
    EXPECT_FALSE(fDoc->isEdited());
    EXPECT_EQ(fDoc->diskImg()->GetFileFormat(), DiskImg::kFileFormat2MG);
    EXPECT_EQ(fDoc->catalog(),
              (std::vector<std::string>{ "DOCS", "  CHAP1", "  PROG", "EMPTY", "  NEWFILE", "FORKED", "README" }));

    // Later changes go to the new file; the old one keeps what it had at the Save As.
    ASSERT_TRUE(fDoc->createFileAtPath("LATER", Bytes("later"), nullptr, false));
    // Without the flush the reopened copy might not yet hold LATER.
    ASSERT_TRUE(fDoc->flush());
    fDoc->close();
    auto reopened = Reopen(copy);
    EXPECT_EQ(*reopened->contentsAtPath("LATER", false), Bytes("later"));
    EXPECT_EQ(*reopened->contentsAtPath("EMPTY/NEWFILE", false), Bytes("new"));
    EXPECT_EQ(*reopened->contentsAtPath("FORKED", true), Bytes("rsrc part"));
    auto original = Reopen(fImage);
    // The unsaved NEWFILE is in the old image as well as in the copy. LATER, made after the
    // switch, is what tells the two files apart.
    EXPECT_EQ(*original->contentsAtPath("EMPTY/NEWFILE", false), Bytes("new"));
    EXPECT_FALSE(original->fileExistsAtPath("LATER"));
    KVNDocument::SetAlertHandler(old);
}

TEST_F(Document, SaveAsOfADocumentOpenedForReadingGivesAWritableCopy)
{
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    ASSERT_TRUE(doc->openForReading(fImage, &error));
    ASSERT_TRUE(doc->isReadOnly());
    // A .do file stores its sectors in another order than the .po it comes from, so reading
    // DOCS/PROG back also proves the conversion.
    const std::string copy = Path("copy.do");
    ASSERT_TRUE(doc->saveToURL(copy, "", KVNDocument::kSaveAsOperation, &error)) << (error ? error->alertMessage() : "");
    EXPECT_EQ(doc->fileURL(), copy);
    // Being read-only belonged to how the old file was opened; once the document has moved to the
    // copy, changes are accepted.
    EXPECT_FALSE(doc->isReadOnly());
    EXPECT_TRUE(doc->createFileAtPath("NEW", Bytes("x"), nullptr, false));
    EXPECT_TRUE(doc->flush());
    doc->close();
    EXPECT_EQ(*Reopen(copy)->contentsAtPath("NEW", false), Bytes("x"));
    EXPECT_EQ(*Reopen(copy)->contentsAtPath("DOCS/PROG", false), Bytes(PatternBytes(3000)));
}

TEST_F(Document, SaveAsChainsThroughContainersAndOuterLayers)
{
    // Each copy is made from the one before, which the document then refers to.
    for (const char* name : { "copy.po.gz", "copy.dc", "copy.hdv", "copy.po" }) {
        std::optional<KVNError> error;
        ASSERT_TRUE(fDoc->saveToURL(Path(name), "", KVNDocument::kSaveAsOperation, &error))
            << name << ": " << (error ? error->alertMessage() : "");
        EXPECT_EQ(fDoc->fileURL(), Path(name));
        EXPECT_EQ(*fDoc->contentsAtPath("DOCS/PROG", false), Bytes(PatternBytes(3000))) << name;
        // Both forks are read at each step, because damage done by one container would be passed
        // on to the copies after it.
        EXPECT_EQ(*fDoc->contentsAtPath("FORKED", true), Bytes("rsrc part")) << name;
    }
    fDoc->close();
    // The first copy is opened last. It is packed with gzip, and the later saves must have left it
    // complete.
    EXPECT_EQ(*Reopen(Path("copy.po.gz"))->contentsAtPath("README", false), Bytes("read me"));
}

TEST_F(Document, SaveAsThatFailsLeavesTheDocumentOnItsFile)
{
    // A .nib file holds a 5.25-inch disk, which is far smaller than the sample volume with its
    // more than 700 KB free.
    struct Case {
        const char* name;
        std::string dst;
        const char* reasonPart;
    } cases[] = {
        { "unknown extension", Path("copy.xyz"), "names no container" },
        { "container too small", Path("copy.nib"), "5.25-inch" },
        { "missing folder", Path("nowhere/copy.po"), "" },
    };
    for (const Case& c : cases) {
        std::vector<KVNError> alerts;
        auto old = KVNDocument::SetAlertHandler([&alerts](const KVNError& a) { alerts.push_back(a); });
        std::optional<KVNError> error;
        EXPECT_FALSE(fDoc->saveToURL(c.dst, "", KVNDocument::kSaveAsOperation, &error)) << c.name;
        // The former handler returns directly after the call. An ASSERT below leaves the test at
        // once, and would otherwise leave a handler that points at a list no longer there.
        KVNDocument::SetAlertHandler(old);
        ASSERT_EQ(alerts.size(), 1u) << c.name;
        // The title names the file without its folder, so the part after the last slash is looked
        // for.
        EXPECT_NE(alerts[0].alertTitle().find(c.dst.substr(c.dst.rfind('/') + 1)), std::string::npos) << c.name;
        EXPECT_NE(alerts[0].alertMessage().find(c.reasonPart), std::string::npos)
            << c.name << ": " << alerts[0].alertMessage();
        ASSERT_TRUE(error) << c.name;
        // After each failure the document must still refer to its old file and be able to read it,
        // since the next case starts from the same document.
        EXPECT_EQ(fDoc->fileURL(), fImage) << c.name;
        EXPECT_EQ(*fDoc->contentsAtPath("README", false), Bytes("read me")) << c.name;
        struct stat sb;
        // stat must fail: no partial or empty file may remain at the target.
        EXPECT_NE(stat(c.dst.c_str(), &sb), 0) << c.name;
    }
    // The file's own name is a plain save.
    std::optional<KVNError> error;
    EXPECT_TRUE(fDoc->saveToURL(fImage, "", KVNDocument::kSaveAsOperation, &error));
    EXPECT_EQ(fDoc->fileURL(), fImage);
}

/* A copy that would drop something is not written until the caller says so, and raises no alert. */
TEST_F(Document, SaveAsThatWouldDropDataWaitsForTheCallerToForceIt)
{
    // The sample is first saved as 2IMG, which has room for a comment. The comment is then added
    // to the file by hand.
    const std::string two = Path("commented.2mg");
    std::optional<KVNError> error;
    ASSERT_TRUE(fDoc->saveToURL(two, "", KVNDocument::kSaveAsOperation, &error));
    // Closed before the file is rewritten, so the open document cannot write over the patched
    // bytes.
    fDoc->close();
    // A comment after the data; its offset and length sit at 0x20 and 0x24 of the header.
    std::vector<uint8_t> bytes = testcommon::ReadFile(two);
    // Taken before the comment is added, so the old end of the file is exactly where the comment
    // begins.
    const uint32_t offset = (uint32_t) bytes.size();
    const std::string comment = "Side A";
    bytes.insert(bytes.end(), comment.begin(), comment.end());
    // Both numbers are stored with the lowest byte first. The length of "Side A" is 6, which
    // becomes 06 00 00 00.
    for (int i = 0; i < 4; i++) {
        bytes[0x20 + i] = (uint8_t) (offset >> (8 * i));
        bytes[0x24 + i] = (uint8_t) (comment.size() >> (8 * i));
    }
    testcommon::WriteFile(two, bytes);
    std::shared_ptr<KVNDocument> doc = Reopen(two);

    std::vector<KVNError> alerts;
    auto old = KVNDocument::SetAlertHandler([&alerts](const KVNError& a) { alerts.push_back(a); });
    const std::string raw = Path("plain.po");
    EXPECT_FALSE(doc->saveToURL(raw, "", KVNDocument::kSaveAsOperation, &error));
    ASSERT_TRUE(error);
    // A domain and code of their own let the caller tell a question that needs an answer from a
    // save that failed. The message names what would be lost.
    EXPECT_EQ(error->domain(), KVNAlertErrorDomain);
    EXPECT_EQ(error->code(), kKVNAlertSaveAsDropsDataError);
    EXPECT_NE(error->alertMessage().find("The 2IMG comment \"Side A\" would not be carried over"), std::string::npos)
        << error->alertMessage();
    EXPECT_TRUE(alerts.empty());
    // The refusal comes before the target is created, and the document stays on the 2IMG file.
    EXPECT_FALSE(std::filesystem::exists(raw));
    EXPECT_EQ(doc->fileURL(), two);

    // The same target is now accepted, and the document moves to it as after any other Save As.
    EXPECT_TRUE(doc->saveAsDroppingWhatCannotBeKept(raw, "", &error)) << (error ? error->alertMessage() : "");
    KVNDocument::SetAlertHandler(old);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(doc->fileURL(), raw);
    EXPECT_EQ(*doc->contentsAtPath("README", false), Bytes("read me"));
}

TEST_F(Document, ReadOnlyOpening)
{
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    ASSERT_TRUE(doc->openForReading(fImage, &error));
    EXPECT_TRUE(doc->isReadOnly());
    EXPECT_EQ(*doc->contentsAtPath("README", false), Bytes("read me"));
    // Every attempted change is refused while reading still works; the removal also reports access
    // denied.
    EXPECT_FALSE(doc->createFileAtPath("NEW", Bytes("x"), nullptr, false));
    EXPECT_FALSE(doc->removeFileAtPath("README", &error));
    EXPECT_EQ(error->code(), DiskImgLib::kDIErrAccessDenied);

    // A file the user may not write is refused by the read-write opening.
    if (geteuid() != 0) {
        // The superuser may write to a file in spite of mode 0444, so this part is left out when
        // the tests run as root.
        ASSERT_EQ(chmod(fImage.c_str(), 0444), 0);
        auto rw = std::make_shared<KVNDocument>();
        EXPECT_FALSE(rw->readFromURL(fImage, "", &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kKVNFileWriteNoPermissionError);
        EXPECT_EQ(error->localizedFailureReason(), "The file resides on a volume that is read-only.");
        EXPECT_EQ(error->localizedRecoverySuggestion(), "Copy the file to a writable volume and try again.");
        chmod(fImage.c_str(), 0644);
    }
}

TEST_F(Document, RefusesFilesThatAreNoImages)
{
    const std::string text = Path("notes.txt");
    // The file is filled with one letter, so no file system can be recognised in it.
    ASSERT_TRUE(WriteHostFile(text, std::string(10000, 'x')));
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    EXPECT_FALSE(doc->readFromURL(text, "", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kKVNFileReadCorruptFileError);
    EXPECT_FALSE(doc->readFromURL(Path("missing.po"), "", &error));
}

TEST_F(Document, DamagedVolumeOpensReadOnly)
{
    // Lets go of the image before its bytes are changed from outside.
    fDoc.reset();
    // Mark block 0 free in the volume bitmap: the library judges the volume damaged.
    std::fstream f(fImage, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t ptr[2];
    // The volume directory starts in block 2, at byte 1024, and the number of the bitmap's first
    // block is kept 0x27 bytes into it. That gives byte 1063.
    f.seekg(2 * 512 + 0x27);
    f.read((char*) ptr, 2);
    // The lower byte comes first, so 06 00 would mean block 6 and the bitmap would start at byte
    // 3072.
    const long bitmap = ptr[0] | ptr[1] << 8;
    f.seekg(bitmap * 512);
    char first = 0;
    f.read(&first, 1);
    // A set bit means a free block, and the highest bit of the first byte belongs to block 0. That
    // is the boot block, which has to be in use.
    first = (char) (first | 0x80);
    // The read has moved the position on by one byte, and a file stream also needs a seek between
    // reading and writing.
    f.seekp(bitmap * 512);
    f.write(&first, 1);
    // Closing writes out what the stream still buffers; the document opened next must see the
    // changed byte.
    f.close();

    std::shared_ptr<KVNDocument> doc = Reopen(fImage);
    // Damage does not stop the volume from opening. Files can be read, but creating one is
    // refused.
    EXPECT_TRUE(doc->isReadOnly());
    EXPECT_EQ(*doc->contentsAtPath("README", false), Bytes("read me"));
    EXPECT_FALSE(doc->createFileAtPath("NEW", Bytes("x"), nullptr, false));
}

TEST_F(Document, WriterEdgeCases)
{
    DiskImgLib::DiskFS* fs = fDoc->diskFS();
    testing::internal::CaptureStderr();
    // This calls the writer directly on the file system, below the document, so the only
    // explanation is the text on standard error.
    EXPECT_FALSE(WriteResourceFork(fs, (const uint8_t*) "x", "NOPE", 1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WriteResourceFork - File: NOPE not found "), std::string::npos);
    // A file made without the extended flag has no resource fork to open; the file stays.
    EXPECT_FALSE(fDoc->writeResourceFork(Bytes("x"), "README"));
    EXPECT_EQ(*fDoc->contentsAtPath("README", false), Bytes("read me"));

    // A file that does not fit is refused before anything is written, and keeps no part of it.
    std::shared_ptr<KVNDocument> tiny = CreateAndOpen(Path("tiny.po"), DiskImg::kFormatProDOS, 40);
    const uint64_t freeKB = tiny->freeSpace();
    // Eight kilobytes more than the volume has free, so the file cannot fit whatever its index
    // blocks take.
    const std::vector<uint8_t> huge = Bytes(PatternBytes((freeKB + 8) * 1024));
    EXPECT_FALSE(tiny->createFileAtPath("HUGE", huge, nullptr, false));
    EXPECT_FALSE(tiny->fileExistsAtPath("HUGE"));
    // The writer itself refuses at the write step, and takes the entry it made away again.
    DiskImgLib::DiskFS::CreateParms parms = {};
    parms.pathName = "HUGE";
    parms.fssep = '/';
    parms.storageType = 1;
    parms.access = 0xE3;
    DiskImgLib::DIError dierr = DiskImgLib::kDIErrNone;
    testing::internal::CaptureStderr();
    // Going straight to the writer passes by the size check in createFileAtPath. The entry is
    // created first and the write then runs out of space, which is how the removal of the entry is
    // reached.
    EXPECT_FALSE(WriteFileToPlatter(tiny->diskFS(), huge.data(), "HUGE", false, &parms, (uint32_t) huge.size(), &dierr,
                                    nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR:disk full writing to 'HUGE'"), std::string::npos) << err;
    EXPECT_EQ(dierr, DiskImgLib::kDIErrDiskFull);
    EXPECT_EQ(tiny->diskFS()->GetFileByName("HUGE"), nullptr);
    // Disk full is reported in two places: by the writer through dierr, and by the document
    // through lastError.
    ASSERT_TRUE(tiny->lastError());
    EXPECT_EQ(tiny->lastError()->code(), DiskImgLib::kDIErrDiskFull);
    tiny->calculateFreeSpace();
    // The count returns exactly to its first value, so the failed write has given back the blocks
    // it had taken.
    EXPECT_EQ(tiny->freeSpace(), freeKB);
}

class DOS33Document : public TempDirTest {};

TEST_F(DOS33Document, FlatVolume)
{
    // 280 blocks of 512 bytes are the 35 tracks of 16 sectors of a DOS 3.3 disk, 143360 bytes.
    std::shared_ptr<KVNDocument> doc =
        CreateAndOpen(Path("dos.do"), DiskImg::kFormatDOS33, 280, DiskImg::kSectorOrderDOS);
    ASSERT_TRUE(doc->diskFS() != nullptr);
    EXPECT_FALSE(doc->isHierarchical());
    EXPECT_FALSE(doc->hasResourceFork());
    EXPECT_TRUE(doc->validateFileName("HELLO WORLD"));
    FileAttributes attrs;
    attrs.fileTypes = 0x06;
    attrs.auxTypes = 0x0803;
    attrs.filePermissions = 0xC3;
    EXPECT_TRUE(doc->createFileAtPath("PROGRAM", Bytes(PatternBytes(600)), &attrs, false));
    // DOS 3.3 has one flat catalog, so a folder cannot be made.
    EXPECT_FALSE(doc->createDirectoryAtPath("FOLDER", nullptr));
    EXPECT_TRUE(doc->flush());
    doc.reset();
    doc = Reopen(Path("dos.do"));
    std::optional<KVNError> error;
    std::optional<FileAttributes> a = doc->attributesOfItemAtPath("program", &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->fileTypes, 0x06u);
    EXPECT_EQ(*a->auxTypes, 0x0803u);
    // The length comes back as exactly 600 because a DOS 3.3 binary file stores its own length,
    // unlike a text file.
    EXPECT_EQ(*doc->contentsAtPath("PROGRAM", false), Bytes(PatternBytes(600)));
}

TEST_F(DOS33Document, NamesWithSlashesAndColonsOpenAndAreReachable)
{
    // A slash inside a name would read as a folder separator, so it is written as %2F in the path.
    // "A/B" appears as "A%2FB", and a rename to "C%2FD" is stored as "C/D". Colons need no such
    // treatment.
    struct Case {
        const char* stored;    // the name on the volume
        const char* path;      // its path component
        const char* renamed;   // a new path component
        const char* storedAs;  // the name that gives on the volume
    } const kCases[] = {
        { "A/B", "A%2FB", "C%2FD", "C/D" },
        { "OPERATION: SABOTAGE", "OPERATION: SABOTAGE", "MISSION: X", "MISSION: X" },
        { "100% PURE", "100%25 PURE", "50%", "50%" },  // a "%" not before two hex digits is itself
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stored);
        // The distance from the start of the table numbers the images, so each case has its own
        // file: names-0.do, names-1.do and so on.
        const std::string image = Path(std::string("names-") + std::to_string(&c - kCases) + ".do");
        {
            std::shared_ptr<KVNDocument> doc = CreateAndOpen(image, DiskImg::kFormatDOS33, 280, DiskImg::kSectorOrderDOS);
            DiskImgLib::DiskFS::CreateParms parms = {};
            parms.pathName = c.stored;
            // With no separator given, the slash in "A/B" belongs to the name. The file is created
            // through the file system and not the document, so the name is stored just as written.
            parms.fssep = '\0';
            parms.storageType = 1;
            parms.fileType = 0x04;
            parms.access = 0xC3;
            DiskImgLib::A2File* pFile = nullptr;
            ASSERT_EQ(doc->diskFS()->CreateFile(&parms, &pFile), DiskImgLib::kDIErrNone);
            ASSERT_TRUE(doc->flush());
        }
        auto doc = std::make_shared<KVNDocument>();
        std::optional<KVNError> error;
        ASSERT_TRUE(doc->readFromURL(image, "", &error));
        ASSERT_EQ(doc->arrayOfRootObjects().size(), 1u);
        // The node belongs to the document's tree, so this plain pointer must not be used after
        // rebuildTree below.
        const KVNTreeObject* node = doc->arrayOfRootObjects()[0].get();
        EXPECT_TRUE(node->isLeaf());
        // The path holds the escaped form for lookups, while the display name shows the name as it
        // is on the volume.
        EXPECT_EQ(node->pathName(), c.path);
        EXPECT_EQ(node->displayName(), c.stored);
        EXPECT_EQ(doc->catalog(), (std::vector<std::string>{ c.path }));
        EXPECT_TRUE(doc->fileExistsAtPath(c.path));
        EXPECT_TRUE(doc->attributesOfItemAtPath(c.path, &error));
        ASSERT_TRUE(doc->changePath(c.path, c.renamed, &error)) << (error ? error->localizedDescription() : "");
        doc->rebuildTree();
        EXPECT_TRUE(doc->fileExistsAtPath(c.renamed));
        // Passing null starts at the first file. The volume has just one, so this is the renamed
        // file, and after its removal the same call finds nothing.
        DiskImgLib::A2File* pFile = doc->diskFS()->GetNextFile(nullptr);
        ASSERT_NE(pFile, nullptr);
        EXPECT_STREQ(pFile->GetPathName(), c.storedAs);
        ASSERT_TRUE(doc->removeFileAtPath(c.renamed, &error));
        EXPECT_EQ(doc->diskFS()->GetNextFile(nullptr), nullptr);
    }
}

}  // namespace

namespace {

/* The window's nibble disks: a 5.25-inch WOZ or .nib made as create does, which takes files and keeps them. */
TEST_F(DOS33Document, NibbleDisksAreCreatedAndKeepFiles)
{
    // A .nib file has no wrapper around its data and counts as unadorned, while WOZ is a container
    // of its own. Both must report a nibble format physically.
    struct Case {
        const char* file;
        const char* createFormat;
        DiskImg::FSFormat fs;
        DiskImg::FileFormat container;
        const char* path;  // the new file's path in the document
    } const kCases[] = {
        { "dos.woz", "woz", DiskImg::kFormatDOS33, DiskImg::kFileFormatWoz, "HELLO" },
        { "prodos.woz", "woz", DiskImg::kFormatProDOS, DiskImg::kFileFormatWoz, "HELLO" },
        { "pascal.woz", "woz", DiskImg::kFormatPascal, DiskImg::kFileFormatWoz, "HELLO.TEXT" },
        { "dos.nib", "nib", DiskImg::kFormatDOS33, DiskImg::kFileFormatUnadorned, "HELLO" },
        { "prodos.nib", "nib", DiskImg::kFormatProDOS, DiskImg::kFileFormatUnadorned, "HELLO" },
    };
    const std::vector<uint8_t> contents = Bytes(PatternBytes(5000));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        NewImageAttributes attrs;
        attrs.fsFormat = c.fs;
        // A number other than the usual 254, so that reading back 17 proves the setting reached
        // the disk. It is compared for DOS 3.3 alone.
        attrs.dos33Volume = 17;
        attrs.createFormat = c.createFormat;
        std::optional<KVNError> error;
        ASSERT_TRUE(KVNDocument::createPlatterAtPath(Path(c.file), attrs, 280, &error))
            << (error ? error->localizedDescription() : "");
        {
            std::shared_ptr<KVNDocument> doc = Reopen(Path(c.file));
            ASSERT_NE(doc->diskFS(), nullptr);
            EXPECT_EQ(doc->diskFormat(), (uint32_t) c.fs);
            EXPECT_EQ(doc->diskImg()->GetFileFormat(), c.container);
            EXPECT_TRUE(DiskImg::IsNibbleFormat(doc->diskImg()->GetPhysicalFormat()));
            EXPECT_EQ(doc->diskImg()->GetNumTracks(), 35);
            EXPECT_EQ(doc->diskImg()->GetNumSectPerTrack(), 16);
            EXPECT_FALSE(doc->isReadOnly());
            if (c.fs == DiskImg::kFormatDOS33) {
                EXPECT_EQ(doc->diskImg()->GetDOSVolumeNum(), 17);
            }
            FileAttributes binary;  // kept to the byte on every file system
            binary.fileTypes = 0x06;
            binary.auxTypes = 0x2000;
            ASSERT_TRUE(doc->createFileAtPath(c.path, contents, &binary, false));
            ASSERT_TRUE(doc->flush());
        }
        // The document that wrote the file went out of scope with the block above, so the contents
        // now come from the nibble data on disk.
        std::shared_ptr<KVNDocument> again = Reopen(Path(c.file));
        std::optional<std::vector<uint8_t>> back = again->contentsAtPath(c.path, false);
        ASSERT_TRUE(back);
        // Compared as a plain condition, so that a difference prints this short message and not
        // the contents of both vectors.
        EXPECT_TRUE(*back == contents) << "the file read back differs";
    }
    // A size that is no whole track, and a format that cannot be made, are refused and leave nothing.
    NewImageAttributes attrs;
    attrs.fsFormat = DiskImg::kFormatProDOS;
    std::optional<KVNError> error;
    attrs.createFormat = "fdi";
    EXPECT_FALSE(KVNDocument::createPlatterAtPath(Path("flux.fdi"), attrs, 280, &error));
    attrs.createFormat = "nib";
    // A track of 16 sectors holds 8 blocks. 280 blocks fill 35 tracks, and 281 leave one block
    // over.
    EXPECT_FALSE(KVNDocument::createPlatterAtPath(Path("odd.nib"), attrs, 281, &error));
    struct stat sb;
    EXPECT_NE(stat(Path("flux.fdi").c_str(), &sb), 0);
    EXPECT_NE(stat(Path("odd.nib").c_str(), &sb), 0);
}

TEST_F(DOS33Document, FailedCreationLeavesNoFile)
{
    // No volume name is set here, so the name comes from the file name, which is what makes the
    // first creation fail.
    NewImageAttributes attrs;
    attrs.fileFormat = DiskImg::kFileFormatUnadorned;
    attrs.sectorOrder = DiskImg::kSectorOrderProDOS;
    attrs.fsFormat = DiskImg::kFormatProDOS;
    std::optional<KVNError> error;
    // "9 lives" is no ProDOS volume name: formatting fails and the new file goes again.
    EXPECT_FALSE(KVNDocument::createPlatterAtPath(Path("9 lives.po"), attrs, 280, &error));
    ASSERT_TRUE(error);
    struct stat sb;
    // The failure comes after the file was made, so the file has to be deleted again.
    EXPECT_NE(stat(Path("9 lives.po").c_str(), &sb), 0);
    // An existing file is never touched.
    ASSERT_TRUE(WriteHostFile(Path("taken.po"), "keep"));
    // The taken name is refused, and the contents are then compared, since a file that was emptied
    // and left in place would still exist.
    EXPECT_FALSE(KVNDocument::createPlatterAtPath(Path("taken.po"), attrs, 280, &error));
    EXPECT_EQ(ReadHostFile(Path("taken.po")), "keep");
}

}  // namespace
