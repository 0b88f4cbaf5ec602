/*
 * KVNTreeModel.cpp: the tree and search item models.
 */
#include "KVNTreeModel.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QStyle>

// Presents a document's tree and a flat list of records to Qt's views, and formats sizes for both.
// The tree model stores no rows: an index carries a bare pointer to its node, and rows, parents
// and texts are read from the live tree on each request. Changes to the tree's shape must
// therefore stand between beginTreeChange and endTreeChange, or views keep indexes to nodes that
// have moved or gone. The search model instead owns its records and finds them by row number.
QString KVNSizeText(uint64_t bytes)
{
    const QLocale locale;
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(locale.toString((qulonglong) bytes));
    // The unit is chosen before rounding: 1536 bytes give 1.5 KB, 1048576 give 1.0 MB, and
    // 1048575, one byte less, still falls here and rounds to 1024.0 KB. Digits and separators
    // follow the user's locale.
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(locale.toString((double) bytes / 1024.0, 'f', 1));
    return QStringLiteral("%1 MB").arg(locale.toString((double) bytes / (1024.0 * 1024.0), 'f', 1));
}

// The list is borrowed, not copied, and must outlive the model.
KVNTreeModel::KVNTreeModel(const KVNNodeList* roots, QObject* parent) : QAbstractItemModel(parent), fRoots(roots) {}

KVNTreeObject* KVNTreeModel::nodeForIndex(const QModelIndex& index) const
{
    // The pointer is the one createIndex stored, and nothing checks that the node still exists. An
    // index must not be kept across a change of the tree. An invalid index, Qt's sign for the
    // root, gives null.
    return index.isValid() ? static_cast<KVNTreeObject*>(index.internalPointer()) : nullptr;
}

QModelIndex KVNTreeModel::indexForNode(const KVNTreeObject* node, int column) const
{
    if (node == nullptr)
        return QModelIndex();
    // The row is looked up in the tree each time, so it is right even after siblings were added or
    // removed. A node that is not found gives an invalid index.
    const size_t row = KVNTreePaths::rowOfNode(*fRoots, node);
    if (row == std::string::npos)
        return QModelIndex();
    return createIndex((int) row, column, const_cast<KVNTreeObject*>(node));
}

KVNIndexPath KVNTreeModel::indexPathForIndex(const QModelIndex& index) const
{
    return KVNTreePaths::indexPathOfNode(*fRoots, nodeForIndex(index));
}

QModelIndex KVNTreeModel::indexForIndexPath(const KVNIndexPath& path) const
{
    return indexForNode(KVNTreePaths::nodeAtIndexPath(*fRoots, path));
}

void KVNTreeModel::nodeChanged(const KVNTreeObject* node)
{
    // Covers the whole row, from column 0 to the last one, because a change may touch several
    // texts. A node outside the tree sends no signal.
    const QModelIndex first = indexForNode(node, 0);
    if (first.isValid())
        emit dataChanged(first, indexForNode(node, kColumnCount - 1));
}

QModelIndex KVNTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= kColumnCount)
        return QModelIndex();
    // Top-level rows come from the root list and deeper ones from the folder's children; a row
    // past the end gives an invalid index in both cases.
    if (!parent.isValid()) {
        if ((size_t) row >= fRoots->size())
            return QModelIndex();
        return createIndex(row, column, (*fRoots)[(size_t) row].get());
    }
    // Only column 0 carries children, by Qt's convention; rowCount keeps the same rule, and the
    // two must agree.
    if (parent.column() != 0)
        return QModelIndex();
    KVNTreeObject* folder = nodeForIndex(parent);
    if (folder == nullptr || (size_t) row >= folder->countOfChildren())
        return QModelIndex();
    return createIndex(row, column, folder->childAt((size_t) row));
}

QModelIndex KVNTreeModel::parent(const QModelIndex& child) const
{
    KVNTreeObject* node = nodeForIndex(child);
    if (node == nullptr)
        return QModelIndex();
    // A parent index is in column 0 whatever the child's column, to match the rule in index(). A
    // null parent node becomes the invalid index, which marks a top-level row.
    return indexForNode(node->parent(), 0);
}

int KVNTreeModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return (int) fRoots->size();
    if (parent.column() != 0)
        return 0;
    // Only the direct children count; a view asks again for each folder it opens.
    KVNTreeObject* node = nodeForIndex(parent);
    return node != nullptr ? (int) node->countOfChildren() : 0;
}

int KVNTreeModel::columnCount(const QModelIndex&) const
{
    return kColumnCount;
}

bool KVNTreeModel::hasChildren(const QModelIndex& parent) const
{
    // Tells from the actual children, so an empty folder gets no expander in the view.
    return rowCount(parent) > 0;
}

