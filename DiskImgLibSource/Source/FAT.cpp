/*
 * FAT.cpp: recognising MS-DOS and Windows volumes by their block 0, and the notice file that stands in
 * for their contents.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace DiskImgLib {

namespace {

// The signature fills the last two bytes of the 512-byte block. The partition table's four 16-byte
// entries start at 446 and end right before it: 446 + 64 = 510.
constexpr int kSignatureOffset = 510;
constexpr int kPartitionTableOffset = 446;
constexpr int kPartitionEntryLen = 16;

/* Boot sector (BIOS parameter block) fields. */
constexpr int kBSOEMName = 3;
// Several 16-bit fields sit at odd offsets (11, 17 and 19), so the block is picked apart by byte
// offset instead of being overlaid with a struct.
constexpr int kBSBytesPerSector = 11;
constexpr int kBSSectPerCluster = 13;
constexpr int kBSReservedSectors = 14;
constexpr int kBSNumFAT = 16;
constexpr int kBSRootDirEntries = 17;
constexpr int kBSNumSectors = 19;
constexpr int kBSMediaDescriptor = 21;
constexpr int kBSFATSectors = 22;
constexpr int kBSSectorsPerTrack = 24;
constexpr int kBSNumHeads = 26;
constexpr int kBSHiddenSectors = 28;
// The 32-bit sector count, used when the 16-bit one at offset 19 is zero.
constexpr int kBSBigNumSectors = 32;

// Includes the terminating zero; snprintf cuts a longer notice to fit.
constexpr int kNoticeBufSize = 768;

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

void DiskFSFAT::UnpackMBR(const uint8_t* buf, MasterBootRecord* pOut)
{
    // Unpacking does not judge the contents: any 512-byte block gives some result, and TestImage
    // decides whether it makes sense.
    pOut->firstByte = buf[0];
    for (int i = 0; i < kNumPartitions; i++) {
        // Entry 1, for example, starts at 446 + 16 = 462, which puts its 32-bit start address at
        // 470.
        const uint8_t* pEnt = buf + kPartitionTableOffset + i * kPartitionEntryLen;
        PartitionEntry& part = pOut->parTab[i];
        part.driveNum = pEnt[0];
        memcpy(part.startCHS, &pEnt[1], 3);
        part.type = pEnt[4];
        memcpy(part.endCHS, &pEnt[5], 3);
        part.startLBA = GetLongLE(&pEnt[8]);
        part.size = GetLongLE(&pEnt[12]);
    }
}

// Copies the parameter block fields out of block 0 without checking them. CheckFloppy has to test
// them before using any as a divisor or size.
void DiskFSFAT::UnpackBootSector(const uint8_t* buf, BootSector* pOut)
{
    memcpy(pOut->jump, &buf[0], sizeof(pOut->jump));
    memcpy(pOut->oemName, &buf[kBSOEMName], sizeof(pOut->oemName));
    pOut->bytesPerSector = GetShortLE(&buf[kBSBytesPerSector]);
    pOut->sectPerCluster = buf[kBSSectPerCluster];
    pOut->reservedSectors = GetShortLE(&buf[kBSReservedSectors]);
    pOut->numFAT = buf[kBSNumFAT];
    pOut->numRootDirEntries = GetShortLE(&buf[kBSRootDirEntries]);
    pOut->numSectors = GetShortLE(&buf[kBSNumSectors]);
    pOut->mediaDescriptor = buf[kBSMediaDescriptor];
    pOut->numFATSectors = GetShortLE(&buf[kBSFATSectors]);
    pOut->sectorsPerTrack = GetShortLE(&buf[kBSSectorsPerTrack]);
    pOut->numHeads = GetShortLE(&buf[kBSNumHeads]);
    pOut->numHiddenSectors = GetLongLE(&buf[kBSHiddenSectors]);
    pOut->bigNumSectors = GetLongLE(&buf[kBSBigNumSectors]);
}

