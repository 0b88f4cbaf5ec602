/*
 * ImageConvert.cpp: choosing the container a conversion writes, checking that it holds the volume,
 * and copying the volume over in its file system's order.
 */
#include "ImageConvert.h"

#include "TwoImg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace DiskImgLib {

namespace {

std::string Lower(std::string s)
{
    // tolower takes only EOF and values that fit an unsigned char. A plain char may be negative
    // for bytes above 0x7F, so the cast has to stay.
    for (char& c : s)
        c = (char) tolower((unsigned char) c);
    return s;
}


/* What a 2IMG file carries beyond its volume (a comment, a creator's data) and a new image would not. */
std::vector<std::string> TwoImgExtras(const DiskImg& src, const std::string& path)
{
    std::vector<std::string> extras;
    // The header is read straight from the file at path, so only a bare 2IMG qualifies. Inside an
    // outer layer the file would not begin with the 2IMG header.
    if (src.GetFileFormat() != DiskImg::kFileFormat2MG || src.GetOuterFormat() != DiskImg::kOuterFormatNone)
        return extras;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return extras;
    TwoImgHeader header;
    std::error_code ec;
    // The error_code overload reports a failure in ec instead of throwing, so control always gets
    // to the fclose below.
    const auto length = std::filesystem::file_size(path, ec);
    if (!ec && header.ReadHeader(fp, (di_off_t) length) == 0) {
        if (header.GetComment() != nullptr && header.GetComment()[0] != '\0')
            extras.push_back(std::string("the 2IMG comment \"") + header.GetComment() + "\"");
        if (header.GetCreatorChunk() != nullptr)
            extras.push_back("the 2IMG creator's data");
    }
    fclose(fp);
    return extras;
}

}  // namespace

// Cuts at most one outer extension off *pName and returns its format. Without a match the name
// stays as it was. The comparison is case-sensitive, so the caller lowers the name first.
DiskImg::OuterFormat TakeOuterLayer(std::string* pName)
{
    size_t count = 0;
    const OuterFacts* outers = OuterTable(&count);
    for (size_t i = 0; i < count; i++) {
        const std::string suffix = std::string(".") + outers[i].ext;
        // The name must be longer than the suffix, so a name that consists of nothing but the
        // suffix is kept whole.
        if (pName->size() > suffix.size() &&
            pName->compare(pName->size() - suffix.size(), suffix.size(), suffix) == 0) {
            pName->resize(pName->size() - suffix.size());
            return outers[i].format;
        }
    }
    return DiskImg::kOuterFormatNone;
}

DiskImg::FSFormat GenericFormatFor(DiskImg::SectorOrder order)
{
    switch (order) {
    case DiskImg::kSectorOrderDOS:
        return DiskImg::kFormatGenericDOSOrd;
    case DiskImg::kSectorOrderPhysical:
        return DiskImg::kFormatGenericPhysicalOrd;
    case DiskImg::kSectorOrderCPM:
        return DiskImg::kFormatGenericCPMOrd;
    // Orders without a case of their own, an unknown one included, count as ProDOS order.
    default:
        return DiskImg::kFormatGenericProDOSOrd;
    }
}

// Returns the table row for the wanted container, or null when the name gives no extension.
// *pOuter is set in either case. The format name wins over the destination's file name: "dc42.gz"
// becomes ".dc42.gz", the outer layer takes ".gz", and the key looked up is "dc42".
const CreateFacts* ConvertTargetFor(const std::string& dstPath, const std::string& formatName,
                                    DiskImg::FSFormat fsFormat, DiskImg::OuterFormat* pOuter)
{
    // filename() drops the directories, so a dot in a directory name cannot be mistaken for the
    // start of an extension.
    std::string name = Lower(formatName.empty() ? std::filesystem::path(dstPath).filename().string() : formatName);
    // A format name is a name ("po", "dc42.gz"); a file name is a name with extensions.
    if (!formatName.empty())
        name = "." + name;
    *pOuter = TakeOuterLayer(&name);
    // Both a name without a dot and one that ends in a dot leave the key empty.
    const size_t dot = name.find_last_of('.');
    const std::string key = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (key.empty())
        return nullptr;
    return FindCreateFacts(key.c_str(), fsFormat);
}

