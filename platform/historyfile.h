// History files: text files that a check appends one line to each time it
// runs, such as the acceptance history, and that are read back as a record.
//
// A line is appended with one write to a file opened with O_APPEND and
// O_NOFOLLOW (a planted link is not written through; a FIFO or device is
// refused), so that lines of concurrent runs never mix; a new file is made
// owner-only (0600) with its header line in the same write as its first line.
// A reader keeps only the text up to the last line end: a last line without
// one was cut short (a write that did not finish) and is ignored.
#ifndef CALIB_PLATFORM_HISTORYFILE_H
#define CALIB_PLATFORM_HISTORYFILE_H

#include <functional>
#include <string>

namespace historyfile {

// Appends line (with its line end) to path; header (with its line end) comes
// first when the file is made here.  False with "PATH: reason".
bool AppendLine(const std::string& path, const std::string& header, const std::string& line,
                std::string* error);

// The whole lines of a history's text: up to and with its last line end.
std::string WholeLines(const std::string& text);

// Reads a history's whole lines: the first must be header (with its line end),
// and each after it is handed to entry with its line number, without its line
// end (nor a carriage return before it); entry returns false with the error to
// stop there.  False with "PATH:1: not a WHAT (expected 'HEADER')" or
// "PATH:1: not a WHAT (empty)" when the header is wrong or missing.
bool ReadLines(const std::string& text, const std::string& path, const std::string& header,
               const std::string& what,
               const std::function<bool(const std::string& line, int number)>& entry,
               std::string* error);

// A history's number: a finite number that is the whole of word.
bool ParseNumber(const std::string& word, double* value);

// The current time as histories write it: ISO 8601 in UTC, 2027-01-04T13:05:00Z.
std::string NowUtc();

}  // namespace historyfile

#endif
