/*
 * The windows' rules without Qt: paths from tree positions, in-place tree edits, command enabling,
 * transfer lists and the clash check, progress estimates, the property and new-image windows, and
 * the log file.
 */
#include "FileTypeConverter.h"
#include "KVNAppLog.h"
#include "KVNCommandRules.h"
#include "KVNProgressState.h"
#include "KVNPropertyLogic.h"
#include "KVNTransferPlan.h"
#include "KVNTreePaths.h"
#include "ModelLog.h"

#include "DiskImg.h"
#include "ImageConvert.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

using DiskImgLib::DiskImg;
namespace fs = std::filesystem;

namespace {

// One row of a sample tree, written by hand in the tests. A row that leaves out the type gets
// 0x04; on a folder row the type has no effect, because BuildTree stores 0x0F for every folder.
struct Rec {
    const char* path;  // tree form, "/" between components
    bool isDir;
    uint32_t type = 0x04;
};

/* A tree as the document builds it from catalog records. */
KVNNodeList BuildTree(const std::vector<Rec>& recs)
{
    // The nodes are first collected as a flat list. Nothing links them yet; KVNTree::build has
    // only the path in each record to tell which folder a node belongs to, so the rows must give
    // full paths, not bare names.
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    for (const Rec& r : recs) {
        // Cleared for every row, so the fields not set below are zero or null and nothing from the
        // row before leaks into the next node.
        DataRecord d = {};
        // The record wants a non-const pointer, while the rows point at string literals. Writing
        // through pathName would be undefined behaviour, so the records built here may only be
        // read.
        d.pathName = const_cast<char*>(r.path);
        d.fileType = r.isDir ? 0x0F : r.type;
        d.isLeaf = !r.isDir;
        d.fsFormat = DiskImg::kFormatProDOS;
        d.access = 0xC3;
        nodes.push_back(KVNTreeObject::treeObjectWithRecord(&d));
    }
    return KVNTree::build(nodes);
}

// The rows are deliberately out of name order: OLD comes before CHAP1 and README before GAMES. A
// test that expects name order therefore proves that the tree was sorted. The vector is const and
// each test builds its own tree from it, so edits in one test can't reach another.
const std::vector<Rec> kSample = {
    { "DOCS", true },          { "DOCS/OLD", true },      { "DOCS/OLD/NOTE", false },
    { "DOCS/CHAP1", false },   { "README", false },       { "GAMES", true },
    { "GAMES/ZORK", false, 0x06 },
};

// Gives each test that uses it a folder of its own. GoogleTest makes a new fixture object per
// test, so files written by one test are never seen by the next.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be a writable array, not a pointer to a literal: mkdtemp replaces the six X
        // characters in place and the result is then read from the same buffer.
        char templ[] = "/tmp/kvn-gui-logic-XXXXXX";
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // folder. fDir is set only after this check.
        ASSERT_NE(mkdtemp(templ), nullptr);
        fDir = templ;
    }
    void TearDown() override { fs::remove_all(fDir); }
    std::string fDir;
};

void WriteFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the function returns and the caller may list or measure the file at once.
    std::ofstream(path) << text;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Tree positions and paths */

TEST(TreePaths, PathsComeFromNamesAlongThePosition)
{
    KVNNodeList roots = BuildTree(kSample);
    // Top level in name order: DOCS, GAMES, README; DOCS holds CHAP1, OLD.
    ASSERT_EQ(roots.size(), 3u);
    // Each number picks a child one level further down: 0 is DOCS, 1 is OLD because CHAP1 sorts
    // before it, and 0 is NOTE, the only entry in OLD.
    KVNTreeObject* note = KVNTreePaths::nodeAtIndexPath(roots, { 0, 1, 0 });
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(KVNTreePaths::pathnameAtNode(note), "DOCS/OLD/NOTE");
    EXPECT_EQ(KVNTreePaths::pathnameAtNode(nullptr), "");
    // A drop destination ends in a slash, unlike the path of a node, so that a name can be
    // appended as it is. The empty position stands for the top level and has no prefix at all.
    EXPECT_EQ(KVNTreePaths::dropDestinationPath(roots, { 0, 1 }), "DOCS/OLD/");
    EXPECT_EQ(KVNTreePaths::dropDestinationPath(roots, {}), "");
    // The reverse of nodeAtIndexPath: looking up a position and asking the found node for its
    // position must give the same numbers back.
    EXPECT_EQ(KVNTreePaths::indexPathOfNode(roots, note), (KVNIndexPath{ 0, 1, 0 }));
    EXPECT_EQ(KVNTreePaths::nodeWithPath(roots, "DOCS/OLD/NOTE"), note);
    // DOCS has two children, so index 9 is out of range. The answer is null rather than a read
    // past the end, and callers have to check for it.
    EXPECT_EQ(KVNTreePaths::nodeAtIndexPath(roots, { 0, 9 }), nullptr);

    KVNTreeObject* docs = roots[0].get();
    EXPECT_TRUE(KVNTreePaths::treeNodeIsDescendantOfNode(note, docs));
    // A node counts as its own descendant. Code that asks this before a move therefore catches a
    // folder dropped on itself as well as one dropped deeper inside itself.
    EXPECT_TRUE(KVNTreePaths::treeNodeIsDescendantOfNode(docs, docs));
    EXPECT_FALSE(KVNTreePaths::treeNodeIsDescendantOfNode(docs, note));

    // The last argument is the position of the folder to search, here DOCS. Results follow the
    // order of the names asked for, not the tree order, and a name that isn't found is left out,
    // so the result can be shorter than the request and must not be matched to it by index.
    const auto found = KVNTreePaths::indexPathsOfNodes(roots, { "OLD", "MISSING", "CHAP1" }, { 0 });
    EXPECT_EQ(found, (std::vector<KVNIndexPath>{ { 0, 1 }, { 0, 0 } }));
}

TEST(TreePaths, CatalogListsTheOutlineInPreOrder)
{
    KVNNodeList roots = BuildTree(kSample);
    // Two spaces per level, with a folder's contents listed before its next sibling. Files and
    // folders are sorted together by name: README follows GAMES because of its letters, not
    // because it is a file.
    const std::vector<std::string> expected = { "DOCS", "  CHAP1", "  OLD", "    NOTE", "GAMES", "  ZORK", "README" };
    EXPECT_EQ(KVNTreePaths::catalog(roots), expected);
}

