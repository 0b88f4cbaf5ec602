/*
 * CFFA.cpp: CFFA cards. There is no partition table, so recognition opens the slots where volumes
 * would be and decides between the four-slot and the eight-slot layout by where a sixth volume is
 * found; initialisation then opens every slot of that layout.
 */
#include "DiskImgDetail.h"

#include <algorithm>

namespace DiskImgLib {

namespace {

/* A volume that fills a 32 MB slot (ProDOS stops one block short of it). */
bool Is32MBSized(long fsNumBlocks)
{
    // With 512-byte blocks a 32 MB slot has 65536 blocks, so 65535 and 65536 pass and 65534 does
    // not.
    return fsNumBlocks == DiskFSCFFA::kEarlyVolExpectedSize - 1 ||
           fsNumBlocks == DiskFSCFFA::kEarlyVolExpectedSize;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSCFFA::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                           FSLeniency /*leniency*/)
{
    // A partition of another image is never a card of its own.
    if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() < kMinInterestingBlocks ||
        pImg->GetParentImg() != nullptr) {
        LOGI("  FS didn't find valid CFFA");
        return kDIErrFilesystemNotFound;
    }

    // The caller's format goes in as a hint and is worked on as a copy, so *pFormat is unchanged
    // when the scan fails.
    DiskImg::FSFormat format = *pFormat;
    if (TestImage(pImg, &format) != kDIErrNone) {
        LOGI("  FS didn't find valid CFFA");
        return kDIErrFilesystemNotFound;
    }
    *pOrder = DiskImg::kSectorOrderProDOS;
    *pFormat = format;
    return kDIErrNone;
}

// Shared by probing and by the real opening, which differ in initMode. On success the caller has
// both objects to deal with: ProbeSlot deletes them, AddVolumeSeries hands them to the sub-volume
// list.
DIError DiskFSCFFA::OpenSlot(DiskImg* pImg, long startBlock, long numBlocks, InitMode initMode, DiskImg** ppNewImg,
                             DiskFS** ppNewFS)
{
    return OpenBlockVolume(pImg, startBlock, numBlocks, nullptr, nullptr, false, initMode, "CFFA", ppNewImg,
                           ppNewFS);
}

// Opens a slot by its headers only, to learn whether a volume is there and how many blocks it
// claims. On failure *pFSNumBlocks keeps its earlier value, so callers look at the error first.
DIError DiskFSCFFA::ProbeSlot(DiskImg* pImg, long startBlock, long numBlocks, long* pFSNumBlocks)
{
    DiskImg* pNewImg = nullptr;
    DiskFS* pNewFS = nullptr;
    DIError dierr = OpenSlot(pImg, startBlock, numBlocks, kInitModeHeaderOnly, &pNewImg, &pNewFS);
    if (dierr != kDIErrNone)
        return dierr;
    *pFSNumBlocks = pNewFS->GetFSNumBlocks();
    // The file system goes before the image it was opened on.
    delete pNewFS;
    delete pNewImg;
    return kDIErrNone;
}

// pFormatFound is read as a hint and then overwritten with the result, which is kFormatUnknown
// whenever an error is returned.
DIError DiskFSCFFA::TestImage(DiskImg* pImg, DiskImg::FSFormat* pFormatFound)
{
    // The hint matters only when a sixth volume turns up in both possible places; a format other
    // than the two CFFA ones counts as no hint.
    DiskImg::FSFormat expected = *pFormatFound;
    if (expected != DiskImg::kFormatCFFA4 && expected != DiskImg::kFormatCFFA8)
        expected = DiskImg::kFormatUnknown;
    LOGI("----- BEGIN CFFA SCAN (fmt=%d) -----", expected);

    const long totalBlocks = pImg->GetNumBlocks();
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    // The scan is a lambda so that each early return still reaches the code below it, which resets
    // the format on error and logs the end.
    DIError dierr = [&]() -> DIError {
        long fsNumBlocks = -1;

        // Slot 1 must hold a volume that fills it.
        DIError err = ProbeSlot(pImg, 0, kEarlyVolExpectedSize, &fsNumBlocks);
        if (err != kDIErrNone) {
            LOGI(" CFFA failed opening sub-volume #1");
            return err;
        }
        if (!Is32MBSized(fsNumBlocks)) {
            LOGI("  CFFA found fsNumBlocks=%ld in slot #1", fsNumBlocks);
            return kDIErrFilesystemNotFound;
        }

        // Slot 2: a short one must hold a volume; an empty full-sized one leaves the question open.
        long startBlock = kEarlyVolExpectedSize;
        long blocksLeft = totalBlocks - startBlock;
        // The image may end inside slot 2, so the probe is cut to what is left.
        const long slot2Len = std::min(kEarlyVolExpectedSize, blocksLeft);
        DIError slot2Err = ProbeSlot(pImg, startBlock, slot2Len, &fsNumBlocks);
        if (slot2Err != kDIErrNone) {
            LOGI(" CFFA failed opening sub-volume #2");
            if (slot2Len < kEarlyVolExpectedSize)
                return slot2Err;
        }
        startBlock += slot2Len;
        blocksLeft -= slot2Len;

        // Slots 3 and 4 are not consulted; without room past them the layout is the four-slot one.
        if (blocksLeft <= 2 * kEarlyVolExpectedSize) {
            format = DiskImg::kFormatCFFA4;
            // Here an empty slot 2 does count: its error is returned and the image is refused,
            // although format was just set. An image of four slots (128 MB) with nothing in the
            // second is therefore not recognised.
            return slot2Err;
        }
        startBlock += 2 * kEarlyVolExpectedSize;
        blocksLeft -= 2 * kEarlyVolExpectedSize;
        // Slot 5 starts at 4 * 32 = 128 MB. With no more than 32 MB behind that point (an image of
        // up to 160 MB) there is no room for a sixth volume to decide by.
        if (blocksLeft <= kEarlyVolExpectedSize) {
            LOGI("  CFFA assuming odd-sized slot #5");
            format = DiskImg::kFormatCFFA4;
            return slot2Err;
        }

        const long slot5Start = startBlock;
        // Offers the slot up to 1 GB, its size in the four-slot layout, so that the volume's own
        // block count can show whether it exceeds 32 MB.
        err = ProbeSlot(pImg, slot5Start, std::min(blocksLeft, kOneGB), &fsNumBlocks);
        if (err == kDIErrCancelled)
            return err;
        if (err != kDIErrNone) {
            // From here on slot2Err is no longer consulted: slot 1 alone has earned the
            // recognition, and four slots is the answer unless slot 6 says otherwise.
            LOGI("  CFFA failed opening large sub-volume #5");
            format = DiskImg::kFormatCFFA4;
            return kDIErrNone;
        }
        // Such a volume would overrun a slot of the eight-slot layout, which settles the question.
        if (fsNumBlocks > kEarlyVolExpectedSize) {
            LOGI("  CFFA #5 is larger than 32MB");
            format = DiskImg::kFormatCFFA4;
            return kDIErrNone;
        }
        if (fsNumBlocks < kEarlyVolExpectedSize - 1) {
            LOGI("  CFFA #5 was unexpectedly small (%ld blocks)", fsNumBlocks);
            format = DiskImg::kFormatCFFA4;
            return kDIErrNone;
        }
        const long leftAfter5 = blocksLeft - kEarlyVolExpectedSize;
        if (leftAfter5 <= 0) {
            LOGI(" CFFA got 5 volumes");
            format = DiskImg::kFormatCFFA4;
            return kDIErrNone;
        }

        // A 32 MB volume in slot 5 fits both layouts: the sixth volume tells them apart.
        LOGI(" CFFA probing 6th slot for 4-vs-8");
        // The sixth volume would start at 128 + 32 = 160 MB with eight slots, or at 128 MB + 1 GB
        // = 1152 MB with four. Both places are probed before deciding, and a cancel ends the scan
        // at once.
        bool foundSmall = false, foundGS = false;
        err = ProbeSlot(pImg, slot5Start + kEarlyVolExpectedSize, std::min(leftAfter5, kEarlyVolExpectedSize),
                        &fsNumBlocks);
        if (err == kDIErrCancelled)
            return err;
        if (err == kDIErrNone)
            foundSmall = true;
        else
            LOGI(" CFFA no vol #6 found at +32MB");
        // leftAfter5 is counted from 32 MB into slot 5, so 1 GB of it means that at least 32 MB
        // lie beyond the +1GB start: an image of 1184 MB or more.
        if (leftAfter5 >= kOneGB) {
            const long probeStart = slot5Start + kOneGB;
            err = ProbeSlot(pImg, probeStart, std::min(kOneGB, totalBlocks - probeStart), &fsNumBlocks);
            if (err == kDIErrCancelled)
                return err;
            if (err == kDIErrNone)
                foundGS = true;
            else
                LOGI(" CFFA no vol #6 found at +1GB");
        }

        if (foundSmall && !foundGS) {
            LOGI(" CFFA found  6th volume at +32MB, assuming 8-mode");
            format = DiskImg::kFormatCFFA8;
        } else if (foundGS && !foundSmall) {
            LOGI(" CFFA found 6th volume at +1GB, assuming 4-mode w/GSOS");
            format = DiskImg::kFormatCFFA4;
        } else if (!foundSmall && !foundGS) {
            LOGI(" CFFA no valid filesystem found in 6th position");
            format = DiskImg::kFormatCFFA4;
        } else {
            LOGI(" CFFA WARNING: found valid volumes at +32MB *and* +1GB");
            // Both places hold a volume, so the layout the caller asked for wins, and four slots
            // without one.
            format = expected != DiskImg::kFormatUnknown ? expected : DiskImg::kFormatCFFA4;
        }
        return kDIErrNone;
    }();

    if (dierr != kDIErrNone)
        format = DiskImg::kFormatUnknown;
    LOGI("----- END CFFA SCAN (err=%d format=%d) -----", dierr, format);
    *pFormatFound = format;
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Sub-volumes */

DIError DiskFSCFFA::FindSubVolumes()
{
    // Both values are passed by pointer through the series below, each of which moves them past
    // the slots it handled; the second series starts where the first stopped.
    long startBlock = 0;
    long blocksLeft = fpImg->GetNumBlocks();
    DIError dierr;
    switch (fpImg->GetFSFormat()) {
    case DiskImg::kFormatCFFA4:
        LOGI(" CFFA opening 4+2 volumes");
        dierr = AddVolumeSeries(0, 4, kEarlyVolExpectedSize, &startBlock, &blocksLeft);
        if (dierr != kDIErrNone)
            return dierr;
        LOGI(" CFFA after first 4, startBlock=%ld blocksLeft=%ld", startBlock, blocksLeft);
        if (blocksLeft > 0) {
            // The large slots carry on the numbering at 4. A 500 MB image leaves 372 MB after the
            // first four, which all goes to slot 4, and the loop ends before slot 5.
            dierr = AddVolumeSeries(4, 2, kOneGB, &startBlock, &blocksLeft);
            if (dierr != kDIErrNone)
                return dierr;
        }
        break;
    case DiskImg::kFormatCFFA8:
        LOGI(" CFFA opening 8 volumes");
        // Eight slots cover 8 * 32 = 256 MB; blocks past that are only logged below.
        dierr = AddVolumeSeries(0, 8, kEarlyVolExpectedSize, &startBlock, &blocksLeft);
        if (dierr != kDIErrNone)
            return dierr;
        break;
    default:
        assert(!"CFFA container on an image of another format");
        return kDIErrInternal;
    }
    if (blocksLeft > 0)
        LOGI("  CFFA ignoring leftover %ld blocks", blocksLeft);
    return kDIErrNone;
}

// Adds up to count volumes, numbered from firstIdx, and stops early when the blocks run out. A
// slot that does not open still uses up its space, so the later ones keep their places.
DIError DiskFSCFFA::AddVolumeSeries(int firstIdx, int count, long blocksPerVolume, long* pStartBlock,
                                    long* pTotalBlocksLeft)
{
    const InitMode initMode = fScanMode == kSubVolScanHeadersOnly ? kInitModeHeaderOnly : kInitModeFull;
    for (int i = firstIdx; i < firstIdx + count && *pTotalBlocksLeft > 0; i++) {
        // The last slot may be shorter than the layout's size.
        const long numBlocks = std::min(blocksPerVolume, *pTotalBlocksLeft);
        DiskImg* pNewImg = nullptr;
        DiskFS* pNewFS = nullptr;
        DIError dierr = OpenSlot(fpImg, *pStartBlock, numBlocks, initMode, &pNewImg, &pNewFS);
        // A cancel ends the whole series; it must not be taken for an unformatted slot.
        if (dierr == kDIErrCancelled)
            return dierr;
        if (dierr != kDIErrNone) {
            // Not formatted, most likely; when even the placeholder fails, the other slots still open.
            dierr = AddPlaceholder(i, *pStartBlock, numBlocks, nullptr, nullptr);
            if (dierr == kDIErrCancelled || dierr == kDIErrMalloc)
                return dierr;
        } else {
            // A size outside the slot is only logged, and the volume is added all the same.
            const long fsNumBlocks = pNewFS->GetFSNumBlocks();
            if (fsNumBlocks < 2 || fsNumBlocks > blocksPerVolume)
                LOGI(" CFFA WARNING: FSNumBlocks #%d reported as %ld", i, fsNumBlocks);
            AddSubVolumeToList(pNewImg, pNewFS);
        }

        *pStartBlock += numBlocks;
        *pTotalBlocksLeft -= numBlocks;
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
