/*
 * Applies a batch of list edits to a line-per-record file in one locked rewrite, matching each
 * edit against the file as it is now rather than as the editor read it. The rewrite callback takes
 * the current content and drops blank lines. It normalizes each line through the format, pairs
 * each change that has a before with the first untaken matching line, replaces or removes that
 * line, and appends new records at the end. A missing or altered record throws EListConflict out
 * of the callback, and format.check may also refuse by throwing; the output has CR LF line ends.
 */
#include "lvftpcfg/listfile.h"

#include "common/fields.h"
#include "platform/atomicfile.h"
#include "platform/textlines.h"

#include <filesystem>

namespace pellom {

void ApplyListChanges(const std::string& path, const std::vector<TListChange>& changes, const TListFormat& format)
{
    // The parent folder is created first so that a list file that does not exist yet can still be
    // written.
    CreateFolders(std::filesystem::path(path).parent_path().string());
    RewriteFileLocked(
        path,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            std::vector<std::string> lines;
            // Absent content reads as empty, so every change with a before then finds nothing:
            // removals are skipped and other changes conflict.
            for (std::string& line : SplitTextLines(content.value_or(std::string())))
                if (!Trim(line).empty())
                    lines.push_back(std::move(line));
            // Kept parallel to lines: normal[i] is line i as the editor would write it, and
            // nullopt marks a line that stays but can never be matched.
            std::vector<std::optional<std::string>> normal;
            normal.reserve(lines.size());
            for (const std::string& line : lines)
                normal.push_back(format.normalize ? format.normalize(line) : std::optional<std::string>(line));

            std::vector<bool> taken(lines.size(), false);
            // Starts as the file's own lines, so every line no change claims is written back as it
            // was read.
            std::vector<std::optional<std::string>> result(lines.begin(), lines.end());
            std::vector<std::string> added;
            for (const TListChange& c : changes) {
                if (!c.before) {
                    if (c.after)
                        added.push_back(*c.after);
                    continue;
                }
                // lines.size() serves as "not found", and the loop stops at the first hit.
                size_t at = lines.size();
                for (size_t i = 0; i < lines.size() && at == lines.size(); ++i) {
                    if (taken[i] || !normal[i])
                        continue;
                    // With sameRecord, a record another program changed is still found by its key
                    // and then fails the equality test below; without it, only an exact copy is
                    // found, so a changed record looks removed.
                    if (format.sameRecord ? format.sameRecord(*normal[i], *c.before) : *normal[i] == *c.before)
                        at = i;
                }
                // Removed is true here: the record is gone, or, without a key, it can't be told
                // from gone.
                if (at == lines.size()) {
                    if (!c.after)
                        continue; // already removed
                    // Records without a key of their own: a changed one is
                    // no longer found either.
                    throw EListConflict(format.sameRecord ? "removed by another program"
                                                          : "changed or removed by another program",
                                        true);
                }
                // Reached only when sameRecord matched a line in a state other than the one the
                // editor read.
                if (*normal[at] != *c.before)
                    throw EListConflict("changed by another program", false);
                taken[at] = true;
                // A nullopt after marks the line as removed; it is skipped when the output is
                // built.
                result[at] = c.after;
            }
            std::vector<std::string> out;
            for (std::optional<std::string>& line : result)
                if (line)
                    out.push_back(std::move(*line));
            // New records follow all existing lines, in the order of the changes.
            out.insert(out.end(), added.begin(), added.end());
            if (format.check)
                format.check(out);
            std::string text;
            // Every line, the last one too, ends in CR LF; no lines give an empty file.
            for (const std::string& line : out)
                text += line + "\r\n";
            return text;
        },
        format.mode, format.forceMode);
}

} // namespace pellom
