// Unit-offset vectors and matrices: every numeric routine of the table builder
// indexes its arrays from 1.  Element 0 exists in memory and is never used.
// All blocks come from the run-time heap (malloc) and are released with free.
#ifndef CALIB_NUMERIC_UNITARRAYS_H
#define CALIB_NUMERIC_UNITARRAYS_H

// Ends the process: three lines on the standard error stream, exit status 1.
[[noreturn]] void numfatal(const char* message);

// Installs a function that numfatal calls once before it writes its lines (for
// whoever shows something on the standard error stream that the lines must not
// run into); null for none.  The function may run on any thread.
void setnumfatalhook(void (*hook)());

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
