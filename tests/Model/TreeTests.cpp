/*
 * Tree building from catalog records, node texts and ordering.
 */
#include "KVNTree.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using DiskImgLib::DiskImg;

namespace {

// Builds catalog records from short descriptions, turns them into nodes and checks the tree that
// KVNTree makes of them. Nodes fills one DataRecord per Rec, KVNTree::build links the nodes into
// folders, and Flatten with Walk reduces the result to a list of path names that can be compared
// in one step. Other tests look at single nodes: their texts, folder lookup and creation, copying,
// and sorting in a large folder.
struct Rec {
    std::string path;
    // The tests fill these fields by position, so their order matters: path, leaf flag, type, aux
    // type, access, length.
    bool isLeaf;
    // Used for files only; Nodes gives every folder type 0x0F.
    uint32_t type = 0x06;
    uint32_t aux = 0;
    uint32_t access = 0xC3;
    uint64_t length = 0;
};

/* Nodes for records in order, as the document makes them. */
std::vector<std::shared_ptr<KVNTreeObject>> Nodes(const std::vector<Rec>& recs, uint32_t format = DiskImg::kFormatProDOS)
{
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    for (const Rec& r : recs) {
        // The record only points at this string, which ends with the loop pass, so the node has to
        // take its own copy of the name. The local copy is also needed because data() on the const
        // r.path would not give a writable pointer.
        std::string path = r.path;
        // Zeroes the fields that aren't set below, so no node is built from leftover memory.
        DataRecord rec = {};
        rec.pathName = path.data();
        rec.fileType = r.isLeaf ? r.type : 0x0F;
        rec.auxType = r.aux;
        rec.isLeaf = r.isLeaf;
        rec.createWhen = 86400 * 365;
        rec.modWhen = 86400 * 400;
        rec.fsFormat = format;
        rec.totalLength = r.length;
        rec.access = r.access;
        nodes.push_back(KVNTreeObject::treeObjectWithRecord(&rec));
    }
    return nodes;
}

/* The tree as "path" lines in pre-order. */
void Walk(const KVNTreeObject* node, std::vector<std::string>* out)
{
    out->push_back(node->pathName());
    // Children are visited in stored order, so the expected lists check sorting as well as
    // nesting.
    for (size_t i = 0; i < node->countOfChildren(); i++)
        Walk(node->childAt(i), out);
}

std::vector<std::string> Flatten(const std::vector<std::shared_ptr<KVNTreeObject>>& roots)
{
    std::vector<std::string> out;
    for (const auto& r : roots)
        Walk(r.get(), &out);
    return out;
}

TEST(Tree, BuildsFoldersFromRecords)
{
    struct Case {
        const char* name;
        std::vector<Rec> recs;
        std::vector<std::string> expect;
    } cases[] = {
        { "nested", { { "DOCS", false }, { "DOCS/OLD", false }, { "DOCS/OLD/NOTE", true } },
          { "DOCS/", "DOCS/OLD/", "DOCS/OLD/NOTE" } },
        { "top-level file", { { "FILE", true } }, { "FILE" } },
        { "volume prefix without record", { { "_V/X", true }, { "_V/Y", true } }, { "/_V/", "_V/X", "_V/Y" } },
        { "folder and file of one name", { { "A", true }, { "A", false }, { "A/B", true } }, { "A", "A/", "A/B" } },
        { "order", { { "gamma", true }, { "beta", true }, { "Alpha", true } }, { "Alpha", "beta", "gamma" } },
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<KVNTreeObject>> roots = KVNTree::build(Nodes(c.recs));
        EXPECT_EQ(Flatten(roots), c.expect) << c.name;
        for (const auto& r : roots)
            EXPECT_EQ(r->parentObject(), nullptr) << c.name;
    }
}

/* Nodes for records with path, name and kind only, as a listing makes them. */
std::vector<std::shared_ptr<KVNTreeObject>> ListingNodes(const std::vector<Rec>& recs)
{
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    for (const Rec& r : recs) {
        std::string path = r.path;
        DataRecord rec = {};
        rec.pathName = path.data();
        rec.isLeaf = r.isLeaf;
        nodes.push_back(KVNTreeObject::listingObjectWithRecord(&rec));
    }
    return nodes;
}

/*
 * Records in a scrambled order over a few folders, some of them folder records that come after
 * their files, names differing only in case, and every 13th name ending in the given bytes.
 */
std::vector<Rec> MixedRecords(int count, const std::string& suffix)
{
    std::vector<Rec> mixed;
    for (int i = 0; i < count; i++) {
        const int k = (i * 7919) % count;
        const std::string folder = "D" + std::to_string(k % 5) + (k % 3 == 0 ? "/S" + std::to_string(k % 4) : "");
        mixed.push_back({ folder + "/" + (k % 2 ? "f" : "F") + std::to_string(k % 7) + (k % 13 ? "" : suffix), k % 11 != 0 });
        if (k % 17 == 0)
            mixed.push_back({ folder, false });
    }
    return mixed;
}

TEST(Tree, BuildOrdersAsAddingNodesOneByOne)
{
    // Names that fold to the same key keep their arrival order; a folder record that comes after
    // its files, or beside a file of its name, gets what a walk from the root finds first.
    const std::vector<Rec> mixed = MixedRecords(300, "");
    const struct Case {
        const char* name;
        std::vector<Rec> recs;
    } cases[] = {
        { "case variants", { { "b", true }, { "B", true }, { "a", true }, { "A", true }, { "aB", true }, { "Ab", true } } },
        { "folder after its files", { { "D/X", true }, { "D", false }, { "D/Y", true }, { "D/X", false } } },
        { "file and folder of one name", { { "A", true }, { "A", false }, { "A/B", true }, { "a", false } } },
        { "deep and unsorted", { { "Z/Y/X", true }, { "Z/A", true }, { "A/Z", true }, { "Z", false }, { "A", false } } },
        { "mixed", mixed },
    };
    for (const Case& c : cases) {
        std::shared_ptr<KVNTreeObject> root = KVNTreeObject::rootTreeObject();
        for (const auto& node : Nodes(c.recs))
            ASSERT_TRUE(node->addToRootObject(root.get())) << c.name;
        std::vector<std::string> oneByOne;
        for (size_t i = 0; i < root->countOfChildren(); i++)
            Walk(root->childAt(i), &oneByOne);
        EXPECT_EQ(Flatten(KVNTree::build(Nodes(c.recs))), oneByOne) << c.name;
        EXPECT_EQ(Flatten(KVNTree::build(ListingNodes(c.recs))), oneByOne) << c.name;
    }
}

/* Each node of a tree in pre-order as "depth|path|name|kind|record", the record its index in nodes (-1 made up). */
void Describe(const KVNTreeObject* node, int depth, const std::vector<std::shared_ptr<KVNTreeObject>>& nodes,
              std::vector<std::string>* out)
{
    long record = -1;
    for (size_t i = 0; i < nodes.size(); i++) {
        if (nodes[i].get() == node)
            record = (long) i;
    }
    std::string path = node->pathName();
    path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    out->push_back(std::to_string(depth) + "|" + path + "|" + node->fileName() + "|" + (node->isLeaf() ? "f" : "d") +
                   "|" + std::to_string(record));
    for (size_t i = 0; i < node->countOfChildren(); i++)
        Describe(node->childAt(i), depth + 1, nodes, out);
}

/* Names in one folder that differ at every place up to past sixteen bytes, in case, in length,
 * and beside names outside ASCII: the listing compares keys several bytes at a time. */
std::vector<Rec> LongNameRecords()
{
    const std::string base = "SOME.FOLDER/ABCDEFGHIJKLMNOPQRS";
    std::vector<Rec> recs;
    for (size_t at = 12; at < base.size(); at++) {
        for (const char ch : { 'a', 'Z', '0', '~', ' ', '\x8e' }) {
            std::string name = base;
            name[at] = ch;
            recs.push_back({ name, true });
        }
        if (at > 12)
            recs.push_back({ base.substr(0, at), at % 2 == 0 });
    }
    recs.push_back({ base, true });
    recs.push_back({ "some.folder/abcdefghijklmnopqrs", true });
    return recs;
}

TEST(Tree, FlatListingMatchesTheTree)
{
    // Made-up folders (also under a volume prefix), folders of one name, ties in case, Mac OS Roman
    // names and a name that escapes: the listing gives the tree's entries, order and records.
    const std::vector<Rec> mixed = MixedRecords(400, "\x8e");
    const struct Case {
        const char* name;
        std::vector<Rec> recs;
    } cases[] = {
        { "empty", {} },
        { "case variants", { { "b", true }, { "B", true }, { "a", true }, { "A", true }, { "aB", true }, { "Ab", true } } },
        { "folder after its files", { { "D/X", true }, { "D", false }, { "D/Y", true }, { "D/X", false } } },
        { "file and folder of one name", { { "A", true }, { "A", false }, { "A/B", true }, { "a", false } } },
        { "made-up folders", { { "_V/X/Y", true }, { "_V", false }, { "B/C/D", true }, { "_V/A", true }, { "B", true } } },
        { "already in order, ties too", { { "A", true }, { "b", true }, { "B", true }, { "C", false }, { "C/x", true } } },
        { "Mac OS Roman and escapes", { { "caf\x8e", true }, { "CAFE", true }, { "X%2FY%01", true }, { "\xa5", false } } },
        { "mixed", mixed },
        { "long names", LongNameRecords() },
    };
    for (const Case& c : cases) {
        const std::vector<std::shared_ptr<KVNTreeObject>> nodes = ListingNodes(c.recs);
        std::vector<std::string> tree;
        for (const auto& top : KVNTree::build(nodes))
            Describe(top.get(), 0, nodes, &tree);

        KVNListing listing;
        for (size_t i = 0; i < c.recs.size(); i++)
            listing.add(c.recs[i].path, c.recs[i].isLeaf, (long) i);
        std::vector<KVNListing::Entry> entries;
        listing.build([&](const KVNListing::Entry& e) { entries.push_back(e); });
        std::vector<std::string> flat;
        for (size_t i = 0; i < entries.size(); i++) {
            const KVNListing::Entry& e = entries[i];
            flat.push_back(std::to_string(e.depth) + "|" + std::string(e.path) + "|" + std::string(e.name) + "|" +
                           (e.isLeaf ? "f" : "d") + "|" + std::to_string(e.record));
            // The subtree holds exactly the deeper entries that follow.
            size_t end = i + 1;
            while (end < entries.size() && entries[end].depth > e.depth)
                end++;
            EXPECT_EQ(e.subtreeEnd, end) << c.name << " " << e.path;
            // The record of the folder an entry lies in (none at the top or under a made-up folder).
            long parent = -1;
            for (size_t j = i; j-- > 0;) {
                if (entries[j].depth == e.depth - 1) {
                    parent = entries[j].record;
                    break;
                }
            }
            EXPECT_EQ(e.parentRecord, parent) << c.name << " " << e.path;
        }
        EXPECT_EQ(flat, tree) << c.name;
    }
}

TEST(Tree, ListingNodesHaveNoTexts)
{
    std::vector<std::shared_ptr<KVNTreeObject>> roots =
        KVNTree::build(ListingNodes({ { "DOCS", false }, { "DOCS/READ.ME", true } }));
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_EQ(roots[0]->countOfChildren(), 1u);
    const KVNTreeObject* file = roots[0]->childAt(0);
    EXPECT_EQ(file->pathName(), "DOCS/READ.ME");
    EXPECT_EQ(file->fileName(), "READ.ME");
    EXPECT_TRUE(file->isLeaf());
    EXPECT_EQ(file->fileTypeText(), "");
    EXPECT_EQ(file->modificationDate(), "");
    // A text set on such a node is kept, and a copy keeps it too.
    KVNTreeObject* node = roots[0]->childAt(0);
    node->setAccess("dnb-wr");
    EXPECT_EQ(static_cast<KVNTreeObject*>(node->copy().get())->access(), "dnb-wr");
}

TEST(Tree, NodeTexts)
{
    std::vector<std::shared_ptr<KVNTreeObject>> roots =
        KVNTree::build(Nodes({ { "DOCS", false }, { "DOCS/READ.ME", true, 0x04, 0x0000, 0xE3, 1234 } }));
    ASSERT_EQ(roots.size(), 1u);
    const KVNTreeObject* dir = roots[0].get();
    EXPECT_FALSE(dir->isLeaf());
    EXPECT_EQ(dir->fileName(), "DOCS");
    EXPECT_EQ(dir->fileTypeText(), "DIR");
    EXPECT_EQ(dir->auxTypeText(), "");
    EXPECT_EQ(dir->access(), "");
    EXPECT_EQ(dir->fileSystemTxt(), "");
    ASSERT_EQ(dir->countOfChildren(), 1u);
    const KVNTreeObject* file = dir->childAt(0);
    EXPECT_EQ(file->parent(), dir);
    EXPECT_TRUE(file->isLeaf());
    EXPECT_EQ(file->children(), nullptr);
    EXPECT_EQ(file->pathName(), "DOCS/READ.ME");
    EXPECT_EQ(file->fileName(), "READ.ME");
    EXPECT_EQ(file->fileTypeText(), "TXT");
    EXPECT_EQ(file->auxTypeText(), "$0000");
    EXPECT_EQ(file->fileSystemTxt(), "ProDOS");
    EXPECT_EQ(file->access(), "dnb-wr");
    EXPECT_EQ(file->size(), 1234u);
    EXPECT_EQ(file->modificationDate(), KVNTreeObject::DateText(86400 * 400));
    EXPECT_EQ(file->modificationDate().size(), 10u);
}

TEST(Tree, ColonsAndMacRomanNames)
{
    // Records carry tree paths: a ":" is part of a name, only "/" separates; names are Mac OS Roman.
    std::vector<std::shared_ptr<KVNTreeObject>> roots =
        KVNTree::build(Nodes({ { "A:B", true }, { "caf\x8e", true }, { "X%2FY%01", true } }, DiskImg::kFormatDOS33));
    std::vector<std::string> flat = Flatten(roots);
    EXPECT_EQ(flat, (std::vector<std::string>{ "A:B", "caf\xc3\xa9", "X%2FY%01" }));
    // The windows show the stored name, its control character as a picture.
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[2]->fileName(), "X%2FY%01");
    EXPECT_EQ(roots[2]->displayName(), "X/Y\xe2\x90\x81");
}

