// The list files the editors rewrite (user groups, event rules, plug-ins:
// one record a line) are shared with other writers: another running
// configuration program, the wizard, the web administration. An editor's
// change is applied to the file as it is when the change is written, not
// to the list as the editor read it: the records others changed meanwhile
// stay, and a change to a record that another program changed or removed
// meanwhile is refused.
#pragma once
#include "common/records.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace pellom {

// A change refused because its record is not in the file as the editor read
// it. Removed: the record is gone (else it was changed).
class EListConflict : public EChangedMeanwhile {
public:
    EListConflict(const std::string& what, bool removed) : EChangedMeanwhile(what), Removed(removed) { }
    bool Removed;
};

struct TListChange {
    // The record's line as the editor read it (as its writer builds it);
    // none: a new record, appended.
    std::optional<std::string> before;
    // The line to store; none: the record is removed.
    std::optional<std::string> after;
};

struct TListFormat {
    // A line of the file as the editor would write it; nullopt for a line it
    // can't read (kept as it is, never taken for a record of a change).
    std::function<std::optional<std::string>(const std::string& line)> normalize;
    // Whether two lines (normalized) are one record in two states; by
    // default only equal lines are (records without a key of their own).
    std::function<bool(const std::string& a, const std::string& b)> sameRecord;
    // Called with the new lines before they are written; throws to refuse.
    std::function<void(const std::vector<std::string>& lines)> check;
    mode_t mode = 0644;
    bool forceMode = false;
};

// Applies the changes in one locked rewrite of path. Each change with a
// before finds its own record (the first one not taken by an earlier
// change): missing or no longer equal to before, EListConflict is thrown
// and nothing is written (a removal of a record that is already gone is
// no conflict). Lines come out with CR LF; blank lines are dropped.
void ApplyListChanges(const std::string& path, const std::vector<TListChange>& changes, const TListFormat& format);

} // namespace pellom
