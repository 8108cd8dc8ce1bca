// JSON texts rewritten in the program's own form without building a tree,
// and such texts carried inside a value until it is written out.
//
// Long lists of stored documents (the snapshot's assets) come out of SQLite
// as text. Parsing each into a tree only to write it out again costs more
// than reading them; the rewrite here gives the same bytes in one pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace base {

// Top-level members whose texts a caller wants while a document is
// rewritten: for each key named, the member's value when it is a string,
// or its string elements when it is an array (the member that counts is the
// last one of that key, as parsing keeps it).
struct WantedTexts {
  std::vector<std::string_view> keys;
  std::vector<std::vector<std::string>> found;  // one list per key, in key order
};

// Exactly dump_json(parse_json(text)): keys sorted, no white space, strings
// and numbers written as the writer writes them. Fails as parse_json fails
// (its own message) on text it would refuse.
std::string canonical_json(std::string_view text, WantedTexts* wanted = nullptr);

// A value that holds a document already in the form above; dump_json writes
// its text in place. Only for answers on their way out: nothing reads into it.
Json raw_json(std::string canonical_text);
bool is_raw_json(const Json& value);

// The same for a text that is JSON but not necessarily in the writer's form
// (a document as SQLite built it): written out byte for byte, so a reader
// must not rely on its key order or spacing.
Json raw_json_text(std::string_view json_text);

}  // namespace base