TEST(Tree, SynthesisedFoldersAndRoot)
{
    std::shared_ptr<KVNTreeObject> root = KVNTreeObject::rootTreeObject();
    EXPECT_EQ(root->pathName(), "/");
    EXPECT_EQ(root->fileTypeText(), "DIR");
    EXPECT_FALSE(root->isLeaf());
    // With false the call only searches; with true it makes the folder when the search finds
    // nothing.
    KVNTreeObject* v = root->childDirectoryWithName("_V", false);
    EXPECT_EQ(v, nullptr);
    v = root->childDirectoryWithName("_V", true);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->pathName(), "/_V/");
    // A folder made this way has no record to take a date from, so it gets its parent's.
    EXPECT_EQ(v->creationDate(), root->creationDate());
    // Asking again returns the same node, so files sharing a prefix end up in one folder.
    EXPECT_EQ(v, root->childDirectoryWithName("_V", true));
    EXPECT_EQ(root->childDirectoryWithName("_v", false), nullptr);  // names match exactly

    // A leaf takes no children.
    std::shared_ptr<KVNTreeObject> leaf = Nodes({ { "F", true } })[0];
    EXPECT_FALSE(leaf->addChildObject(Nodes({ { "G", true } })[0]));
    // Even a request to create the folder gives null on a leaf.
    EXPECT_EQ(leaf->childDirectoryWithName("X", true), nullptr);
}

