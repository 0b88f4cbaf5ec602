/*
 * EntriesMimeData.h: what a main window puts on the clipboard and into drags. The private type
 * (standing for the private pasteboard type) names the entries by their index paths in the window's
 * tree and the process that wrote them; "text/uri-list" offers the entries as host files, exported
 * into a staging folder, either at once (drags) or when someone first asks (the clipboard); a
 * marker type stands for a file promise without file names.
 *
 * Calls Qt. Called by the main window.
 */
#ifndef KORVANE_GUI_ENTRIESMIMEDATA_H
#define KORVANE_GUI_ENTRIESMIMEDATA_H

#include "KVNTreePaths.h"

#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

extern const char* const kKVNPboardType;      // "application/x-korvane-entries"
extern const char* const kKVNPromiseType;     // "application/x-korvane-promise"
extern const char* const kKVNUriListType;     // "text/uri-list"

/* The index paths and the process that wrote them. */
struct KVNPboardEntries {
    qint64 processId = 0;
    quintptr windowId = 0;  // the window that wrote them
    std::vector<KVNIndexPath> indexPaths;
};

QByteArray KVNEncodeEntries(const KVNPboardEntries& entries);
std::optional<KVNPboardEntries> KVNDecodeEntries(const QByteArray& bytes);

class KVNEntriesMimeData : public QMimeData {
    Q_OBJECT
public:
    /* Gives the host files for the entries when they are first asked for (the clipboard). */
    using Provider = std::function<QList<QUrl>()>;

    KVNEntriesMimeData() = default;

    void setEntries(const KVNPboardEntries& entries);
    void setPromise();
    /* Files exported already. */
    void setStagedUrls(const QList<QUrl>& urls);
    /* Files exported on the first request. */
    void setProvider(Provider provider);

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    Provider fProvider;
    mutable std::optional<QList<QUrl>> fUrls;
    bool fHasUriList = false;
};

#endif  // KORVANE_GUI_ENTRIESMIMEDATA_H