TEST(TreePaths, InPlaceEditsKeepLinksPathsAndOrder)
{
    KVNNodeList roots = BuildTree(kSample);
    // These raw pointers are used again after the move. That works because editing in place
    // relinks the same node objects instead of making new ones; the tree keeps owning them.
    KVNTreeObject* chap1 = KVNTreePaths::nodeWithPath(roots, "DOCS/CHAP1");
    KVNTreeObject* games = KVNTreePaths::nodeWithPath(roots, "GAMES");
    ASSERT_TRUE(chap1 && games);

    // Move CHAP1 into GAMES, then fix what depends on the place.
    KVNTreePaths::moveNodes(roots, { chap1 }, games);
    // Moving only changes which list holds the node. This step renews the parent links and the
    // stored paths, which the expectations below read, and the sort after it puts CHAP1 before
    // ZORK.
    KVNTreePaths::fixLinksAndPaths(roots);
    KVNTreePaths::sortTree(roots);
    EXPECT_EQ(chap1->parent(), games);
    EXPECT_EQ(chap1->pathName(), "GAMES/CHAP1");
    // After the fix a folder's stored path ends in a slash and a file's doesn't, whereas
    // pathnameAtNode and the lookup by path take DOCS/OLD without one. Mind the difference when
    // comparing the two.
    EXPECT_EQ(games->pathName(), "GAMES/");
    // GAMES is the second entry at the top level, hence 1, and CHAP1 sorts before ZORK, hence 0.
    EXPECT_EQ(KVNTreePaths::indexPathOfNode(roots, chap1), (KVNIndexPath{ 1, 0 }));

    // A folder is never moved into itself.
    KVNTreeObject* docs = KVNTreePaths::nodeWithPath(roots, "DOCS");
    KVNTreePaths::moveNodes(roots, { docs }, KVNTreePaths::nodeWithPath(roots, "DOCS/OLD"));
    // NOTE lies two levels below the folder that was to be moved. Finding it under its old path
    // shows that the refused move left the whole branch in place and didn't detach it from the
    // roots.
    EXPECT_EQ(KVNTreePaths::nodeWithPath(roots, "DOCS/OLD/NOTE") != nullptr, true);

    // Removing a folder and something inside it removes both once.
    KVNTreePaths::removeNodesAtIndexPaths(roots, { { 0 }, { 0, 0 } });
    // Both positions refer to the tree as it was before the call: {0} is DOCS and {0, 0} is OLD
    // inside it. Applied one after the other, the second would hit GAMES/CHAP1, since GAMES
    // becomes entry 0 once DOCS is gone. CHAP1 still being listed shows that this doesn't happen.
    EXPECT_EQ(KVNTreePaths::catalog(roots), (std::vector<std::string>{ "GAMES", "  CHAP1", "  ZORK", "README" }));

    // New nodes built elsewhere go in at the end and take their place once sorted.
    KVNNodeList extra = BuildTree({ { "AAA", false } });
    // A null folder means the top level. The caller has to run the fix and the sort afterwards,
    // just as after a move.
    KVNTreePaths::insertNodes(roots, extra, nullptr);
    KVNTreePaths::fixLinksAndPaths(roots);
    KVNTreePaths::sortTree(roots);
    EXPECT_EQ(roots.front()->fileName(), "AAA");
    EXPECT_EQ(roots.front()->parent(), nullptr);
    EXPECT_EQ(KVNTreePaths::makeUntitledName(2), "Untitled2");
}

/* ---------------------------------------------------------------------------------------------- */
/* Command rules */

TEST(CommandRules, ContextMenuItemsFollowTheClick)
{
    // One click and the menu it should give. Only the tags listed in expected are checked, so a
    // tag missing from a row says nothing about its state.
    struct Case {
        const char* what;
        KVNClickSituation click;
        bool hierarchical;
        bool supported;
        bool readOnly;
        std::map<int, bool> expected;
    };
    // The values say whether a row was clicked, whether that row is in the selection, how many
    // rows are selected, and whether the clicked row is a folder.
    KVNClickSituation file{ true, true, 1, false };
    KVNClickSituation folder{ true, false, 0, true };
    KVNClickSituation multi{ true, true, 3, false };
    KVNClickSituation empty{ false, false, 0, false };
    const Case cases[] = {
        { "single file", file, true, true, false,
          { { 3, true }, { 4, true }, { 6, true }, { 7, true }, { 1, false }, { 5, false } } },
        { "folder with files on the clipboard", folder, true, true, false, { { 1, true }, { 5, true } } },
        { "folder, nothing to paste", folder, true, false, false, { { 1, true }, { 5, false } } },
        { "several selected", multi, true, true, false,
          { { 1, false }, { 2, true }, { 3, true }, { 4, true }, { 5, false }, { 6, true }, { 7, true } } },
        { "empty space on DOS 3.3", empty, false, false, false,
          { { 1, false }, { 2, true }, { 3, false }, { 4, false }, { 6, false }, { 5, false } } },
        { "empty space on ProDOS", empty, true, true, false, { { 1, true }, { 5, true } } },
        { "read-only folder", folder, true, true, true,
          { { 1, false }, { 3, false }, { 5, false }, { 6, false }, { 4, true }, { 2, true } } },
    };
    for (const Case& c : cases) {
        // A new state for each case is essential. The object remembers item states between
        // updates, so a shared one would make the results depend on the order of the rows.
        KVNContextMenuState state;
        state.menuNeedsUpdate(c.click, c.hierarchical, c.supported);
        for (const auto& [tag, on] : c.expected)
            EXPECT_EQ(state.isEnabled(tag, c.readOnly), on) << c.what << ", tag " << tag;
    }
}

TEST(CommandRules, SomeItemsKeepTheirStateFromTheLastShowing)
{
    // One object is used for all three updates on purpose: what is tested is what an update leaves
    // untouched.
    KVNContextMenuState state;
    // After a multiple selection copy is on; a single row then leaves it as it was.
    state.menuNeedsUpdate({ true, true, 2, false }, true, false);
    // A click on a row outside the selection. The update doesn't write the copy item in this case,
    // so the value from the multiple selection must still be there.
    state.menuNeedsUpdate({ true, false, 0, false }, true, false);
    EXPECT_TRUE(state.isEnabled(kTagCopy));
    // Cut stays as the last row click left it when the click hits empty space.
    state.menuNeedsUpdate({ false, false, 0, false }, true, false);
    EXPECT_TRUE(state.isEnabled(kTagCut));
}

TEST(CommandRules, TargetsOfTheContextCommands)
{
    // Two rows are selected here although the click hit none. That separates the commands: copy
    // then acts on the selection, while info acts on nothing.
    const KVNClickSituation none{ false, false, 2, false };
    const KVNClickSituation selectedOne{ true, true, 1, false };
    const KVNClickSituation otherRow{ true, false, 2, false };
    const KVNClickSituation inMulti{ true, true, 3, true };
    const KVNClickSituation folder{ true, false, 0, true };

    EXPECT_EQ(KVNCopyTargets(none), KVNActOn::kSelection);
    EXPECT_EQ(KVNCopyTargets(selectedOne), KVNActOn::kSelection);
    // Clicking a row outside the selection acts on that row alone and ignores the two rows that
    // are selected elsewhere.
    EXPECT_EQ(KVNCopyTargets(otherRow), KVNActOn::kClickedRow);

    EXPECT_EQ(KVNInfoTargets(none), KVNActOn::kNothing);
    EXPECT_EQ(KVNInfoTargets(inMulti), KVNActOn::kSelection);
    EXPECT_EQ(KVNInfoTargets(otherRow), KVNActOn::kClickedRow);

    EXPECT_EQ(KVNPasteTarget(none), KVNFolderTarget::kTopLevel);
    EXPECT_EQ(KVNPasteTarget(folder), KVNFolderTarget::kClickedFolder);
    // A click on a file gives no target: paste doesn't fall back to the folder that holds the
    // file.
    EXPECT_EQ(KVNPasteTarget(selectedOne), KVNFolderTarget::kNothing);

    // The clicked row is a folder here, yet it is part of a selection of three, and that is enough
    // to refuse. The folder below differs in being clicked on its own.
    EXPECT_EQ(KVNCreateDirectoryTarget(inMulti), KVNFolderTarget::kNothing);
    EXPECT_EQ(KVNCreateDirectoryTarget(folder), KVNFolderTarget::kClickedFolder);
    EXPECT_EQ(KVNCreateDirectoryTarget(none), KVNFolderTarget::kTopLevel);
}

