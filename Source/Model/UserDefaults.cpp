/*
 * UserDefaults.cpp: folders from the XDG variables and the defaults file.
 *
 * The file holds one "key=value" line per value; backslash, newline and '=' inside keys and values
 * are written as \\, \n and \=.
 */
#include "UserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Finds the per-user folders and keeps a small string store backed by a text file. Reads and edits
// first call LoadLocked, which reads the file once; from then on the store works on fValues in
// memory, and changes reach the disk only through synchronize. Registered defaults live apart in
// fDefaults, answer only for keys without a stored value and are not written out. fLock guards
// both maps and the loading; LoadLocked expects its caller to hold it.
const char* const KVNNewPlatterLocationKey = "KVNNewPlatterLocationKey";

namespace {

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* value = getenv(name);
    // The XDG rules say relative values are to be ignored.
    if (value != nullptr && value[0] == '/')
        return value;
    return fallback;
}

bool IsDirectory(const std::string& path)
{
    struct stat sb;
    return !path.empty() && stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

std::string Escape(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        // A raw newline would split the entry in two when the file is read back line by line, and
        // a raw '=' in a key would end the key early.
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '=')
            out += "\\=";
        else
            out += ch;
    }
    return out;
}

/* Splits one line at its first unescaped '=' and unescapes both halves. */
bool ParseLine(const std::string& line, std::string* pKey, std::string* pValue)
{
    std::string key, value;
    std::string* target = &key;
    bool sawEquals = false;
    for (size_t i = 0; i < line.size(); i++) {
        char ch = line[i];
        // The escaped character is consumed here, so it cannot act as the separator: a\=b=c=d
        // gives the key a=b and the value c=d. A lone backslash at the end of the line is kept as
        // it is.
        if (ch == '\\' && i + 1 < line.size()) {
            char next = line[++i];
            *target += next == 'n' ? '\n' : next;
        } else if (ch == '=' && !sawEquals) {
            sawEquals = true;
            target = &value;
        } else {
            *target += ch;
        }
    }
    if (!sawEquals || key.empty())
        return false;
    *pKey = key;
    *pValue = value;
    return true;
}

/* One line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop". */
std::string DesktopFromUserDirs(const std::string& home)
{
    std::ifstream in(EnvOr("XDG_CONFIG_HOME", home + "/.config") + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string prefix = "XDG_DESKTOP_DIR=";
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With home /home/u, "$HOME/Desktop" becomes /home/u/Desktop; no other variable is
        // expanded.
        if (value.compare(0, 5, "$HOME") == 0)
            value = home + value.substr(5);
        // A desktop folder equal to home means "no desktop" by the XDG convention.
        if (value.empty() || value[0] != '/' || value == home || value == home + "/")
            return std::string();
        return value;
    }
    return std::string();
}

}  // namespace

std::string HomeFolder()
{
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/";
}

std::string XDGDesktopFolder()
{
    const std::string home = HomeFolder();
    std::string desktop = DesktopFromUserDirs(home);
    // IsDirectory rejects an empty path, so a desktop that is not configured and one that does not
    // exist both fall back to ~/Desktop.
    if (IsDirectory(desktop))
        return desktop;
    if (IsDirectory(home + "/Desktop"))
        return home + "/Desktop";
    return std::string();
}

std::string ApplicationSupportFolder()
{
    return EnvOr("XDG_DATA_HOME", HomeFolder() + "/.local/share") + "/Korvane";
}

std::string ApplicationConfigFolder()
{
    return EnvOr("XDG_CONFIG_HOME", HomeFolder() + "/.config") + "/Korvane";
}

UserDefaults& UserDefaults::standardUserDefaults()
{
    // The path is fixed at the first call; later changes to the environment do not move the store.
    static UserDefaults defaults(ApplicationConfigFolder() + "/defaults");
    return defaults;
}

UserDefaults::UserDefaults(std::string filePath) : fFilePath(std::move(filePath)) {}

void UserDefaults::registerDefaults(const std::map<std::string, std::string>& defaults)
{
    std::lock_guard<std::mutex> lock(fLock);
    for (const auto& [key, value] : defaults)
        fDefaults[key] = value;
}

void UserDefaults::registerApplicationDefaults()
{
    std::string location = XDGDesktopFolder();
    if (location.empty())
        location = HomeFolder();
    registerDefaults({ { KVNNewPlatterLocationKey, location } });
}

void UserDefaults::LoadLocked()
{
    if (fLoaded)
        return;
    // Set before reading, so a missing file counts as an empty store and is not tried again.
    fLoaded = true;
    std::ifstream in(fFilePath);
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (ParseLine(line, &key, &value))
            fValues[key] = value;
    }
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(fLock);
    LoadLocked();
    auto it = fValues.find(key);
    if (it != fValues.end())
        return it->second;
    auto def = fDefaults.find(key);
    if (def != fDefaults.end())
        return def->second;
    return std::nullopt;
}

void UserDefaults::setString(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(fLock);
    // Loading has to come first: a later load would overwrite the new value with the one from the
    // file.
    LoadLocked();
    fValues[key] = value;
}

void UserDefaults::removeObjectForKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(fLock);
    LoadLocked();
    // From here on stringForKey answers with the registered default, if there is one.
    fValues.erase(key);
}

bool UserDefaults::synchronize()
{
    std::lock_guard<std::mutex> lock(fLock);
    // Without this load, synchronizing an untouched store would replace the file with an empty
    // one.
    LoadLocked();
    const size_t slash = fFilePath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Creates the missing folders of the configuration path, one level at a time.
        std::string dir = fFilePath.substr(0, slash);
        // For /a/b the passes create /a and then /a/b: pos goes from 1 to 2 and then to npos,
        // where substr returns the whole path.
        for (size_t pos = 1; pos != std::string::npos;) {
            pos = dir.find('/', pos + 1);
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    std::ostringstream out;
    for (const auto& [key, value] : fValues)
        out << Escape(key) << '=' << Escape(value) << '\n';
    const std::string text = out.str();

    // Lies in the target's folder so that rename stays on one file system and swaps the file in
    // one step; the process id keeps the temporary files of two processes apart.
    const std::string tmp = fFilePath + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t) text.size();
    // close stands first in the expression so that it runs even after a failed write; a short
    // write counts as a failure too.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), fFilePath.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}