QVariant KVNTreeModel::data(const QModelIndex& index, int role) const
{
    KVNTreeObject* node = nodeForIndex(index);
    if (node == nullptr)
        return QVariant();
    // The three roles differ only in the name column: the tooltip gives the full path, the display
    // the stored name and the editor the path component. Elsewhere they return the same text.
    if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case kColumnFileName:
            if (role == Qt::ToolTipRole)
                return QString::fromStdString(KVNTreePaths::pathnameAtNode(node));
            // The window shows the stored name; editing works on its path component.
            if (role == Qt::DisplayRole)
                return QString::fromStdString(node->displayName());
            return QString::fromStdString(node->fileName());
        case kColumnType:
            return QString::fromStdString(node->fileTypeText());
        case kColumnAux:
            return QString::fromStdString(node->auxTypeText());
        case kColumnSize:
            // Folders leave the size cell blank instead of showing a number.
            return node->isLeaf() ? KVNSizeText(node->size()) : QString();
        case kColumnModified:
            return QString::fromStdString(node->modificationDate());
        case kColumnCreated:
            return QString::fromStdString(node->creationDate());
        case kColumnAccess:
            return QString::fromStdString(node->access());
        case kColumnFileSystem:
            return QString::fromStdString(node->fileSystemTxt());
        default:
            return QVariant();
        }
    }
    if (role == Qt::DecorationRole && index.column() == kColumnFileName) {
        QStyle* style = QApplication::style();
        return style->standardIcon(node->isLeaf() ? QStyle::SP_FileIcon : QStyle::SP_DirIcon);
    }
    if (role == Qt::TextAlignmentRole && index.column() == kColumnSize)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return QVariant();
}

QVariant KVNTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // The titles stand in the order of the Column enum. A new column needs its title at the same
    // place, or the headings after it shift.
    static const char* const kTitles[kColumnCount] = { "Name",     "Type",    "Aux Type", "Size",
                                                       "Modified", "Created", "Access",   "File System" };
    return section >= 0 && section < kColumnCount ? QString::fromLatin1(kTitles[section]) : QVariant();
}

Qt::ItemFlags KVNTreeModel::flags(const QModelIndex& index) const
{
    // The invalid index stands for the empty area of the view, so a drop there goes to the top
    // level.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    KVNTreeObject* node = nodeForIndex(index);
    // Files take no drops themselves; only folders do.
    if (node != nullptr && !node->isLeaf())
        f |= Qt::ItemIsDropEnabled;
    // Renaming in place is offered for the name column alone, and not at all after
    // setEditable(false).
    if (fEditable && index.column() == kColumnFileName)
        f |= Qt::ItemIsEditable;
    return f;
}

QStringList KVNTreeModel::mimeTypes() const
{
    // Qt's default drop check looks for one of these types in the dragged data, so until
    // setDropTypes is called no drop passes it.
    return fDropTypes;
}

Qt::DropActions KVNTreeModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

Qt::DropActions KVNTreeModel::supportedDragActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

/* ---------------------------------------------------------------------------------------------- */

void KVNSearchModel::setRecords(std::vector<KVNTreeRecord> records)
{
    // The reset makes views forget their selection and indexes, which refer to rows of the old
    // list. The swap has to happen between the two calls.
    beginResetModel();
    fRecords = std::move(records);
    endResetModel();
}

int KVNSearchModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: a valid parent is a record, and records have no children.
    return parent.isValid() ? 0 : (int) fRecords.size();
}

int KVNSearchModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant KVNSearchModel::data(const QModelIndex& index, int role) const
{
    // The row is checked against the current list, so an index from a longer, earlier list gives
    // an empty value and no read past the end.
    if (!index.isValid() || (size_t) index.row() >= fRecords.size())
        return QVariant();
    const KVNTreeRecord& rec = fRecords[(size_t) index.row()];
    // The edit role is not answered, since the list is for reading only.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case kColumnFileName:
            return QString::fromStdString(rec.fileName);
        case kColumnPath:
            return QString::fromStdString(rec.pathName);
        case kColumnType:
            return QString::fromStdString(rec.fileTypeText);
        case kColumnAux:
            return QString::fromStdString(rec.auxTypeText);
        case kColumnSize:
            return KVNSizeText(rec.size);
        case kColumnModified:
            // The record holds the date itself, not its text, so it is turned into text here with
            // the helper of the tree class.
            return QString::fromStdString(KVNTreeObject::DateText(rec.modificationDate));
        default:
            return QVariant();
        }
    }
    if (role == Qt::DecorationRole && index.column() == kColumnFileName)
        return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    if (role == Qt::TextAlignmentRole && index.column() == kColumnSize)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return QVariant();
}

QVariant KVNSearchModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // As in the tree model, the order must follow the Column enum, which here has a path column in
    // second place.
    static const char* const kTitles[kColumnCount] = { "Name", "Path", "Type", "Aux Type", "Size", "Modified" };
    return section >= 0 && section < kColumnCount ? QString::fromLatin1(kTitles[section]) : QVariant();
}

Qt::ItemFlags KVNSearchModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Results can be dragged out, but neither the rows nor the empty area accept drops.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}
