/*
 * GeneratePreviewForURL.cpp: the page builder and the thumbnail choice.
 */
#include "GeneratePreviewForURL.h"

#include "OstrelModule.h"
#include "PluginBundle.h"
#include "PreviewDocument.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

using namespace DiskImgLib;

namespace Preview {

// Builds an HTML preview page for a disk image and picks a stored PNG as its thumbnail. For a
// preview, the image is opened as a document, its table is wrapped in page markup, the page
// resources are read into attachments, and only then is the request marked answered. For a
// thumbnail, the file's size picks the picture and the requested size picks the drawing; the image
// is not opened. Both routines return noErr even on failure, so callers must look at the request's
// answered flag and unansweredReason. The separate usability check opens and closes the image
// through the catalog module.
const char kUTTypeHTML[] = "public.html";
const char kPNGTypeIdentifier[] = "public.png";

namespace {

/* The page's resources: bundle name and type, the name the page refers to, its MIME type. */
const struct {
    const char* name;
    const char* type;
    // Must match the "cid:" references written in PageText, since it becomes the attachment's key;
    // a rename on one side alone leaves the page without that resource.
    const char* cidName;
    const char* mimeType;
} kPageResources[] = {
    { "jquery", "js", "jquery.js", "text/javascript" },
    { "treeTable", "js", "treeTable.js", "text/javascript" },
    { "style", "css", "style.css", "text/css" },
    { "Korvane", "png", "Korvane.png", "image/png" },
};

std::string NotAnImageReason(DIError dierr)
{
    return std::string("cannot be read as a disk image: ") + DIStrError(dierr);
}

std::string MissingBundleReason()
{
    return "the preview resources were not found (share/korvane/preview beside the program)";
}

/* Reads the page resources into attachments; false with the reason when one is missing. */
bool ReadAttachments(std::map<std::string, PreviewAttachment>* pAttachments, std::string* pReason)
{
    // The bundle is looked up on each call, and a failed lookup ends the read before any
    // attachment is added.
    const std::optional<PluginBundle> bundle = PluginBundle::bundleWithIdentifier(kPreviewBundleIdentifier);
    if (!bundle) {
        *pReason = MissingBundleReason();
        return false;
    }
    for (const auto& res : kPageResources) {
        const std::string path = bundle->pathForResource(res.name, res.type);
        std::optional<std::string> bytes;
        if (!path.empty())
            bytes = ReadWholeFile(path);
        // Bytes stay unset both when the bundle has no such resource and when the file cannot be
        // read, so one message covers both. Entries read earlier remain in the map; the caller
        // drops them with its local properties.
        if (!bytes) {
            *pReason = std::string("cannot read the page resource ") + bundle->resourcePath() + "/" + res.cidName;
            return false;
        }
        (*pAttachments)[res.cidName] = PreviewAttachment{ res.mimeType, std::move(*bytes) };
    }
    return true;
}

/* The disk's title and publisher as its container records them (WOZ META), or nothing. */
std::string DiskTitleLine(const std::string& url)
{
    std::vector<std::pair<std::string, std::string>> fields;
    // A container without readable fields is no error: the empty string simply leaves the title
    // line out of the page.
    if (!DiskImg::ReadContainerFields(url.c_str(), &fields))
        return std::string();
    const std::string title = DiskImg::FindContainerField(fields, "meta.title");
    std::string publisher = DiskImg::FindContainerField(fields, "meta.publisher");
    // META lists several values with '|'.
    for (size_t bar = publisher.find('|'); bar != std::string::npos; bar = publisher.find('|', bar + 2))
        publisher.replace(bar, 1, ", ");
    // Tested after both lookups because either field alone is enough for a line. Title T and
    // publisher P give "<b>T</b> &mdash; P"; with P alone there is no dash.
    if (title.empty() && publisher.empty())
        return std::string();
    std::string line = "<p id=\"diskTitle\">";
    // Both values come from the image file, so they are escaped before entering the markup.
    if (!title.empty())
        line += "<b>" + HTMLEscape(title) + "</b>";
    if (!publisher.empty())
        line += (title.empty() ? "" : " &mdash; ") + HTMLEscape(publisher);
    return line + "</p>\n";
}

// Assembles the page in the order a browser runs it: jquery.js comes before treeTable.js, and the
// table is complete before the inline script looks it up.
std::string PageText(KVNDocument* doc, const std::string& url)
{
    std::string html;
    html += "<!DOCTYPE html>\n";
    html += "<html>\n<head>\n";
    html += "<script type=\"text/javascript\" src=\"cid:jquery.js\">";
    html += "</script>\n";
    html += "<script type=\"text/javascript\" src=\"cid:treeTable.js\">";
    html += "</script>\n";
    html += "<link rel=\"stylesheet\" type=\"text/css\" href=\"cid:style.css\">";
    html += "<img src=\"cid:Korvane.png\" align=\"right\"><br>";
    html += "</head>\n";
    html += "<body>\n";
    html += DiskTitleLine(url);
    html += "<table id=\"table\">\n";
    html += "<tr><th>FileName</th>\n<th>File Type</th>\n<th>Date Modified</th><th>Size</th></tr>\n";
    // Inserted as it stands, without escaping, so the document must supply finished table rows
    // that fit the four header columns above.
    html += doc->preRenderedTable();
    html += "</table>\n";
    html += "<script type=\"text/javascript\">\n";
    // The tree-table script keeps its functions in its own namespace until it is handed the page.
    html += "KorvaneTreeTable.install(this);\n";
    // Needs the install call before it, and runs while the page is still loading, which works
    // because the closing table tag has already been parsed.
    html += "treeTable($('#table')).expandLevel(0)\n";
    html += "</script>\n";
    html += "</body>\n</html>\n";
    return html;
}

}  // namespace

// Turns the request into an answered one; clearing the reason keeps an earlier failure message
// from surviving beside the data.
void QLPreviewRequestSetDataRepresentation(QLPreviewRequest* preview, std::string data, const std::string& contentType,
                                           PreviewProperties properties)
{
    preview->answered = true;
    preview->data = std::move(data);
    preview->contentType = contentType;
    preview->properties = std::move(properties);
    preview->unansweredReason.clear();
}

void QLThumbnailRequestSetImageWithData(QLThumbnailRequest* thumbnail, std::string data,
                                        ThumbnailProperties properties)
{
    thumbnail->answered = true;
    thumbnail->data = std::move(data);
    thumbnail->properties = std::move(properties);
    thumbnail->unansweredReason.clear();
}

int32_t GeneratePreviewForURL(void* /*thisInterface*/, QLPreviewRequest* preview, const std::string& url,
                              const std::string& /*contentTypeUTI*/, const void* /*options*/)
{
    DIError dierr = kDIErrNone;
    std::unique_ptr<KVNDocument> doc = KVNDocument::initWithURL(url, &dierr);
    // A null document with no error code means that opening reported no fault but the records
    // could not be had, hence the second message.
    if (!doc) {
        preview->unansweredReason = dierr != kDIErrNone ? NotAnImageReason(dierr)
                                                        : std::string("Problem reading records from the disk image");
        return noErr;
    }

    std::string html = PageText(doc.get(), url);

    PreviewProperties properties;
    // ReadAttachments writes the reason straight into the request. The properties are still local
    // here, so a failure leaves the request without a partial page.
    if (!ReadAttachments(&properties.attachments, &preview->unansweredReason))
        return noErr;
    properties.textEncodingName = "UTF-8";
    properties.mimeType = "text/html";
    QLPreviewRequestSetDataRepresentation(preview, std::move(html), kUTTypeHTML, std::move(properties));
    // The document goes with this scope: the image is closed and the library stopped.
    return noErr;
}

// Does nothing, as GeneratePreviewForURL finishes its work within the call and leaves no job
// running to stop.
void CancelPreviewGeneration(void* /*thisInterface*/, QLPreviewRequest* /*preview*/)
{
}

const char* ThumbnailNameForFileSize(uint64_t bytes)
{
    // Integer division drops the remainder: 409,599 bytes count as 399 KB and give "minifloppy",
    // while 409,600 give 400 and "microfloppy". An 819,200-byte image is 800 KB, also
    // "microfloppy".
    const uint64_t kilobytes = bytes / 1024;
    if (kilobytes > 1600)
        return "harddisk";
    if (kilobytes >= 400)
        return "microfloppy";
    return "minifloppy";
}

bool IsUsableDiskImage(const std::string& path, std::string* pReason)
{
    InitOstrelModule();
    // The result is kept while the platter is closed and the module shut down, so both steps run
    // whether or not the open succeeded.
    const DIError dierr = OpenPlatter(path.c_str());
    ClosePlatter();
    ShutdownOstrelModule();
    if (dierr != kDIErrNone) {
        *pReason = NotAnImageReason(dierr);
        return false;
    }
    return true;
}

int32_t GenerateThumbnailForURL(void* /*thisInterface*/, QLThumbnailRequest* thumbnail, const std::string& url,
                                const std::string& /*contentTypeUTI*/, const void* /*options*/, CGSize maxSize)
{
    struct stat st;
    // Only the size is needed, so a missing file is caught here; errno is turned into text at
    // once, before another call can change it.
    if (stat(url.c_str(), &st) != 0) {
        thumbnail->unansweredReason = strerror(errno);
        return noErr;
    }
    const std::string name = ThumbnailNameForFileSize((uint64_t) st.st_size);

    const std::optional<PluginBundle> bundle = PluginBundle::bundleWithIdentifier(kPreviewBundleIdentifier);
    if (!bundle) {
        thumbnail->unansweredReason = MissingBundleReason();
        return noErr;
    }
    // The pictures are drawn for 256 pixels; the bundle may add drawings for small and large sizes,
    // which read better than the desktop's scaling of the 256-pixel one.
    const double requested = std::max(maxSize.width, maxSize.height);
    std::string path;
    // The larger side decides: 64 by 200 asks for 200 and takes the plain picture, 128 takes
    // "-128" and 257 takes "-512". Zero, meaning no size, also takes the plain one.
    if (requested > 0 && requested <= 128)
        path = bundle->pathForResource(name + "-128", "png");
    else if (requested > 256)
        path = bundle->pathForResource(name + "-512", "png");
    // Reached with an empty path either because no special size applied or because the bundle
    // lacks that drawing.
    if (path.empty())
        path = bundle->pathForResource(name, "png");
    std::optional<std::string> bytes;
    if (!path.empty())
        bytes = ReadWholeFile(path);
    if (!bytes) {
        thumbnail->unansweredReason =
            "cannot read the thumbnail picture " + bundle->resourcePath() + "/" + name + ".png";
        return noErr;
    }
    ThumbnailProperties properties;
    properties.typeIdentifierHint = kPNGTypeIdentifier;
    QLThumbnailRequestSetImageWithData(thumbnail, std::move(*bytes), std::move(properties));
    return noErr;
}

void CancelThumbnailGeneration(void* /*thisInterface*/, QLThumbnailRequest* /*thumbnail*/)
{
}

}  // namespace Preview
