/*
 * Builds an HTML page that lists one folder and writes it to the response. sendDirectoryIndex
 * walks the folder's entries, drops those that isRefused rejects and hands the others to
 * appendRow, which formats one table row into either the folder text or the file text. Both texts
 * are joined to the page after the walk, because the page is sized from their lengths. The script
 * relies on the table's id, its header row and the data-value attributes, so the rows and the
 * script have to change together.
 */
#include "server/http/DirectoryIndex.h"

#include "server/http/HTMLText.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/TextBuffer.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

namespace {

// Sorts the rows below the header row by bubbling neighbours: column 1 by the
// numbers in data-value, the others by the lower-cased cell text. When the
// first pass finds the table already ascending, it sorts descending instead.
const char SORT_SCRIPT[] =
    "<script type=\"text/javascript\">\r\n"
    "function sortTable(column) {\r\n"
    "  var table = document.getElementById(\"dirTbl\");\r\n"
    "  var descending = false;\r\n"
    "  var firstPass = true;\r\n"
    "  var swapped = true;\r\n"
    "  while (swapped) {\r\n"
    "    swapped = false;\r\n"
    "    var rows = table.rows;\r\n"
    "    for (var i = 1; i < rows.length - 1; i++) {\r\n"
    "      var a = rows[i].getElementsByTagName(\"td\")[column];\r\n"
    "      var b = rows[i + 1].getElementsByTagName(\"td\")[column];\r\n"
    "      var x, y;\r\n"
    "      if (column == 1) {\r\n"
    "        x = Number(a.getAttribute(\"data-value\"));\r\n"
    "        y = Number(b.getAttribute(\"data-value\"));\r\n"
    "      } else {\r\n"
    "        x = a.innerHTML.toLowerCase();\r\n"
    "        y = b.innerHTML.toLowerCase();\r\n"
    "      }\r\n"
    "      if (descending ? x < y : x > y) {\r\n"
    "        rows[i].parentNode.insertBefore(rows[i + 1], rows[i]);\r\n"
    "        swapped = true;\r\n"
    "      }\r\n"
    "    }\r\n"
    "    if (firstPass && !swapped && !descending) {\r\n"
    "      descending = true;\r\n"
    "      swapped = true;\r\n"
    "    }\r\n"
    "    firstPass = false;\r\n"
    "  }\r\n"
    "}\r\n"
    "</script>\r\n";

// The header colours are marked important so that the general row hover rule does not replace
// them.
const char STYLE[] =
    "<style>body {font-family:Arial,sans-serif;background-color:#F8F8F8;} table tr.header td "
    "{background-color:#AAAAAA !important; cursor:pointer; font-weight:bold; } table tr.header "
    "td:hover {background-color:#CCCCCC !important; } table tr:hover td {background-color:#CCCCCC; } "
    "table tr:hover td a { } table { width:100%; border-collapse: collapse; } table td { padding:5px; "
    "white-space:nowrap; padding:2px 5px 2px 5px; border:1px solid #CCCCCC; } table tr td:nth-child(2) "
    "{ text-align:right; width:10%; } table tr td:nth-child(3) {  width:10%; } </style>\r\n";

// Appends one table row to rows. The href is link followed directly by the encoded name, so link
// has to end in '/' already: "/docs/" and "a b.txt" give "/docs/a%20b.txt".
void appendRow(YString& rows, const YString& link, const YFileInfo& info, const YString& modified)
{
    YString name;
    HTMLText::escape(info.getFilename(), name);
    YString encodedName;
    HTMLText::encodePath(info.getFilename(), encodedName);
    TextBuffer::append(rows, "<tr><td><a href=\"");
    TextBuffer::append(rows, link);
    TextBuffer::append(rows, encodedName);
    if (info.isDirectory()) {
        TextBuffer::append(rows, "\">[");
        TextBuffer::append(rows, name);
        // The 0 gives a folder a number to sort by, since the script reads data-value from the
        // size cell of every row it compares; the visible size stays blank.
        TextBuffer::append(rows, "]</a></td><td data-value=\"0\"></td><td>");
    } else {
        YString size;
        DirectoryIndex::formatSize(static_cast<uint64_t>(info.getFileSize()), size);
        TextBuffer::append(rows, "\">");
        TextBuffer::append(rows, name);
        // data-value carries the exact byte count because the visible text is rounded and mixes
        // units: compared as text, "900 KB" would come after "1.5 MB".
        TextBuffer::append(rows, YFormattedString("</a></td><td data-value=\"%lld\">",
                                          static_cast<long long>(info.getFileSize())));
        TextBuffer::append(rows, size);
        TextBuffer::append(rows, "</td><td>");
    }
    TextBuffer::append(rows, modified);
    TextBuffer::append(rows, "</td></tr>\r\n");
}

// Names the server refuses to serve are not shown either: ".ht" files
// (.htaccess, .htpasswd) and folders closed by a "forbidden" marker.
bool isRefused(const YString& directory, const YFileInfo& info)
{
    const YString& name = info.getFilename();
    if (name.startsWith(".ht")) return true;
    // Only a folder can hold a marker, so files are spared the file-system call below.
    if (!info.isDirectory()) return false;
    YString marker = directory;
    // The separator is added only when it is missing: "/srv/www" and "/srv/www/" both lead to
    // "/srv/www/sub/forbidden" for a folder called sub.
    if (marker.length() > 0 && marker[marker.length() - 1] != '/') marker.append("/");
    marker.append(name);
    marker.append("/forbidden");
    return YSystem::existsFile(marker, false);
}

}  // namespace

