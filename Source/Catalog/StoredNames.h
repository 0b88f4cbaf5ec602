/*
 * StoredNames.h: the one rule that turns a name stored on a volume into a path component and back,
 * the tree paths built with it, and the one case-folding routine of the application.
 *
 * A path inside an image joins components with "/". A stored name becomes one component:
 *   - HFS: "/" is written ":" (an HFS name cannot hold ":"), nothing else changes;
 *   - every other file system: "%" is written "%25", "/" "%2F", and each control character
 *     (codes 0 to 31 and 127) "%" and its two upper-case hex digits; nothing else changes, so
 *     ":" stays ":" (a CP/M user number "31:NAME", a DOS name "OPERATION: SABOTAGE").
 * Read back, "%" and two hex digits (either case) stand for that byte and any other "%" (and "%00")
 * for itself.
 * The rule works on the stored bytes (Mac OS Roman); every escape is ASCII, so it commutes with the
 * Mac OS Roman conversion.
 *
 * Calls the disk-image library's public interface. Called by the catalog loader, the document, the
 * command line, the preview and the metadata program.
 */
#ifndef KORVANE_CATALOG_STOREDNAMES_H
#define KORVANE_CATALOG_STOREDNAMES_H

#include "DiskImg.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* A stored name (bytes in the volume's character set) as one path component, still in those bytes. */
std::string PathComponentFromName(std::string_view name, uint32_t fsFormat);

/* The stored name a path component stands for (both in the volume's character set). */
std::string NameFromPathComponent(std::string_view component, uint32_t fsFormat);

/* A tree path with each component in the one form PathComponentFromName gives ("50%" becomes "50%25"). */
std::string CanonicalTreePath(std::string_view treePath, uint32_t fsFormat);

/* The stored name as a person reads it: UTF-8, each control character as its Unicode picture (U+2400 on). */
std::string DisplayName(std::string_view name);

/* The components of an entry's own path (split at the volume's separator), as stored. */
std::vector<std::string> StoredComponents(const DiskImgLib::A2File* pFile);

/* The file-system format of the volume (kFormatUnknown when it has no image). */
uint32_t VolumeFormat(const DiskImgLib::DiskFS* pDiskFS);

/*
 * An entry's path inside its volume in tree form: each stored component through
 * PathComponentFromName, joined with "/", still in the volume's character set.
 */
std::string TreePathOfEntry(const DiskImgLib::A2File* pFile);
/* TreePathOfEntry appended to *pOut (a listing reuses one buffer for every entry). */
void AppendTreePathOfEntry(std::string* pOut, const DiskImgLib::A2File* pFile);

/*
 * A "/"-separated tree path (volume character set) in the volume's own form: components back to
 * stored names, joined with the volume's separator. False when the path has several components on a
 * volume without folders, or a component the separator could not be told from.
 */
bool VolumePathFromTreePath(const std::string& treePath, const DiskImgLib::DiskFS* pDiskFS, std::string* pOut,
                            char* pFssep = nullptr);

/* The separator the volume joins path components with; '\0' for a volume without folders. */
char VolumeSeparator(const DiskImgLib::DiskFS* pDiskFS);

/* UTF-8 text lower-cased code point by code point (the host's towlower); malformed bytes pass unchanged. */
std::string FoldCase(std::string_view text);

/* A key whose plain ordering is the user's locale ordering of the case-folded text. */
std::wstring CollationKey(std::string_view text);

/*
 * CollationKey for many texts under one locale: the locale is looked at once, when the collator is
 * made. In the plain code-point locales an ASCII text's key is its lower-cased self, made without
 * the locale's transformation (which gives the same key there).
 */
class Collator {
public:
    Collator();
    /* Appends CollationKey(text) to *pOut. */
    void AppendKey(std::wstring* pOut, std::string_view text) const;
    /*
     * The key written to out (room for text.size() characters) when it is the lower-cased text
     * itself, of the same length (an ASCII text in a code-point locale); false, with nothing
     * written, for any other text.
     */
    bool WriteQuickKey(std::string_view text, wchar_t* out) const;
    /* The same key one byte a character: every character of such a key is below 0x80. */
    bool WriteQuickKey(std::string_view text, char* out) const;

private:
    template <typename Char>
    bool WriteQuickKeyAs(std::string_view text, Char* out) const;

    bool fCodePointOrder;
};

#endif  // KORVANE_CATALOG_STOREDNAMES_H
