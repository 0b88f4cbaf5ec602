/*
 * KVNPropertyLogic.h: the rules of the property and creation windows, without the windows: the two
 * ways of giving a file's type (an Apple II type with a hexadecimal aux type, or a Macintosh type
 * and creator code on HFS), the file info window's loading and applying, the change-types window,
 * the volume-name window, and the new-image window's choices, limits and creation parameters.
 *
 * Qt-free. Calls the type conversion and the document's text of a four-character code. Called by
 * the Qt windows of the same names and by the tests.
 */
#ifndef KORVANE_GUI_KVNPROPERTYLOGIC_H
#define KORVANE_GUI_KVNPROPERTYLOGIC_H

#include "FileAttributes.h"
#include "FileTypeConverter.h"

#include "DiskImg.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/* What the type widgets hold when the user is done with them. */
struct KVNTypeFields {
    int popupIndex = -1;          // the selected type name; its index is the type number
    std::string auxText;          // hexadecimal aux type
    std::string typeCodeText;     // four-character type code
    std::string creatorCodeText;  // four-character creator code
};

/* How the type widgets are shown. */
struct KVNTypeView {
    KVNTypeFields fields;
    bool macWay = false;
    bool popupFilled = false;  // the 256 type names (Apple II way) or nothing
    bool auxEditable = false;
    bool codesEditable = false;
};

/* The two ways of giving a type, shared by the info and change-types windows. */
class KVNTypeEditor {
public:
    bool isProDOSTypes = true;  // the Apple II way is being edited
    uint32_t fileType = 0;
    uint32_t auxType = 0;
    uint32_t hfsFileType = 0;
    uint32_t hfsCreatorType = 0;

    /* updateOptions: the widgets for the current way and values. */
    KVNTypeView updateOptions() const;

    /* getOptions: reads the widgets in the current way; false (with the reason) when the aux type is unreadable. */
    bool getOptions(const KVNTypeFields& fields, std::string* error);

    /* hfsTypeCheckBoxAction: reads the widgets, then switches to the Macintosh way (on) or the Apple II way. */
    bool switchWay(bool macWay, const KVNTypeFields& fields, std::string* error);

    /* The first four characters as a big-endian code; a shorter code is padded with spaces. */
    static uint32_t fourCharCode(const std::string& text);
};

/* The file info window. */
class KVNInfoWindowLogic {
public:
    /* The access bits and their check boxes, in the window's order. */
    static constexpr uint32_t kAccessBits[6] = { 0x80, 0x40, 0x20, 0x04, 0x02, 0x01 };
    static const char* const kAccessTitles[6];

    /* Sets everything up from the entry's attributes. */
    void load(const FileAttributes& attrs, uint32_t diskFormat, bool readOnly);

    /* What an apply stores, and the new texts of the shown entry. */
    struct Applied {
        FileAttributes toStore;
        TypeDictionary texts;
        std::string accessText;
    };
    /*
     * applyChanges: nothing when neither the type nor the access changed; false in *ok (with the
     * reason) when the fields cannot be read.
     */
    std::optional<Applied> applyChanges(uint32_t checkedAccessBits, const KVNTypeFields& fields, bool* ok,
                                        std::string* error);

    KVNTypeEditor editor;
    uint32_t diskFormat = 0;
    bool hfsCheckBoxEnabled = false;
    bool hfsCheckBoxOn = false;
    bool controlsEnabled = true;  // off on a read-only document
    uint32_t origFileType = 0, origAuxType = 0;
    uint32_t origHfsFileType = 0, origHfsCreatorType = 0;
    uint32_t origAccess = 0, newAccess = 0;
};

/* The change-types window. */
class KVNChangeWindowLogic {
public:
    /* changeFileTypesOfItems: the starting way and values for the document's file system. */
    void begin(uint32_t diskFormat);

    /* changeButtonHit: the type and aux type (or codes) to store; nothing (with the reason) when unreadable. */
    std::optional<std::pair<uint32_t, uint32_t>> valuesToStore(const KVNTypeFields& fields, bool checkBoxOn,
                                                               std::string* error);

