// Loading code libraries (components, plug-ins) by absolute path only.  A name
// without a folder, or a relative path, is refused: such a name would be
// searched along the library path or in the current folder.  On Windows the
// process's DLL search is first limited to the program's folder, the folder of
// the library being loaded and the system folders.  Elsewhere a library that
// other users could change is refused with the reason: one whose file, or a
// folder on its way to the root (as given or after links), others may write,
// a folder with the sticky bit excepted.
#ifndef CALIB_PLATFORM_CODELIBRARY_H
#define CALIB_PLATFORM_CODELIBRARY_H

#include <string>

namespace codelibrary {

// True for an absolute path ("/..." here; "C:\..." or "\\server\..." on Windows).
bool IsAbsolute(const std::string& path);

// Opens the library at the absolute path, resolving every symbol now; null with
// the reason in *error otherwise.
void* Open(const std::string& path, std::string* error);

// The address of an exported symbol, or null.
void* Find(void* library, const char* symbol);

void Close(void* library);

}  // namespace codelibrary

#endif
