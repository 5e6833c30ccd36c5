// rules_tool.h - the sub-commands of quorvane-rules and their exit statuses,
// shared by the tool and the rule update that runs it.
//
//   seed <target> <staging>      staging made afresh (mode 0700), holding a
//                                copy of the installed rules when there are any
//   holds-rules <folder> [top]   0 when the folder holds a rules file (with
//                                "top": at its top, not in a channel folder),
//                                else 1
//   install <staging> <target>   staging moved (or copied) beside the target as
//                                ".<name>.new" and exchanged with it; the rules
//                                it replaced stay at ".<name>.old", or, when
//                                they cannot be moved there, at ".<name>.new"
//   identity <path>              prints the folder's identity on the file
//                                system ("<device>:<inode>"), or "none" when
//                                nothing is there
//   installed <target> <identity>
//                                after an install that ended without its own
//                                status, given the target's identity before
//                                it: kToolNo when the rules it would replace
//                                are still in place, else the status the
//                                install would have ended with
//   put-back <target> <old|new|none>
//                                the rules at ".<name>.old" (or ".<name>.new",
//                                or none) back in place of the target, the
//                                failed ones removed
//   remove <path>...             each tree removed, no link followed
//   remove-empty <folder>        the folder removed when it holds folders only
//                                (0), else left (1)
//   compress <file>              the gzip form of the file written beside it
//                                as "<file>.gz" (never replacing one), from at
//                                most the last kMaxCompressedBytes of it, and
//                                the file removed; the ".gz" takes its name
//                                only once it is whole, and the file stays
//                                until then
//
// Every failure prints its reason and ends with kToolFailed.
#pragma once

#include <cstdint>

namespace rules_tool {

inline constexpr const char* kToolName = "quorvane-rules";
inline constexpr int kToolDone = 0;
inline constexpr int kToolNo = 1;
inline constexpr int kToolFailed = 2;
/// install: the rules are in place and there were none before.
inline constexpr int kInstalledFirst = 10;
/// install: the rules are in place; the ones they replaced could not be moved
/// to ".<name>.old" and are left at ".<name>.new" (the reason printed).
inline constexpr int kInstalledPreviousLeft = 11;
/// installed: the rules are in place; the ones they replaced are found at
/// neither ".<name>.old" nor ".<name>.new".
inline constexpr int kInstalledPreviousGone = 12;
/// put-back: the previous rules are in place again; the failed ones could not
/// all be removed (where they are and why printed).
inline constexpr int kPutBackLeft = 13;
/// compress: the file was longer than kMaxCompressedBytes; only its last
/// bytes, the newest lines of a log, went into "<file>.gz" (how many of its
/// first bytes were dropped printed).
inline constexpr int kCompressedCut = 14;
/// compress: the most of a file that is read.
inline constexpr uint64_t kMaxCompressedBytes = uint64_t{256} << 20;

}  // namespace rules_tool
