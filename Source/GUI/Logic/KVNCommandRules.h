/*
 * KVNCommandRules.h: when the main window's commands are enabled and which entries they act on:
 * the seven commands of the outline's context menu (by tag), the main menu's edit commands, the
 * busy messages, the entries a double-click opens and how the host opens them, the window title,
 * and whether the application may quit.
 *
 * A read-only document disables every command that would change the image (new folder, paste,
 * delete, change file types); the rules otherwise follow the click and the selection.
 *
 * Qt-free; calls nothing. Called by the main window and the application object.
 */
#ifndef KORVANE_GUI_KVNCOMMANDRULES_H
#define KORVANE_GUI_KVNCOMMANDRULES_H

#include <cstddef>
#include <cstdint>
#include <string>

/* Tags of the context menu's items. */
enum KVNContextTag {
    kTagNewFolder = 1,
    kTagCopy = 2,
    kTagDelete = 3,
    kTagGetInfo = 4,
    kTagPaste = 5,
    kTagChangeFileTypes = 6,
    kTagCut = 7,
};

/* Where the user right-clicked, as the context menu sees it. */
struct KVNClickSituation {
    bool rowClicked = false;
    bool clickedIsSelected = false;
    size_t selectedCount = 0;
    bool clickedIsFolder = false;

    /* The clicked row belongs to a selection of more than one row. */
    bool inMultipleSelection() const { return rowClicked && clickedIsSelected && selectedCount > 1; }
};

/*
 * The enabled state of the seven context-menu items. Some situations leave an item as it was the
 * last time the menu was shown, so the state lives as long as the menu.
 */
class KVNContextMenuState {
public:
    KVNContextMenuState();

    /* Recomputes the items for a click (menuNeedsUpdate). */
    void menuNeedsUpdate(const KVNClickSituation& click, bool isHierarchical, bool hasSupportedTypes);

    /* The item's state; changing commands are off on a read-only document. */
    bool isEnabled(int tag, bool readOnly = false) const;

    static bool isChangingCommand(int tag);

private:
    bool fEnabled[8];
};

/* Which entries a context command acts on. */
enum class KVNActOn { kNothing, kSelection, kClickedRow };

/* Copy and delete: the selection when no row or a selected row was clicked, else the clicked row. */
KVNActOn KVNCopyTargets(const KVNClickSituation& click);

/*
 * Get info and change file types: nothing without a clicked row; the selection when the clicked row
 * is part of a selection of more than one row; else the clicked row.
 */
KVNActOn KVNInfoTargets(const KVNClickSituation& click);

/* The folder a context command puts new entries in. */
enum class KVNFolderTarget { kNothing, kTopLevel, kClickedFolder };

/* Paste: the clicked folder, or the top level when no row was clicked; a clicked file does nothing. */
KVNFolderTarget KVNPasteTarget(const KVNClickSituation& click);

/*
 * New folder: the clicked folder, or the top level; nothing when the clicked row is part of a
 * selection of more than one row, or is a file.
 */
KVNFolderTarget KVNCreateDirectoryTarget(const KVNClickSituation& click);

/* The main menu's commands that the window validates. */
enum class KVNMenuAction { kCopy, kPaste, kDelete, kCreateDirectory, kCut, kOther };

/* validateUserInterfaceItem for the main menu (read-only documents refuse changes). */
bool KVNValidateMenuAction(KVNMenuAction action, bool hasSelection, bool hasSupportedTypes, bool readOnly);

/* The commands that write a busy message instead of running while the queue is busy. */
enum class KVNCommand {
    kCopy,
    kPaste,
    kDelete,
    kCreateDirectory,
    kGetFileInfo,
    kChangeFileTypes,
    kCopyFromHost,
    kCopyToHost,
};

/* The busy message of a command (written to standard output). */
const char* KVNBusyMessage(KVNCommand command);

/* What a busy window says to drops and closing. */
extern const char* const kKVNBusyLine;        // "We are busy at the moment."
extern const char* const kKVNBusyAlertTitle;  // "Please wait"
extern const char* const kKVNBusyAlertText;   // "File Operations in progress..."

/* Whether a double-click opens the file: text and source files, some word-processor and archive types. */
bool KVNOpensOnDoubleClick(bool isLeaf, const std::string& fileTypeText, const std::string& auxTypeText);

/* How the host opens an exported file, by its file type. */
enum class KVNHostOpenKind { kNone, kText, kArchive };
KVNHostOpenKind KVNHostOpenKindForFileType(uint32_t fileType);

/* The window's title: the display name, with " - Read Only" for a read-only document. */
std::string KVNWindowTitle(const std::string& displayName, bool readOnly);

/*
 * applicationShouldTerminate: quit unless documents are open, the key window is a main window,
 * and that window's queue holds operations.
 */
bool KVNMayQuit(bool anyDocumentOpen, bool keyWindowIsMainWindow, bool keyWindowQueueBusy);

#endif  // KORVANE_GUI_KVNCOMMANDRULES_H
