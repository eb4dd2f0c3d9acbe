function writenpy(filename, A)
%WRITENPY Write a matrix as a NumPy array file (.npy) of float64.
%   WRITENPY(FILENAME, A) writes the real matrix A as a little-endian float64
%   array of A's rows x columns in C order, readable by numpy.load and by
%   READNPY.  The file is written whole under a new name beside FILENAME and
%   then renamed over it.
%
%   Works in GNU Octave and MATLAB.

  if nargin ~= 2 || ~ischar(filename) || ~isnumeric(A) || ndims(A) ~= 2 || ~isreal(A)
    error('writenpy:usage', 'usage: writenpy(FILENAME, A) with a real matrix A');
  end
  header = sprintf('{''descr'': ''<f8'', ''fortran_order'': False, ''shape'': (%d, %d), }', ...
                   size(A, 1), size(A, 2));
  % Magic, version, length and header fill a multiple of 64 bytes, ending in a newline.
  total = 10 + numel(header) + 1;
  header = [header, repmat(' ', 1, mod(-total, 64)), char(10)];
  partial = [filename '.part'];
  [fid, msg] = fopen(partial, 'w', 'ieee-le');
  if fid < 0
    error('writenpy:open', 'cannot write %s: %s', filename, msg);
  end
  fwrite(fid, [147 double('NUMPY') 1 0], 'uint8');
  fwrite(fid, numel(header), 'uint16');
  fwrite(fid, header, 'char');
  written = fwrite(fid, double(A).', 'float64');
  if fclose(fid) ~= 0 || written ~= numel(A)
    delete(partial);
    error('writenpy:write', 'cannot write %s', filename);
  end
  [ok, msg] = movefile(partial, filename, 'f');
  if ~ok
    delete(partial);
    error('writenpy:rename', 'cannot write %s: %s', filename, msg);
  end
end
