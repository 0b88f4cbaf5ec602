/*
 * VolumeCheck.h: what `korvane check` reads beyond a volume's full scan.
 *
 * HFS (HFSCheck.cpp): the consistency of an HFS volume, read from its raw blocks: the master
 * directory block, the catalog and extents B*-trees (header, node kinds and heights, key order,
 * leaf chain, index keys, record counts), the catalog's counts, valences and thread records, every
 * fork's extents, blocks claimed twice, and the volume bitmap with its free count.
 *
 * Reads only through the image's block interface (DiskImg::ReadBlock), never through the hfs
 * library, so it also judges a volume that library refuses to mount. Called by `korvane check` and
 * by DiskFSHFS::RebuildAllocationMap (AllocationRepair.cpp).
 *
 * DOS 3.3 (DOS33.cpp): where the catalog chain of a disk the analysis refused turns back on itself.
 */
#ifndef DISKIMG_VOLUMECHECK_H
#define DISKIMG_VOLUMECHECK_H

#include "DiskImg.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DiskImgLib {

struct HFSCheckResult {
    /* One problem, for a person (names in Mac OS Roman) and by kind for a script. */
    struct Finding {
        std::string kind;
        std::string message;
        std::vector<std::string> entries;   // the paths or structures involved
    };
    /* Allocation blocks claimed by more than one fork or tree file, and who claims them. */
    struct Shared {
        std::vector<std::string> owners;
        std::vector<long> blocks;
    };

    std::vector<Finding> findings;
    std::vector<Shared> shared;
    std::vector<long> usedNotMarked;        // allocation blocks in use whose bitmap bit is clear
    std::vector<std::string> usedNotMarkedBy;   // the forks and tree files those blocks belong to
    std::vector<long> markedNotUsed;        // bits set for blocks no fork or tree file uses
    /* What the forks and tree files use, by allocation block: the bitmap a rebuild writes. */
    std::vector<bool> used;
    long mdbFreeBlocks = 0;                 // drFreeBks
    long bitmapFreeBlocks = 0;              // clear bits in the bitmap on disk
    long usedFreeBlocks = 0;                // blocks no fork uses
    /*
     * Both trees were walked without damage and every extent lies inside the volume, each block
     * claimed once: what the volume uses is known, so the bitmap may be rebuilt from it. When
     * false, damageReason says what stands in the way.
     */
    bool allocationKnown = false;
    std::string damageReason;

    bool Clean() const
    {
        return findings.empty() && shared.empty() && usedNotMarked.empty() && markedNotUsed.empty();
    }
};

/*
 * Checks the HFS volume whose block 0 is the image's block 0. kDIErrNone when the check ran (its
 * findings may still list damage); an error when the master directory block cannot be read or is
 * not an HFS one.
 */
DIError CheckHFSVolume(DiskImg* pImg, HFSCheckResult* pResult);

/*
 * Writes the bitmap of pResult->used and the matching free count into the master directory
 * block, changing nothing else in either; pResult must come from CheckHFSVolume on this image
 * with allocationKnown set.
 */
DIError WriteHFSAllocation(DiskImg* pImg, const HFSCheckResult& result);

/*
 * The analysis refuses a DOS 3.3 disk whose catalog chain links back to an earlier sector (it
 * would list the same entries forever). Read as DOS 3.3 anyway, in the image's order or another:
 * where the chain turns back ("track 17 sector 5 links back to track 17 sector 12") in *pWhere, and
 * kDIErrNone; kDIErrFilesystemNotFound when that is not why the disk was refused. The image is
 * left with a generic DOS-order format.
 */
DIError FindDOSCatalogLoop(DiskImg* pImg, std::string* pWhere);

}  // namespace DiskImgLib

#endif  // DISKIMG_VOLUMECHECK_H
