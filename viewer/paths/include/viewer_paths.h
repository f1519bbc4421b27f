// viewer_paths.h - path routines of the viewer (Linux rules: "/" separates; "/" is the root).
//
// Paths are QStrings; they reach the file system through QFile::encodeName (UTF-8 bytes).
// Two file-system paths are the same only when they are equal character for character.
#ifndef VISTELLE_VIEWER_PATHS_H
#define VISTELLE_VIEWER_PATHS_H

#include <QString>
#include <QStringView>

#include <cstddef>

// True when the folder exists (or any file of that name does), or when every missing folder
// along the path was created. False for an empty path, a path with "*" or "?", or a failure
// while creating (for example a file in the way).
bool MakeFolderTree(const QString& path);

// Adds "/" to a non-empty path that does not end in one; "" and "/" stay as they are.
QString AddPathSeparator(const QString& path);
// Drops one trailing "/"; the root "/" keeps its only separator; other paths stay as they are.
QString RemovePathSeparator(const QString& path);

// The text after the last "/"; the whole text when there is none; "" for "".
QString GetFileNamePart(const QString& path);
// The text up to and including the last "/"; "" when there is none.
QString GetFolderPart(const QString& path);
// The file name part less its extension: cut before the last "." found at the second
// character of the name or later (a leading dot does not count); "" when the path ends in "/".
QString GetBaseName(const QString& path);
// The characters after that last "." (without the dot); "" when there is none or the path
// ends in "/".
QString GetExtension(const QString& path);

// The path with each component replaced by the name the file system reports for it. Linux
// names are exact, so an existing path comes back as given (empty components from "//" are
// dropped, a trailing "/" is kept); a component that cannot be found is kept as given.
// "" for a path with "*" or "?".
QString GetLongPath(const QString& path);

// The text up to (not including) the first character 0; the whole text when there is none.
QString TrimAtNull(const QString& text);
// The UTF-8 bytes of a fixed-size field up to its first 0 byte (at most `size` bytes).
QString TrimAtNull(const char* bytes, std::size_t size);

// The file name that a directory search reports for the path: for a plain path, its file
// name part when the file or folder exists; when the file name part holds "*" or "?", the
// first matching entry of the folder (in name order, matched as MatchesFilePattern does).
// "" when nothing is found or the path ends in "/".
QString GetFoundName(const QString& path);

// Wildcard match: "*" any run of characters, "?" exactly one character; every other
// character stands for itself. The whole name must match.
bool MatchesWildcard(QStringView name, QStringView pattern, Qt::CaseSensitivity cs);
// Match of a file name against a file-system pattern ("*.spi", a chooser's mask): without
// regard to case, and "*.*" matches every name, with or without a dot.
bool MatchesFilePattern(QStringView name, QStringView pattern);

#endif