TEST(CommandRules, MainMenuDoubleClickTitleAndQuit)
{
    EXPECT_FALSE(KVNValidateMenuAction(KVNMenuAction::kCopy, false, true, false));
    EXPECT_FALSE(KVNValidateMenuAction(KVNMenuAction::kDelete, false, true, false));
    EXPECT_TRUE(KVNValidateMenuAction(KVNMenuAction::kCreateDirectory, false, false, false));
    // Differs from the line above in the last flag only, which alone switches the command off. The
    // two paste checks below form the same kind of pair.
    EXPECT_FALSE(KVNValidateMenuAction(KVNMenuAction::kCreateDirectory, false, false, true));
    // Cut stays off in the main menu even when the other flags are as favourable as they can be;
    // the context menu has its own rule for it.
    EXPECT_FALSE(KVNValidateMenuAction(KVNMenuAction::kCut, true, true, false));
    EXPECT_TRUE(KVNValidateMenuAction(KVNMenuAction::kPaste, false, true, false));
    EXPECT_FALSE(KVNValidateMenuAction(KVNMenuAction::kPaste, false, true, true));

    EXPECT_TRUE(KVNOpensOnDoubleClick(true, "TXT", "$0000"));
    EXPECT_TRUE(KVNOpensOnDoubleClick(true, "GWP", "$5445"));
    // For LBR the type name alone doesn't decide: aux type $8002 opens and $8001 doesn't. TXT and
    // GWP open with the aux types given here.
    EXPECT_TRUE(KVNOpensOnDoubleClick(true, "LBR", "$8002"));
    EXPECT_FALSE(KVNOpensOnDoubleClick(true, "LBR", "$8001"));
    EXPECT_FALSE(KVNOpensOnDoubleClick(true, "BIN", "$2000"));
    // The first flag overrules the type: even TXT doesn't open when it is false.
    EXPECT_FALSE(KVNOpensOnDoubleClick(false, "TXT", ""));
    EXPECT_EQ(KVNHostOpenKindForFileType(0xB0), KVNHostOpenKind::kText);
    EXPECT_EQ(KVNHostOpenKindForFileType(0xE0), KVNHostOpenKind::kArchive);
    EXPECT_EQ(KVNHostOpenKindForFileType(0x06), KVNHostOpenKind::kNone);

    EXPECT_EQ(KVNWindowTitle("disk.po", true), "disk.po - Read Only");
    EXPECT_EQ(KVNWindowTitle("disk.po", false), "disk.po");

    EXPECT_TRUE(KVNMayQuit(false, true, true));   // no document open
    EXPECT_TRUE(KVNMayQuit(true, false, true));   // the key window is no main window
    EXPECT_FALSE(KVNMayQuit(true, true, true));   // its queue is busy
    EXPECT_TRUE(KVNMayQuit(true, true, false));
}

/* ---------------------------------------------------------------------------------------------- */
/* Transfer lists and clashes */

TEST(TransferPlan, ListsPutFoldersBeforeTheirContents)
{
    KVNNodeList roots = BuildTree(kSample);
    KVNTreeObject* docs = KVNTreePaths::nodeWithPath(roots, "DOCS");

    // Deletion needs the opposite order from copying. A folder can be removed only once it is
    // empty, so OLD/NOTE comes before OLD, and DOCS is last.
    std::vector<std::string> deletes;
    KVNTransferPlan::deleteItemAtNode(docs, &deletes);
    EXPECT_EQ(deletes, (std::vector<std::string>{ "DOCS/CHAP1", "DOCS/OLD/NOTE", "DOCS/OLD", "DOCS" }));

    KVNPathLists move;
    // The destination is a prefix that already ends in a slash. Sources and destinations are
    // parallel lists: entry i of one belongs to entry i of the other, so DOCS/OLD/NOTE goes to
    // GAMES/DOCS/OLD/NOTE. Folders come first because they must exist before anything is put into
    // them.
    EXPECT_TRUE(KVNTransferPlan::copyItemAtNode(docs, "GAMES/", &move));
    EXPECT_EQ(move.sources, (std::vector<std::string>{ "DOCS", "DOCS/CHAP1", "DOCS/OLD", "DOCS/OLD/NOTE" }));
    EXPECT_EQ(move.destinations,
              (std::vector<std::string>{ "GAMES/DOCS", "GAMES/DOCS/CHAP1", "GAMES/DOCS/OLD", "GAMES/DOCS/OLD/NOTE" }));

    // A file dropped where it already is lists nothing.
    KVNPathLists same;
    // The prefix DOCS/ plus the name CHAP1 gives the path the file already has. The false result
    // and the empty lists tell the caller that there is nothing to do.
    EXPECT_FALSE(KVNTransferPlan::copyItemAtNode(KVNTreePaths::nodeWithPath(roots, "DOCS/CHAP1"), "DOCS/", &same));
    EXPECT_TRUE(same.empty());

    KVNPathLists toDoc;
    // Only the part from the dragged node downwards is kept. DOCS/OLD/NOTE becomes OLD/NOTE, since
    // the folder above OLD isn't part of the copy.
    KVNTransferPlan::copyItemAtNodeToDocument(KVNTreePaths::nodeWithPath(roots, "DOCS/OLD"), "", &toDoc);
    EXPECT_EQ(toDoc.destinations, (std::vector<std::string>{ "OLD", "OLD/NOTE" }));

    KVNPathLists toHost;
    // The host folder is given without a trailing slash, unlike the prefixes inside an image; the
    // slash is added when the names are joined to it.
    KVNTransferPlan::copyItemAtNodeToHost(KVNTreePaths::nodeWithPath(roots, "GAMES"), "/tmp/x", &toHost);
    EXPECT_EQ(toHost.destinations, (std::vector<std::string>{ "/tmp/x/GAMES", "/tmp/x/GAMES/ZORK" }));
    EXPECT_EQ(toHost.sources, (std::vector<std::string>{ "GAMES", "GAMES/ZORK" }));
}

