/*
 * UserDefaults.h: the application's folders and its few user defaults, without Qt: a small
 * key/value store kept in $XDG_CONFIG_HOME/Korvane/defaults, with defaults registered at start-up.
 *
 * Calls the host's environment and file system. Called by the new-image flow (the folder offered
 * for new images), the log set-up and the tests. The GUI keeps its own settings in QSettings.
 */
#ifndef KORVANE_MODEL_USERDEFAULTS_H
#define KORVANE_MODEL_USERDEFAULTS_H

#include <map>
#include <mutex>
#include <optional>
#include <string>

/* The folder offered for new images. */
extern const char* const KVNNewPlatterLocationKey;  // "KVNNewPlatterLocationKey"

/* $HOME, or the password database's home folder when HOME is unset. */
std::string HomeFolder();
/* The XDG desktop folder (user-dirs.dirs, or ~/Desktop when it exists); empty when there is none. */
std::string XDGDesktopFolder();
/* $XDG_DATA_HOME/Korvane (default ~/.local/share/Korvane); not created here. */
std::string ApplicationSupportFolder();
/* $XDG_CONFIG_HOME/Korvane (default ~/.config/Korvane); not created here. */
std::string ApplicationConfigFolder();

class UserDefaults {
public:
    /* The store in the application's configuration folder. */
    static UserDefaults& standardUserDefaults();

    /* A store kept in the given file (tests, other tools). */
    explicit UserDefaults(std::string filePath);

    /* Values used for keys that hold none; the application's default location is registered here. */
    void registerDefaults(const std::map<std::string, std::string>& defaults);
    /* Registers KVNNewPlatterLocationKey: the desktop folder, or home when there is none. */
    void registerApplicationDefaults();

    std::optional<std::string> stringForKey(const std::string& key);
    void setString(const std::string& key, const std::string& value);
    void removeObjectForKey(const std::string& key);

    /* Writes the stored values to the file (through a temporary file, renamed when complete). */
    bool synchronize();

    const std::string& filePath() const { return fFilePath; }

private:
    void LoadLocked();

    std::mutex fLock;
    std::string fFilePath;
    bool fLoaded = false;
    std::map<std::string, std::string> fValues;
    std::map<std::string, std::string> fDefaults;
};

#endif  // KORVANE_MODEL_USERDEFAULTS_H
