/*
 * KVNTreeModel.h: the item models over a document's tree and its flat file list. KVNTreeModel is a
 * thin adapter of the tree the document keeps (its top-level nodes and their children): each index
 * stands for one KVNTreeObject, rows are the children in the tree's order, so that a row chain is
 * exactly the tree's index path. KVNSearchModel lists the records of the search tab.
 *
 * Calls the tree classes and KVNTreePaths. Called by the main window and its views.
 */
#ifndef KORVANE_GUI_KVNTREEMODEL_H
#define KORVANE_GUI_KVNTREEMODEL_H

#include "KVNTreePaths.h"

#include <QAbstractItemModel>
#include <QAbstractTableModel>

#include <functional>

class KVNTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column {
        kColumnFileName = 0,  // the "fileName" column
        kColumnType,
        kColumnAux,
        kColumnSize,
        kColumnModified,
        kColumnCreated,
        kColumnAccess,
        kColumnFileSystem,
        kColumnCount
    };

    /* The tree lives in the caller (the document); the model only reads it and follows resets. */
    explicit KVNTreeModel(const KVNNodeList* roots, QObject* parent = nullptr);

    void setEditable(bool editable) { fEditable = editable; }
    /* The MIME types a drop may carry, in the order they are tried. */
    void setDropTypes(const QStringList& types) { fDropTypes = types; }

    /* Around every change of the tree's shape. */
    void beginTreeChange() { beginResetModel(); }
    void endTreeChange() { endResetModel(); }
    /* A node's texts changed in place. */
    void nodeChanged(const KVNTreeObject* node);

    KVNTreeObject* nodeForIndex(const QModelIndex& index) const;
    QModelIndex indexForNode(const KVNTreeObject* node, int column = 0) const;
    KVNIndexPath indexPathForIndex(const QModelIndex& index) const;
    QModelIndex indexForIndexPath(const KVNIndexPath& path) const;
    const KVNNodeList& roots() const { return *fRoots; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;

private:
    const KVNNodeList* fRoots;
    bool fEditable = true;
    QStringList fDropTypes;
};

/* The files of the search tab, one row per record. */
class KVNSearchModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kColumnFileName = 0, kColumnPath, kColumnType, kColumnAux, kColumnSize, kColumnModified, kColumnCount };

    explicit KVNSearchModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setRecords(std::vector<KVNTreeRecord> records);
    const std::vector<KVNTreeRecord>& records() const { return fRecords; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<KVNTreeRecord> fRecords;
};

/* Sizes as a person reads them: bytes below 1 KB, then KB and MB with one decimal. */
QString KVNSizeText(uint64_t bytes);

#endif  // KORVANE_GUI_KVNTREEMODEL_H
