/*
 * DiskImgCreate.cpp: new image files in a chosen container and geometry, checked against the
 * creation rules, and laying down an empty file system on them.
 */
#include "DiskImgDetail.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <cstring>
#include <unistd.h>

namespace DiskImgLib {

// Block-based creation: records the requested container, physical form, order and format, then
// lets CreateImageCommon work out whether the same data can also be seen as tracks and sectors. It
// works once per object, since no data stream may be attached yet, and only for a positive block
// count.
DIError DiskImg::CreateImage(const char* pathName, const char* storageName, OuterFormat outerFormat,
                             FileFormat fileFormat, PhysicalFormat physical, const NibbleDescr* pNibbleDescr,
                             SectorOrder order, FSFormat format, long numBlocks, bool skipFormat)
{
    assert(fpDataGFD == nullptr);
    if (numBlocks <= 0) {
        LOGI("ERROR: bad numBlocks %ld", numBlocks);
        assert(false);
        return kDIErrInvalidArg;
    }
    fOuterFormat = outerFormat;
    fFileFormat = fileFormat;
    fPhysical = physical;
    SetCustomNibbleDescr(pNibbleDescr);
    fOrder = order;
    fFormat = format;

    fNumBlocks = numBlocks;
    // Only the block view is declared here; the sector view follows in CreateImageCommon when the
    // count fills whole tracks.
    fHasBlocks = true;
    return CreateImageCommon(pathName, storageName, skipFormat);
}

// Track-based creation, for images whose tracks may not split into 512-byte blocks, such as
// 13-sector disks. The sign of numSectPerTrack carries meaning: positive gives a sector image,
// negative asks for raw nibble tracks without any sectors, and zero is refused.
DIError DiskImg::CreateImage(const char* pathName, const char* storageName, OuterFormat outerFormat,
                             FileFormat fileFormat, PhysicalFormat physical, const NibbleDescr* pNibbleDescr,
                             SectorOrder order, FSFormat format, long numTracks, long numSectPerTrack,
                             bool skipFormat)
{
    assert(fpDataGFD == nullptr);
    if (numTracks <= 0 || numSectPerTrack == 0) {
        LOGI("ERROR: bad tracks/sectors %ld/%ld", numTracks, numSectPerTrack);
        assert(false);
        return kDIErrInvalidArg;
    }
    fOuterFormat = outerFormat;
    fFileFormat = fileFormat;
    fPhysical = physical;
    SetCustomNibbleDescr(pNibbleDescr);
    fOrder = order;
    fFormat = format;

    fNumTracks = numTracks;
    fNumSectPerTrack = (int) numSectPerTrack;
    // A negative count makes sense only for nibble data, because a sector image without sectors
    // would have no length.
    if (numSectPerTrack < 0) {
        if (!IsNibbleFormat(physical)) {
            LOGI("Whoa: expected nibble format here");
            assert(false);
            return kDIErrInvalidArg;
        }
        LOGI("Sector image w/o sectors, switching to nibble mode");
        fHasNibbles = true;
        // Raw tracks have no sector encoding, so the descriptor set above is dropped. The later
        // check demands one only when the sector count is positive.
        fpNibbleDescr = nullptr;
    } else {
        fHasSectors = true;
    }
    return CreateImageCommon(pathName, storageName, skipFormat);
}

// Turns a size in bytes into the block or track counts that CreateImage expects, and returns false
// when the size is not a whole number of units for the layout. The result is reset first, so
// counts the layout doesn't use keep their defaults. Zero bytes divide evenly and give a count of
// 0, which CreateImage refuses.
bool CreateGeometryFor(const CreateFacts& facts, DiskImg::FSFormat fsFormat, uint64_t bytes, CreateGeometry* pGeo)
{
    *pGeo = CreateGeometry();
    const bool thirteen = fsFormat == DiskImg::kFormatDOS32;
    switch (facts.layout) {
    case CreateLayout::kBlocks:
        // A 143360-byte request divides evenly by 512 and becomes 280 blocks; 143361 bytes is
        // refused rather than rounded.
        if (bytes % DiskImg::kBlockSize != 0)
            return false;
        pGeo->numBlocks = (long) (bytes / DiskImg::kBlockSize);
        return true;
    case CreateLayout::kThirteenSector:
        if (bytes % DiskImg::kTrackLen13 != 0)
            return false;
        pGeo->numTracks = (long) (bytes / DiskImg::kTrackLen13);
        pGeo->numSectors = 13;
        return true;
    case CreateLayout::kNibbles:
        // The longer track is tried first, so a size that is a multiple of both track lengths
        // counts as 16-sector tracks. Only a size that fails this test is measured in 13-sector
        // tracks.
        if (bytes % DiskImg::kTrackLen16 == 0) {
            // The size of the disk: a DOS 3.2 volume's tracks hold 13 sectors.
            pGeo->numTracks = (long) (bytes / DiskImg::kTrackLen16);
            pGeo->numSectors = thirteen ? 13 : 16;
        } else if (bytes % DiskImg::kTrackLen13 == 0) {
            pGeo->numTracks = (long) (bytes / DiskImg::kTrackLen13);
            pGeo->numSectors = 13;
        } else {
            return false;
        }
        return true;
    }
    return false;
}

// Picks the CreateImage overload from the layout: a block layout passes a block count, the others
// pass tracks and sectors. The geometry should come from CreateGeometryFor with the same facts, as
// only the counts belonging to that layout are filled in.
DIError CreateImageIn(DiskImg* pImg, const char* pathName, const char* storageName, DiskImg::OuterFormat outer,
                      const CreateFacts& facts, const CreateGeometry& geo, DiskImg::SectorOrder order,
                      DiskImg::FSFormat generic)
{
    // Passed on as skipFormat. Sector images get the quick format, while nibble images must pass
    // false, because CreateImageCommon asserts that their tracks are really written.
    const bool sectors = DiskImg::IsSectorFormat(facts.physical);
    if (facts.layout == CreateLayout::kBlocks)
        return pImg->CreateImage(pathName, storageName, outer, facts.format, facts.physical, nullptr, order, generic,
                                 geo.numBlocks, sectors);
    const NibbleDescr* pNibbleDescr = nullptr;
    // Only nibble tracks need a sector encoding, and it has to match the sector count:
    // ValidateCreateFormat refuses a descriptor with a different number of sectors. Plain sector
    // layouts keep the null pointer.
    if (facts.layout == CreateLayout::kNibbles)
        pNibbleDescr = DiskImg::GetStdNibbleDescr(geo.numSectors == 13 ? DiskImg::kNibbleDescrDOS32Std
                                                                       : DiskImg::kNibbleDescrDOS33Std);
    return pImg->CreateImage(pathName, storageName, outer, facts.format, facts.physical, pNibbleDescr, order, generic,
                             geo.numTracks, geo.numSectors, sectors);
}

// Shared second half of both CreateImage overloads. The order matters: derive the missing
// geometry, validate, create the host file, compute the length, stack the outer and image
// wrappers, and finally format through the data stream that the image wrapper hands back.
DIError DiskImg::CreateImageCommon(const char* pathName, const char* storageName, bool skipFormat)
{
    if (fHasBlocks) {
        // Eight 512-byte blocks hold the same 4096 bytes as one track of 16 sectors of 256 bytes,
        // so 280 blocks become 35 tracks and 1600 become 200. Any remainder would leave a partial
        // track, so such an image gets blocks only.
        if (fNumBlocks % 8 == 0) {
            fHasSectors = true;
            fNumSectPerTrack = 16;
            fNumTracks = fNumBlocks / 8;
        } else {
            LOGI("NOTE: sector access to new image not possible");
        }
    } else if (fHasSectors) {
        // Two sectors make a block, so an even sector count is needed for blocks to stay within a
        // track: 35 tracks of 16 sectors give 280 blocks, while 13-sector tracks give no block
        // view.
        if ((fNumSectPerTrack & 1) == 0) {
            fHasBlocks = true;
            fNumBlocks = fNumTracks * fNumSectPerTrack / 2;
        } else {
            LOGI("NOTE: block access to new image not possible");
        }
    }
    // A nibble image with decodable sectors offers both views. Raw nibble requests already set
    // this flag in CreateImage.
    if (fHasSectors && IsNibbleFormat(fPhysical))
        fHasNibbles = true;
    assert(fHasBlocks || fHasSectors || fHasNibbles);

    // An unknown order is refused by the validation below; there is no file-system order for it.
    fFileSysOrder = (fOrder >= kSectorOrderProDOS && fOrder <= kSectorOrderPhysical) ? CalcFSSectorOrder()
                                                                                    : kSectorOrderUnknown;
    fReadOnly = false;
    fDirty = true;

    // Validation reads the geometry derived above, so it can't move earlier, and it runs before
    // anything touches the disk, so a refused request leaves no file behind.
    if (!ValidateCreateFormat()) {
        LOGI("ERROR: CIC arg validation failed, bailing");
        return kDIErrInvalidCreateReq;
    }

    LOGI(" CIC: creating '%s'", pathName);
    // Exclusive creation: an existing file is never touched.
    int fd = open(pathName, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0644);
    if (fd < 0) {
        DIError dierr = ErrnoOrGeneric();
        LOGI("ERROR: unable to create file '%s' (errno=%d)", pathName, errno);
        return dierr;
    }
    close(fd);

    auto pFile = std::make_unique<GFDFile>();
    DIError dierr = pFile->Open(pathName, false);
    if (dierr != kDIErrNone)
        return dierr;
    // Without an outer format the host file directly carries the image wrapper's bytes. With one,
    // it is kept as the outer stream, and a memory buffer takes the wrapper's place further down.
    if (fOuterFormat == kOuterFormatNone)
        fpWrapperGFD = pFile.release();
    else
        fpOuterGFD = pFile.release();

    // The length counts the disk data alone, before any header a container may add: 280 blocks
    // give 143360 bytes, and 35 tracks of 13 sectors give 35 * 13 * 256 = 116480.
    if (IsSectorFormat(fPhysical)) {
        if (fHasBlocks)
            fLength = fNumBlocks * kBlockSize;
        else
            fLength = fNumTracks * fNumSectPerTrack * kSectorSize;
    } else {
        int trackLen;
        if (fPhysical == kPhysicalFormatNib525_6656)
            trackLen = kTrackLenNib525;
        else if (fPhysical == kPhysicalFormatNib525_6384)
            trackLen = kTrackLenNb2525;
        else
            trackLen = kTrackLenTrackStar525;
        fLength = fNumTracks * trackLen;
    }
    assert(fLength > 0);

    if (fOuterFormat != kOuterFormatNone) {
        // The container is built in memory and compressed into the host file at flush.
        auto pBuf = std::make_unique<GFDBuffer>();
        dierr = pBuf->Open(nullptr, fLength, true, true, false);
        if (dierr != kDIErrNone)
            return dierr;
        fpWrapperGFD = pBuf.release();
        fpOuterWrapper = CreateOuterWrapper(fOuterFormat);
        if (fpOuterWrapper == nullptr) {
            LOGI(" DI outer format %d not available", fOuterFormat);
            return kDIErrUnsupportedFileFmt;
        }
        // A ZIP's one entry is named after the image: "games.po.zip" holds "games.po".
        if (fOuterFormat == kOuterFormatZip) {
            // Directories are stripped so that the entry holds a bare file name. The length test
            // keeps a file called just ".zip" from ending up with an empty name, and the suffix
            // comparison ignores case.
            const char* slash = strrchr(pathName, '/');
            std::string entry = slash != nullptr ? slash + 1 : pathName;
            if (entry.size() > 4 && strcasecmp(entry.c_str() + entry.size() - 4, ".zip") == 0)
                entry.resize(entry.size() - 4);
            if (!entry.empty())
                static_cast<OuterZip*>(fpOuterWrapper)->SetStoredFileName(entry.c_str());
        }
    }

    fpImageWrapper = CreateImageWrapper(this, fFileFormat, IsNibbleFormat(fPhysical));
    if (fpImageWrapper == nullptr) {
        LOGI(" DI couldn't figure out the file format");
        return kDIErrUnrecognizedImage;
    }
    // The name is optional and has to be set before Create runs on the wrapper.
    if (storageName != nullptr)
        fpImageWrapper->SetStorageName(storageName);

    // Create is given a volume number, so an unset one becomes 254, the customary DOS default. A
    // number chosen earlier is kept.
    if (IsNibbleFormat(fPhysical) && fDOSVolumeNum == kVolumeNumNotSet) {
        fDOSVolumeNum = 254;
        LOGI("    Using default nibble volume num");
    }
    // Create reports the wrapped length and supplies fpDataGFD, the stream for the disk data.
    // Formatting writes through that stream, so it can only come afterwards.
    dierr = fpImageWrapper->Create(fLength, fPhysical, fOrder, fDOSVolumeNum, fpWrapperGFD, &fWrappedLength,
                                   &fpDataGFD);
    if (dierr != kDIErrNone) {
        LOGI("ImageWrapper Create failed, err=%d", dierr);
        return dierr;
    }

    if (IsSectorFormat(fPhysical))
        return FormatSectors(fpDataGFD, skipFormat);

    // Nibble tracks need their structure written before they can be read, so there is no quick
    // path for them.
    assert(!skipFormat);
    return FormatNibbles(fpDataGFD);
}

// Checks the fields set by CreateImage and CreateImageCommon without changing them. General rules
// come first, then those for nibble data, then those of each container; the first broken rule is
// logged and ends the check.
bool DiskImg::ValidateCreateFormat() const
{
    // 4194304 blocks of 512 bytes are exactly 2 GB, so 4194303 is the largest count allowed inside
    // a container. Unadorned images have no such limit here.
    if (fHasBlocks && fNumBlocks > 4194303 && fFileFormat != kFileFormatUnadorned) {
        LOGI("CreateImage: images >= 2GB can only be unadorned");
        return false;
    }
    if (fOuterFormat == kOuterFormatUnknown || fFileFormat == kFileFormatUnknown ||
        fPhysical == kPhysicalFormatUnknown || fOrder == kSectorOrderUnknown || fFormat == kFormatUnknown) {
        LOGI("CreateImage: ambiguous format");
        return false;
    }
    if (fOuterFormat != kOuterFormatNone && fOuterFormat != kOuterFormatGzip &&
        fOuterFormat != kOuterFormatZip) {
        LOGI("CreateImage: unsupported outer format %d", fOuterFormat);
        return false;
    }
    if (!HasContainer(fFileFormat)) {
        LOGI("CreateImage: unsupported file format %d", fFileFormat);
        return false;
    }
    // Creation yields a bare image in a known order. A real file system goes on afterwards through
    // FormatImage, which then replaces the generic format.
    if (fFormat != kFormatGenericPhysicalOrd && fFormat != kFormatGenericProDOSOrd &&
        fFormat != kFormatGenericDOSOrd && fFormat != kFormatGenericCPMOrd) {
        LOGI("CreateImage: may only use 'generic' formats");
        return false;
    }

    if (IsNibbleFormat(fPhysical)) {
        if (fOrder != kSectorOrderPhysical) {
            LOGI("CreateImage: nibble images are always 'physical' order");
            return false;
        }
        if (!fHasSectors && !fHasNibbles) {
            LOGI("CreateImage: must set hasSectors(%d) or hasNibbles(%d)", fHasSectors, fHasNibbles);
            return false;
        }
        // A positive sector count means sectors must be encoded into the tracks, which takes a
        // descriptor. Raw nibble images have a negative count and pass without one.
        if (fpNibbleDescr == nullptr && fNumSectPerTrack > 0) {
            LOGI("CreateImage: must provide NibbleDescr for non-sector");
            return false;
        }
        if (fpNibbleDescr != nullptr && fpNibbleDescr->numSectors != fNumSectPerTrack) {
            LOGI("CreateImage: ?? nd->numSectors=%d, GetNumSectPerTrack=%d", fpNibbleDescr->numSectors,
                 fNumSectPerTrack);
            return false;
        }
        // The encoding follows from the sector count: 13-sector tracks use 5-and-3 and 16-sector
        // tracks use 6-and-2. A descriptor with the right count but the other encoding is still
        // refused.
        if (fpNibbleDescr != nullptr &&
            ((fNumSectPerTrack == 13 && fpNibbleDescr->encoding != kNibbleEnc53) ||
             (fNumSectPerTrack == 16 && fpNibbleDescr->encoding != kNibbleEnc62))) {
            LOGI("CreateImage: sector count/encoding mismatch");
            return false;
        }
        // Nibble images have the standard track count; only TrackStar may also use the larger
        // maximum.
        if (fNumTracks != kTrackCount525 &&
            !(fNumTracks == kMaxNibbleTracks525 && fFileFormat == kFileFormatTrackStar)) {
            LOGI("CreateImage: unexpected track count %ld", (long) fNumTracks);
            return false;
        }
    }

    switch (fFileFormat) {
    case kFileFormat2MG:
        if (fPhysical != kPhysicalFormatSectors && fPhysical != kPhysicalFormatNib525_6656) {
            LOGI("CreateImage: 2MG can't handle physical %d", fPhysical);
            return false;
        }
        // The order matters only for sector data, as nibble images have already been held to
        // physical order above.
        if (fPhysical == kPhysicalFormatSectors && fOrder != kSectorOrderDOS && fOrder != kSectorOrderProDOS) {
            LOGI("CreateImage: 2MG requires DOS or ProDOS ordering");
            return false;
        }
        break;
    case kFileFormatNuFX:
        // NuFX is itself an archive format, so it is not put inside gzip or ZIP as well.
        if (fOuterFormat != kOuterFormatNone) {
            LOGI("CreateImage: can't mix NuFX and outer wrapper");
            return false;
        }
        if (fPhysical != kPhysicalFormatSectors) {
            LOGI("CreateImage: NuFX physical must be sectors");
            return false;
        }
        if (fOrder != kSectorOrderProDOS) {
            LOGI("CreateImage: NuFX is always ProDOS-order");
            return false;
        }
        break;
    case kFileFormatDiskCopy42:
        if (fPhysical != kPhysicalFormatSectors) {
            LOGI("CreateImage: DC42 physical must be sectors");
            return false;
        }
        // Both views are checked because either may have been the one requested. A request for
        // 1600 blocks has by now become 200 tracks of 16 sectors, and the reverse holds too, so
        // both ways of asking for 800K pass.
        if ((fHasBlocks && fNumBlocks != 1600) || (fHasSectors && (fNumTracks != 200 || fNumSectPerTrack != 16))) {
            LOGI("CreateImage: DC42 only for 800K disks");
            return false;
        }
        if (fOrder != kSectorOrderProDOS && fOrder != kSectorOrderDOS) {
            LOGI("CreateImage: DC42 is always ProDOS or DOS");
            return false;
        }
        break;
    case kFileFormatSim2eHDV:
        if (fPhysical != kPhysicalFormatSectors) {
            LOGI("CreateImage: Sim2eHDV physical must be sectors");
            return false;
        }
        if (fOrder != kSectorOrderProDOS) {
            LOGI("CreateImage: Sim2eHDV is always ProDOS-order");
            return false;
        }
        break;
    case kFileFormatTrackStar:
        if (fPhysical != kPhysicalFormatNib525_Var) {
            LOGI("CreateImage: TrackStar physical must be var-nibbles");
            return false;
        }
        break;
    case kFileFormatFDI:
        if (fPhysical != kPhysicalFormatNib525_Var) {
            LOGI("CreateImage: FDI physical must be var-nibbles");
            return false;
        }
        break;
    case kFileFormatWoz:
        // A 5.25-inch disk of 16- or 13-sector tracks, or an 800 KB (or single-sided 400 KB) 3.5-inch disk.
        if (fPhysical == kPhysicalFormatNib525_Var) {
            if (fNumSectPerTrack != 16 && fNumSectPerTrack != 13) {
                LOGI("CreateImage: WOZ 5.25-inch disks are made with 16 or 13 sectors");
                return false;
            }
        } else if (fPhysical != kPhysicalFormatSectors || fOrder != kSectorOrderProDOS || !fHasBlocks ||
                   (fNumBlocks != 1600 && fNumBlocks != 800)) {
            LOGI("CreateImage: WOZ is 16- or 13-sector nibbles or 1600 or 800 ProDOS-order blocks");
            return false;
        }
        break;
    case kFileFormatDDD:
        if (fPhysical != kPhysicalFormatSectors) {
            LOGI("CreateImage: DDD physical must be sectors");
            return false;
        }
        if (fOrder != kSectorOrderDOS) {
            LOGI("CreateImage: DDD is always DOS-order");
            return false;
        }
        // The test is on tracks, yet a request for 280 blocks passes too, since it has been
        // converted to 35 tracks of 16 sectors.
        if (!fHasSectors || fNumTracks != kTrackCount525 || fNumSectPerTrack != 16) {
            LOGI("CreateImage: DDD is only for 16-sector 35-track disks");
            return false;
        }
        break;
    // Containers without a case of their own are bound only by the general and nibble rules above.
    default:
        break;
    }
    return true;
}

// Gives the new image its full length with zeroed contents. Quick mode writes only the last
// sector; otherwise every byte is written.
DIError DiskImg::FormatSectors(GenericFD* pGFD, bool quick) const
{
    assert(fLength > 0 && fLength % kSectorSize == 0);
    uint8_t sctBuf[kSectorSize] = {};
    DIError dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;

    // Writing the final 256 bytes extends the data to its full length. In a plain file the skipped
    // range reads back as zeros, so there is no need to write it.
    if (quick) {
        dierr = pGFD->Seek(fLength - kSectorSize, kSeekSet);
        if (dierr != kDIErrNone) {
            LOGI(" FormatSectors: GFD seek %ld failed (err=%d)", (long) (fLength - kSectorSize), dierr);
            return dierr;
        }
        dierr = pGFD->Write(sctBuf, kSectorSize);
        if (dierr != kDIErrNone) {
            LOGI(" FormatSectors: GFD quick write failed (err=%d)", dierr);
            return dierr;
        }
        return kDIErrNone;
    }

    // Zeros in 64 KB pieces: the same bytes as sector by sector, without a call per sector.
    constexpr size_t kChunk = 65536;
    std::unique_ptr<uint8_t[]> zeros(new uint8_t[kChunk]());
    for (di_off_t done = 0; done < fLength;) {
        // The last piece may be shorter: 143360 bytes go out as 65536, 65536 and 12288. Writes
        // follow each other from the rewound start, so no seek is needed between them.
        size_t len = (size_t) std::min<di_off_t>(kChunk, fLength - done);
        dierr = pGFD->Write(zeros.get(), len);
        if (dierr != kDIErrNone) {
            LOGI(" FormatSectors: GFD write failed (err=%d)", dierr);
            return dierr;
        }
        done += len;
    }
    return kDIErrNone;
}

// Lays an empty file system on an existing image by handing it to a temporary DiskFS object of the
// wanted kind, which is destroyed on return. A format without such an object gives
// kDIErrUnsupportedFSFmt.
DIError DiskImg::FormatImage(FSFormat format, const char* volName)
{
    // A null volume name is replaced for the log only, because printing a null string with %s is
    // undefined; Format still receives the original pointer.
    LOGI(" DI FormatImage '%s'", volName != nullptr ? volName : "");
    std::unique_ptr<DiskFS> pDiskFS(CreateDiskFSForFormat(format));
    if (pDiskFS == nullptr)
        return kDIErrUnsupportedFSFmt;
    DIError dierr = pDiskFS->Format(this, volName);
    // The recorded format changes only on success. After a failure it keeps its old value, though
    // the image may already have been partly written.
    if (dierr == kDIErrNone) {
        LOGI("DI format successful");
        fFormat = format;
    }
    return dierr;
}

// Overwrites the image block by block through WriteBlock. It stops at the first error, so the
// blocks before the failing one are already zeroed.
DIError DiskImg::ZeroImage()
{
    LOGI(" DI ZeroImage (%ld blocks)", (long) fNumBlocks);
    uint8_t blkBuf[kBlockSize] = {};
    for (long block = 0; block < fNumBlocks; block++) {
        DIError dierr = WriteBlock(block, blkBuf);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