// Decides whether a small volume is really FAT12 and which cluster size its contents follow. It
// tests the boot sector's numbers, loads the first FAT and the root directory, then tries cluster
// sizes against both. The reader is a parameter because TestImage must read in a sector order
// still under trial, while Initialize uses plain block reads. The result is written only when true
// is returned.
bool DiskFSFAT::CheckFloppy(const BootSector& bs, long numBlocks,
                            const std::function<DIError(long, uint8_t*)>& readBlock, int* pClusterSectors)
{
    constexpr uint32_t kMaxFAT12Clusters = 4084;
    // 4084 clusters plus the two reserved entries take 4086 * 1.5 = 6129 bytes, which fit in 12
    // sectors, so a FAT12 table never needs more.
    constexpr unsigned kMaxFloppyFATSectors = 12;
    const uint32_t total = bs.numSectors != 0 ? bs.numSectors : bs.bigNumSectors;
    // Directory entries are 32 bytes, rounded up to whole sectors: 224 entries take 7168 bytes, or
    // 14 sectors.
    const uint32_t rootSectors = ((uint32_t) bs.numRootDirEntries * 32 + kBlkSize - 1) / kBlkSize;
    // Everything ahead of the data area. A 1.44 MB floppy has 1 reserved sector, 2 FATs of 9
    // sectors and 14 root sectors, 33 in all.
    const uint32_t metaSectors = bs.reservedSectors + (uint32_t) bs.numFAT * bs.numFATSectors + rootSectors;
    const bool mediaOK = bs.mediaDescriptor == 0xF0 || bs.mediaDescriptor >= 0xF8;
    // These limits protect the arithmetic below: a nonzero cluster size is needed for the
    // division, the FAT limit bounds the buffer, and a total above metaSectors keeps the unsigned
    // subtraction from wrapping. Root entries come in sixteens because 16 * 32 bytes fill one
    // sector.
    if (bs.bytesPerSector != kBlkSize || bs.sectPerCluster == 0 || bs.reservedSectors == 0 || bs.numFAT == 0 ||
        bs.numFAT > 2 || bs.numRootDirEntries == 0 || bs.numRootDirEntries % 16 != 0 || !mediaOK ||
        bs.numFATSectors == 0 || bs.numFATSectors > kMaxFloppyFATSectors || total > (uint32_t) numBlocks ||
        total <= metaSectors) {
        return false;
    }

    // The first FAT: the media byte and two 0xFF bytes, then 12-bit entries.
    std::vector<uint8_t> fat((size_t) bs.numFATSectors * kBlkSize);
    for (unsigned i = 0; i < bs.numFATSectors; i++) {
        if (readBlock(bs.reservedSectors + i, fat.data() + (size_t) i * kBlkSize) != kDIErrNone)
            return false;
    }
    if (fat[0] != bs.mediaDescriptor || fat[1] != 0xFF || fat[2] != 0xFF)
        return false;
    // Each pair of 12-bit entries takes 3 bytes, so 9 sectors (4608 bytes) hold 3072 entries.
    const uint32_t entries = (uint32_t) (fat.size() * 2 / 3);
    // Entry n starts at byte n * 3 / 2. An even entry takes that byte and the low half of the
    // next; an odd one takes the high half and the whole next byte. Bytes 3 to 5 of 03 40 00 thus
    // give entry 2 as 3 and entry 3 as 4. A number beyond the table reads as an end of chain, so
    // following a bad link can't leave the buffer.
    auto entry = [&](uint32_t n) -> uint16_t {
        if (n >= entries)
            return 0xFFF;
        const size_t at = n * 3 / 2;
        return (n & 1) ? (uint16_t) ((fat[at] >> 4) | (fat[at + 1] << 4))
                       : (uint16_t) (fat[at] | ((fat[at + 1] & 0x0F) << 8));
    };
    uint32_t highestUsed = 0, highestLink = 0;
    // Entries 0 and 1 are reserved, so the scan starts at 2. Any nonzero entry counts as used, but
    // only values from 2 to 0xFEF are links; higher ones mark reserved, bad or final clusters.
    for (uint32_t n = 2; n < entries; n++) {
        const uint16_t v = entry(n);
        if (v == 0)
            continue;
        highestUsed = n;
        if (v >= 2 && v <= 0xFEF)
            highestLink = std::max<uint32_t>(highestLink, v);
    }

    // The root directory's entries: files and folders with their first clusters.
    std::vector<uint8_t> root((size_t) rootSectors * kBlkSize);
    // The root directory directly follows the last FAT copy, and its sectors end where the data
    // area begins.
    const uint32_t rootStart = bs.reservedSectors + (uint32_t) bs.numFAT * bs.numFATSectors;
    for (uint32_t i = 0; i < rootSectors; i++) {
        if (readBlock(rootStart + i, root.data() + (size_t) i * kBlkSize) != kDIErrNone)
            return false;
    }

    // Does the volume hold together with spc sectors per cluster? Clusters are numbered from 2, and
    // every cluster the FAT uses or links to must exist; each root file's cluster chain must be as
    // long as its length needs, and each root folder's first cluster must start with "." and "..".
    const uint32_t dataSectors = total - metaSectors;
    const uint32_t dataStart = metaSectors;
    auto holds = [&](uint32_t spc) {
        // On that 1.44 MB floppy 2880 - 33 = 2847 data sectors remain. With 1 sector per cluster
        // the valid numbers run from 2 to 2848, hence the limit clusters + 1. With 2 there are
        // only 1423 clusters, so a used entry 2000 rules that size out.
        const uint32_t clusters = dataSectors / spc;
        if (clusters > kMaxFAT12Clusters || std::max(highestUsed, highestLink) > clusters + 1)
            return false;
        for (size_t at = 0; at + 32 <= root.size(); at += 32) {
            const uint8_t* de = &root[at];
            // A zero first byte marks the end of the directory; whatever follows is stale.
            if (de[0] == 0x00)
                break;
            const uint8_t attr = de[11];
            const uint16_t first = GetShortLE(de + 26);
            // Deleted entries, volume labels and long-name pieces (which carry the label bit too)
            // say nothing about cluster size. Nor does an entry whose first cluster is out of
            // range, so all of these are passed over rather than held against the candidate.
            if (de[0] == 0xE5 || (attr & 0x08) != 0 || first < 2 || first > clusters + 1)
                continue;
            if (attr & 0x10) {
                uint8_t dir[kBlkSize];
                // Cluster 2 is the first in the data area. With data starting at 33, a folder at
                // cluster 5 lies in block 36 for 1 sector per cluster but in block 39 for 2, so a
                // wrong size normally reads a block without the dot entries.
                if (readBlock((long) (dataStart + (first - 2) * spc), dir) != kDIErrNone)
                    return false;
                if (memcmp(dir, ".          ", 11) != 0 || memcmp(dir + 32, "..         ", 11) != 0)
                    return false;
            } else {
                const uint32_t size = GetLongLE(de + 28);
                // Rounded up to whole clusters: a 1500-byte file needs 3 clusters of 512 bytes but
                // only 2 of 1024.
                const uint32_t need = (size + spc * kBlkSize - 1) / (spc * kBlkSize);
                uint32_t length = 1;
                // Counting starts at 1 for the first cluster. The bound on length also ends the
                // walk when a damaged chain loops back on itself.
                for (uint32_t n = first; length <= clusters; length++) {
                    const uint16_t next = entry(n);
                    if (next < 2 || next > 0xFEF)
                        break;
                    n = next;
                }
                // An empty file needs no clusters, so its chain is not compared.
                if (size > 0 && length != need)
                    return false;
            }
        }
        return true;
    };
    // The boot sector's own value is tried first, so it wins whenever the contents allow it, as on
    // an empty volume that would fit several sizes.
    if (holds(bs.sectPerCluster)) {
        *pClusterSectors = bs.sectPerCluster;
        return true;
    }
    // Otherwise the remaining powers of two are tried from the smallest up, and the first that
    // fits is reported.
    for (uint32_t spc = 1; spc <= 128; spc *= 2) {
        if (spc != bs.sectPerCluster && holds(spc)) {
            *pClusterSectors = (int) spc;
            return true;
        }
    }
    return false;
}

