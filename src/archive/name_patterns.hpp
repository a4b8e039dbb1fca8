// Dividing an archive's entries among several Info-ZIP processes by a few name patterns
// each: the extraction's unzip processes and the long listing's zipinfo ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale {

// unzip and zipinfo read their member arguments as wildcard patterns and their options
// anywhere on the line; a name is used in a pattern only when every character of it means
// itself. A name whose bytes were not UTF-8 reached us with U+FFFD in their place and would
// match nothing. validateZip has judged the names otherwise.
bool literalMember(std::string_view name);

// How a tool reads "*" in a pattern. Under unzip's -W "*" and "?" stop at a "/" and "**"
// does not. By default, as zipinfo lists, "*" does not stop there either; but a "*" followed
// by another wildcard wants a character at least, so that there "P**" misses the name "P".
enum class Wildcards { stopAtSlash, crossSlash };

// What one pattern selects: every name beginning with `prefix` ("P**" under -W, "P*" by
// default), or only those whose next character is a letter or digit from `low` to `high`
// ("P[a-f]**", "P[a-f]*"), or `prefix` alone (the pattern "P", a literal name).
struct Selection {
  std::string prefix;
  char low = 0;
  char high = 0;
  bool exact = false;
  std::size_t files = 0;  // how many of the divided names it selects

  std::string pattern(Wildcards rule) const;
  bool selects(std::string_view name) const;
};

// Divides sorted, distinct, literal names into selections of at most `limit` names each
// (but for a single name, which is its own selection), every name in exactly one, each one
// pattern however many names it holds. The selections come in the names' order: the first
// holds the first `files` names, the next the `files` after them, and so on. The tools test
// every entry against every pattern they are given, so one pattern per name makes their work
// quadratic in the number of names: 2,000 names against 100,000 entries took unzip 12 s.
std::vector<Selection> divideNames(const std::vector<std::string_view>& sorted, std::size_t limit);

// Deals `selections` out to `count` shares, the largest first, each to the share with the
// fewest names so far. Returns each share's selections as indices into `selections`, in the
// order dealt; a share may be left empty.
std::vector<std::vector<std::size_t>> dealSelections(const std::vector<Selection>& selections,
                                                     std::size_t count);

}  // namespace brisvale
