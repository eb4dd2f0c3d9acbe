// The folder of the running program, found from the operating system rather
// than from the command line, so that what a program loads from beside itself
// comes from where it was installed and from nowhere else.
#ifndef CALIB_PLATFORM_PROGRAMFOLDER_H
#define CALIB_PLATFORM_PROGRAMFOLDER_H

#include <string>

namespace programfolder {

// The absolute folder that holds the running program's file, with every
// symbolic link resolved (from /proc/self/exe; on Windows GetModuleFileNameW,
// then the file's final path).  Empty when it cannot be known, with a one-line
// reason in *why; the caller must then refuse to load anything.
std::string RealProgramFolder(std::string* why);

// True for a character that separates a path's parts ('/'; on Windows also '\\').
bool IsSeparator(char c);

// The directory part of an absolute path (its root, "/" or "C:\", kept).
std::string DirectoryOf(const std::string& path);

// path joined with name by the platform's separator.
std::string Join(const std::string& path, const std::string& name);

#if defined(_WIN32)
// Conversions between the program's narrow (ANSI code page) texts and the wide
// texts of the system calls; false when a character has no exact counterpart.
bool ToWide(const std::string& text, std::wstring* wide);
bool FromWide(const std::wstring& wide, std::string* text);
#endif

}  // namespace programfolder

#endif