// Tests one candidate sector order. Volumes below kMinBlocks must pass CheckFloppy; for larger
// ones a plausible partition table or boot sector is enough.
DIError DiskFSFAT::TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder)
{
    uint8_t blkBuf[kBlkSize];
    DIError dierr = pImg->ReadBlockSwapped(0, blkBuf, imageOrder, DiskImg::kSectorOrderProDOS);
    if (dierr != kDIErrNone)
        return dierr;
    // Without the signature neither kind of block 0 is possible, so the field checks are skipped.
    if (GetShortLE(&blkBuf[kSignatureOffset]) != kSignature)
        return kDIErrFilesystemNotFound;

    MasterBootRecord mbr;
    UnpackMBR(blkBuf, &mbr);
    // Typical first opcodes of x86 boot code. They are weak evidence alone, so each partition's
    // status byte must also be 0x80 (active) or 0x00 (inactive).
    bool hasMBR = mbr.firstByte == 0x33 || mbr.firstByte == 0xEB || mbr.firstByte == 0xFA;
    for (int i = 0; i < kNumPartitions && hasMBR; i++) {
        if (mbr.parTab[i].driveNum != 0x80 && mbr.parTab[i].driveNum != 0x00)
            hasMBR = false;
    }

    BootSector bs;
    UnpackBootSector(blkBuf, &bs);
    bool hasBS = (bs.jump[0] == 0xEB || bs.jump[0] == 0xFA) && bs.bytesPerSector == 512;

    LOGI("  FAT hasMBR=%d hasBS=%d", hasMBR, hasBS);
    if (hasMBR) {
        for (int i = 0; i < kNumPartitions; i++) {
            LOGI("   %d: type=0x%02x start LBA=%-9u size=%u", i, mbr.parTab[i].type, mbr.parTab[i].startLBA,
                 mbr.parTab[i].size);
        }
    }
    if (hasBS) {
        LOGI(" FAT boot sector found:");
        LOGI("   OEMName is '%.8s'", (const char*) bs.oemName);
    }
    // Floppy-sized images hold PC data only when boot sector and FAT agree with each other.
    if (pImg->GetNumBlocks() < kMinBlocks) {
        int clusterSectors = 0;
        // FAT and directory blocks must be read in the same order as block 0, or the comparison
        // would mix two layouts.
        auto readBlock = [&](long block, uint8_t* buf) {
            return pImg->ReadBlockSwapped(block, buf, imageOrder, DiskImg::kSectorOrderProDOS);
        };
        if (!hasBS || !CheckFloppy(bs, pImg->GetNumBlocks(), readBlock, &clusterSectors))
            return kDIErrFilesystemNotFound;
        return kDIErrNone;
    }
    return hasMBR || hasBS ? kDIErrNone : kDIErrFilesystemNotFound;
}

