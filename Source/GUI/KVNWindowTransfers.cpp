/*
 * KVNWindowTransfers.cpp: how entries travel between a main window's tree, the other open images,
 * the clipboard and host folders: copying and pasting, drags out of the outline and the search
 * list (exported to a staging folder), drops of entries from the same or another window and of
 * host files, the clash check with its replace question, and the tree update afterwards.
 */
#include "KVNWindowController.h"

#include "Alerts.h"
#include "EntriesMimeData.h"
#include "HostServices.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "ProgressControllers.h"
#include "StoredNames.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Flushes after the line, so that it shows at once even when standard output is a pipe or a file
// and would otherwise be buffered.
void WriteLine(const char* line)
{
    fprintf(stdout, "%s\n", line);
    fflush(stdout);
}

// Follows symbolic links, so a link to a folder counts as a folder. A path that cannot be examined
// counts as no folder.
bool HostIsFolder(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Uses lstat, so a symbolic link counts as present even when what it points to is gone.
bool HostExists(const std::string& path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

/* Entries of a window of this process, as the clipboard and drags carry them; the host files are promised. */
KVNEntriesMimeData* EntriesData(quintptr windowId, const std::vector<KVNIndexPath>& indexPaths)
{
    KVNPboardEntries entries;
    // The process number lets OwnEntries turn away index paths that come from another running copy
    // of the program, where they would point into a different tree.
    entries.processId = QApplication::applicationPid();
    entries.windowId = windowId;
    entries.indexPaths = indexPaths;
    // The caller receives the object and has to hand it on, to the clipboard or to the drag.
    auto* data = new KVNEntriesMimeData;
    data->setEntries(entries);
    data->setPromise();
    return data;
}

/* The host files among the paths that the export made. */
QList<QUrl> ExistingUrls(const std::vector<std::string>& paths)
{
    QList<QUrl> urls;
    for (const std::string& path : paths) {
        // The export can fail for single items, so the disk is asked and no URL is given out for a
        // file that was not made.
        if (HostExists(path))
            urls << QUrl::fromLocalFile(QString::fromStdString(path));
    }
    return urls;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* The clipboard */

void KVNWindowController::CopyNodes(const Selection& nodes)
{
    std::vector<KVNIndexPath> indexPaths;
    for (const auto& node : nodes.nodes) {
        // Nodes whose entry is no longer in the image are passed over. If that leaves none, the
        // clipboard keeps what it held before.
        if (fDocument->fileExistsAtPath(KVNTreePaths::pathnameAtNode(node.get())))
            indexPaths.push_back(KVNTreePaths::indexPathOfNode(fTreeModel->roots(), node.get()));
    }
    if (indexPaths.empty())
        return;
    KVNEntriesMimeData* data = EntriesData((quintptr) this, indexPaths);
    // The clipboard can outlive the window. QPointer turns null when the window is destroyed, and
    // the provider then answers with an empty list instead of calling into a dead object.
    QPointer<KVNWindowController> self(this);
    // The host files are made when someone first asks for them, from the tree as it is then.
    data->setProvider([self, indexPaths]() -> QList<QUrl> {
        if (!self)
            return {};
        return self->provideFileNames(indexPaths, false);
    });
    // The clipboard takes ownership of the data here.
    QGuiApplication::clipboard()->setMimeData(data);
}

// Exports the entries to a new staging folder and returns the URLs of the top items only; a
// folder's contents go along inside it. CopyNodes calls this late, through the provider, while
// dragDataForIndexes calls it at once. The result is empty when the window is busy, no folder
// could be made or nothing was listed.
QList<QUrl> KVNWindowController::provideFileNames(const std::vector<KVNIndexPath>& indexPaths, bool forDrag)
{
    const std::string root = BeginStaging(forDrag);
    if (root.empty())
        return {};
    std::vector<std::string> tops;
    std::set<std::string> usedNames;
    for (const KVNIndexPath& ip : indexPaths) {
        KVNTreeObject* node = KVNTreePaths::nodeAtIndexPath(fTreeModel->roots(), ip);
        // An index path is only a position, so it is looked up again in the present tree and the
        // entry is checked against the image. What cannot be found is skipped and the rest is
        // still exported.
        if (node == nullptr || !fDocument->fileExistsAtPath(KVNTreePaths::pathnameAtNode(node)))
            continue;
        const std::string name = KVNTransferPlan::safeHostName(node->fileName());
        // Two entries can come to the same host name once it is made safe. The first keeps the
        // name and later ones are left out, since they would land on the same host path.
        if (!usedNames.insert(name).second)
            continue;
        KVNTransferPlan::copyItemAtNodeToHost(node, root, &fLists);
        tops.push_back(root + "/" + name);
    }
    if (!ExportStaged(root, tr("Some items could not be exported")))
        return {};
    return ExistingUrls(tops);
}

// Makes the staging folder and empties fLists for a new export. An empty string means that no
// export may start. The lists are cleared only after both checks, so a refusal leaves them as they
// were.
std::string KVNWindowController::BeginStaging(bool forDrag)
{
    if (Busy(KVNCommand::kCopyToHost))
        return std::string();
    const QString folder =
        KVNHost::makeStagingFolder(forDrag ? KVNHost::StagingKind::kDrag : KVNHost::StagingKind::kClipboard);
    if (folder.isEmpty())
        return std::string();
    fLists.clear();
    return folder.toStdString();
}

// Runs the export that the caller has put in fLists. False means only that there was nothing to
// export; items that failed are reported here and the result is still true, which is why callers
// pass their paths through ExistingUrls.
bool KVNWindowController::ExportStaged(const std::string& hostRoot, const QString& failures)
{
    if (fLists.empty())
        return false;
    BeginRun();
    sendToFinder(hostRoot);
    ReportFailures(failures);
    return true;
}

// Copies from the image to the host under the paste window, taking the pairs from fLists, where
// sources and destinations match by position.
bool KVNWindowController::sendToFinder(const std::string& hostRoot)
{
    showPasteWindow();
    fPasteWindow->copyItemsAtPaths(fLists.sources, fDocument, fLists.destinations, hostRoot);
    closePasteWindow();
    return true;
}

// Does the same copy as sendToFinder, but under the document modal window, which it does not close
// itself.
void KVNWindowController::doIterativeCopy(const std::string& hostRoot)
{
    showDocumentModal();
    fDocModal->copyItemsAtPaths(fLists.sources, fDocument, fLists.destinations, hostRoot);
}

/* ---------------------------------------------------------------------------------------------- */
/* Drags out */

QMimeData* KVNWindowController::dragDataForIndexes(const QModelIndexList& indexes)
{
    std::vector<std::pair<KVNIndexPath, KVNTreeObject*>> rows;
    for (const QModelIndex& index : indexes) {
        // A selection can hold one index for each column of a row. Moving to column 0 makes them
        // equal, so that a row selected across three columns gives three equal pairs, of which one
        // is kept below.
        const QModelIndex row = index.sibling(index.row(), 0);
        if (KVNTreeObject* node = fTreeModel->nodeForIndex(row))
            rows.emplace_back(fTreeModel->indexPathForIndex(row), node);
    }
    // Sorting puts equal pairs side by side, which std::unique needs to find them.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.empty())
        return nullptr;
    std::vector<KVNIndexPath> indexPaths;
    for (const auto& r : rows)
        indexPaths.push_back(r.first);
    KVNEntriesMimeData* data = EntriesData((quintptr) this, indexPaths);
    // A file manager takes host files; they are made now, before the drag begins.
    const QList<QUrl> urls = provideFileNames(indexPaths, true);
    // Without staged files the drag still carries its entries, so it can be dropped on outlines of
    // this process.
    if (!urls.isEmpty())
        data->setStagedUrls(urls);
    return data;
}

// Search rows are exported from their recorded paths and do not carry index paths, so the data
// offers host files and no entries. A null result means there is nothing to drag.
QMimeData* KVNWindowController::dragDataForSearchRows(const QModelIndexList& rows)
{
    const std::string root = BeginStaging(true);
    if (root.empty())
        return nullptr;
    std::set<std::string> used;
    for (const QModelIndex& proxyRow : rows) {
        // The list shows rows through a proxy, so a visible row number is not a position in the
        // records until it has been mapped back.
        const QModelIndex row = fArrayController->mapToSource(proxyRow);
        if (!row.isValid() || (size_t) row.row() >= fSearchModel->records().size())
            continue;
        const KVNTreeRecord& rec = fSearchModel->records()[(size_t) row.row()];
        const std::string name = KVNTransferPlan::safeHostName(KVNTransferPlan::lastComponent(rec.pathName));
        std::string dest = root + "/" + name;
        // Results from different folders may share a name. Each later one goes to a numbered
        // subfolder and keeps its own name: three files called README become root/README,
        // root/2/README and root/3/README.
        for (unsigned n = 2; used.count(dest) != 0; n++)
            dest = root + "/" + std::to_string(n) + "/" + name;
        used.insert(dest);
        fLists.add(rec.pathName, dest);
    }
    if (!ExportStaged(root, tr("Some files could not be exported")))
        return nullptr;
    auto* data = new KVNEntriesMimeData;
    data->setPromise();
    data->setStagedUrls(ExistingUrls(fLists.destinations));
    return data;
}

/* ---------------------------------------------------------------------------------------------- */
/* Drops */

namespace {

/* The outline of this process that a drag came from, if any. */
KVNOutlineView* SourceOutline(QObject* source)
{
    // The cast gives null for a null source as well as for an object of another class, so callers
    // need only one test.
    return qobject_cast<KVNOutlineView*>(source);
}

// Returns the entries only if they have the right format, can be decoded and were written by this
// process.
std::optional<KVNPboardEntries> OwnEntries(const QMimeData* data)
{
    if (!data->hasFormat(QString::fromLatin1(kKVNPboardType)))
        return std::nullopt;
    std::optional<KVNPboardEntries> entries = KVNDecodeEntries(data->data(QString::fromLatin1(kKVNPboardType)));
    // Index paths of another process's windows mean nothing here.
    if (!entries || entries->processId != QApplication::applicationPid())
        return std::nullopt;
    return entries;
}

std::vector<std::string> LocalFiles(const QMimeData* data)
{
    std::vector<std::string> paths;
    for (const QUrl& url : data->urls()) {
        // URLs that name no local file, such as web addresses, are dropped, so the result can be
        // empty even when the data has URLs.
        if (url.isLocalFile())
            paths.push_back(url.toLocalFile().toStdString());
    }
    return paths;
}

/* The nodes the clash check let through, those replacing an entry first, and the names they replace. */
std::vector<KVNTreeObject*> ClearedNodes(const std::vector<KVNTreeObject*>& nodes,
                                         const std::vector<std::string>& names, const KVNClashResult& clash,
                                         std::vector<std::string>* replacedNames)
{
    std::vector<KVNTreeObject*> cleared;
    // The indexes refer to nodes and names alike, so the two must run in parallel. With names A,
    // B, C, replace index 1 and copy indexes 0 and 2, the result is B, A, C and the replaced names
    // are just B.
    for (size_t i : clash.replaceFilesIndexes) {
        cleared.push_back(nodes[i]);
        replacedNames->push_back(names[i]);
    }
    for (size_t i : clash.copyFilesIndexes)
        cleared.push_back(nodes[i]);
    return cleared;
}

/*
 * Reads the nodes of the entry at the path (a folder with everything inside it), takes the prefix
 * off their paths and adds them to the list.
 */
void AddNodesAtPath(KVNDocument* doc, const std::string& path, bool folder, const std::string& prefix,
                    KVNNodeList* fresh)
{
    KVNNodeList made;
    if (folder) {
        if (auto list = doc->treeObjectsAtPath(path, true))
            made = *list;
    } else if (auto node = doc->treeObjectAtPath(path)) {
        made.push_back(node);
    }
    for (auto& node : made) {
        // The prefix is cut only where the path really begins with it. With the prefix "Games/",
        // the path "Games/Chess/Rook" becomes "Chess/Rook", which lets the tree be built as if
        // Chess were at the top.
        if (!prefix.empty() && node->pathName().compare(0, prefix.size(), prefix) == 0)
            node->setPathName(node->pathName().substr(prefix.size()));
        fresh->push_back(node);
    }
}

}  // namespace

// Tells what a drop would do without changing anything: a move within the same outline, a copy for
// other accepted data, or nothing. The kinds of data are tested in the same order as in
// acceptDrop, so that the action shown fits the path the drop then takes.
Qt::DropAction KVNWindowController::validateDrop(const QMimeData* data, QObject* source, const QModelIndex& targetFolder)
{
    if (data == nullptr || fDocument->isReadOnly())
        return Qt::IgnoreAction;
    KVNOutlineView* outline = SourceOutline(source);
    std::optional<KVNPboardEntries> entries = outline != nullptr ? OwnEntries(data) : std::nullopt;
    if (entries && outline == fOutline) {
        KVNTreeObject* folder = fTreeModel->nodeForIndex(targetFolder);
        // No node here means the drop is on the top level, which lies inside no entry, so the
        // check can be left out.
        if (folder != nullptr) {
            for (const KVNIndexPath& ip : entries->indexPaths) {
                KVNTreeObject* dragged = KVNTreePaths::nodeAtIndexPath(fTreeModel->roots(), ip);
                // A folder cannot move into its own contents. One such entry refuses the whole
                // drag, not just that entry.
                if (dragged != nullptr && KVNTreePaths::treeNodeIsDescendantOfNode(folder, dragged))
                    return Qt::IgnoreAction;
            }
        }
        return Qt::MoveAction;
    }
    if (entries)
        return Qt::CopyAction;
    // Tested ahead of the host files, so data that has both the promise format and file URLs is
    // handled here when there is a source object.
    if (source != nullptr && data->hasFormat(QString::fromLatin1(kKVNPromiseType)))
        return Qt::CopyAction;
    if (!LocalFiles(data).empty())
        return Qt::CopyAction;
    return Qt::IgnoreAction;
}

bool KVNWindowController::acceptDrop(const QMimeData* data, QObject* source, const QModelIndex& targetFolder)
{
    if (data == nullptr)
        return false;
    // An invalid index stands for the top level and becomes an empty index path, which
    // ResolveDropTarget reads the same way.
    const KVNIndexPath parent = targetFolder.isValid() ? fTreeModel->indexPathForIndex(targetFolder) : KVNIndexPath();
    KVNOutlineView* outline = SourceOutline(source);
    if (outline != nullptr) {
        if (std::optional<KVNPboardEntries> entries = OwnEntries(data)) {
            if (outline == fOutline)
                handleInternalDrops(*entries, parent);
            else
                handleInterDocumentDrops(*entries, outline->controller(), parent);
            return true;
        }
    }
    if (source != nullptr && data->hasFormat(QString::fromLatin1(kKVNPromiseType))) {
        WriteLine("handleDrops from Another Application");
        handleDropsFromApplication();
        return true;
    }
    const std::vector<std::string> files = LocalFiles(data);
    if (!files.empty()) {
        WriteLine("handleDrops from Finder");
        handleDropsFromFinder(files, parent);
        return true;
    }
    return false;
}

void KVNWindowController::handleDropsFromApplication()
{
    WriteLine("From another application");
}

// Finds which names are already taken in the destination folder and asks the user about them. The
// answer lists indexes into names, to be replaced or copied, or says that the transfer is
// abandoned. A null destination means a host folder, where names are compared exactly as written.
// The result is also kept in fClash.
KVNClashResult KVNWindowController::checkForDuplicates(const std::vector<std::string>& names,
                                                       const std::string& destFolder, KVNDocument* destination)
{
    KVNTransferPlan::ExistsFunction exists;
    KVNTransferPlan::KeyFunction key;
    if (destination != nullptr) {
        // The volume decides what a name becomes (and compares without case), so two names that
        // it makes into one are one, and an entry stored under another form of the name clashes.
        exists = [destination](const std::string& p) {
            return destination->fileExistsAtPath(p) || destination->fileExistsAtPath(destination->normalizedPath(p));
        };
        // Folding after normalizing gives names that differ only in case, such as "Readme" and
        // "README", the same key, so they count as duplicates of each other.
        key = [destination](const std::string& p) { return FoldCase(destination->normalizedPath(p)); };
    } else {
        exists = [](const std::string& p) { return HostExists(p); };
        key = [](const std::string& p) { return p; };
    }
    KVNTransferPlan::AskFunction ask = [this](const KVNReplaceQuestion& q) {
        KVNAlert alert;
        alert.warning = true;
        alert.title = QString::fromStdString(KVNReplaceMessage(q.name));
        alert.buttons = QStringList{ tr("Replace"), tr("Stop") };
        if (q.offerDontReplace)
            alert.buttons << tr("Don't Replace");
        if (q.offerApplyToAll)
            alert.checkBox = tr("Apply to All");
        const KVNAlertResult result = KVNAlerts::run(this, alert);
        KVNReplaceReply reply;
        // Button numbers follow the order in which the buttons were added: 0 is Replace, 1 is Stop
        // and 2 is Don't Replace, if it was offered. Any other result counts as Stop, so the
        // destination is not overwritten without a clear answer.
        reply.answer = result.button == 0 ? KVNReplaceAnswer::kReplace
                       : result.button == 2 ? KVNReplaceAnswer::kDontReplace
                                            : KVNReplaceAnswer::kStop;
        reply.applyToAll = result.checked;
        return reply;
    };
    fClash = KVNTransferPlan::checkForDuplicates(names, destFolder, exists, key, ask);
    if (fClash.duplicateNames)
        KVNAlerts::show(this, tr(kKVNDuplicateTitle), tr(kKVNDuplicateMessage));
    return fClash;
}

// Watches the copy that the caller has already started and tells whether it ran without being
// cancelled. Callers must clear fFileOperationsCancelled first, or a cancel from an earlier run
// would be taken for this one.
bool KVNWindowController::RunAppModal()
{
    monitorAppModal();
    closeAppModal();
    return !fFileOperationsCancelled;
}

// Moves entries inside one image. The copy and delete lists are made from the old tree, the queue
// works on the image, and then the existing nodes are moved in the tree so that no full rebuild is
// needed. If the run was cancelled or a rebuild was asked for, the tree is read again instead.
void KVNWindowController::handleInternalDrops(const KVNPboardEntries& entries, const KVNIndexPath& parent)
{
    if (checkIfBusy() || fDocument->isReadOnly())
        return;
    const KVNNodeList& roots = fTreeModel->roots();
    KVNTreeObject* target = nullptr;
    if (!ResolveDropTarget(parent, &target))
        return;
    std::vector<KVNTreeObject*> dragged;
    std::vector<std::string> names;
    for (const KVNIndexPath& ip : entries.indexPaths) {
        KVNTreeObject* node = KVNTreePaths::nodeAtIndexPath(roots, ip);
        if (node == nullptr)
            continue;
        // Dropped where it already is: the whole drop does nothing.
        if (fDropDirPath + node->fileName() == KVNTreePaths::pathnameAtNode(node))
            return;
        // As in validateDrop, a folder may not go into its own contents; moving its node there
        // would cut it off from the tree in a loop.
        if (target != nullptr && KVNTreePaths::treeNodeIsDescendantOfNode(target, node))
            return;
        dragged.push_back(node);
        names.push_back(node->fileName());
    }
    if (dragged.empty())
        return;
    const KVNClashResult clash = checkForDuplicates(names, fDropDirPath, fDocument.get());
    if (clash.abandon)
        return;

    fLists.clear();
    std::vector<std::string> replacedNames;
    const std::vector<KVNTreeObject*> toMove = ClearedNodes(dragged, names, clash, &replacedNames);
    // Index paths are positions, so they are worked out while the tree still has its old shape.
    const std::vector<KVNIndexPath> replaced = KVNTreePaths::indexPathsOfNodes(roots, replacedNames, parent);
    SelectNodes(toMove);
    for (KVNTreeObject* node : toMove)
        KVNTransferPlan::copyItemAtNode(node, fDropDirPath, &fLists);
    // A move is listed as a copy to the new folder, with the original paths gathered in
    // fArrayOfPathnames. Both lists use the nodes' present paths, so they must be filled before
    // PlaceNodes changes those paths.
    fArrayOfPathnames.clear();
    for (KVNTreeObject* node : toMove)
        KVNTransferPlan::deleteItemAtNode(node, &fArrayOfPathnames);
    if (fLists.empty())
        return;

    BeginRun();
    // Cleared before the queue starts, so that a request left from an earlier run does not force a
    // rebuild and one made during this run is not lost.
    fNotes->needsToRebuiltTree = false;
    fAppModal->copyItemsAtPaths(fLists.sources, fDocument, fLists.destinations, fDocument);
    fFileOperationsCancelled = false;
    const bool completed = RunAppModal();
    if (!completed || needsToRebuiltTree()) {
        // The image holds what the operations got done; show that.
        ShowRebuiltTree(tr("Some items could not be moved"));
        // The code below must not run after a rebuild, because its node pointers and index paths
        // belong to the tree from before.
        return;
    }
    // Removing the replaced entries leaves the nodes being moved and the target folder in place.
    PlaceNodes(replaced, [&](KVNNodeList& edited) { KVNTreePaths::moveNodes(edited, toMove, target); });
    if (target != nullptr)
        ExpandNode(target);
    SelectNodes(toMove);
    AfterChange(false);
    ReportFailures(tr("Some items could not be moved"));
}

// Copies entries from another window's image into this one. On success the new nodes are made from
// the source image where their names can be relied on; otherwise the tree is rebuilt from the
// destination.
void KVNWindowController::handleInterDocumentDrops(const KVNPboardEntries& entries, KVNWindowController* source,
                                                   const KVNIndexPath& parent)
{
    if (checkIfBusy() || fDocument->isReadOnly())
        return;
    // The source image is read while this window's queue copies: it must not be busy either.
    if (source == nullptr || source->checkIfBusy())
        return;
    KVNDocument* srcDoc = source->document();
    const KVNNodeList& srcRoots = source->treeModel()->roots();
    std::vector<KVNTreeObject*> dragged;
    std::vector<std::string> names;
    for (const KVNIndexPath& ip : entries.indexPaths) {
        if (KVNTreeObject* node = KVNTreePaths::nodeAtIndexPath(srcRoots, ip)) {
            dragged.push_back(node);
            names.push_back(node->fileName());
        }
    }
    if (dragged.empty())
        return;
    const KVNNodeList& roots = fTreeModel->roots();
    KVNTreeObject* target = nullptr;
    if (!ResolveDropTarget(parent, &target))
        return;
    // A volume without folders cannot take one. This is checked before the replace questions, and
    // a single folder among the entries refuses the whole drop.
    if (!fDocument->isHierarchical(fDropDirPath)) {
        for (KVNTreeObject* node : dragged) {
            if (srcDoc->isDirectory(KVNTreePaths::pathnameAtNode(node))) {
                KVNAlerts::show(this, tr("InterDocument Drag and Drop"),
                                tr("FileSystem of destination disk image is non-hierarchical"));
                return;
            }
        }
    }
    const KVNClashResult clash = checkForDuplicates(names, fDropDirPath, fDocument.get());
    if (clash.abandon)
        return;

    fLists.clear();
    std::vector<std::string> replacedNames;
    const std::vector<KVNTreeObject*> copied = ClearedNodes(dragged, names, clash, &replacedNames);
    for (KVNTreeObject* node : copied)
        KVNTransferPlan::copyItemAtNodeToDocument(node, fDropDirPath, &fLists);
    const std::vector<KVNIndexPath> replaced = KVNTreePaths::indexPathsOfNodes(roots, replacedNames, parent);
    if (fLists.empty())
        return;
    // The source nodes' paths, taken now: the source tree is not touched by the copy.
    std::vector<std::pair<std::string, bool>> sources;
    std::vector<std::string> parentPaths;
    // Both lists grow together, so that parentPaths[i] belongs to sources[i] when the new nodes
    // are made. A top-level node has an empty parent path and nothing is cut from it later.
    for (KVNTreeObject* node : copied) {
        sources.emplace_back(KVNTreePaths::pathnameAtNode(node), node->isLeaf());
        parentPaths.push_back(node->parent() != nullptr ? KVNTreePaths::pathnameAtNode(node->parent()) : std::string());
    }

    BeginRun();
    fNotes->needsToRebuiltTree = false;
    fAppModal->copyItemsAtPaths(fLists.sources, source->documentPtr(), fLists.destinations, fDocument);
    fFileOperationsCancelled = false;
    const bool completed = RunAppModal();
    // The copies keep their names where the volumes they come from and go to are alike.
    const uint32_t destFormat = fDocument->diskFormatInFolder(fDropDirPath);
    bool sameFormat = true;
    for (const auto& src : sources)
        sameFormat = sameFormat && srcDoc->diskFormatAtPath(src.first) == destFormat;
    // The tree is updated in place if every source has the destination's format, or if the
    // destination is HFS. One source of another format is enough to require a rebuild for any
    // other destination.
    const bool inPlace = completed && !needsToRebuiltTree() &&
                         (sameFormat || destFormat == DiskImgLib::DiskImg::kFormatMacHFS);
    if (!inPlace) {
        rebuildTree();
        AfterChange(true);
    } else {
        KVNNodeList fresh;
        for (size_t i = 0; i < sources.size(); i++) {
            // The cut takes off the source folder, as the copies hang under the drop folder
            // instead. For "Games/Chess" it is "Games/", which leaves "Chess".
            const std::string cut = parentPaths[i].empty() ? std::string() : parentPaths[i] + "/";
            AddNodesAtPath(srcDoc, sources[i].first, !sources[i].second, cut, &fresh);
        }
        InsertFreshNodes(fresh, replaced, target);
    }
    ExpandDropFolder();
    ReportFailures(tr("Some items could not be copied"));
}

// Copies host files and folders into the image. Entries to be replaced are found in the tree
// first, with their paths for fArrayOfPathnames and their positions for the later tree update.
void KVNWindowController::handleDropsFromFinder(const std::vector<std::string>& hostPaths, const KVNIndexPath& parent)
{
    if (isBusy()) {
        WriteLine(KVNBusyMessage(KVNCommand::kCopyFromHost));
        return;
    }
    if (fDocument->isReadOnly() || hostPaths.empty())
        return;
    const KVNNodeList& roots = fTreeModel->roots();
    KVNTreeObject* target = nullptr;
    if (!ResolveDropTarget(parent, &target))
        return;
    if (!fDocument->isHierarchical(fDropDirPath)) {
        for (const std::string& p : hostPaths) {
            if (HostIsFolder(p)) {
                KVNAlerts::show(this, tr("A folder is dragged and dropped from Finder"),
                                tr("FileSystem of destination disk image is non-hierarchical"));
                return;
            }
        }
    }
    std::vector<std::string> names;
    for (const std::string& p : hostPaths) {
        std::string trimmed = p;
        // A folder's path may end in a slash, which would hide its name. "/tmp/Photos/" is cut to
        // "/tmp/Photos", while "/" alone is left as it is. A name is added for each path, so that
        // the clash indexes fit both lists.
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        names.push_back(KVNTransferPlan::lastComponent(trimmed));
    }
    const KVNClashResult clash = checkForDuplicates(names, fDropDirPath, fDocument.get());
    if (clash.abandon)
        return;

    fLists.clear();
    fArrayOfPathnames.clear();
    std::vector<KVNIndexPath> replaced;
    for (size_t i : clash.replaceFilesIndexes) {
        KVNTransferPlan::listHostItem(hostPaths[i], fDropDirPath, &fLists);
        // What is replaced is the entry that is there now, with everything inside it.
        const std::string existing = FoldCase(fDocument->normalizedPath(fDropDirPath + names[i]));
        const size_t count = target == nullptr ? roots.size() : target->countOfChildren();
        for (size_t c = 0; c < count; c++) {
            KVNTreeObject* child = target == nullptr ? roots[c].get() : target->childAt(c);
            const std::string childPath = FoldCase(KVNTreePaths::pathnameAtNode(child));
            // The stored name may be the volume's form of the host name or the name as given, so
            // either match counts, without regard to case.
            if (childPath == existing || childPath == FoldCase(fDropDirPath + names[i])) {
                KVNTransferPlan::deleteItemAtNode(child, &fArrayOfPathnames);
                KVNIndexPath ip = parent;
                // The position is the parent's index path with the child's number added: child 4
                // of folder {1} is {1, 4}, and at the top level it is {4}.
                ip.push_back(c);
                replaced.push_back(ip);
                break;
            }
        }
    }
    // Post order puts the contents of a folder ahead of the folder itself, so that a folder is
    // empty by the time its own turn comes.
    KVNTransferPlan::sortPostOrder(&fArrayOfPathnames);
    for (size_t i : clash.copyFilesIndexes)
        KVNTransferPlan::listHostItem(hostPaths[i], fDropDirPath, &fLists);

    BeginRun();
    fNotes->needsToRebuiltTree = false;
    // False means that nothing was listed, or that the run was cancelled and the tree has already
    // been rebuilt and the failures reported.
    if (!replaceAndCopy())
        return;
    // Only an HFS destination is updated in place here. For other formats the tree is read again
    // from the image.
    if (fFileOperationsCancelled || needsToRebuiltTree() ||
        fDocument->diskFormatInFolder(fDropDirPath) != DiskImgLib::DiskImg::kFormatMacHFS) {
        rebuildTree();
        AfterChange(true);
    } else {
        KVNNodeList fresh;
        std::vector<size_t> order = clash.replaceFilesIndexes;
        order.insert(order.end(), clash.copyFilesIndexes.begin(), clash.copyFilesIndexes.end());
        for (size_t i : order) {
            // The entry is read back from the image under the name the volume gave it, which need
            // not be the host's name.
            const std::string dest = fDocument->normalizedPath(fDropDirPath + names[i]);
            AddNodesAtPath(fDocument.get(), dest, fDocument->isDirectory(dest), fDropDirPath, &fresh);
        }
        InsertFreshNodes(fresh, replaced, target);
    }
    ExpandDropFolder();
    ReportFailures(tr("Some items could not be copied into the image"));
}

bool KVNWindowController::replaceAndCopy()
{
    if (fLists.empty())
        return false;
    fAppModal->copyItemsAtPaths(fLists.sources, fLists.destinations, fDocument);
    fFileOperationsCancelled = false;
    RunAppModal();
    if (fFileOperationsCancelled) {
        ShowRebuiltTree(tr("Some items could not be copied into the image"));
        return false;
    }
    return true;
}

// Turns the index path of a drop into a node and sets fDropDirPath, which the handlers and
// ExpandDropFolder use afterwards. An empty path gives a null target and true, meaning the top
// level; a path that leads to no node gives false and leaves fDropDirPath alone.
bool KVNWindowController::ResolveDropTarget(const KVNIndexPath& parent, KVNTreeObject** target)
{
    const KVNNodeList& roots = fTreeModel->roots();
    *target = parent.empty() ? nullptr : KVNTreePaths::nodeAtIndexPath(roots, parent);
    if (!parent.empty() && *target == nullptr)
        return false;
    fDropDirPath = KVNTreePaths::dropDestinationPath(roots, parent);
    return true;
}

void KVNWindowController::InsertFreshNodes(const KVNNodeList& fresh, const std::vector<KVNIndexPath>& replaced,
                                           KVNTreeObject* target)
{
    // The fresh nodes come as a flat list with paths relative to the drop folder. They are built
    // into small trees first, then hung under the target, or at the top level if it is null.
    KVNNodeList built = KVNTree::build(fresh);
    PlaceNodes(replaced, [&](KVNNodeList& edited) { KVNTreePaths::insertNodes(edited, built, target); });
    AfterChange(false);
}

// Changes the tree between BeginTreeChange and EndTreeChange. The replaced entries must go first,
// while their index paths still fit; placing or sorting earlier would shift the positions and
// remove the wrong nodes. Links and paths are put right after the placing, and sorting comes last.
void KVNWindowController::PlaceNodes(const std::vector<KVNIndexPath>& replaced,
                                     const std::function<void(KVNNodeList&)>& place)
{
    BeginTreeChange();
    KVNNodeList edited = fDocument->arrayOfRootObjects();
    KVNTreePaths::removeNodesAtIndexPaths(edited, replaced);
    place(edited);
    KVNTreePaths::fixLinksAndPaths(edited);
    KVNTreePaths::sortTree(edited);
    fDocument->setArrayOfRootObjects(std::move(edited));
    EndTreeChange();
}

void KVNWindowController::ExpandDropFolder()
{
    // The folder is looked up by path, because a rebuild may have put new nodes in place of the
    // old target. If no node has that path, nothing is expanded.
    if (KVNTreeObject* folder = KVNTreePaths::nodeWithPath(fTreeModel->roots(), fDropDirPath))
        ExpandNode(folder);
}

// The rebuild comes before the expanding, which needs the nodes of the new tree.
void KVNWindowController::ShowRebuiltTree(const QString& failures)
{
    rebuildTree();
    AfterChange(true);
    ReportFailures(failures);
    ExpandDropFolder();
}