void DirectoryIndex::formatSize(uint64_t size, YString& out)
{
    // The division drops the remainder, so 2047 bytes show as "1 KB" and 1048575 bytes as "1023
    // KB". From 1048576 bytes on, the kilobytes are divided again as a double to keep one decimal:
    // 1572864 bytes are 1536 KB and show as "1.5 MB".
    uint64_t kilobytes = size / 1024;
    if (size == 0) out = "";
    else if (kilobytes == 0) out = "1 KB";
    else if (kilobytes > 1023) out = YFormattedString("%.1f MB", static_cast<double>(kilobytes) / 1024);
    else out = YFormattedString("%u KB", static_cast<unsigned>(kilobytes));
}

void DirectoryIndex::sendDirectoryIndex(HTTPRequest& request, HTTPResponse& response)
{
    YString link;
    HTMLText::encodePath(request.scriptName, link);
    // Two separate texts put the folders before the files, whatever order the enumeration delivers
    // them in.
    YString directories(4096), files(4096);
    YString directory = request.documentRoot + request.localPath;
    YDirectoryEntries entries(directory, "*.*");
    YFileInfo info;
    YDate modified;
    while (entries.nextEntry(info)) {
        const YString& name = info.getFilename();
        if (name == "." || name == ".." || isRefused(directory, info)) continue;
        modified.setTime(info.getTimeLastModified());
        // The format puts the largest unit first, which the script's plain text comparison of this
        // column depends on.
        appendRow(info.isDirectory() ? directories : files, link, info, modified.format("%Y-%m-%d %H:%i:%s"));
    }

    YString title;
    HTMLText::escape(request.localPath, title);
    YString page(8192 + directories.length() + files.length());
    TextBuffer::append(page, "<html>\r\n<head>\r\n<title>Index of ");
    TextBuffer::append(page, title);
    TextBuffer::append(page, "</title>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\r\n");
    TextBuffer::append(page, SORT_SCRIPT);
    TextBuffer::append(page, STYLE);
    TextBuffer::append(page, "</head>\r\n<body>\r\n<h1>Index of ");
    TextBuffer::append(page, title);
    TextBuffer::append(page, "</h1>\r\n");
    if (!request.localPath.equals("/")) {
        // The link is a URL: inside a virtual directory the URL path, not the
        // path below the directory's target, leads to the parent.
        TextBuffer::append(page, "<p><a href=\"");
        TextBuffer::append(page, link);
        // The browser resolves the "..": with the link "/docs/img/" it leads to "/docs/".
        TextBuffer::append(page, "..\">[Parent Directory]</a></p>\r\n");
    }
    TextBuffer::append(page, "<table id=\"dirTbl\"><tr class=\"header\"><td onclick=\"sortTable(0)\">Filename</td>"
                     "<td onclick=\"sortTable(1)\">Size</td><td onclick=\"sortTable(2)\">Last modified</td></tr>\r\n");
    TextBuffer::append(page, directories);
    TextBuffer::append(page, files);
    TextBuffer::append(page, "</table>\r\n");
    TextBuffer::append(page, "</body>\r\n</html>");

    response.setStatus(HTTPStatus::OK);
    response.setHeader("Content-Type", "text/html");
    response.writeBody(page.getBuf(), page.length(), false, true);
}
