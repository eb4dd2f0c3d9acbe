// The session key of the component archive, read from its private file beside
// the program and held, while the component instance lives, in memory that is
// kept out of core files.
#ifndef TORVANE_SESSIONKEY_H
#define TORVANE_SESSIONKEY_H

#include <cstddef>
#include <string>

class SessionKey {
  public:
    // What a key file may hold: the key's characters, then at most one line end.
    static constexpr std::size_t kLength = 256;

    SessionKey() = default;
    ~SessionKey();
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;

    // Reads the key file at path.  It is opened without following a symbolic
    // link and without blocking, and taken only when it is a regular file
    // owned by the running user that no other user may access, of the key's
    // length.  Otherwise false, with the reason in *why, and no key is held.
    // While a key is held the process cannot be dumped or traced by others.
    bool Load(const std::string& path, std::string* why);

    // The key as a NUL-terminated text, or null when none is held.
    const char* Text() const { return held_ ? text_ : nullptr; }

    // Wipes the key and lets the process be dumped again as before.
    void Forget();

  private:
    bool Reserve();
    bool Take(bool ok);

    char* text_ = nullptr;  // one page of its own
    std::size_t size_ = 0;
    bool held_ = false;
    int wasDumpable_ = -1;
};

#endif
