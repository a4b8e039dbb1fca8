// The checks a downloaded package passes before a byte of it is unpacked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_tools.hpp"

namespace brisvale {

inline constexpr char kUnsafePath[] = "安装包包含不安全路径。";
inline constexpr char kSymbolicLink[] = "安装包不能包含符号链接。";

// The most entries a package may hold.
inline constexpr std::size_t kMostEntries = 199999;

// Whether one entry name, as the listing prints it, may be unpacked: after one trailing
// "/" is removed (folder entries carry it), the name is not empty, does not begin with
// "/", holds no backslash, no ":" and no code point below U+0020, and none of its pieces
// between slashes is empty, "." or "..". Nothing else is judged: length, letter case and
// every code point from U+0020 up pass.
//
// `name` is UTF-8. Only ASCII characters are judged, and in UTF-8 an ASCII byte always
// stands for itself and is never part of a longer sequence, so testing bytes gives the
// same answer as testing code points, for ill-formed input too.
bool validEntry(std::string_view name);

// The judgements of validateZip below on the text its tools printed (decoded as `run`
// returns it). checkedNames reads the name listing: every non-empty line, untrimmed, is one
// name, and it returns how many there are. refuseSymbolicLinks reads the long listing: a
// line beginning with "l" is a symbolic link. everyTypeShown tells whether the long listing
// shows the type of every entry, each line being a header, the totals or a file or folder
// of a system whose type letters it prints. Refusals throw UpdateFailure with kUnsafePath or
// kSymbolicLink.
std::size_t checkedNames(std::string_view listing);
void refuseSymbolicLinks(std::string_view details);
bool everyTypeShown(std::string_view details);

// Reads the verbose listing ("zipinfo -v") one line at a time, throwing UpdateFailure with
// kSymbolicLink at the first sign of an entry unzip could make a link of: external attributes
// of the link type, whatever system they are said to come from, or an ASi Unix extra field
// whose mode is a link's. It only ever refuses, so nothing an entry's name or comment adds to
// the text can hide what zipinfo says of another entry. The listing is large (about 1.3 KB
// an entry); nothing of it is kept.
class VerboseLinkCheck {
 public:
  void line(std::string_view text);

 private:
  bool asiDumpFollows_ = false;
};
// The same for a whole listing at once.
void refuseVerboseLinks(std::string_view verbose);

// Refuses an archive unless its listing by `tools.unzip` holds from 1 to kMostEntries
// names, each a validEntry, no two of them equal once lowercased by the Unicode default
// mapping (the same in every locale) and compared under canonical equivalence, none holding
// a control character, and unless zipinfo shows no entry that unzip would make a symbolic
// link of. Every non-empty line of the name listing counts as a name, the tool's warnings on
// its error stream included. Refusals throw UpdateFailure with kUnsafePath or kSymbolicLink;
// a tool that fails throws as `run` does; where several checks would fail, the first in
// that order is reported. Returns the entries' names as the listing printed them, in its
// order (folders end in "/"). Changes nothing on disk. The long listing is read beside the name
// listing, or, for an archive of many entries, once the names are checked, in shares by
// several zipinfo processes at once; it is read whole wherever the shares cannot be proven to
// have listed every entry.
std::vector<std::string> validateZip(const std::filesystem::path& archive,
                                     const platform::ZipTools& tools = platform::systemZipTools());

}  // namespace brisvale
