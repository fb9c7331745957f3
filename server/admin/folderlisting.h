// The HTML listing of a folder's files (the administration's log page):
// one preformatted line per file with a link, an icon, the name, the size,
// the date and time and the file type.
#pragma once
#include "platform/htmlescape.h"

#include <QDateTime>
#include <cstdint>
#include <ostream>
#include <string>

namespace pellom {

std::string EscapeUrlName(const std::string& s); // EscapeHtml, then blanks as %20
std::string ShortenName(const std::string& name, int width);
std::string FormatListingSize(int64_t size);
std::string FormatListingDate(const QDateTime& t);
std::string FormatListingTime(const QDateTime& t);
std::string ListingIconFor(const std::string& path);

enum class TListingOrder { ByAge };

struct TFolderListingArgs {
    std::string LinkBase; // "http://host:port/../Log/"
    std::string Title;    // the path the heading shows ("" = LinkBase's path)
    std::string Folder;   // local folder, with or without a trailing '/'
    std::string Masks;    // '|'-separated, matched without regard to case
    int NameWidth = 35;   // at least 12
    TListingOrder Order = TListingOrder::ByAge;
    std::string HeaderFile;       // bytes written first ("" = none)
    std::string FolderHeaderFile; // name of a file inside Folder written next ("" = none)
    std::string FailureFile;      // bytes written when a line can't be written
    std::string NoFolderFile;     // bytes written when Folder does not exist
};

// Writes the listing to out (which the caller owns, positioned at its end).
void BuildFolderListing(std::ostream& out, const TFolderListingArgs& args);

} // namespace pellom