DIError DiskFSFAT::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency /*leniency*/)
{
    // Partitions of other volumes are never taken for PC media; floppies need a FAT that agrees.
    if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() <= 1 || pImg->GetParentImg() != nullptr)
        return kDIErrFilesystemNotFound;

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    // Candidate orders are arranged from the caller's current one. The caller's order and format
    // are changed only when a candidate succeeds.
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    for (int i = 0; i < DiskImg::kSectorOrderMax; i++) {
        if (ordering[i] == DiskImg::kSectorOrderUnknown)
            continue;
        DIError dierr = TestImage(pImg, ordering[i]);
        if (dierr == kDIErrNone) {
            *pOrder = ordering[i];
            *pFormat = DiskImg::kFormatMSDOS;
            return kDIErrNone;
        }
        // Not finding a FAT volume moves on to the next order, but any other error, such as a
        // failed read, ends the search and is returned.
        if (dierr != kDIErrFilesystemNotFound)
            return dierr;
    }

    LOGI(" FAT didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* The volume */

DIError DiskFSFAT::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    // Everything below works through fpImg, so the image has to be attached first.
    SetDiskImg(pImg);
    strcpy(fVolumeName, "[MS-DOS]");
    strcpy(fVolumeID, "FATxx [MS-DOS]");
    fTotalBlocks = (uint32_t) fpImg->GetNumBlocks();

    // A boot sector whose cluster size the volume contradicts: say which one it really uses.
    uint8_t blkBuf[kBlkSize];
    // This check only serves the warning. If block 0 can't be read or CheckFloppy fails, as it
    // does for a FAT longer than 12 sectors, no note is added and the volume still opens with its
    // notice file.
    if (fpImg->ReadBlock(0, blkBuf) == kDIErrNone) {
        BootSector bs;
        UnpackBootSector(blkBuf, &bs);
        int clusterSectors = 0;
        auto readBlock = [this](long block, uint8_t* buf) { return fpImg->ReadBlock(block, buf); };
        if (CheckFloppy(bs, fpImg->GetNumBlocks(), readBlock, &clusterSectors) &&
            clusterSectors != bs.sectPerCluster) {
            fpImg->AddNote(DiskImg::kNoteWarning,
                           "The boot sector says %d sectors per cluster, but the volume's files and folders "
                           "use %d; the volume is taken as they are.",
                           bs.sectPerCluster, clusterSectors);
        }
    }

    char notice[kNoticeBufSize];
    memset(notice, 0, sizeof(notice));
    // Two blocks make a kilobyte, so dividing by 2048 gives megabytes: 2880 blocks show as 1.41MB.
    snprintf(notice, sizeof(notice),
             "The FAT12/16/32 and NTFS filesystems are not supported.  Ostrel knows\r\n"
             "how to recognize MS-DOS and Windows volumes so that it can identify\r\n"
             "PC data on removable media, but it does not know how to view or extract\r\n"
             "files from them.\r\n"
             "\r\n"
             "Some information about this FAT volume:\r\n"
             "\r\n"
             "  Volume name : '%s'\r\n"
             "  Volume size : %ld blocks (%.2fMB)\r\n"
             "\r\n"
             "(Ostrel limits itself to 8GB, so larger volume sizes may not be shown.)\r\n",
             fVolumeName, (long) fTotalBlocks, fTotalBlocks / 2048.0);

    auto pFile = std::make_unique<A2FileFAT>(this);
    // SetFakeFile copies the text, so the local buffer may go out of scope. The length leaves out
    // the terminating zero.
    pFile->SetFakeFile(notice, (long) strlen(notice));
    strcpy(pFile->fFileName, "(not supported)");
    AddFileToList(pFile.release());

    SetVolumeUsageMap();
    return kDIErrNone;
}