    KVNTypeEditor editor;
    uint32_t diskFormat = 0;
    bool hfsCheckBoxEnabled = false;
    bool hfsCheckBoxOn = false;
};

/* The volume-name window. */
struct KVNRenameSetup {
    bool nameEnabled = false;
    bool numberEnabled = false;
    bool changeEnabled = true;
    bool focusNumber = false;
    std::string nameText;
    std::string numberText;
};

class KVNRenameWindowLogic {
public:
    static KVNRenameSetup editVolumeName(uint32_t diskFormat, const std::string& volumeName);
    /* The volume is named by a number (DOS) rather than a name. */
    static bool namedByNumber(uint32_t diskFormat);
    /* The text handed to setVolumeName: the name field, or the number field on DOS volumes. */
    static std::string textToStore(uint32_t diskFormat, const std::string& nameText, const std::string& numberText);
    /* What the file system takes as a volume name, for the message after a refusal. */
    static std::string nameRule(uint32_t diskFormat);
};

/* The new-image window. */
struct KVNNewImageChoices {
    std::vector<std::string> formats;
    std::vector<std::string> sizes;
    bool sizeCheckBoxEnabled = false;
    bool sizeFieldEditable = false;
    bool volumeNumberEditable = false;
    bool clearsSpecifiedSize = false;  // the file system takes no specified size
};

struct KVNNewImageRequest {
    std::string fileSystem;  // "ProDOS", "DOS 3.3", "Pascal", "HFS"
    std::string format;      // "2IMG (.2mg)", "ProDOS-ordered (.po)", "Sim //e HDV", "DOS-ordered (.do)"
    std::string size;        // "140 KB", ...
    bool sizeSpecified = false;
    uint64_t specifiedBlocks = 0;
    uint32_t volumeNumber = 254;
    std::string name;
    std::string location;
};

struct KVNNewImagePlan {
    NewImageAttributes attrs;
    uint32_t blockCount = 0;
    std::string extension;
    std::string path;
    /* Alerts shown before creating: title and message. */
    std::vector<std::pair<std::string, std::string>> alerts;
};

class KVNNewPlatterLogic {
public:
    static const std::vector<std::string>& fileSystems();
    static KVNNewImageChoices choicesFor(const std::string& fileSystem, bool isSizeSpecified);
    /* The block count (after the limits), the container and the path of the new image. */
    static KVNNewImagePlan newPlatter(const KVNNewImageRequest& request);
    /* The text in the location field when the window loads. */
    static std::string initialLocation(const std::string& currentText, const std::string& defaultLocation,
                                       const std::string& currentDirectory);
};

/* The file dialogs' filters, from the library's tables. */
class KVNFileFilters {
public:
    /* "Disk images (*.po *.do ...)": every extension the library opens, outer layers included. */
    static std::string openImageFilter();
    /* "Disk images (*.2mg ...)": the extensions of the images the library creates. */
    static std::string newImageFilter();
};

/* One container the Save As dialog offers: its filter line and the format name it is written by. */
struct KVNSaveAsChoice {
    std::string filter;      // "2IMG (*.2mg *.2img)"
    std::string formatName;  // the creation row's name
    std::vector<std::string> extensions;
};

/* The Save As dialog's choices for an open image: exactly the containers that can hold its volume. */
std::vector<KVNSaveAsChoice> KVNSaveAsChoices(const DiskImgLib::DiskImg& img);

/*
 * Where a Save As writes and by which format name: a typed name whose extension is one of the chosen
 * container's keeps it; a name without one gets the container's first extension. Every other name
 * keeps its extension and is written by it (a format name of "": the conversion reads the extension).
 */
std::pair<std::string, std::string> KVNSaveAsTarget(const std::string& path, const KVNSaveAsChoice& chosen);

#endif  // KORVANE_GUI_KVNPROPERTYLOGIC_H
