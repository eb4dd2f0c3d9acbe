%MIRELUND Build the per-pixel phase-to-height calibration tables.
%   MIRELUND(COF, WIDTH, HEIGHT, NO_IMG, ORDER, INTP_ORDER) reads the plane
%   files plane1.txt ... plane<NO_IMG>.txt from the current folder (four
%   numbers a sample: column, row, unwrapped phase, height in mm), fits a phase
%   surface of INTP_ORDER terms and a height plane to each plane, fits every
%   pixel's polynomial of ORDER coefficients in the phase through the planes'
%   values at that pixel, and writes the coefficient file COF (a text of at
%   most 254 characters, at least 3) and its run log beside it (COF with its
%   last three characters replaced by "err").
%
%   WIDTH and HEIGHT are the table's size in pixels, NO_IMG the number of
%   plane files, ORDER the number of coefficients of each pixel's polynomial
%   (at most NO_IMG), INTP_ORDER the number of terms of each plane's phase
%   surface.  A number argument is element 0 of a non-empty double array.
%
%   CHISQ = MIRELUND(...) also returns the per-pixel chi-square (mm^2) as a
%   HEIGHT x WIDTH double matrix; it is empty when no calculation ran.
%
%   Progress and errors are printed to the command window; the call always
%   returns normally: a table was built when COF was written.  The variable
%   MIRELUND_THREADS=N of the environment sets the number of threads (default:
%   all cores; the result is the same for every count).
%
%   Example:
%     cd planes
%     chisq = Mirelund('surfaces.cof', 640, 480, 8, 3, 15);
%
%   See also PENDRAKE.