TEST(TransferPlan, NamesFromImagesStayInsideTheirFolder)
{
    // A name from an image may be legal there and still mean something else to the host. Each dot
    // of the two special names is replaced, so ".." becomes "__", and a slash becomes an
    // underscore so that A/B stays one file. A leading dot followed by other characters is kept.
    const std::pair<std::string, std::string> cases[] = {
        { "README", "README" }, { "..", "__" }, { ".", "_" }, { "", "_" }, { "A/B", "A_B" }, { ".PROFILE", ".PROFILE" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(KVNTransferPlan::safeHostName(in), out) << in;
}

TEST_F(TempDir, HostFoldersAreWalkedWithoutHiddenEntries)
{
    // B is written before A, so the sorted result below can't come from the order in which the
    // files were made.
    WriteFile(fDir + "/DROP/B.TXT", "b");
    WriteFile(fDir + "/DROP/A.TXT", "a");
    WriteFile(fDir + "/DROP/.hidden", "x");
    WriteFile(fDir + "/DROP/._A.TXT", "sidecar");
    WriteFile(fDir + "/DROP/SUB/C.TXT", "c");
    // A hidden folder is skipped together with its contents; config has no dot of its own and
    // would otherwise appear in the list.
    WriteFile(fDir + "/DROP/.git/config", "x");
    KVNPathLists lists;
    // The source is given with a trailing slash, which must be dropped before the last component
    // is taken. Otherwise that component would be empty and DROP would be lost from the
    // destinations.
    KVNTransferPlan::listHostItem(fDir + "/DROP/", "DOCS/", &lists);
    EXPECT_EQ(lists.destinations, (std::vector<std::string>{ "DOCS/DROP", "DOCS/DROP/A.TXT", "DOCS/DROP/B.TXT",
                                                             "DOCS/DROP/SUB", "DOCS/DROP/SUB/C.TXT" }));
    EXPECT_EQ(lists.sources.front(), fDir + "/DROP");
    EXPECT_EQ(lists.sources.back(), fDir + "/DROP/SUB/C.TXT");

    std::vector<std::string> deletes = { "DOCS/DROP", "DOCS/DROP/SUB/C.TXT", "DOCS/DROP/A.TXT", "DOCS/DROP/SUB" };
    // The input has DROP and A.TXT in the wrong order for deleting. The loops below compare each
    // path with all later ones: rfind with position 0 is a test for a prefix, and the added slash
    // keeps a path such as DROP from matching a neighbour that merely begins with the same
    // letters.
    KVNTransferPlan::sortPostOrder(&deletes);
    // Every path comes before the shorter paths that hold it.
    for (size_t i = 0; i < deletes.size(); i++)
        for (size_t j = i + 1; j < deletes.size(); j++)
            EXPECT_NE(deletes[j].rfind(deletes[i] + "/", 0), 0u) << deletes[i] << " before " << deletes[j];
}

TEST(TransferPlan, ClashCheckAsksAsTheRulesSay)
{
    // One clash situation with the replies a user would give. The two lists of indexes count
    // positions in names; a name in neither list is left alone.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> existing;
        std::vector<KVNReplaceReply> answers;
        size_t questions;
        // This and the next flag are checked only when at least one question was asked; in the
        // rows without questions they are fillers.
        bool lastOffersDontReplace;
        bool firstOffersApplyToAll;
        bool abandon;
        std::vector<size_t> copy;
        std::vector<size_t> replace;
    };
    using A = KVNReplaceAnswer;
    // In "each asked", X clashes and is replaced (index 0), Y is free and copied (index 1), and Z
    // clashes and is kept, so it is in neither list. In "stop", X was free, but its index is
    // dropped as well because the whole transfer is abandoned. In the last row x and X have the
    // same key, so the transfer ends without a question.
    const Case cases[] = {
        { "no clash", { "X", "Y" }, {}, {}, 0, false, false, false, { 0, 1 }, {} },
        { "one clash among two", { "X", "Y" }, { "D/X" }, { { A::kReplace, false } }, 1, true, false, false, { 1 }, { 0 } },
        { "one name, one clash", { "X" }, { "D/X" }, { { A::kReplace, false } }, 1, false, false, false, {}, { 0 } },
        { "don't replace", { "X", "Y" }, { "D/X" }, { { A::kDontReplace, false } }, 1, true, false, false, { 1 }, {} },
        { "stop", { "X", "Y" }, { "D/Y" }, { { A::kStop, false } }, 1, true, false, true, {}, {} },
        { "apply to all", { "X", "Y", "Z" }, { "D/X", "D/Y", "D/Z" }, { { A::kDontReplace, true } }, 1, true, true, false,
          {}, {} },
        { "each asked", { "X", "Y", "Z" }, { "D/X", "D/Z" }, { { A::kReplace, false }, { A::kDontReplace, false } }, 2,
          true, true, false, { 1 }, { 0 } },
        { "case-folded duplicates", { "x", "X" }, {}, {}, 0, false, false, true, {}, {} },
    };
    for (const Case& c : cases) {
        std::vector<KVNReplaceQuestion> asked;
        size_t next = 0;
        // Compares full paths: the check joins the prefix D/ to each name before it asks.
        auto exists = [&](const std::string& p) {
            return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end();
        };
        // Stands in for the file system's view of equal names. The cast to unsigned char is needed
        // because toupper is undefined for negative values, which a plain char can hold.
        auto key = [](std::string p) {
            for (char& ch : p)
                ch = (char) toupper((unsigned char) ch);
            return p;
        };
        // Records each question and hands out the replies in order. Once they run out it answers
        // stop, so an unexpected question shows up as a failed count instead of a read past the
        // end of the vector.
        auto ask = [&](const KVNReplaceQuestion& q) {
            asked.push_back(q);
            return next < c.answers.size() ? c.answers[next++] : KVNReplaceReply{ A::kStop, false };
        };
        const KVNClashResult r = KVNTransferPlan::checkForDuplicates(c.names, "D/", exists, key, ask);
        EXPECT_EQ(asked.size(), c.questions) << c.what;
        EXPECT_EQ(r.abandon, c.abandon) << c.what;
        EXPECT_EQ(r.copyFilesIndexes, c.copy) << c.what;
        EXPECT_EQ(r.replaceFilesIndexes, c.replace) << c.what;
        // front and back are undefined on an empty vector, and two of the rows ask nothing.
        if (!asked.empty()) {
            // Offered only when more than one name is transferred: with a single name, not
            // replacing would be the same as stopping.
            EXPECT_EQ(asked.back().offerDontReplace, c.lastOffersDontReplace) << c.what;
            EXPECT_EQ(asked.front().offerApplyToAll, c.firstOffersApplyToAll) << c.what;
            // Only when every clash was asked about is the last question also the last clash. In
            // "apply to all" one question settles three clashes, so the check doesn't apply there.
            if (asked.size() == c.existing.size()) {
                EXPECT_FALSE(asked.back().offerApplyToAll) << c.what << ": the last clash offers no Apply to All";
            }
        }
    }
    EXPECT_EQ(KVNReplaceMessage("X"), "An older item named \u201CX\u201D already exists at this location. Do you want "
                                      "to replace it with the newer one you\u2019re moving?");
}

/* ---------------------------------------------------------------------------------------------- */
/* Progress */

TEST(ProgressState, CopiesShowShareWrittenAndATimeThatNeverGrows)
{
    // The clock is a variable captured by reference. The test moves time by assigning to it, so
    // the estimates are exact and nothing has to wait.
    double now = 100.0;
    KVNProgressState p([&]() { return now; });
    p.startTwirling();
    EXPECT_TRUE(p.isIndeterminate);
    EXPECT_EQ(p.message, "Calculating...");
    p.stopTwirling();
    // Three entries of 1024 bytes. Both totals must be known before the copy begins, since shares
    // and estimates are worked out against them.
    p.didUpdateTotalSize(3072);
    p.didUpdateTotalCount(3);
    p.didBeginFileCopyOperations();
    // Without any bytes written there is no rate to reckon with, so the time holds a marker value
    // and its text is empty rather than a made-up figure.
    EXPECT_EQ(p.remainingTime, KVNProgressState::kInitialRemainingTime);
    EXPECT_EQ(p.remainingTimeText(), "");
    now = 101.0;
    p.didUpdateCopyFileCount(1);
    p.didUpdateBytesWritten(1024);
    // 1024 of 3072 bytes is a third. They took one second, so the remaining 2048 bytes need about
    // two seconds at that rate.
    EXPECT_NEAR(p.progress, 33.333, 0.01);
    EXPECT_EQ(p.message, "1.0 K of 3.0 K written");
    EXPECT_EQ(p.action, "Copied 1 file(s)...");
    EXPECT_NEAR(p.remainingTime, 2.0, 0.001);
    EXPECT_EQ(p.remainingTimeText(), "About 2 seconds left");
    // A slow second entry would raise the estimate; the shown time stays. Its count, handed over
    // after its bytes, shows at once.
    now = 111.0;
    // Bytes are passed as increments, so this makes 2048 in total, whereas the file counts are
    // passed as running totals. After 11 seconds an average over the whole copy would give 5.5
    // seconds for the last 1024 bytes; the shown time may only fall, so it stays at 2.
    p.didUpdateBytesWritten(1024);
    EXPECT_NEAR(p.remainingTime, 2.0, 0.001);
    EXPECT_EQ(p.action, "Copied 1 file(s)...");
    p.didUpdateCopyFileCount(2);
    EXPECT_EQ(p.action, "Copied 2 file(s)...");
    // Only two entries and 2048 bytes were reported. Ending the copy still sets the bar to 100,
    // and the closing text takes its 3 from the total count, not from the files reported so far.
    p.didEndFileCopyOperations();
    EXPECT_EQ(p.progress, 100);
    EXPECT_EQ(p.remainingTime, 0);
    EXPECT_EQ(p.action, "Finish copying 3 file(s)");
    EXPECT_EQ(p.message, "Copying Done...");
}

TEST(ProgressState, NothingToCopyKeepsTheBarIndeterminate)
{
    KVNProgressState p([]() { return 5.0; });
    p.didUpdateTotalSize(0);
    p.didBeginFileCopyOperations();
    // With a total of zero there is no share to compute: the division would be by zero. The bar
    // stays indeterminate and the time keeps its initial marker.
    p.didUpdateBytesWritten(0);
    EXPECT_TRUE(p.isIndeterminate);
    EXPECT_EQ(p.remainingTime, KVNProgressState::kInitialRemainingTime);
}

TEST(ProgressState, DeletesCountEntriesAndCancelResets)
{
    double now = 0;
    KVNProgressState p([&]() { return now; });
    p.didBeginFileDeleteOperations();
    p.didUpdateTotalCount(4);
    // A count of zero is no progress yet, so it doesn't switch the bar to a fixed share. The first
    // real count does.
    p.didUpdateDeleteFileCount(0);
    EXPECT_TRUE(p.isIndeterminate);
    now = 1;
    p.didUpdateDeleteFileCount(1);
    EXPECT_EQ(p.action, "Deleted 1 file(s)...");
    // Deleting has no byte sizes, so the share is taken from entries: 1 of 4.
    EXPECT_DOUBLE_EQ(p.progress, 25.0);
    EXPECT_FALSE(p.isIndeterminate);
    p.didEndDeleteOperations();
    EXPECT_EQ(p.action, "Finish deleting 4 file(s)");
    EXPECT_EQ(p.message, "Please wait...");
    // Cancelling is accepted even after the end was reported. It drops the reached share and
    // clears the time, so no estimate outlives the operation.
    p.didCancel();
    EXPECT_EQ(p.action, "Cancelling file operations...");
    EXPECT_TRUE(p.isIndeterminate);
    EXPECT_EQ(p.remainingTime, 0);
}

/* ---------------------------------------------------------------------------------------------- */
/* Property windows */

TEST(PropertyLogic, InfoWindowShowsTheAppleIIWayOnProDOS)
{
    // The numbers are a ProDOS text file with aux type $2000 and access 0xC3, which has the
    // destroy, rename, write and read bits set.
    FileAttributes attrs;
    attrs.fileTypes = 0x04;
    attrs.auxTypes = 0x2000;
    attrs.filePermissions = 0xC3;
    KVNInfoWindowLogic info;
    info.load(attrs, DiskImg::kFormatProDOS, false);
    EXPECT_FALSE(info.hfsCheckBoxEnabled);
    const KVNTypeView view = info.editor.updateOptions();
    EXPECT_FALSE(view.macWay);
    // The popup row is the file type itself, so the value can be used directly as an index into
    // gFileTypeNames. Rows must therefore never be left out or reordered.
    EXPECT_EQ(view.fields.popupIndex, 0x04);
    EXPECT_EQ(std::string(gFileTypeNames[view.fields.popupIndex]), "TXT");
    EXPECT_EQ(view.fields.auxText, "2000");

    // Nothing changed: nothing to store.
    bool ok = false;
    std::string why;
    // An empty result has two meanings, and ok tells them apart: true means that nothing was
    // changed, false means that a field could not be read. The comparison is with the values given
    // to load, which has to come first.
    EXPECT_FALSE(info.applyChanges(0xC3, view.fields, &ok, &why).has_value());
    EXPECT_TRUE(ok);

    // BIN $0300 with write access taken away.
    KVNTypeFields fields = view.fields;
    fields.popupIndex = 0x06;
    fields.auxText = "0300";
    // 0xC1 is 0xC3 without bit 0x02, the write bit. In the access text below only d, n and r
    // remain, each in its fixed place, with dashes for the bits that are off.
    auto applied = info.applyChanges(0xC1, fields, &ok, &why);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->toStore.fileTypes, 0x06u);
    EXPECT_EQ(applied->toStore.auxTypes, 0x0300u);
    EXPECT_EQ(applied->toStore.filePermissions, 0xC1u);
    EXPECT_EQ(applied->texts.fileTypes, "BIN");
    EXPECT_EQ(applied->texts.auxTypes, "$0300");
    EXPECT_EQ(applied->accessText, "dn---r");

    // An aux type without hexadecimal digits cannot be read.
    fields.auxText = "";
    EXPECT_FALSE(info.applyChanges(0xC1, fields, &ok, &why).has_value());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(why.empty());
}

