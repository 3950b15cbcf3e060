// The job word indexer: the words of a job's texts into db.ixtext, so that
// job searches find the job by any word of any of its fields.
//
// The word rule:
//   - a word is a maximal run of word bytes: the ASCII letters and digits
//     and every byte from 0x80 up (so the UTF-8 form of a non-ASCII word
//     stays one word, whole); every other byte (space, punctuation,
//     control characters) separates words;
//   - ASCII letters are folded to lower case; other bytes are kept as
//     they are;
//   - each word is indexed once per job and field, however often the text
//     repeats it;
//   - a run longer than kMaxJobWord bytes is not a word (it would not fit a
//     key, and nobody searches for it) and is left out.
// Each word becomes one db.ixtext record: "ITword" the word, "ITattr" the
// field code of the text (the db.bodtext record's "BTattr"), "ITvalue" the
// job's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/dbtable.h"
#include "support/error.h"

constexpr int kMaxJobWord = 255;

// The distinct words of text by the rule above, in the order of their first
// appearance.
std::vector<std::string> JobWords(const StrPtr& text);

// Puts one db.ixtext record per word of text into table (opened for
// writing). Returns the number of records put. Does nothing (returns 0)
// when e already fails.
int64_t IndexJobText(DbTable* table, const StrPtr& job, int64_t attr, const StrPtr& text, Error* e);
