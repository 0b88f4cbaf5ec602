/*
 * KVNError.h: the application's one error type at its boundary. Library errors keep their DIError
 * code in the library's error domain, with a description that starts "Ostrel Error:"; the
 * host-style errors of opening a document (no write permission, file corrupt) keep the host's codes
 * 513 and 259; an alert the document raises on its own is an error of the alert domain. Callers
 * decide by domain and code, never by the texts.
 *
 * Calls DIStrError. Used by the document, the file operations and their callers.
 */
#ifndef KORVANE_MODEL_KVNERROR_H
#define KORVANE_MODEL_KVNERROR_H

#include "DiskImg.h"

#include <cstdint>
#include <string>
#include <vector>

extern const char* const DiskImgLibErrorDomain;  // the library's codes
extern const char* const KVNCocoaErrorDomain;    // the host-style codes below
extern const char* const KVNAlertErrorDomain;    // the document's own alerts (code 0)

constexpr int64_t kKVNFileWriteNoPermissionError = 513;
constexpr int64_t kKVNFileReadCorruptFileError = 259;
/* Alert domain: a Save As that would drop what the new container cannot hold (the caller may force it). */
constexpr int64_t kKVNAlertSaveAsDropsDataError = 1;

class KVNError {
public:
    KVNError() = default;
    KVNError(std::string domain, int64_t code, std::string description, std::string failureReason = {})
        : fDomain(std::move(domain)), fCode(code), fDescription(std::move(description)),
          fFailureReason(std::move(failureReason)) {}

    /* "Ostrel Error:" immediately followed by the library's message; the reason is the message alone. */
    static KVNError errorWithCode(DiskImgLib::DIError code);
    /* The same, with a text of its own in place of the code's message. */
    static KVNError errorWithCode(DiskImgLib::DIError code, const std::string& text);

    /* An alert of the document's own: the title is the description, the message the reason. */
    static KVNError alertWithTitle(std::string title, std::string message);

    /* What an alert window shows: "Ostrel Error" and the library's message, or the alert's own texts. */
    std::string alertTitle() const;
    const std::string& alertMessage() const { return fFailureReason; }

    const std::string& domain() const { return fDomain; }
    int64_t code() const { return fCode; }
    const std::string& localizedDescription() const { return fDescription; }
    const std::string& localizedFailureReason() const { return fFailureReason; }
    const std::string& localizedRecoverySuggestion() const { return fRecoverySuggestion; }
    const std::vector<std::string>& localizedRecoveryOptions() const { return fRecoveryOptions; }

    void setRecoverySuggestion(std::string text) { fRecoverySuggestion = std::move(text); }
    void setRecoveryOptions(std::vector<std::string> options) { fRecoveryOptions = std::move(options); }

private:
    std::string fDomain;
    int64_t fCode = 0;
    std::string fDescription;
    std::string fFailureReason;
    std::string fRecoverySuggestion;
    std::vector<std::string> fRecoveryOptions;
};

#endif  // KORVANE_MODEL_KVNERROR_H
