function varargout = windowsettings(what, varargin)
%WINDOWSETTINGS Settings files of the calibration window (fringecal-settings 1).
%   [S, PROBLEM] = WINDOWSETTINGS('read', FILE) reads a settings file: the
%   line "fringecal-settings 1", then one "KEY VALUE" a line (width, height,
%   order, intp_order, table, and in the window's own remembered settings
%   folder), with coftool settings, the format's one reader.  S is a struct
%   with the keys found; PROBLEM is empty, or names the line and why it is
%   refused (then S is empty).  The file is data: it is never evaluated.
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

% The one reader of the format is coftool's (coftool settings FILE --json);
% what it refuses is said with the line and the reason.
function [s, problem] = readSettings(file)
  s = [];
  here = fileparts(mfilename('fullpath'));
  tool = fullfile(fileparts(here), 'coftool');
  [status, output] = system([quoted(tool) ' settings ' quoted(file) ' --json 2>&1']);
  if status ~= 0
    problem = strtrim(regexprep(output, '^coftool settings: ', ''));
    problem = regexprep(problem, '\s*run ''coftool settings --help''.*$', '');
    return;
  end
  read = jsondecode(output);
  if ~isstruct(read) || ~isfield(read, 'kind') || ~strcmp(read.kind, 'fringecal-settings')
    problem = sprintf('%s: coftool gave no settings', file);
    return;
  end
  problem = '';
  s = rmfield(read, {'kind', 'version'});
end

function text = quoted(text)
  text = ['''' strrep(text, '''', '''\''''') ''''];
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