TEST(Tree, CopyIsDeep)
{
    std::vector<std::shared_ptr<KVNTreeObject>> roots = KVNTree::build(Nodes({ { "D", false }, { "D/F", true } }));
    std::shared_ptr<BaseTreeObject> copy = roots[0]->copy();
    auto* c = static_cast<KVNTreeObject*>(copy.get());
    ASSERT_EQ(c->countOfChildren(), 1u);
    EXPECT_NE(c->childAt(0), roots[0]->childAt(0));
    EXPECT_EQ(c->childAt(0)->parent(), c);
    EXPECT_EQ(c->childAt(0)->pathName(), "D/F");
    std::vector<std::string> keys = c->keysForEncoding();
    EXPECT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys[0], "isLeaf");
}

TEST(Tree, LargeFolderStaysSortedQuickly)
{
    std::vector<Rec> recs = { { "BIG", false } };
    for (int i = 3999; i >= 0; i--)
        recs.push_back({ "BIG/F" + std::to_string(i), true });
    std::vector<std::shared_ptr<KVNTreeObject>> roots = KVNTree::build(Nodes(recs));
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_EQ(roots[0]->countOfChildren(), 4000u);
    for (size_t i = 1; i < 4000; i++)
        ASSERT_LT(roots[0]->childAt(i - 1)->compare(*roots[0]->childAt(i)), 0);
}

}  // namespace
