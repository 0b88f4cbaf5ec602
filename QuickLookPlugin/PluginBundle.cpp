/*
 * PluginBundle.cpp: bundle lookup.
 */
#include "PluginBundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

#ifndef KORVANE_PREVIEW_DATADIR
// Used only when the build does not define the folder itself.
#define KORVANE_PREVIEW_DATADIR "/usr/local/share/korvane/preview"
#endif

namespace Preview {

const char kPreviewBundleIdentifier[] = "org.korvane.QuickLookKVN";

namespace {

// The map is built on the first call, so a bundle can be registered even while other static
// objects are still being set up.
std::map<std::string, std::string>& Registry()
{
    static std::map<std::string, std::string> registry;
    return registry;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A program at /opt/k/bin/prog gives /opt/k/share/korvane/preview; where /proc/self/exe cannot be
// read, only the data folder is tried.
std::optional<std::string> DefaultPreviewFolder()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::string beside = (exe.parent_path() / ".." / "share" / "korvane" / "preview").lexically_normal();
        if (IsDirectory(beside))
            return beside;
    }
    if (IsDirectory(KORVANE_PREVIEW_DATADIR))
        return std::string(KORVANE_PREVIEW_DATADIR);
    return std::nullopt;
}

}  // namespace

std::optional<PluginBundle> PluginBundle::bundleWithIdentifier(const std::string& identifier)
{
    // A registered folder wins over the default search, and its existence is not checked here.
    const auto it = Registry().find(identifier);
    if (it != Registry().end())
        return PluginBundle(it->second);
    if (identifier == kPreviewBundleIdentifier) {
        if (std::optional<std::string> folder = DefaultPreviewFolder())
            return PluginBundle(*folder);
    }
    return std::nullopt;
}

void PluginBundle::registerBundle(const std::string& identifier, const std::string& resourcePath)
{
    if (resourcePath.empty())
        Registry().erase(identifier);
    else
        Registry()[identifier] = resourcePath;
}

// An empty type adds no dot, so "README" with "" looks for README. stat follows links, so a link
// to a regular file counts.
std::string PluginBundle::pathForResource(const std::string& name, const std::string& type) const
{
    const std::string path = fResourcePath + "/" + name + (type.empty() ? "" : "." + type);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return path;
}

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // An empty file sets the fail state of the output stream only, so it comes back as an empty
    // string, not as nullopt.
    if (in.bad())
        return std::nullopt;
    return bytes.str();
}

}  // namespace Preview
