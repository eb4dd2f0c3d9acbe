/*
 * Finds a module in the lib folder next to the program's real folder, opens it and looks up one
 * symbol in it.
 */
#include "toolmodule.h"

#include "codelibrary.h"
#include "programfolder.h"

namespace coftool {

void* LoadToolModule(const char* fileName, const char* symbol, std::string* why) {
    const std::string folder = programfolder::RealProgramFolder(why);
    if (folder.empty())
        return nullptr;
    const std::string path = programfolder::Join(
        programfolder::Join(programfolder::DirectoryOf(folder), "lib"), fileName);
    void* library = codelibrary::Open(path, why);
    if (library == nullptr)
        return nullptr;
    void* function = codelibrary::Find(library, symbol);
    if (function == nullptr)
        *why = "it is not a module of this coftool";
    // The library is left open on purpose: closing it would invalidate the address handed back.
    return function;
}

}  // namespace coftool