// Tells whether this container can take the volume. *pWhy is written only when the answer is
// false. The order of the tests matters, since later ones rely on the source having sectors or
// blocks.
bool ContainerHolds(const CreateFacts& facts, const DiskImg& src, std::string* pWhy)
{
    if (facts.refusal != nullptr) {
        *pWhy = facts.refusal;
        return false;
    }
    if (!src.GetHasSectors() && !src.GetHasBlocks()) {
        *pWhy = "the image has no disk sectors or blocks to carry over (a file archive holds files, not a disk)";
        return false;
    }
    // Zero stands for a source without sectors, so a block-only image matches neither the
    // 13-sector nor the 16-sector test below.
    const long numSectors = src.GetHasSectors() ? src.GetNumSectPerTrack() : 0;
    switch (facts.layout) {
    case CreateLayout::kBlocks:
        // The source has sectors or blocks by now, so one without blocks has sectors and the count
        // in the message is a real one.
        if (!src.GetHasBlocks()) {
            *pWhy = "a " + std::to_string(numSectors) +
                    "-sector disk has no 512-byte blocks: it needs a 13-sector or nibble container";
            return false;
        }
        break;
    case CreateLayout::kThirteenSector:
        if (numSectors != 13) {
            *pWhy = "only a 13-sector disk goes into a 13-sector container";
            return false;
        }
        break;
    case CreateLayout::kNibbles:
        if ((numSectors != 16 && numSectors != 13) || src.GetNumTracks() > 40) {
            *pWhy = "only a 5.25-inch disk (35 or 40 tracks) goes into a 5.25-inch nibble image";
            return false;
        }
        break;
    }
    // Zero means the format has no single fixed size. Blocks are 512 bytes, so half their number
    // is the size in KB: 1600 blocks give "800 KB".
    if (facts.onlyBlocks != 0 && (!src.GetHasBlocks() || src.GetNumBlocks() != facts.onlyBlocks)) {
        *pWhy = std::string(facts.name) + " images are made only with " + std::to_string(facts.onlyBlocks) +
                " blocks (" + std::to_string(facts.onlyBlocks / 2) + " KB)";
        return false;
    }
    // A limit of zero means none is set. A source known only by its sectors has no block count to
    // compare and passes.
    if (facts.maxBlocks > 0 && src.GetHasBlocks() && src.GetNumBlocks() > facts.maxBlocks) {
        *pWhy = "the volume's " + std::to_string(src.GetNumBlocks()) + " blocks do not fit " + facts.name +
                " images (at most " + std::to_string(facts.maxBlocks) + ")";
        return false;
    }
    return true;
}

// The result points into the rows of CreateTable and keeps their order. The reasons for refused
// rows are discarded.
std::vector<const CreateFacts*> ContainersForVolume(const DiskImg& src)
{
    std::vector<const CreateFacts*> out;
    size_t count = 0;
    const CreateFacts* rows = CreateTable(&count);
    std::string why;
    for (size_t i = 0; i < count; i++) {
        if (ContainerHolds(rows[i], src, &why))
            out.push_back(&rows[i]);
    }
    return out;
}

