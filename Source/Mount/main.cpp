/*
 * korvane-mount: serves one image as a mounted folder until it is unmounted. Started by
 * `korvane mount`, which checks the arguments; it is its own program so that only mounting loads
 * the FUSE library.
 */
#include "CliSupport.h"
#include "ImageMount.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Usage()
{
    fprintf(stderr, "usage: korvane-mount IMAGE MOUNTPOINT [--read-only] [--foreground]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    MountOptions options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--read-only") == 0 || strcmp(argv[i], "-r") == 0)
            options.readOnly = true;
        else if (strcmp(argv[i], "--foreground") == 0 || strcmp(argv[i], "-f") == 0)
            options.foreground = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0')
            return Usage();
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 2)
        return Usage();
    options.image = positional[0];
    options.mountPoint = positional[1];
    if (const char* quiet = getenv("KORVANE_MOUNT_QUIET_MS"); quiet != nullptr && *quiet != '\0')
        options.quietMilliseconds = atoi(quiet);

    korvane::LibrarySession library;
    if (library.GetInitError() != DiskImgLib::kDIErrNone) {
        fprintf(stderr, "korvane: cannot start the disk-image library: %s\n",
                DiskImgLib::DIStrError(library.GetInitError()));
        return 1;
    }
    return RunImageMount(options);
}
