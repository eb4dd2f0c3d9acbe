function [M, hdr] = readcof(filename)
%READCOF Read a coefficient file (.cof) of a phase-to-height calibration.
%   M = READCOF(FILENAME) returns the coefficient matrices as a single array
%   of size rows x columns x order: M(r, c, k+1) is the coefficient of
%   phase^k at row r and column c (counted from 1), so that a phase map P of
%   size rows x columns gives the heights
%
%       Z = zeros(size(P));
%       for k = size(M, 3):-1:1, Z = Z .* P + double(M(:, :, k)); end
%
%   [M, HDR] = READCOF(FILENAME) also returns the header fields as a struct
%   (version, matrixCount, width, height, elementSize, padding, bytes).
%
%   The file is little-endian: "COF", one padding byte, then version (1),
%   matrixCount, width, height and elementSize (4) as int32, followed by the
%   matrices as float32, row-major.  Files with another magic, version or
%   element size, with negative sizes, with more than 4096 matrices, or shorter than their header
%   announces are refused before anything is allocated from the header.
%   Bytes after the last matrix are ignored.
%
%   Works in GNU Octave and MATLAB.

  if nargin ~= 1 || ~ischar(filename)
    error('readcof:usage', 'usage: M = readcof(FILENAME)');
  end
  [fid, msg] = fopen(filename, 'r', 'ieee-le');
  if fid < 0
    error('readcof:open', 'cannot open %s: %s', filename, msg);
  end
  cleaner = onCleanup(@() fclose(fid));

  fseek(fid, 0, 'eof');
  bytes = ftell(fid);
  fseek(fid, 0, 'bof');
  if bytes < 24
    error('readcof:short', ...
          '%s: too short for a coefficient file (%d bytes, the header alone has 24)', ...
          filename, bytes);
  end
  magic = fread(fid, [1 3], 'uint8=>char');
  padding = fread(fid, 1, 'uint8');
  fields = fread(fid, [1 5], 'int32=>double');
  if ~strcmp(magic, 'COF')
    error('readcof:magic', '%s: not a coefficient file (it does not start with "COF")', ...
          filename);
  end
  hdr = struct('version', fields(1), 'matrixCount', fields(2), 'width', fields(3), ...
               'height', fields(4), 'elementSize', fields(5), 'padding', padding, ...
               'bytes', bytes);
  if hdr.version ~= 1
    error('readcof:version', '%s: unsupported coefficient file version %d (expected 1)', ...
          filename, hdr.version);
  end
  if hdr.elementSize ~= 4
    error('readcof:elementSize', '%s: unsupported element size %d (expected 4)', ...
          filename, hdr.elementSize);
  end
  if hdr.matrixCount < 0 || hdr.width < 0 || hdr.height < 0
    error('readcof:size', '%s: negative size in header (matrixCount %d, width %d, height %d)', ...
          filename, hdr.matrixCount, hdr.width, hdr.height);
  end
  % Empty matrices take no room: the count alone is capped.
  if hdr.matrixCount > 4096
    error('readcof:size', '%s: matrixCount %d is more than a coefficient file holds (at most 4096): the file is not usable', ...
          filename, hdr.matrixCount);
  end
  % The product of three int32 values is exact in double up to 2^53; refuse
  % anything near that long before asking for the length.
  count = hdr.matrixCount * hdr.width * hdr.height;
  if count > 2^32
    error('readcof:size', '%s: header sizes overflow (matrixCount %d, width %d, height %d)', ...
          filename, hdr.matrixCount, hdr.width, hdr.height);
  end
  needed = 24 + 4 * count;
  if bytes < needed
    error('readcof:length', ...
          '%s: file is %d bytes long but its header (%d matrices of %d x %d) needs %.0f bytes', ...
          filename, bytes, hdr.matrixCount, hdr.width, hdr.height, needed);
  end
  data = fread(fid, count, 'float32=>single');
  if numel(data) ~= count
    error('readcof:read', '%s: file ended early', filename);
  end
  % Row-major on disk: each matrix reads as width x height column-major.
  M = permute(reshape(data, hdr.width, hdr.height, hdr.matrixCount), [2 1 3]);
end
