/*
 * korvane-preview: the preview page and thumbnail of an Apple II disk image.
 *
 *   korvane-preview IMAGE -o DIR                        DIR/index.html and the page's resources
 *   korvane-preview --thumbnail IMAGE -o PNG [-s SIZE]  the picture chosen by the image's size
 *
 * The page written to a folder refers to its resources by their file names instead of the "cid:"
 * names of the in-memory page. The picture is chosen by the file's size alone, once the file has
 * opened as a disk image. A file that gives no page or picture writes nothing. Exit status 0 on
 * success, 1 on failure ("korvane-preview: IMAGE: MESSAGE"), 2 on a usage error.
 */
#include "GeneratePreviewForURL.h"
#include "PreviewDocument.h"
#include "PreviewViews.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Fail(const std::string& subject, const std::string& message)
{
    fprintf(stderr, "korvane-preview: %s: %s\n", subject.c_str(), message.c_str());
    return kExitFailure;
}

/* Writes the bytes to a temporary file beside the path and renames it over the path. */
bool WriteFileReplacing(const std::string& path, const std::string& bytes, std::string* pError)
{
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        *pError = strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *pError = strerror(n < 0 ? errno : ENOSPC);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += (size_t) n;
    }
    // mkstemp makes the file private; a page and a picture are for everyone who may read the folder.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0 || close(fd) != 0) {
        *pError = strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *pError = strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

/* The image must be an existing file; false with the message printed otherwise. */
bool CheckImageFile(const std::string& image)
{
    struct stat st;
    if (stat(image.c_str(), &st) != 0) {
        Fail(image, strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        Fail(image, "is a folder, not a disk image file");
        return false;
    }
    return true;
}

/* Every "cid:NAME" reference of the page becomes the plain file name. */
std::string PageForFolder(std::string html, const Preview::PreviewProperties& properties)
{
    for (const auto& [name, attachment] : properties.attachments) {
        const std::string from = "\"cid:" + name + "\"";
        const std::string to = "\"" + name + "\"";
        for (size_t pos = html.find(from); pos != std::string::npos; pos = html.find(from, pos + to.size()))
            html.replace(pos, from.size(), to);
    }
    return html;
}

int WritePage(const std::string& image, const std::string& dir)
{
    if (!CheckImageFile(image))
        return kExitFailure;
    // The reason of an unanswered request already carries the document's log line.
    Preview::SetPreviewLogHandler([](const std::string&) {});
    Preview::QLPreviewRequest request;
    Preview::GeneratePreviewForURL(nullptr, &request, image, std::string(), nullptr);
    if (!request.answered)
        return Fail(image, request.unansweredReason);
    Preview::AddConvertedViews(image, &request.data, &request.properties.attachments);

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return Fail(dir, ec.message());
    std::string error;
    const std::string index = dir + "/index.html";
    if (!WriteFileReplacing(index, PageForFolder(request.data, request.properties), &error))
        return Fail(index, error);
    for (const auto& [name, attachment] : request.properties.attachments) {
        const std::string path = dir + "/" + name;
        if (!WriteFileReplacing(path, attachment.data, &error))
            return Fail(path, error);
    }
    return 0;
}

int WriteThumbnail(const std::string& image, const std::string& png, int size)
{
    if (!CheckImageFile(image))
        return kExitFailure;
    std::string reason;
    if (!Preview::IsUsableDiskImage(image, &reason))
        return Fail(image, reason);
    Preview::QLThumbnailRequest request;
    Preview::GenerateThumbnailForURL(nullptr, &request, image, std::string(), nullptr,
                                     Preview::CGSize{ (double) size, (double) size });
    if (!request.answered)
        return Fail(image, request.unansweredReason);
    std::string error;
    if (!WriteFileReplacing(png, request.data, &error))
        return Fail(png, error);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Names are ordered, and sizes written, the way the user's locale does it.
    setlocale(LC_ALL, "");

    CLI::App app("Write the preview page or the thumbnail of an Apple II disk image.", "korvane-preview");
    std::string image;
    std::string output;
    bool thumbnail = false;
    int size = 0;
    app.add_option("IMAGE", image, "Disk image file")->required();
    app.add_option("-o,--output", output, "Folder for the page, or the PNG file of the thumbnail")->required();
    CLI::Option* thumbOpt = app.add_flag("--thumbnail", thumbnail, "Write the thumbnail picture instead of the page");
    app.add_option("-s,--size", size, "Thumbnail size in pixels")->check(CLI::Range(1, 65536))->needs(thumbOpt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "korvane-preview: %s\n", e.what());
        return kExitUsage;
    }

    return thumbnail ? WriteThumbnail(image, output, size) : WritePage(image, output);
}