// Marks the whole volume as used with unknown purpose, since the FAT's own allocation is not
// carried over into the map.
void DiskFSFAT::SetVolumeUsageMap()
{
    (void) fVolumeUsage.CreateAllUsed(fpImg->GetNumBlocks(), VolumeUsage::kPurposeUnknown);
}

/* ---------------------------------------------------------------------------------------------- */
/* The notice file */

A2FileFAT::~A2FileFAT()
{
    // A descriptor still open at this point is freed along with its file, so it must not be used
    // afterwards.
    delete fpOpenFile;
    delete[] fFakeFileBuf;
}

// Replaces the contents with a private copy of buf, which the file owns and frees. The length must
// be positive, and buf must not point into the current contents, as those are freed before the
// copy.
void A2FileFAT::SetFakeFile(const void* buf, long len)
{
    assert(len > 0);
    delete[] fFakeFileBuf;
    fFakeFileBuf = new uint8_t[len];
    memcpy(fFakeFileBuf, buf, len);
    fLength = len;
}

void A2FileFAT::Dump() const
{
    LOGI("A2FileFAT '%s' length=%ld", fFileName, (long) fLength);
}

// Allows one read-only descriptor of the data fork at a time. The file keeps ownership of the
// descriptor it hands out, and the caller's pointer is set only on success.
DIError A2FileFAT::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;
    if (!readOnly) {
        LOGI(" FAT notice can't be opened for writing");
        return kDIErrNotSupported;
    }
    fpOpenFile = new A2FDFAT(this);
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

// Frees the single open descriptor, which lets Open succeed again. It is reached from
// A2FDFAT::Close, with the descriptor passing itself.
void A2FileFAT::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile != nullptr && pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

DIError A2FDFAT::Read(void* buf, size_t len, size_t* pActual)
{
    auto* pFile = static_cast<A2FileFAT*>(fpFile);
    // Trims len to what remains before the end of the file, so the copy and the offset below use
    // the shortened length.
    DIError dierr = LimitReadToEOF(fOffset, pFile->fLength, &len, pActual);
    if (dierr != kDIErrNone)
        return dierr;
    if (len > 0)
        memcpy(buf, pFile->GetFakeFileBuf() + fOffset, len);
    fOffset += (di_off_t) len;
    return kDIErrNone;
}

DIError A2FDFAT::Seek(di_off_t offset, DIWhence whence)
{
    return SeekWithinEOF(&fOffset, offset, whence, static_cast<A2FileFAT*>(fpFile)->fLength);
}

DIError A2FDFAT::Close()
{
    // CloseDescr deletes this object, so no member may be touched after the call, and the caller's
    // pointer is dead once Close returns.
    fpFile->CloseDescr(this);
    return kDIErrNone;
}

long A2FDFAT::GetSectorCount() const
{
    // Rounded up to whole 256-byte sectors: a 600-byte notice counts as 3.
    return (long) ((static_cast<A2FileFAT*>(fpFile)->fLength + 255) / 256);
}

long A2FDFAT::GetBlockCount() const
{
    // The same rounding in 512-byte blocks, so 600 bytes count as 2.
    return (long) ((static_cast<A2FileFAT*>(fpFile)->fLength + 511) / 512);
}

}  // namespace DiskImgLib