TEST(PropertyLogic, InfoWindowKeepsHFSCodesWhereTheyWereNotChanged)
{
    FileAttributes attrs;
    // On HFS the same two fields hold the type and creator codes as four packed characters,
    // instead of a one-byte type and a two-byte aux type.
    attrs.fileTypes = MakeFourCC('T', 'E', 'X', 'T');
    attrs.auxTypes = MakeFourCC('t', 't', 'x', 't');
    attrs.filePermissions = 0xE3;
    KVNInfoWindowLogic info;
    info.load(attrs, DiskImg::kFormatMacHFS, false);
    EXPECT_TRUE(info.hfsCheckBoxEnabled);
    EXPECT_TRUE(info.hfsCheckBoxOn);
    KVNTypeView view = info.editor.updateOptions();
    EXPECT_TRUE(view.macWay);
    EXPECT_EQ(view.fields.typeCodeText, "TEXT");
    EXPECT_EQ(view.fields.creatorCodeText, "ttxt");

    bool ok = false;
    std::string why;
    KVNTypeFields fields = view.fields;
    // Only the creator is edited. The type code must come back exactly as loaded, not rebuilt from
    // the Apple II view, which couldn't express it.
    fields.creatorCodeText = "Rich";
    auto applied = info.applyChanges(0xE3, fields, &ok, &why);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->toStore.fileTypes, MakeFourCC('T', 'E', 'X', 'T'));
    EXPECT_EQ(applied->toStore.auxTypes, MakeFourCC('R', 'i', 'c', 'h'));

    // Only the access changes: the codes stay.
    KVNInfoWindowLogic again;
    again.load(attrs, DiskImg::kFormatMacHFS, false);
    applied = again.applyChanges(0xC3, again.editor.updateOptions().fields, &ok, &why);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->toStore.fileTypes, MakeFourCC('T', 'E', 'X', 'T'));
    EXPECT_EQ(applied->toStore.auxTypes, MakeFourCC('t', 't', 'x', 't'));
    EXPECT_EQ(applied->toStore.filePermissions, 0xC3u);

    EXPECT_EQ(KVNTypeEditor::fourCharCode("BINA"), 0x42494E41u);
    EXPECT_EQ(KVNTypeEditor::fourCharCode("AB"), MakeFourCC('A', 'B', ' ', ' '));

    // A read-only document offers nothing to change.
    KVNInfoWindowLogic readOnly;
    readOnly.load(attrs, DiskImg::kFormatMacHFS, true);
    EXPECT_FALSE(readOnly.controlsEnabled);
    EXPECT_FALSE(readOnly.hfsCheckBoxEnabled);
}

