/*
 * ImageMount.h: an image's volumes as a folder of the host, through FUSE. The tree, the names, the
 * lengths and the extended attributes are the document's, so that what a program reads from the mount
 * is what `korvane extract` writes: the data fork as the file's content, the resource fork, Finder
 * type and creator, the Apple II type, aux type and access, and the kept creation date as the same
 * attributes. Writes go through the document's changes; a file written through the mount is stored
 * when it is closed or synced, and the image is written back (whole, through the document's safe
 * flush) on fsync, after a quiet moment following the last change, and on unmount.
 *
 * Calls the document, the type conversion, the host attribute helpers and libfuse3. Called by the
 * korvane-mount program.
 */
#ifndef KORVANE_MOUNT_IMAGEMOUNT_H
#define KORVANE_MOUNT_IMAGEMOUNT_H

#include <string>

struct MountOptions {
    std::string image;
    std::string mountPoint;
    bool readOnly = false;
    bool foreground = false;
    // How long the image stays unwritten after the last change before it is flushed.
    int quietMilliseconds = 1000;
};

/* Mounts the image and serves requests until it is unmounted; the process's exit status. */
int RunImageMount(const MountOptions& options);

#endif  // KORVANE_MOUNT_IMAGEMOUNT_H
