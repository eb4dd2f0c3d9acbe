function A = readtiffmap(filename)
%READTIFFMAP Read a map from a floating-point TIFF file.
%   A = READTIFFMAP(FILENAME) returns the first page of FILENAME as a double
%   matrix of the image's rows x columns.  The page must be one sample per
%   pixel of 32-bit or 64-bit IEEE floating point, uncompressed, in strips
%   (as coftool writes its maps); other pages are refused with the reason.
%
%   Works in GNU Octave and MATLAB.

  if nargin ~= 1 || ~ischar(filename)
    error('readtiffmap:usage', 'usage: A = readtiffmap(FILENAME)');
  end
  [fid, msg] = fopen(filename, 'r', 'ieee-le');
  if fid < 0
    error('readtiffmap:open', 'cannot open %s: %s', filename, msg);
  end
  cleaner = onCleanup(@() fclose(fid));
  mark = fread(fid, [1 2], 'uint8=>char');
  if strcmp(mark, 'II')
    order = 'ieee-le';
  elseif strcmp(mark, 'MM')
    order = 'ieee-be';
  else
    error('readtiffmap:magic', '%s: not a TIFF file', filename);
  end
  if fread(fid, 1, 'uint16', 0, order) ~= 42
    error('readtiffmap:magic', '%s: not a classic TIFF file', filename);
  end
  fseek(fid, fread(fid, 1, 'uint32', 0, order), 'bof');
  entries = fread(fid, 1, 'uint16', 0, order);
  if isempty(entries)
    error('readtiffmap:ifd', '%s: the first page is missing', filename);
  end
  tags = struct('width', 0, 'height', 0, 'bits', 1, 'compression', 1, 'samples', 1, ...
                'format', 1, 'offsets', [], 'counts', [], 'rowsPerStrip', inf);
  typeBytes = [1 1 2 4 8 1 1 2 4 8 4 8];
  for k = 1:entries
    tag = fread(fid, 1, 'uint16', 0, order);
    type = fread(fid, 1, 'uint16', 0, order);
    count = fread(fid, 1, 'uint32', 0, order);
    here = ftell(fid);
    if type == 3
      name = 'uint16';
    else
      name = 'uint32';
    end
    if type < 1 || type > numel(typeBytes)
      fseek(fid, here + 4, 'bof');
      continue;
    end
    if typeBytes(type) * count > 4
      fseek(fid, fread(fid, 1, 'uint32', 0, order), 'bof');
    end
    values = fread(fid, count, name, 0, order);
    fseek(fid, here + 4, 'bof');
    switch tag
      case 256, tags.width = values(1);
      case 257, tags.height = values(1);
      case 258, tags.bits = values(1);
      case 259, tags.compression = values(1);
      case 273, tags.offsets = values;
      case 277, tags.samples = values(1);
      case 278, tags.rowsPerStrip = values(1);
      case 279, tags.counts = values;
      case 339, tags.format = values(1);
    end
  end
  if tags.format ~= 3 || (tags.bits ~= 32 && tags.bits ~= 64) || tags.samples ~= 1
    error('readtiffmap:type', ...
          '%s: not a map of floating-point numbers (%d bits, format %d, %d samples)', ...
          filename, tags.bits, tags.format, tags.samples);
  end
  if tags.compression ~= 1
    error('readtiffmap:compression', '%s: compressed TIFF (scheme %d) is not read', ...
          filename, tags.compression);
  end
  if isempty(tags.offsets) || tags.width < 1 || tags.height < 1
    error('readtiffmap:ifd', '%s: the page has no image data', filename);
  end
  if tags.bits == 32
    name = 'float32=>double';
  else
    name = 'float64=>double';
  end
  data = zeros(tags.width * tags.height, 1);
  filled = 0;
  for k = 1:numel(tags.offsets)
    wanted = min(tags.width * tags.height - filled, tags.counts(k) * 8 / tags.bits);
    fseek(fid, tags.offsets(k), 'bof');
    strip = fread(fid, wanted, name, 0, order);
    if numel(strip) ~= wanted
      error('readtiffmap:length', '%s: the file ends inside its image data', filename);
    end
    data(filled + (1:wanted)) = strip;
    filled = filled + wanted;
  end
  if filled ~= tags.width * tags.height
    error('readtiffmap:length', '%s: the strips hold fewer pixels than %d x %d', ...
          filename, tags.width, tags.height);
  end
  A = reshape(data, tags.width, tags.height).';
end
