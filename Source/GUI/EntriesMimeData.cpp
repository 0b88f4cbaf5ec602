/*
 * EntriesMimeData.cpp: the private entries type and host files offered on request.
 */
#include "EntriesMimeData.h"

#include <QDataStream>
#include <QIODevice>

// Carries tree entries through the clipboard and drags in two forms: index paths in a private
// binary format, and host files as a URI list. KVNEncodeEntries() and KVNDecodeEntries() must
// agree on field order and widths. The URI list comes from URLs set beforehand or from a provider
// that retrieveData() calls on the first request, after which fUrls holds the result.
const char* const kKVNPboardType = "application/x-korvane-entries";
const char* const kKVNPromiseType = "application/x-korvane-promise";
const char* const kKVNUriListType = "text/uri-list";

namespace {

constexpr quint32 kEntriesMagic = 0x4B564E31;  // "KVN1"

}  // namespace

QByteArray KVNEncodeEntries(const KVNPboardEntries& entries)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The header takes 4 + 8 + 8 + 4 = 24 bytes. Each path adds a 4-byte depth and 8 bytes per
    // row, so a single path {2, 0} makes 44 bytes in all.
    out << kEntriesMagic << entries.processId << (quint64) entries.windowId << (quint32) entries.indexPaths.size();
    for (const KVNIndexPath& ip : entries.indexPaths) {
        out << (quint32) ip.size();
        for (size_t row : ip)
            out << (quint64) row;
    }
    return bytes;
}

std::optional<KVNPboardEntries> KVNDecodeEntries(const QByteArray& bytes)
{
    QDataStream in(bytes);
    quint32 magic = 0, count = 0;
    quint64 window = 0;
    KVNPboardEntries entries;
    in >> magic >> entries.processId >> window >> count;
    // Every path needs more than one byte, so a count above the byte size cannot be genuine; the
    // test keeps the loop below bounded.
    if (in.status() != QDataStream::Ok || magic != kEntriesMagic || count > (quint32) bytes.size())
        return std::nullopt;
    entries.windowId = (quintptr) window;
    for (quint32 i = 0; i < count; i++) {
        quint32 depth = 0;
        in >> depth;
        // A path of depth 0 would name no entry. One bad path rejects the whole data, so callers
        // never get a partial list.
        if (in.status() != QDataStream::Ok || depth == 0 || depth > (quint32) bytes.size())
            return std::nullopt;
        KVNIndexPath ip;
        for (quint32 d = 0; d < depth; d++) {
            quint64 row = 0;
            in >> row;
            ip.push_back((size_t) row);
        }
        if (in.status() != QDataStream::Ok)
            return std::nullopt;
        entries.indexPaths.push_back(std::move(ip));
    }
    return entries;
}

void KVNEntriesMimeData::setEntries(const KVNPboardEntries& entries)
{
    setData(QString::fromLatin1(kKVNPboardType), KVNEncodeEntries(entries));
}

void KVNEntriesMimeData::setPromise()
{
    // A promise without file names.
    setData(QString::fromLatin1(kKVNPromiseType), QByteArray());
}

void KVNEntriesMimeData::setStagedUrls(const QList<QUrl>& urls)
{
    fUrls = urls;
    fHasUriList = true;
}

void KVNEntriesMimeData::setProvider(Provider provider)
{
    fProvider = std::move(provider);
    fHasUriList = true;
}

QStringList KVNEntriesMimeData::formats() const
{
    // The URI list is announced without being produced, so that merely asking for the formats does
    // not start an export.
    QStringList list = QMimeData::formats();
    if (fHasUriList && !list.contains(QString::fromLatin1(kKVNUriListType)))
        list << QString::fromLatin1(kKVNUriListType);
    return list;
}

bool KVNEntriesMimeData::hasFormat(const QString& mimeType) const
{
    return formats().contains(mimeType);
}

QVariant KVNEntriesMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType != QString::fromLatin1(kKVNUriListType) || !fHasUriList)
        return QMimeData::retrieveData(mimeType, type);
    // An empty result is kept too, so a provider that gave no files is not called again.
    if (!fUrls) {
        // Asked for the first time: export now. The provider returns once the files exist.
        fUrls = fProvider ? fProvider() : QList<QUrl>();
    }
    if (type.id() == QMetaType::QByteArray || type.id() == QMetaType::QString) {
        QByteArray bytes;
        for (const QUrl& url : *fUrls)
            bytes += url.toEncoded() + "\r\n";
        if (type.id() == QMetaType::QString)
            return QString::fromUtf8(bytes);
        return bytes;
    }
    QVariantList list;
    for (const QUrl& url : *fUrls)
        list << url;
    return list;
}
