/*
 * PreviewViews.cpp: converted views for the preview page.
 */
#include "PreviewViews.h"

#include "MacRoman.h"
#include "KVNReader.h"
#include "OstrelModule.h"
#include "Reformat.h"

#include <memory>

using namespace DiskImgLib;
namespace rf = korvane::reformat;

namespace Preview {

namespace {

// A page is for a quick look: large files and very many files are left to the application.
constexpr size_t kMaxViewedLength = 1024 * 1024;
constexpr size_t kMaxViews = 500;

}  // namespace

void AddConvertedViews(const std::string& image, std::string* pPage,
                       std::map<std::string, PreviewAttachment>* pAttachments)
{
    // The document opens the image (and the module) for its life, and numbers the rows as the page did.
    std::unique_ptr<KVNDocument> doc = KVNDocument::initWithURL(image);
    if (!doc)
        return;
    doc->buildTree();
    DiskImg* pImg = GetPrimaryPlatter();
    if (pImg == nullptr)
        return;
    std::unique_ptr<DiskFS> pFS(pImg->OpenAppropriateDiskFS(false));
    if (!pFS)
        return;
    // The volumes inside this one are scanned as the page's loader scans them, so that their files
    // get views too.
    pFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    if (pFS->Initialize(pImg, DiskFS::kInitModeFull) != kDIErrNone)
        return;
    // The records name every file by the tree path its row has, sub-volume folders included.
    uint32_t count = 0;
    DIError dierr = kDIErrNone;
    std::vector<RecordSource> sources;
    DataRecord* records = LoadDiskFSContents(pFS.get(), "", &count, &dierr, &sources);
    if (records == nullptr)
        return;
    struct View {
        std::string attachment, label;
    };
    std::map<std::string, View> views;
    for (uint32_t i = 0; i < count && i < sources.size() && views.size() < kMaxViews; i++) {
        A2File* pFile = sources[i].file;
        if (pFile == nullptr || !records[i].isLeaf || pFile->IsDirectory() || pFile->IsVolumeDirectory() ||
            pFile->GetQuality() == A2File::kFileDamaged || pFile->GetDataLength() <= 0)
            continue;
        std::vector<uint8_t> data;
        std::string error;
        if (!rf::ReadFork(pFile, false, kMaxViewedLength, &data, &error))
            continue;
        const rf::FileFacts facts = rf::FactsOfFile(pFile, false);
        const rf::Converter* conv = rf::ReadableConverter(facts, data);
        rf::Output out;
        if (!conv || !rf::Convert(*conv, facts, data, &out, &error))
            continue;
        const std::string name = "view-" + std::to_string(views.size() + 1) + (out.isPicture ? ".png" : ".txt");
        PreviewAttachment attachment;
        if (out.isPicture) {
            attachment.mimeType = "image/png";
            attachment.data.assign(out.png.begin(), out.png.end());
        } else {
            attachment.mimeType = "text/plain; charset=utf-8";
            attachment.data = std::move(out.text);
        }
        (*pAttachments)[name] = std::move(attachment);
        // The node path is the record's, read as Mac OS Roman.
        views[MacRomanToUTF8(records[i].pathName)] = { name, out.isPicture ? "picture" : conv->label };
    }
    FreeDataRecords(records, count);
    // Each row with a view gets a last cell linking to it.
    for (const KVNTreeObject* node : doc->treeTableList()) {
        auto view = views.find(node->pathName());
        if (!node->isLeaf() || view == views.end())
            continue;
        const size_t row = pPage->find("<tr data-tt-id=\"" + node->nodeID() + "\"");
        const size_t end = row == std::string::npos ? row : pPage->find("</tr>", row);
        if (end == std::string::npos)
            continue;
        pPage->insert(end, "<td><a class=\"kvView\" href=\"cid:" + view->second.attachment + "\">" +
                               view->second.label + "</a></td>\n");
    }
}

}  // namespace Preview
