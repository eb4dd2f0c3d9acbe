// Unit-offset vectors and matrices: every numeric routine of the table builder
// indexes its arrays from 1.  Element 0 exists in memory and is never used.
// All blocks come from the run-time heap (malloc) and are released with free.
#ifndef CALIB_NUMERIC_UNITARRAYS_H
#define CALIB_NUMERIC_UNITARRAYS_H

// Ends the process: three lines on the standard error stream, exit status 1.
// With a fatal handler installed, hands the message to it instead.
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

#endif