// Builds the copy under a temporary name, reads it back, and only then renames it, so a failure
// before the rename leaves an existing destination file as it was. On false *pWhy holds the
// reason. On true *pDropped lists what was lost, which happens only with force.
bool ConvertImageFile(const std::string& srcPath, const std::string& dstPath, const CreateFacts& facts,
                      DiskImg::OuterFormat outer, bool force, std::vector<std::string>* pDropped, std::string* pWhy)
{
    pDropped->clear();
    DiskImg src;
    DIError dierr = src.OpenImage(srcPath.c_str(), '/', true);
    if (dierr == kDIErrNone)
        dierr = src.AnalyzeImage();
    if (dierr != kDIErrNone) {
        *pWhy = DIStrError(dierr);
        return false;
    }
    const DiskImg::FSFormat fsFormat = src.GetFSFormat();
    if (fsFormat == DiskImg::kFormatUnknown) {
        *pWhy = "no file system recognised: a volume is carried over in its own order, and this image's order "
                "is not known";
        return false;
    }
    if (!ContainerHolds(facts, src, pWhy))
        return false;
    // The new image gets a header of its own: what only the old header carried would be lost.
    for (const std::string& extra : TwoImgExtras(src, srcPath)) {
        // Without force the first extra already ends the conversion, before any file is created.
        // With force each one is noted for the caller.
        if (!force) {
            *pWhy = extra + " would not be carried over; forcing drops it";
            return false;
        }
        pDropped->push_back(extra);
    }

    const bool srcSectors = src.GetHasSectors();
    const long numBlocks = src.GetHasBlocks() ? src.GetNumBlocks() : 0;
    const long numTracks = srcSectors ? src.GetNumTracks() : 0;
    const long numSectors = srcSectors ? src.GetNumSectPerTrack() : 0;

    // The temporary name keeps the destination's extensions, which say how the file is read back.
    const std::filesystem::path dst(dstPath);
    // The file sits in the destination's own directory because rename cannot move a file between
    // file systems. The process id keeps two conversions running at once from sharing a name.
    const std::string temp =
        (dst.parent_path() / (".korvane-" + std::to_string(getpid()) + "-" + dst.filename().string())).string();
    // Clears a leftover from an earlier process with the same id. The result is ignored, as
    // normally there is nothing to remove.
    unlink(temp.c_str());
    DiskImg out;
    if (src.GetDOSVolumeNum() != DiskImg::kVolumeNumNotSet)
        out.SetDOSVolumeNum(src.GetDOSVolumeNum());
    // Two orders are at work here: this one is how the container stores its sectors, while the
    // generic format below carries the source's file system order, in which the copy loops address
    // both images.
    const DiskImg::SectorOrder order = CreateOrderFor(facts, fsFormat);
    const DiskImg::FSFormat generic = GenericFormatFor(src.GetFileSysOrder());
    CreateGeometry geo;
    geo.numBlocks = numBlocks;
    geo.numTracks = numTracks;
    geo.numSectors = numSectors;
    // Every sector is written below, but a nibble image needs its tracks laid down first.
    dierr = CreateImageIn(&out, temp.c_str(), "KORVANE", outer, facts, geo, order, generic);
    // Closes the unfinished image before removing its file. It returns false so that callers can
    // leave in one statement, and it serves only until the explicit CloseImage below; later
    // failures clean up for themselves.
    auto failed = [&](const std::string& why) {
        out.CloseImage();
        unlink(temp.c_str());
        *pWhy = why;
        return false;
    };
    if (dierr != kDIErrNone)
        return failed(std::string("cannot create a \"") + DiskImg::ToString(facts.format) + "\" image: " +
                      DIStrError(dierr));

    // Sector for sector where both sides have sectors, else block for block.
    std::vector<uint8_t> buf(DiskImg::kBlockSize);
    long unreadable = 0;
    std::string first;
    if (srcSectors && out.GetHasSectors()) {
        for (long t = 0; t < numTracks; t++) {
            for (int s = 0; s < numSectors; s++) {
                if (src.ReadTrackSector(t, s, buf.data()) != kDIErrNone) {
                    // Only the first bad sector is named, but the count goes on to the end of the
                    // disk.
                    if (unreadable++ == 0)
                        first = "track " + std::to_string(t) + " sector " + std::to_string(s);
                    // A failed read may leave old or partial bytes in the buffer, and these must
                    // not reach the copy.
                    std::fill(buf.begin(), buf.end(), 0);
                }
                if ((dierr = out.WriteTrackSector(t, s, buf.data())) != kDIErrNone)
                    return failed("cannot write track " + std::to_string(t) + ": " + DIStrError(dierr));
            }
        }
    } else {
        for (long b = 0; b < numBlocks; b++) {
            if (src.ReadBlock(b, buf.data()) != kDIErrNone) {
                if (unreadable++ == 0)
                    first = "block " + std::to_string(b);
                std::fill(buf.begin(), buf.end(), 0);
            }
            if ((dierr = out.WriteBlock(b, buf.data())) != kDIErrNone)
                return failed("cannot write block " + std::to_string(b) + ": " + DIStrError(dierr));
        }
    }
    // Decided after the whole pass, so that the message gives the full count and not just the
    // first failure.
    if (unreadable > 0) {
        const std::string what = std::to_string(unreadable) + (srcSectors ? " unreadable sector" : " unreadable block") +
                                 (unreadable == 1 ? "" : "s") + " (the first: " + first + ")";
        if (!force)
            return failed("the source has " + what + "; forcing writes them as zeros");
        pDropped->push_back(what + ", written as zeros");
    }
    // Closing comes before the check below opens the same file, and its result counts: an image
    // that cannot be finished must not replace the destination.
    dierr = out.CloseImage();
    if (dierr != kDIErrNone) {
        unlink(temp.c_str());
        *pWhy = std::string("cannot write the image: ") + DIStrError(dierr);
        return false;
    }

    // The copy must read as the same volume before it takes the destination's name.
    DiskImg check;
    // Opened by name like any other image, so the container must be recognised again from the file
    // itself.
    dierr = check.OpenImage(temp.c_str(), '/', true);
    if (dierr == kDIErrNone)
        dierr = check.AnalyzeImage();
    const bool same = dierr == kDIErrNone && check.GetFSFormat() == fsFormat;
    check.CloseImage();
    if (!same) {
        unlink(temp.c_str());
        *pWhy = std::string("the converted image does not read as ") + DiskImg::ToString(fsFormat) +
                (dierr != kDIErrNone ? std::string(": ") + DIStrError(dierr) : std::string());
        return false;
    }
    if (rename(temp.c_str(), dstPath.c_str()) != 0) {
        *pWhy = std::string("cannot put the converted image in place: ") + strerror(errno);
        // The message has already taken errno; removing the file first could change it.
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace DiskImgLib
