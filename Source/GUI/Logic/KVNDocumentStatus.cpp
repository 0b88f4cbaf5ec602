/*
 * KVNDocumentStatus.cpp: read-only reasons, notes and the search list of a document.
 */
#include "KVNDocumentStatus.h"

#include "MacRoman.h"

#include "DiskImg.h"

#include <unistd.h>

using namespace DiskImgLib;

std::vector<std::string> KVNDocumentStatus::readOnlyReasons(const KVNDocument& doc, bool openedForReadingOnly)
{
    std::vector<std::string> reasons;
    if (!doc.isReadOnly())
        return reasons;
    if (openedForReadingOnly)
        reasons.push_back("you may not write the image file");
    DiskImg* img = doc.diskImg();
    DiskFS* fs = doc.diskFS();
    if (img != nullptr) {
        if (img->GetIsDamaged())
            reasons.push_back("the container or its compression layer is damaged");
        if (img->GetFileFormat() == DiskImg::kFileFormatFDI)
            reasons.push_back("FDI images can only be read");
        const NibbleDescr* descr = img->GetNibbleDescr();
        if (img->GetHasNibbles() && descr != nullptr && !descr->dataVerifyChecksum)
            reasons.push_back("the sectors use non-standard data checksums");
    }
    if (fs == nullptr) {
        reasons.push_back("no file system was recognised");
    } else if (!fs->GetReadWriteSupported()) {
        reasons.push_back(std::string("this program cannot change ") +
                          DiskImg::ToString((DiskImg::FSFormat) doc.diskFormat()) + " volumes");
    } else if (fs->GetFSDamaged()) {
        reasons.push_back("the file system appears damaged");
    }
    if (reasons.empty())
        reasons.push_back("the library opened the image for reading only");
    return reasons;
}

std::vector<std::string> KVNDocumentStatus::notes(const KVNDocument& doc)
{
    std::vector<std::string> lines;
    DiskImg* img = doc.diskImg();
    const char* text = img != nullptr ? img->GetNotes() : nullptr;
    if (text == nullptr)
        return lines;
    std::string all = text;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            lines.push_back(MacRomanToUTF8(line));
        start = end + 1;
    }
    return lines;
}

std::optional<std::vector<KVNTreeRecord>> KVNDocumentStatus::readFileEntries(const KVNDocument& doc)
{
    DiskFS* fs = doc.diskFS();
    if (fs == nullptr)
        return std::nullopt;
    uint32_t count = 0;
    DIError err = kDIErrNone;
    DataRecord* records = LoadDiskFSContents(fs, "", &count, &err);
    if (err != kDIErrNone || records == nullptr)
        return std::nullopt;
    std::vector<KVNTreeRecord> files;
    for (uint32_t i = 0; i < count; i++) {
        if (records[i].isLeaf)
            files.emplace_back(&records[i], records[i].fsFormat);
    }
    FreeDataRecords(records, count);
    return files;
}