TEST(PropertyLogic, ChangeWindowStartsPerFileSystem)
{
    // This window has no file to load from, so begin supplies starting values that depend on the
    // file system alone.
    KVNChangeWindowLogic dos;
    dos.begin(DiskImg::kFormatDOS33);
    EXPECT_FALSE(dos.hfsCheckBoxEnabled);
    KVNTypeView view = dos.editor.updateOptions();
    EXPECT_EQ(view.fields.popupIndex, 0x06);
    EXPECT_EQ(view.fields.auxText, "0000");
    std::string why;
    auto values = dos.valuesToStore(view.fields, false, &why);
    ASSERT_TRUE(values.has_value());
    // The pair holds the file type first and the aux type second.
    EXPECT_EQ(*values, std::make_pair(0x06u, 0u));
    // Neither character is a hexadecimal digit, so there is no value to store; the text is refused
    // instead of being read as zero.
    view.fields.auxText = "zz";
    EXPECT_FALSE(dos.valuesToStore(view.fields, false, &why).has_value());

    KVNChangeWindowLogic hfs;
    hfs.begin(DiskImg::kFormatMacHFS);
    EXPECT_TRUE(hfs.hfsCheckBoxEnabled && hfs.hfsCheckBoxOn);
    view = hfs.editor.updateOptions();
    EXPECT_EQ(view.fields.typeCodeText, "BINA");
    EXPECT_EQ(view.fields.creatorCodeText, "pdos");
    values = hfs.valuesToStore(view.fields, true, &why);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->first, MakeFourCC('B', 'I', 'N', 'A'));

    // Switching ways keeps what was typed in the other way.
    ASSERT_TRUE(hfs.editor.switchWay(false, view.fields, &why));
    view = hfs.editor.updateOptions();
    EXPECT_FALSE(view.macWay);
    EXPECT_TRUE(view.popupFilled);
    EXPECT_EQ(view.fields.popupIndex, 0x06);
}

TEST(PropertyLogic, VolumeNameWindowPerFileSystem)
{
    // DOS 3.3 has a volume number but no volume name. The number is taken from the digits at the
    // end of DOS254, and only its field can be edited.
    KVNRenameSetup dos = KVNRenameWindowLogic::editVolumeName(DiskImg::kFormatDOS33, "DOS254");
    EXPECT_FALSE(dos.nameEnabled);
    EXPECT_TRUE(dos.numberEnabled && dos.focusNumber);
    EXPECT_EQ(dos.numberText, "254");
    // Both texts are always passed, and the file system decides which one counts: the number for
    // DOS 3.3, the name for ProDOS. The other is ignored, whatever it holds.
    EXPECT_EQ(KVNRenameWindowLogic::textToStore(DiskImg::kFormatDOS33, "ignored", "17"), "17");

    KVNRenameSetup prodos = KVNRenameWindowLogic::editVolumeName(DiskImg::kFormatProDOS, "WORK");
    EXPECT_TRUE(prodos.nameEnabled);
    EXPECT_FALSE(prodos.numberEnabled);
    EXPECT_EQ(prodos.nameText, "WORK");
    EXPECT_EQ(KVNRenameWindowLogic::textToStore(DiskImg::kFormatProDOS, "NEW", "1"), "NEW");

    KVNRenameSetup cpm = KVNRenameWindowLogic::editVolumeName(DiskImg::kFormatCPM, "");
    // CP/M has neither a volume name nor a number to edit, so the button that would store a change
    // is off as well.
    EXPECT_FALSE(cpm.nameEnabled || cpm.numberEnabled || cpm.changeEnabled);
}

