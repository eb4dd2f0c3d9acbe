function varargout = windowsettings(what, varargin)
%WINDOWSETTINGS Settings files of the calibration window (fringecal-settings 1).
%   [S, PROBLEM] = WINDOWSETTINGS('read', FILE) reads a settings file: the
%   line "fringecal-settings 1", then one "KEY VALUE" a line (width, height,
%   order, intp_order, table, and in the window's own remembered settings
%   folder).  S is a struct with the keys found; PROBLEM is empty, or names
%   the line and why it is refused (then S is empty).  The file is data: it is
%   never evaluated.
%   PROBLEM = WINDOWSETTINGS('write', FILE, S, PRIVATE) writes S whole: to a
%   new file beside FILE, renamed over FILE (a link at FILE is replaced, never
%   written through); with PRIVATE true readable by its owner only.
%   FILE = WINDOWSETTINGS('remembered') is the window's own settings file in
%   the user's configuration folder ($XDG_CONFIG_HOME or ~/.config, then
%   fringecal/window.settings).

  switch what
    case 'read'
      [varargout{1}, varargout{2}] = readSettings(varargin{1});
    case 'write'
      varargout{1} = writeSettings(varargin{:});
    case 'remembered'
      varargout{1} = rememberedFile();
    otherwise
      error('windowsettings:usage', 'unknown request %s', what);
  end
end

function file = rememberedFile()
  base = getenv('XDG_CONFIG_HOME');
  if isempty(base) || base(1) ~= '/'
    home = getenv('HOME');
    if isempty(home)
      file = '';
      return;
    end
    base = fullfile(home, '.config');
  end
  file = fullfile(base, 'fringecal', 'window.settings');
end

function keys = numberKeys()
  % The bounds of the command line: table sides within the map limit, orders
  % and terms 1 to 1000.
  keys = struct('width', [1 1048576], 'height', [1 1048576], 'order', [1 1000], ...
                'intp_order', [1 1000]);
end

function [s, problem] = readSettings(file)
  s = struct();
  problem = '';
  [fid, msg] = fopen(file, 'r');
  if fid < 0
    problem = sprintf('cannot read %s: %s', file, msg);
    s = [];
    return;
  end
  text = fread(fid, 65537, 'char=>char')';
  fclose(fid);
  if numel(text) > 65536
    problem = sprintf('%s: longer than a settings file can be', file);
    s = [];
    return;
  end
  lines = regexp(text, '\r?\n', 'split');
  if isempty(lines) || ~strcmp(strtrim(lines{1}), 'fringecal-settings 1')
    first = regexp(lines{1}, '^fringecal-(\S+) (\S+)', 'tokens', 'once');
    if isempty(first)
      problem = sprintf('%s, line 1: not a settings file (it starts with "fringecal-settings 1")', ...
                        file);
    elseif ~strcmp(first{1}, 'settings')
      problem = sprintf('%s, line 1: a fringecal-%s file, not settings', file, first{1});
    else
      problem = sprintf('%s, line 1: settings version %s; this window reads version 1', file, ...
                        first{2});
    end
    s = [];
    return;
  end
  bounds = numberKeys();
  for k = 2:numel(lines)
    line = lines{k};
    if isempty(strtrim(line)) || strtrim(line)(1) == '#'
      continue;
    end
    if any(line < 32 & line ~= 9)
      problem = sprintf('%s, line %d: a control character', file, k);
      break;
    end
    token = regexp(line, '^([a-z_]+) (.*)$', 'tokens', 'once');
    if isempty(token)
      problem = sprintf('%s, line %d: expected "KEY VALUE"', file, k);
      break;
    end
    [key, value] = deal(token{1}, token{2});
    if isfield(s, key)
      problem = sprintf('%s, line %d: %s is given twice', file, k, key);
      break;
    end
    if isfield(bounds, key)
      range = bounds.(key);
      if isempty(regexp(value, '^[0-9]{1,8}$', 'once')) || str2double(value) < range(1) || ...
         str2double(value) > range(2)
        problem = sprintf('%s, line %d: %s must be a whole number from %d to %d, not "%s"', ...
                          file, k, key, range(1), range(2), value);
        break;
      end
      s.(key) = str2double(value);
    elseif any(strcmp(key, {'table', 'folder'}))
      if isempty(strtrim(value))
        problem = sprintf('%s, line %d: %s is empty', file, k, key);
        break;
      end
      s.(key) = value;
    else
      problem = sprintf('%s, line %d: unknown setting "%s"', file, k, key);
      break;
    end
  end
  if ~isempty(problem)
    s = [];
  end
end

function problem = writeSettings(file, s, private)
  problem = '';
  if nargin < 3
    private = false;
  end
  text = sprintf('fringecal-settings 1\n');
  order = {'folder', 'width', 'height', 'order', 'intp_order', 'table'};
  for k = 1:numel(order)
    key = order{k};
    if ~isfield(s, key) || isempty(s.(key))
      continue;
    end
    value = s.(key);
    if isnumeric(value)
      value = sprintf('%d', round(value));
    end
    if any(value < 32)
      problem = sprintf('%s cannot be written: a control character in %s', file, key);
      return;
    end
    text = [text sprintf('%s %s\n', key, value)]; %#ok<AGROW>
  end
  folder = fileparts(file);
  if ~exist(folder, 'dir')
    previous = umask(077);
    [made, msg] = mkdir(folder);
    umask(previous);
    if ~made
      problem = sprintf('cannot make %s: %s', folder, msg);
      return;
    end
  end
  [~, name, ext] = fileparts(file);
  part = fullfile(folder, sprintf('.%s%s.%s.part', name, ext, ...
                                  sprintf('%02x', floor(rand(1, 8) * 256))));
  if private
    previous = umask(077);
    [fid, msg] = fopen(part, 'w');
    umask(previous);
  else
    [fid, msg] = fopen(part, 'w');
  end
  if fid < 0
    problem = sprintf('cannot write %s: %s', file, msg);
    return;
  end
  written = fwrite(fid, text, 'char');
  closed = fclose(fid);
  if written ~= numel(text) || closed ~= 0
    delete(part);
    problem = sprintf('cannot write %s', file);
    return;
  end
  [done, msg] = rename(part, file);
  if done ~= 0
    delete(part);
    problem = sprintf('cannot write %s: %s', file, msg);
  end
end
