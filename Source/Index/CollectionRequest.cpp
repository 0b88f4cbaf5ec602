/*
 * CollectionRequest.cpp: a request of index or search to and from an argument vector. Numbers are
 * decimal; the names and folders come after "--", so that none can read as an option.
 */
#include "CollectionRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace korvane {

namespace {

// Turns a request into a flat list of words and reads the same list back, so two processes can
// share it without a file or shell quoting. One writer and one reader share the verb names and
// option spellings, so an option added to one must be added to the other. The reader works in a
// single pass: verb, options in whatever order, then a closing "--" after which the rest is plain
// data. A separate helper converts sizes typed by a person, which may carry units, while the
// argument list holds only plain digits.
constexpr const char* kIndexVerb = "index";
constexpr const char* kSearchVerb = "search";

// The digit test comes first because strtoull itself accepts leading spaces and a sign, and would
// turn "-1" into a huge value. A tail such as the "x" in "12x" leaves end short of the terminator
// and is refused.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* pValue)
{
    if (text.empty() || !isdigit((unsigned char) text[0]))
        return false;
    // strtoull sets errno on overflow but never clears it, so an older error would otherwise
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > max)
        return false;
    *pValue = value;
    return true;
}

}  // namespace

std::vector<std::string> RequestArguments(const CollectionRequest& r)
{
    std::vector<std::string> args;
    if (r.verb == CollectionRequest::Verb::Index) {
        args = { kIndexVerb, "--db", r.db, "--threads", std::to_string(r.threads), "--" };
        args.insert(args.end(), r.folders.begin(), r.folders.end());
        return args;
    }
    args = { kSearchVerb, "--db", r.db };
    const SearchQuery& q = r.query;
    // Filters are tested for presence, not value, so a minimum size of 0 is still sent.
    if (q.fileType)
        args.insert(args.end(), { "--type", std::to_string(*q.fileType) });
    if (q.volumeGlob)
        args.insert(args.end(), { "--volume", *q.volumeGlob });
    if (q.minSize)
        args.insert(args.end(), { "--min-size", std::to_string(*q.minSize) });
    if (q.maxSize)
        args.insert(args.end(), { "--max-size", std::to_string(*q.maxSize) });
    if (!q.filesOnly)
        args.push_back("--folders");
    if (!r.sameAsImage.empty())
        args.insert(args.end(), { "--same-as", r.sameAsImage, r.sameAsPath });
    if (r.dupes)
        args.push_back("--dupes");
    if (r.json)
        args.push_back("--json");
    // Written even when no globs follow, because the reader refuses a list without it.
    args.push_back("--");
    args.insert(args.end(), q.nameGlobs.begin(), q.nameGlobs.end());
    return args;
}

bool ParseRequestArguments(const std::vector<std::string>& args, CollectionRequest* pRequest, std::string* pError)
{
    // Filled locally and moved out at the end, so a failed parse leaves the caller's request
    // untouched.
    CollectionRequest r;
    if (args.empty() || (args[0] != kIndexVerb && args[0] != kSearchVerb)) {
        *pError = "the first argument must be index or search";
        return false;
    }
    r.verb = args[0] == kIndexVerb ? CollectionRequest::Verb::Index : CollectionRequest::Verb::Search;
    const bool search = r.verb == CollectionRequest::Verb::Search;
    size_t i = 1;
    // The value(s) after an option; false when they are missing.
    auto take = [&](size_t count) { return i + count < args.size(); };
    bool sawEnd = false;
    for (; i < args.size(); i++) {
        const std::string& a = args[i];
        uint64_t n = 0;
        if (a == "--") {
            sawEnd = true;
            // Steps past the marker, so i is the first plain word, or args.size() when none
            // follow.
            i++;
            break;
        }
        if (a == "--db" && take(1)) {
            r.db = args[++i];
        } else if (!search && a == "--threads" && take(1)) {
            if (!ParseNumber(args[++i], 64, &n) || n == 0) {
                *pError = "--threads takes 1 to 64";
                return false;
            }
            r.threads = (int) n;
        } else if (search && a == "--type" && take(1)) {
            if (!ParseNumber(args[++i], UINT32_MAX, &n)) {
                *pError = "--type takes a number";
                return false;
            }
            r.query.fileType = (uint32_t) n;
        } else if (search && a == "--volume" && take(1)) {
            r.query.volumeGlob = args[++i];
        } else if (search && (a == "--min-size" || a == "--max-size") && take(1)) {
            // The reference a still names the option after ++i, which is how one branch serves
            // both bounds.
            if (!ParseNumber(args[++i], UINT64_MAX, &n)) {
                *pError = a + " takes a number of bytes";
                return false;
            }
            (a == "--min-size" ? r.query.minSize : r.query.maxSize) = n;
        } else if (search && a == "--folders") {
            r.query.filesOnly = false;
        } else if (search && a == "--same-as" && take(2)) {
            r.sameAsImage = args[++i];
            r.sameAsPath = args[++i];
        } else if (search && a == "--dupes") {
            r.dupes = true;
        } else if (search && a == "--json") {
            r.json = true;
        } else {
            *pError = "unexpected argument '" + a + "'";
            return false;
        }
    }
    if (!sawEnd || r.db.empty()) {
        *pError = "--db and the closing -- are required";
        return false;
    }
    // Globs may be empty for a search, but an index run must name a folder.
    std::vector<std::string>& rest = search ? r.query.nameGlobs : r.folders;
    rest.assign(args.begin() + (ptrdiff_t) i, args.end());
    if (!search && rest.empty()) {
        *pError = "index needs at least one folder";
        return false;
    }
    *pRequest = std::move(r);
    return true;
}

bool ParseSizeText(const std::string& text, uint64_t* pSize)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod stops at the first character outside the number, and the remainder is taken as the
    // unit: "1.5m" gives 1.5 and "m", so 1.5 * 1048576 = 1572864. Fractions of a byte are dropped,
    // so "0.3k" becomes 307.
    const double value = strtod(text.c_str(), &end);
    if (end == text.c_str() || value < 0)
        return false;
    std::string unit(end);
    for (char& c : unit)
        c = (char) tolower((unsigned char) c);
    double scale = 1;
    if (unit == "k" || unit == "kb")
        scale = 1024;
    else if (unit == "m" || unit == "mb")
        scale = 1024 * 1024;
    else if (!unit.empty() && unit != "b")
        return false;
    *pSize = (uint64_t) (value * scale);
    return true;
}

}  // namespace korvane