TEST(PropertyLogic, NewImageChoicesAndLimits)
{
    KVNNewImageChoices prodos = KVNNewPlatterLogic::choicesFor("ProDOS", false);
    EXPECT_EQ(prodos.formats, (std::vector<std::string>{ "2IMG (.2mg)", "ProDOS-ordered (.po)", "Sim //e HDV",
                                                          "Nibble (.nib)", "WOZ 2, 5.25-inch (.woz)",
                                                          "WOZ 2, 3.5-inch (.woz)" }));
    // Nibble disks are 5.25-inch: not offered where no 140 KB volume is made.
    EXPECT_EQ(KVNNewPlatterLogic::choicesFor("HFS", false).formats,
              (std::vector<std::string>{ "2IMG (.2mg)", "ProDOS-ordered (.po)", "Sim //e HDV",
                                         "WOZ 2, 3.5-inch (.woz)" }));
    EXPECT_EQ(prodos.sizes.size(), 4u);
    EXPECT_TRUE(prodos.sizeCheckBoxEnabled);
    EXPECT_FALSE(prodos.sizeFieldEditable);
    // The flag says that the size is typed instead of chosen, which is why the list of sizes is
    // then empty.
    EXPECT_TRUE(KVNNewPlatterLogic::choicesFor("ProDOS", true).sizes.empty());
    EXPECT_TRUE(KVNNewPlatterLogic::choicesFor("HFS", true).sizeFieldEditable);
    KVNNewImageChoices dos = KVNNewPlatterLogic::choicesFor("DOS 3.3", true);
    EXPECT_EQ(dos.formats,
              (std::vector<std::string>{ "DOS-ordered (.do)", "Nibble (.nib)", "WOZ 2, 5.25-inch (.woz)" }));
    // DOS 3.3 is asked for with a typed size here, but its disks come in one size. The check box
    // is disabled and the typed size cleared, so the flag has no effect.
    EXPECT_TRUE(dos.volumeNumberEditable && dos.clearsSpecifiedSize && !dos.sizeCheckBoxEnabled);
    EXPECT_EQ(KVNNewPlatterLogic::choicesFor("Pascal", false).sizes, (std::vector<std::string>{ "140 KB", "800 KB" }));

    // A request and the plan it should lead to. Blocks are 512 bytes, so 140 KB is 280 blocks, 800
    // KB is 1600 and 32 MB is 65536. An alert is expected exactly where the planned size differs
    // from the one asked for.
    struct Case {
        const char* what;
        KVNNewImageRequest req;
        uint32_t blocks;
        size_t alerts;
        const char* extension;
        uint32_t fsFormat;
    };
    // Name and folder are the same in each request, so the expected path varies only in its
    // extension.
    auto req = [](const char* fs, const char* format, const char* size, bool specified, uint64_t blocks) {
        KVNNewImageRequest r;
        r.fileSystem = fs;
        r.format = format;
        r.size = size;
        r.sizeSpecified = specified;
        r.specifiedBlocks = blocks;
        r.name = "NEWVOL";
        r.location = "/somewhere";
        return r;
    };
    // The smaller of two limits wins. HFS alone allows 4194303 blocks, yet 100000 blocks in an HDV
    // file are cut to 65536. Formats that copy a physical disk have one size and can also raise
    // the request: 140 KB in a 3.5-inch WOZ becomes 1600 blocks, with an alert.
    const Case cases[] = {
        { "ProDOS over the limit", req("ProDOS", "ProDOS-ordered (.po)", "", true, 70000), 65536, 1, "po", DiskImg::kFormatProDOS },
        { "ProDOS 32 MB HDV", req("ProDOS", "Sim //e HDV", "32 MB", false, 0), 65536, 0, "hdv", DiskImg::kFormatProDOS },
        { "HFS over the limit", req("HFS", "2IMG (.2mg)", "", true, 5000000), 4194303, 1, "2mg", DiskImg::kFormatMacHFS },
        { "HFS big in HDV", req("HFS", "Sim //e HDV", "", true, 100000), 65536, 1, "hdv", DiskImg::kFormatMacHFS },
        { "DOS 3.3", req("DOS 3.3", "DOS-ordered (.do)", "140 KB", false, 0), 280, 0, "do", DiskImg::kFormatDOS33 },
        { "Pascal 800 KB", req("Pascal", "ProDOS-ordered (.po)", "800 KB", false, 0), 1600, 0, "po", DiskImg::kFormatPascal },
        { "HFS 3.5-inch WOZ", req("HFS", "WOZ 2, 3.5-inch (.woz)", "800 KB", false, 0), 1600, 0, "woz", DiskImg::kFormatMacHFS },
        { "WOZ made in its one size", req("ProDOS", "WOZ 2, 3.5-inch (.woz)", "140 KB", false, 0), 1600, 1, "woz", DiskImg::kFormatProDOS },
        { "DOS 3.3 5.25-inch WOZ", req("DOS 3.3", "WOZ 2, 5.25-inch (.woz)", "140 KB", false, 0), 280, 0, "woz", DiskImg::kFormatDOS33 },
        { "5.25-inch WOZ in its one size", req("ProDOS", "WOZ 2, 5.25-inch (.woz)", "800 KB", false, 0), 280, 1, "woz", DiskImg::kFormatProDOS },
        { "nibble disk in its one size", req("ProDOS", "Nibble (.nib)", "", true, 1600), 280, 1, "nib", DiskImg::kFormatProDOS },
    };
    for (const Case& c : cases) {
        const KVNNewImagePlan plan = KVNNewPlatterLogic::newPlatter(c.req);
        EXPECT_EQ(plan.blockCount, c.blocks) << c.what;
        EXPECT_EQ(plan.alerts.size(), c.alerts) << c.what;
        EXPECT_EQ(plan.extension, c.extension) << c.what;
        EXPECT_EQ(plan.attrs.fsFormat, c.fsFormat) << c.what;
        EXPECT_EQ(plan.path, std::string("/somewhere/NEWVOL.") + c.extension) << c.what;
        for (const auto& alert : plan.alerts)
            EXPECT_EQ(alert.first, "Invalid block count") << c.what;
    }
    KVNNewImageRequest dosReq = req("DOS 3.3", "DOS-ordered (.do)", "140 KB", false, 0);
    dosReq.volumeNumber = 17;
    const KVNNewImagePlan dosPlan = KVNNewPlatterLogic::newPlatter(dosReq);
    EXPECT_EQ(dosPlan.attrs.dos33Volume, 17u);
    EXPECT_EQ(dosPlan.attrs.sectorOrder, (uint32_t) DiskImg::kSectorOrderDOS);
    EXPECT_EQ(dosPlan.attrs.fileFormat, (uint32_t) DiskImg::kFileFormatUnadorned);
    EXPECT_EQ(dosPlan.attrs.createFormat, "do");
    // The same request with only the container changed: the sector order goes from DOS to
    // physical, because the order belongs to the container and not to the file system.
    dosReq.format = "WOZ 2, 5.25-inch (.woz)";
    const KVNNewImagePlan wozPlan = KVNNewPlatterLogic::newPlatter(dosReq);
    EXPECT_EQ(wozPlan.attrs.createFormat, "woz");  // the nibble row, not the 3.5-inch one
    EXPECT_EQ(wozPlan.attrs.sectorOrder, (uint32_t) DiskImg::kSectorOrderPhysical);
    EXPECT_EQ(KVNNewPlatterLogic::initialLocation("", "/home/u/Desktop", "/cwd"), "/home/u/Desktop");
}

/* The file dialogs offer exactly the extensions the library's tables open and create. */
TEST(PropertyLogic, DialogFiltersListTheTables)
{
    // Takes the text between the first opening and the last closing bracket and splits it at
    // spaces, so "Images (*.po *.do)" gives two patterns. This works only for a filter with a
    // single bracketed group.
    auto patterns = [](const std::string& filter) {
        const size_t open = filter.find('('), close = filter.rfind(')');
        std::vector<std::string> out;
        std::istringstream words(filter.substr(open + 1, close - open - 1));
        for (std::string w; words >> w;)
            out.push_back(w);
        return out;
    };
    std::vector<std::string> openable;
    size_t count = 0;
    const DiskImgLib::ExtensionFacts* pExts = DiskImgLib::ExtensionTable(&count);
    for (size_t i = 0; i < count; i++)
        openable.push_back(std::string("*.") + pExts[i].ext);
    // The outer formats are appended after the plain extensions. The vectors are compared element
    // by element, so the filter must keep this order too.
    const DiskImgLib::OuterFacts* pOuter = DiskImgLib::OuterTable(&count);
    for (size_t i = 0; i < count; i++)
        openable.push_back(std::string("*.") + pOuter[i].ext);
    EXPECT_EQ(patterns(KVNFileFilters::openImageFilter()), openable);

    std::vector<std::string> creatable;
    const DiskImgLib::CreateFacts* pCreate = DiskImgLib::CreateTable(&count);
    for (size_t i = 0; i < count; i++) {
        for (const char* ext : pCreate[i].extensions) {
            // A row's unused extension slots are null, and building a string from a null pointer
            // is undefined, hence the test before the concatenation.
            const std::string pattern = ext != nullptr ? std::string("*.") + ext : "";
            // Refused rows can't be created, so the dialog must not offer them. Several rows may
            // share an extension; it is listed once, at its first appearance.
            if (ext != nullptr && pCreate[i].refusal == nullptr &&
                std::find(creatable.begin(), creatable.end(), pattern) == creatable.end())
                creatable.push_back(pattern);
        }
    }
    EXPECT_EQ(patterns(KVNFileFilters::newImageFilter()), creatable);
    // Nothing reads these yet, so nothing offers them; WOZ images are read and made.
    EXPECT_EQ(std::count(openable.begin(), openable.end(), "*.woz"), 1);
    // Several containers share this extension, one per disk size, so a count of exactly 1 also
    // shows that duplicates were dropped.
    EXPECT_EQ(std::count(creatable.begin(), creatable.end(), "*.woz"), 1);
    for (const char* unread : { "*.iso" }) {
        EXPECT_EQ(std::count(openable.begin(), openable.end(), unread), 0) << unread;
        EXPECT_EQ(std::count(creatable.begin(), creatable.end(), unread), 0) << unread;
    }
}

