/*
 * GeneratePreviewForURL.h: the preview and thumbnail routines, and the requests they answer.
 *
 * A preview is one HTML page (UTF-8) with four attachments that the page refers to with the "cid:"
 * scheme: jquery.js, treeTable.js, style.css and Korvane.png. A thumbnail is one of three stored
 * pictures (a 5.25-inch floppy, a 3.5-inch floppy, a hard disk) chosen by the image file's size;
 * thumbnails never open the image.
 *
 * The request types stand in for the host's preview service: the routines answer a request or leave
 * it unanswered, and say why in its unansweredReason (for the program's message). One preview at a
 * time per process: the catalog module keeps one current image.
 *
 * Calls the preview document and the bundle. Called by korvane-preview.
 */
#ifndef KORVANE_QUICKLOOK_GENERATEPREVIEWFORURL_H
#define KORVANE_QUICKLOOK_GENERATEPREVIEWFORURL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Preview {

constexpr int32_t noErr = 0;

/* Content type of the page (the host's kUTTypeHTML) and type hint of the thumbnails. */
extern const char kUTTypeHTML[];        // "public.html"
extern const char kPNGTypeIdentifier[]; // "public.png"

/* One attachment: kQLPreviewPropertyMIMETypeKey and kQLPreviewPropertyAttachmentDataKey. */
struct PreviewAttachment {
    std::string mimeType;
    std::string data;
};

/* The properties of a preview answer. */
struct PreviewProperties {
    std::optional<std::string> textEncodingName;           // kQLPreviewPropertyTextEncodingNameKey
    std::optional<std::string> mimeType;                   // kQLPreviewPropertyMIMETypeKey
    std::map<std::string, PreviewAttachment> attachments;  // kQLPreviewPropertyAttachmentsKey, by cid name
};

struct QLPreviewRequest {
    bool answered = false;
    std::string data;         // the page, UTF-8
    std::string contentType;
    PreviewProperties properties;
    std::string unansweredReason;
};

/* The properties of a thumbnail answer. */
struct ThumbnailProperties {
    std::optional<std::string> typeIdentifierHint;  // kCGImageSourceTypeIdentifierHint
};

struct QLThumbnailRequest {
    bool answered = false;
    std::string data;  // PNG bytes
    ThumbnailProperties properties;
    std::string unansweredReason;
};

struct CGSize {
    double width = 0;
    double height = 0;
};

void QLPreviewRequestSetDataRepresentation(QLPreviewRequest* preview, std::string data, const std::string& contentType,
                                           PreviewProperties properties);
void QLThumbnailRequestSetImageWithData(QLThumbnailRequest* thumbnail, std::string data,
                                        ThumbnailProperties properties);

/* Answers the request with the page of the image at the path; always noErr. */
int32_t GeneratePreviewForURL(void* thisInterface, QLPreviewRequest* preview, const std::string& url,
                              const std::string& contentTypeUTI, const void* options);
void CancelPreviewGeneration(void* thisInterface, QLPreviewRequest* preview);

/*
 * Answers the request with the picture chosen by the file's size; always noErr. A maximum size of
 * at most 128 (or more than 256) pixels picks the picture's 128-pixel (or 512-pixel) drawing when
 * the bundle has one; otherwise, and for no size, the 256-pixel picture.
 */
int32_t GenerateThumbnailForURL(void* thisInterface, QLThumbnailRequest* thumbnail, const std::string& url,
                                const std::string& contentTypeUTI, const void* options, CGSize maxSize);
void CancelThumbnailGeneration(void* thisInterface, QLThumbnailRequest* thumbnail);

/* "harddisk" above 1600 KB, "microfloppy" from 400 to 1600 KB, "minifloppy" below (KB of 1024 bytes). */
const char* ThumbnailNameForFileSize(uint64_t bytes);

/*
 * Whether the file opens as a disk image with a file system the library knows (the volume itself
 * is not read); false with the reason otherwise. The program asks before it writes a thumbnail, so
 * that other files sharing an extension (translation files named .po) get none.
 */
bool IsUsableDiskImage(const std::string& path, std::string* pReason);

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_GENERATEPREVIEWFORURL_H
