/*
 * PluginBundle.h: the preview's resource folder, looked up by bundle identifier, with files found
 * by name and type ("treeTable" "js" is treeTable.js).
 *
 * A bundle that nobody registered is looked for beside the running program, in
 * ../share/korvane/preview (the layout of both the build tree and an installation), then in the
 * installation's data folder.
 *
 * Calls nothing of the project. Called by the page and thumbnail builders and the program.
 */
#ifndef KORVANE_QUICKLOOK_PLUGINBUNDLE_H
#define KORVANE_QUICKLOOK_PLUGINBUNDLE_H

#include <optional>
#include <string>

namespace Preview {

/* The identifier by which the preview code finds its own bundle. */
extern const char kPreviewBundleIdentifier[];  // "org.korvane.QuickLookKVN"

class PluginBundle {
public:
    explicit PluginBundle(std::string resourcePath) : fResourcePath(std::move(resourcePath)) {}

    /* The bundle registered (or found) for the identifier; nullopt when there is none. */
    static std::optional<PluginBundle> bundleWithIdentifier(const std::string& identifier);
    /* Makes the folder the bundle of the identifier (an empty folder unregisters it). */
    static void registerBundle(const std::string& identifier, const std::string& resourcePath);

    /* The path of NAME.TYPE when that regular file exists; empty otherwise. */
    std::string pathForResource(const std::string& name, const std::string& type) const;
    const std::string& resourcePath() const { return fResourcePath; }

private:
    std::string fResourcePath;
};

/* The whole file; nullopt when it cannot be read. */
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_PLUGINBUNDLE_H