TEST(SaveAsChoices, OfferExactlyTheContainersThatHoldTheVolume)
{
    const std::string dir = testimages::MakeTempDir();
    struct Case {
        const char* name;
        std::string path;
        bool nibbleOffered;
    } cases[] = {
        { "140K DOS disk", dir + "/dos.do", true },
        { "800K ProDOS disk", dir + "/big.po", false },
    };
    // The image makers return an error text, empty on success, so a failure prints its reason in
    // the test output.
    ASSERT_EQ(testimages::MakeDOS33Image(cases[0].path, 254, {}), "");
    ASSERT_EQ(testimages::MakeProDOSImage(cases[1].path, "BIG", 1600, {}), "");
    for (const Case& c : cases) {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(c.path.c_str(), '/', true), DiskImgLib::kDIErrNone) << c.name;
        // The containers depend on the size and the file system found in the image, so it has to
        // be opened and analysed, in this order, before they are asked for.
        ASSERT_EQ(img.AnalyzeImage(), DiskImgLib::kDIErrNone) << c.name;
        const std::vector<const DiskImgLib::CreateFacts*> rows = DiskImgLib::ContainersForVolume(img);
        const std::vector<KVNSaveAsChoice> choices = KVNSaveAsChoices(img);
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(choices.size(), rows.size()) << c.name;
        bool nibble = false;
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(choices[i].formatName, rows[i]->name) << c.name;
            const std::string label = rows[i]->title != nullptr ? rows[i]->title : rows[i]->name;
            // Only the beginning is compared: label, opening bracket and first extension. A row
            // with more extensions lists them after that.
            EXPECT_EQ(choices[i].filter.rfind(label + " (*." + rows[i]->extensions[0], 0), 0u) << choices[i].filter;
            nibble = nibble || choices[i].formatName == "nib";
        }
        // A nibble image holds a 5.25-inch disk, which fits the 140K volume but not the 800K one.
        EXPECT_EQ(nibble, c.nibbleOffered) << c.name;
        EXPECT_TRUE(std::any_of(choices.begin(), choices.end(), [](const KVNSaveAsChoice& ch) {
            return ch.formatName == "2mg" && ch.filter == "2IMG (.2mg) (*.2mg *.2img)";
        })) << c.name;
    }
    testimages::RemoveTree(dir);
}

TEST(SaveAsChoices, TheTypedNameOrTheChosenContainerNamesTheTarget)
{
    // The label already contains brackets of its own. The extensions are therefore held as a
    // separate list, and the first of them is the default.
    const KVNSaveAsChoice po{ "ProDOS-ordered (.po) (*.po *.dsk)", "po", { "po", "dsk" } };
    struct Case {
        const char* typed;
        const char* path;
        const char* format;
    } cases[] = {
        { "/d/copy", "/d/copy.po", "po" },          // no extension: the chosen container's first
        { "/d/copy.", "/d/copy.po", "po" },
        { "/d/copy.DSK", "/d/copy.DSK", "po" },     // one of the chosen container's: the chosen row
        { "/d/copy.2mg", "/d/copy.2mg", "" },       // another container's: written by its extension
        { "/d/copy.po.gz", "/d/copy.po.gz", "" },   // an outer layer too
        { "/d.x/copy", "/d.x/copy.po", "po" },      // a dot in a folder is no extension
        { "/d/.hidden", "/d/.hidden.po", "po" },
    };
    for (const Case& c : cases) {
        // The second value names the container row to write. When it is empty, the extension in
        // the path decides. Extensions match without regard to case, but the path keeps what was
        // typed: copy.DSK stays in capitals and still selects po.
        const auto [path, format] = KVNSaveAsTarget(c.typed, po);
        EXPECT_EQ(path, c.path) << c.typed;
        EXPECT_EQ(format, c.format) << c.typed;
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* The log file */

TEST_F(TempDir, LogFolderIsMadeAndTheLogAppendsAndClears)
{
    std::string alert;
    // This call also makes the folder when it is missing, so the log can be opened straight away.
    auto path = KVNAppLog::urlOfLogFile(fDir, &alert);
    ASSERT_TRUE(path.has_value()) << alert;
    EXPECT_EQ(*path, fDir + "/Korvane/messages.log");
    EXPECT_TRUE(fs::is_directory(fDir + "/Korvane"));

    // Each pass plays one start of the program with its own stream and log object. The file from
    // the first pass must survive the second.
    for (int run = 0; run < 2; run++) {
        // A temporary stream takes the place of a real one. Once the log is open, what is printed
        // to the stream lands in the log file.
        FILE* stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        KVNAppLog log(stream);
        ASSERT_TRUE(log.open(*path));
        fprintf(stream, "line %d\n", run);
        // The log works on this stream, so it is closed before the stream is. Closing also brings
        // the buffered text to disk, which the size check after the loop relies on.
        log.close();
        fclose(stream);
    }
    EXPECT_EQ(fs::file_size(*path), 14u);  // the second start appended

    FILE* stream = tmpfile();
    KVNAppLog log(stream);
    ASSERT_TRUE(log.open(*path));
    // Clearing empties the file while the stream stays open and usable. The later size of 6 shows
    // that writing starts again at the beginning and not at the old end, 14 bytes in.
    EXPECT_TRUE(log.clear());
    EXPECT_EQ(fs::file_size(*path), 0u);
    fprintf(stream, "after\n");
    // Output to a file is buffered, so without the flush the size read next could still be 0.
    log.flush();
    EXPECT_EQ(fs::file_size(*path), 6u);
    log.close();
    fclose(stream);
}

TEST_F(TempDir, APlainFileInPlaceOfTheLogFolderIsReported)
{
    // The name of the folder is taken by a file, so no folder can be made there. The file must be
    // reported and no path returned.
    WriteFile(fDir + "/Korvane", "not a folder");
    std::string alert;
    EXPECT_FALSE(KVNAppLog::urlOfLogFile(fDir, &alert).has_value());
    EXPECT_NE(alert.find("A file (not folder) with the name \"Korvane\" exists at the location\n" + fDir), std::string::npos);
}

int main(int argc, char** argv)
{
    // A C program starts in the plain C locale; this call adopts the settings of the environment
    // for the whole run.
    setlocale(LC_ALL, "");
    // Discards the messages the model would log, so they don't mix with the test results. It has
    // to be set before the first test runs.
    SetLogSink([](const std::string&) {});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
