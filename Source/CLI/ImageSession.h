/*
 * ImageSession.h: one image opened by a command-line verb, with its top-level volume mounted
 * (sub-volumes included), and the listing of its entries: the catalog's records built into the
 * application's tree (the one the document and the windows show), walked in pre-order, each entry
 * with the library's file it stands for. Paths are the tree's; sub-volumes appear as folders named
 * "_" and their volume name.
 *
 * Calls the disk-image library's public interface, the catalog loader and the tree. Called by the
 * verb groups.
 */
#ifndef KORVANE_CLI_IMAGESESSION_H
#define KORVANE_CLI_IMAGESESSION_H

#include "DiskImg.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KVNListing;

namespace korvane {

/* One entry of the listing tree. */
struct CatalogEntry {
    // Views into the session's listing, valid while the session lives.
    std::string_view path;               // from the image root, no leading or trailing "/"
    std::string_view name;               // last component of the path
    int depth = 0;                       // 0 at the top level
    bool isDir = false;
    bool isVolume = false;               // the folder standing for a sub-volume
    DiskImgLib::A2File* file = nullptr;  // null for a volume folder or a folder with no entry
    DiskImgLib::DiskFS* diskFS = nullptr;  // the volume the entry belongs to (or stands for)
    size_t subtreeEnd = 0;               // index one past this entry's last descendant
};

class ImageSession {
public:
    ImageSession();
    ~ImageSession();
    ImageSession(const ImageSession&) = delete;
    ImageSession& operator=(const ImageSession&) = delete;

    /*
     * Opens and analyses the image file, then mounts its volume when one is recognised. Returns
     * false with the reason in *pMessage when the file cannot be opened or read as an image, or
     * when the recognised volume cannot be read.
     */
    bool Open(const std::string& path, bool readOnly, std::string* pMessage);

    DiskImgLib::DiskImg* GetDiskImg() const { return fpDiskImg.get(); }
    /* The mounted top-level volume; null when no file system was recognised. */
    DiskImgLib::DiskFS* GetDiskFS() const { return fpDiskFS.get(); }

    /* Every entry in pre-order (built on first use). */
    const std::vector<CatalogEntry>& GetEntries();

    /*
     * The index of the entry at a path (leading and trailing "/" ignored), matched exactly or else
     * ignoring case; -1 when there is none. An empty path gives -2, the image root.
     */
    long FindEntry(const std::string& path);

    /*
     * For a read-only verb whose process ends next, once its output is out: the entries, the volume
     * and the image are left for the end of the process to reclaim instead of being freed one by
     * one. Under the address sanitizer they are freed as usual, so that its leak check still
     * covers them.
     */
    void LeaveForExit();

    /* The folder name of a sub-volume, as its entries' paths show it. */
    std::string GetVolumeFolder(const DiskImgLib::DiskFS* pDiskFS);

private:
    void BuildEntries();

    std::unique_ptr<DiskImgLib::DiskImg> fpDiskImg;
    std::unique_ptr<DiskImgLib::DiskFS> fpDiskFS;
    std::unique_ptr<KVNListing> fpListing;  // holds the texts the entries view
    std::vector<CatalogEntry> fEntries;
    std::map<const DiskImgLib::DiskFS*, std::string> fVolumeFolders;
    bool fEntriesBuilt = false;
};

}  // namespace korvane

#endif  // KORVANE_CLI_IMAGESESSION_H
