/*
 * KVNCommandRules.cpp: enabling rules, targets and messages of the main window's commands.
 */
#include "KVNCommandRules.h"

// Pure decision functions for the window's commands: each takes a description of the click,
// selection or document and returns a flag, a target or a text. KVNContextMenuState is the one
// part that keeps state: menuNeedsUpdate stores what the click allows, and isEnabled later
// combines that with the read-only flag. The target functions then turn the same KVNClickSituation
// into the entries or folder to act on, so their cases have to stay in step with the menu's
// branches.
const char* const kKVNBusyLine = "We are busy at the moment.";
const char* const kKVNBusyAlertTitle = "Please wait";
const char* const kKVNBusyAlertText = "File Operations in progress...";

KVNContextMenuState::KVNContextMenuState()
{
    // Copy and cut are not set in every branch of menuNeedsUpdate, so they need a defined value
    // before the first click.
    for (bool& on : fEnabled)
        on = true;
}

// Stores only what the click allows; read-only is left to isEnabled, so a paste item can be stored
// as on and still be reported as off.
void KVNContextMenuState::menuNeedsUpdate(const KVNClickSituation& click, bool isHierarchical, bool hasSupportedTypes)
{
    // This case must be tested first, since a multiple selection also has rowClicked set and would
    // otherwise be handled as a single row.
    if (click.inMultipleSelection()) {
        fEnabled[kTagNewFolder] = false;
        fEnabled[kTagCopy] = true;
        fEnabled[kTagDelete] = fEnabled[kTagGetInfo] = fEnabled[kTagChangeFileTypes] = true;
        fEnabled[kTagPaste] = false;
        fEnabled[kTagCut] = true;
    } else if (click.rowClicked) {
        fEnabled[kTagNewFolder] = click.clickedIsFolder;
        // The copy item keeps its state.
        fEnabled[kTagDelete] = fEnabled[kTagGetInfo] = fEnabled[kTagChangeFileTypes] = true;
        // Pasting needs a folder to receive the entries, matching KVNPasteTarget, which gives
        // kNothing for a clicked file.
        fEnabled[kTagPaste] = click.clickedIsFolder && hasSupportedTypes;
        fEnabled[kTagCut] = true;
    } else {
        fEnabled[kTagNewFolder] = isHierarchical;
        fEnabled[kTagCopy] = true;
        fEnabled[kTagDelete] = fEnabled[kTagGetInfo] = fEnabled[kTagChangeFileTypes] = false;
        fEnabled[kTagPaste] = hasSupportedTypes;
        // The cut item keeps its state.
    }
}

bool KVNContextMenuState::isChangingCommand(int tag)
{
    // Cut is not counted as a changing command, so a read-only document does not turn it off.
    return tag == kTagNewFolder || tag == kTagDelete || tag == kTagPaste || tag == kTagChangeFileTypes;
}

bool KVNContextMenuState::isEnabled(int tag, bool readOnly) const
{
    // Tags index fEnabled directly, so this check keeps 0, 8 or a negative tag from reaching the
    // array.
    if (tag < 1 || tag > 7)
        return false;
    if (readOnly && isChangingCommand(tag))
        return false;
    return fEnabled[tag];
}

// With three rows selected, a click on one of them gives the selection, while a click on a fourth
// row gives that row alone.
KVNActOn KVNCopyTargets(const KVNClickSituation& click)
{
    if (!click.rowClicked || click.clickedIsSelected)
        return KVNActOn::kSelection;
    return KVNActOn::kClickedRow;
}

KVNActOn KVNInfoTargets(const KVNClickSituation& click)
{
    if (!click.rowClicked)
        return KVNActOn::kNothing;
    // A single selected row falls through to kClickedRow, which names the same entry.
    if (click.inMultipleSelection())
        return KVNActOn::kSelection;
    return KVNActOn::kClickedRow;
}

// A multiple selection is not examined here; menuNeedsUpdate turns the paste item off for it.
KVNFolderTarget KVNPasteTarget(const KVNClickSituation& click)
{
    if (!click.rowClicked)
        return KVNFolderTarget::kTopLevel;
    return click.clickedIsFolder ? KVNFolderTarget::kClickedFolder : KVNFolderTarget::kNothing;
}

KVNFolderTarget KVNCreateDirectoryTarget(const KVNClickSituation& click)
{
    if (click.inMultipleSelection())
        return KVNFolderTarget::kNothing;
    if (!click.rowClicked)
        return KVNFolderTarget::kTopLevel;
    return click.clickedIsFolder ? KVNFolderTarget::kClickedFolder : KVNFolderTarget::kNothing;
}

bool KVNValidateMenuAction(KVNMenuAction action, bool hasSelection, bool hasSupportedTypes, bool readOnly)
{
    switch (action) {
    case KVNMenuAction::kCopy:
        return hasSelection;
    case KVNMenuAction::kPaste:
        return hasSupportedTypes && !readOnly;
    case KVNMenuAction::kDelete:
        return hasSelection && !readOnly;
    case KVNMenuAction::kCreateDirectory:
        return !readOnly;
    case KVNMenuAction::kCut:
    case KVNMenuAction::kOther:
        return false;
    }
    // Reached only by a value outside the enumerators, which is refused.
    return false;
}

const char* KVNBusyMessage(KVNCommand command)
{
    switch (command) {
    case KVNCommand::kCopy:
        return "Can't copy files: we are busy at the moment.";
    case KVNCommand::kPaste:
        return "Can't paste files: we are busy at the moment.";
    case KVNCommand::kDelete:
        return "Can't delete files: we are busy at the moment.";
    case KVNCommand::kCreateDirectory:
        return "Can't create folder: we are busy at the moment.";
    case KVNCommand::kGetFileInfo:
        return "Can't Get File Info: we are busy at the moment.";
    case KVNCommand::kChangeFileTypes:
        return "Change the file types: we are busy at the moment.";
    case KVNCommand::kCopyFromHost:
        return "Can't copy files from Finder: we are busy at the moment.";
    case KVNCommand::kCopyToHost:
        return "Can't copy files to Finder: we are busy at the moment.";
    }
    return "";
}

bool KVNOpensOnDoubleClick(bool isLeaf, const std::string& fileTypeText, const std::string& auxTypeText)
{
    if (!isLeaf)
        return false;
    if (fileTypeText == "TXT" || fileTypeText == "SRC")
        return true;
    if (fileTypeText == "GWP" && auxTypeText == "$5445")
        return true;
    // The parentheses matter: both auxiliary types count only together with LBR. All comparisons
    // are exact, including case and the dollar sign.
    return fileTypeText == "LBR" && (auxTypeText == "$8000" || auxTypeText == "$8002");
}

KVNHostOpenKind KVNHostOpenKindForFileType(uint32_t fileType)
{
    switch (fileType) {
    case 0x04:
    case 0x50:
    case 0xB0:
        return KVNHostOpenKind::kText;
    case 0xE0:
        return KVNHostOpenKind::kArchive;
    default:
        return KVNHostOpenKind::kNone;
    }
}

std::string KVNWindowTitle(const std::string& displayName, bool readOnly)
{
    return readOnly ? displayName + " - Read Only" : displayName;
}

// Only the key window's queue is considered, so a busy queue holds up quitting only when a
// document is open and the key window is a main window.
bool KVNMayQuit(bool anyDocumentOpen, bool keyWindowIsMainWindow, bool keyWindowQueueBusy)
{
    if (!anyDocumentOpen || !keyWindowIsMainWindow)
        return true;
    return !keyWindowQueueBusy;
}
