// Unit-offset vectors and matrices: every numeric routine of the table builder
// indexes its arrays from 1.  Element 0 exists in memory and is never used.
// All blocks come from the run-time heap (malloc) and are released with free.
#ifndef CALIB_TABLEBUILDER_NUMERIC_UNITARRAYS_H
#define CALIB_TABLEBUILDER_NUMERIC_UNITARRAYS_H

#include <vector>

// Ends the process: three lines on the standard error stream, exit status 1.
// With a fatal handler installed, hands the message to it instead.  In a
// RecoverableAllocations scope it throws NumericFailure before either.
[[noreturn]] void numfatal(const char* message);

// A program that must outlive a numeric failure (a host of its own, such as an
// interpreter) installs a handler that leaves numfatal by throwing; a handler
// that returns is followed by the exit.  Null restores the plain exit.
using NumericFatalHandler = void (*)(const char* message);
void SetNumericFatalHandler(NumericFatalHandler handler);

// int vector [1..n]: one heap block of n + 1 ints.
int* ivector(int n);
// double vector [1..n]: one heap block of n + 1 doubles.
double* dvector(int n);
// double matrix [1..nrows][1..ncols]: a row-pointer array of nrows + 1 pointers
// over one dense row-major data block of nrows*ncols + 1 doubles, shifted by one.
double** matrix(int nrows, int ncols);

void freeivector(int* v);
void freedvector(double* v);
void freematrix(double** m);  // the data block, then the row-pointer array

// Work that may fail without harm (a helper thread that can leave its share to
// the caller's thread, which then does it as usual): while one of these lives
// on a thread, a failed allocation of the arrays above on that thread throws
// std::bad_alloc instead of ending the process, and any other fatal failure of
// the toolkit there (a decomposition that does not converge) throws
// NumericFailure.  When the scope is left by an exception, the arrays handed out
// under it that are still held are released (a constructor that throws half
// way leaves none behind); arrays still held at a normal end belong to their
// owners as usual, so nothing made under a scope may outlive the exception
// that ends it.  Scopes nest; other threads are unaffected.
struct NumericFailure {
    const char* message;
};

class RecoverableAllocations {
  public:
    RecoverableAllocations();
    ~RecoverableAllocations();
    RecoverableAllocations(const RecoverableAllocations&) = delete;
    RecoverableAllocations& operator=(const RecoverableAllocations&) = delete;

    void Hold(void* block);     // a block handed out under the scope
    void Release(void* block);  // a block released under the scope

  private:
    std::vector<void*> blocks;
    RecoverableAllocations* outer;
    int exceptions;
};

#endif
