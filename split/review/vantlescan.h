// The fixed scanning rules by which review values are read.
//
// The review product stores JSON texts, but the stored data depends on how
// these few rules read them, so they are not a JSON parser and must not
// become one:
//   - a quoted key is the key name searched for together with its enclosing
//     double quotes ("author" is eight bytes);
//   - a string is the bytes after a double quote up to the next double
//     quote; escapes are not interpreted. A string with no closing quote
//     before the end of the value is no string;
//   - a decimal number is read leniently: leading white space and a sign are
//     accepted, digits are read up to the first non-digit, no digits give 0.
//
// Every function takes a value as [p, end) and never reads at or past end;
// a value cut short (truncated JSON) ends the scan at its end. Values need
// not be NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vantle {

// The lenient decimal number at p. Values beyond the 64-bit range are held
// at the largest 64-bit value (never wrapped into a small number). *next,
// when given, receives the position after the last byte read.
int64_t ReadNumber(const char* p, const char* end, const char** next = nullptr);
inline int64_t ReadNumber(std::string_view s) { return ReadNumber(s.data(), s.data() + s.size()); }

// The first occurrence of needle in [p, end), or nullptr.
const char* Find(const char* p, const char* end, std::string_view needle);
// The first occurrence of byte c in [p, end), or nullptr.
const char* FindByte(const char* p, const char* end, char c);
// The position right after the first occurrence of the quoted key name
// ("name" with its quotes), or nullptr.
const char* AfterQuotedKey(const char* p, const char* end, std::string_view name);

// The changes array of a review: after the quoted key "changes", the next
// "[", then elements up to "]" or the end. Tab, newline, space and comma are
// skipped; an element that begins with a digit is read as a number and
// matched with isChange when above 0 (the scan stops at the first match);
// any other byte is skipped alone, so quoted numbers are read too.
// Returns 1 when a number matched, 0 when none did, -1 when the value has
// no quoted key "changes" or no "[" after it.
int ScanChanges(const char* p, const char* end, const std::function<bool(int64_t)>& isChange);

using NameSink = std::function<void(std::string_view)>;

// After the first quoted key "author": the next colon, then tabs, spaces and
// colons skipped; a string there, when not empty, goes to sink.
void ScanAuthor(const char* p, const char* end, const NameSink& sink);

// The keys at depth 1 of the object that starts at open (a "{"): bytes are
// read skipping tab, newline, space and comma; "{" adds 1 to the depth, "}"
// takes 1 away and ends the scan at depth 0; a double quote at depth 1 opens
// a key (a string; an empty one ends the scan) that goes to sink. After a
// key, bytes are skipped up to the next comma or "}", where a "[" skips to
// its matching "]" (nested brackets counted) and a "{" adds 1 to the depth.
// Double quotes at other depths are ignored.
void ScanObjectKeys(const char* open, const char* end, const NameSink& sink);

// After the first quoted key "participants": the next "{", read by
// ScanObjectKeys.
void ScanParticipants(const char* p, const char* end, const NameSink& sink);

// After the first quoted key "groups": the next "[", then up to "]", tab,
// newline, space and comma skipped; each string goes to sink; an empty
// string ends the scan.
void ScanGroups(const char* p, const char* end, const NameSink& sink);

// After the first quoted key "projects": whichever of "{" and "[" comes
// first; an array gives nothing, an object is read by ScanObjectKeys.
void ScanProjects(const char* p, const char* end, const NameSink& sink);

// A project's workflow: after the first quoted key "workflow", the next
// colon, then tabs, spaces and colons skipped; unless the text there begins
// with "null", a string there, when not empty, goes to sink.
void ScanWorkflow(const char* p, const char* end, const NameSink& sink);

// An activity's change: after the first quoted key "change", the next
// colon, then spaces and tabs skipped, a number. False (and *change left
// alone) when the quoted key or the colon is missing.
bool ScanActivityChange(const char* p, const char* end, int64_t* change);

// Whether a comment's topic names a kept review or an extracted change.
// False when the value has no quoted key "topic". Otherwise the number after
// the first "reviews/" that follows the key (when there is one) is given to
// isReview, and then, when that says no, the number after the first
// "changes/" that follows the key (when there is one) to isChange.
bool ScanCommentTopic(const char* p, const char* end, const std::function<bool(int64_t)>& isReview,
                      const std::function<bool(int64_t)>& isChange);

}  // namespace vantle
