function A = readnpy(filename)
%READNPY Read a two-dimensional NumPy array file (.npy).
%   A = READNPY(FILENAME) returns the array as a double matrix of the file's
%   rows x columns (a one-dimensional array comes back as a row).  Elements
%   may be float32, float64 or integers of 8 to 64 bits, either byte order, in
%   C or Fortran order.  Files of another version, with more than two
%   dimensions or shorter than their header announces are refused.
%
%   Works in GNU Octave and MATLAB.

  if nargin ~= 1 || ~ischar(filename)
    error('readnpy:usage', 'usage: A = readnpy(FILENAME)');
  end
  [fid, msg] = fopen(filename, 'r', 'ieee-le');
  if fid < 0
    error('readnpy:open', 'cannot open %s: %s', filename, msg);
  end
  cleaner = onCleanup(@() fclose(fid));
  magic = fread(fid, [1 6], 'uint8=>char');
  if numel(magic) ~= 6 || ~strcmp(magic, [char(147) 'NUMPY'])
    error('readnpy:magic', '%s: not a .npy file', filename);
  end
  version = fread(fid, [1 2], 'uint8');
  if numel(version) ~= 2 || version(1) < 1 || version(1) > 3
    error('readnpy:version', '%s: unsupported .npy version', filename);
  end
  if version(1) == 1
    headerLength = fread(fid, 1, 'uint16');
  else
    headerLength = fread(fid, 1, 'uint32');
  end
  header = fread(fid, [1 headerLength], 'uint8=>char');
  if numel(header) ~= headerLength
    error('readnpy:header', '%s: the header is cut short', filename);
  end
  descr = regexp(header, '''descr''\s*:\s*''([<>|=])([fiub])(\d+)''', 'tokens', 'once');
  fortran = regexp(header, '''fortran_order''\s*:\s*(True|False)', 'tokens', 'once');
  shape = regexp(header, '''shape''\s*:\s*\(([^)]*)\)', 'tokens', 'once');
  if isempty(descr) || isempty(fortran) || isempty(shape)
    error('readnpy:header', '%s: cannot read the header "%s"', filename, strtrim(header));
  end
  dims = sscanf(strrep(shape{1}, ',', ' '), '%d')';
  if numel(dims) > 2
    error('readnpy:shape', '%s: %d dimensions; only maps of one or two are read', ...
          filename, numel(dims));
  elseif numel(dims) == 1
    dims = [1 dims];
  elseif isempty(dims)
    dims = [1 1];
  end
  bytes = str2double(descr{3});
  switch descr{2}
    case 'f'
      names = {4, 'float32'; 8, 'float64'};
    case 'i'
      names = {1, 'int8'; 2, 'int16'; 4, 'int32'; 8, 'int64'};
    otherwise
      names = {1, 'uint8'; 2, 'uint16'; 4, 'uint32'; 8, 'uint64'};
  end
  row = find([names{:, 1}] == bytes, 1);
  if isempty(row)
    error('readnpy:type', '%s: unsupported element type %s', filename, [descr{:}]);
  end
  if strcmp(descr{1}, '>')
    order = 'ieee-be';
  else
    order = 'ieee-le';
  end
  count = prod(dims);
  data = fread(fid, count, [names{row, 2} '=>double'], 0, order);
  if numel(data) ~= count
    error('readnpy:length', '%s: the file ends before its %d x %d elements', ...
          filename, dims(1), dims(2));
  end
  if strcmp(fortran{1}, 'True')
    A = reshape(data, dims(1), dims(2));
  else
    A = reshape(data, dims(2), dims(1)).';
  end
end
