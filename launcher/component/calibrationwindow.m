function fig = calibrationwindow()
%CALIBRATIONWINDOW The window of the calibration: planes, quality, measurement.
%   FIG = CALIBRATIONWINDOW() opens the window and returns its figure.  On the
%   left, four panels in the order of the work: Planes (the folder of
%   plane1.txt ... planeN.txt, the table size and the fit settings, "Build
%   tables"), Quality (held-out plane errors, the settings sweep and, last,
%   the acceptance figures of a plan's spheres, ball bars and plates), Board
%   (the lateral calibration from checkerboard recordings: the corners found
%   at each height) and Measurement (HXF images, phase maps turned into height
%   maps, metric point clouds).  On the
%   right, the current view above the console, where the plug-ins' messages
%   appear, errors in red.
%
%   The actions behind the buttons are also in the figure's application data
%   'TorvaneActions', a struct of functions that take the file or folder a
%   dialog would ask for: setFolder(folder), build(), validate(),
%   useRecommended(), acceptance(plan), openHxf(file), applyPhase(file),
%   saveHeight(file), board(manifest), savePointCloud(file), and recordings(),
%   which opens the Recordings step (recordingswindow).

  % The layout below is drawn for 1280 x 800 pixels; on a smaller screen the
  % window shrinks to fit (with room for its title and tool bars).
  width = 1280;
  height = 800;
  screen = get(0, 'ScreenSize');
  shown = [min(width, screen(3) - 40), min(height, screen(4) - 120)];
  shown = max(shown, [800 500]);
  corner = max(1, round((screen(3:4) - shown) / 2));
  fig = figure('Name', 'Torvane calibration', 'NumberTitle', 'off', 'MenuBar', 'none', ...
               'ToolBar', 'figure', 'Tag', 'TorvaneCalibration', 'Units', 'pixels', ...
               'Position', [corner shown], 'Color', [0.94 0.94 0.94], ...
               'HandleVisibility', 'callback', 'IntegerHandle', 'off');

  ui = struct();
  ui.fig = fig;
  % Positions are laid out in pixels of the window's first size and kept as
  % fractions, so the layout follows the window when it is resized.
  panel = @(title, pos) uipanel('Parent', fig, 'Title', title, 'Units', 'normalized', ...
                                'Position', pos ./ [width height width height], ...
                                'FontWeight', 'bold', 'FontSize', 11, ...
                                'BackgroundColor', [0.94 0.94 0.94]);
  ui.planesPanel = panel('Planes', [10 440 420 350]);
  ui.qualityPanel = panel('Quality', [10 270 420 160]);
  ui.boardPanel = panel('Board', [10 150 420 110]);
  ui.measurePanel = panel('Measurement', [10 10 420 130]);
  % The view: axes and tables straight on the figure (colour bars beside
  % images of a fixed aspect do not work inside panels in every host).
  ui.viewArea = [440 200 830 590] ./ [width height width height];
  ui.consolePanel = panel('Console', [440 10 830 180]);

  % --- Planes ---
  p = ui.planesPanel;
  ph = 325;  % the panel's inner height in pixels, for the layout below
  label(p, 'Folder', [10 ph-40 55 22], ph);
  ui.folder = control(p, ph, 'edit', '', [65 ph-40 155 24], 'HorizontalAlignment', 'left', ...
                      'TooltipString', 'the folder of plane1.txt ... planeN.txt; Enter reads it');
  ui.recordings = control(p, ph, 'pushbutton', 'Recordings...', [225 ph-40 95 24], ...
                          'TooltipString', 'plane files from the camera''s recordings (recordingswindow)');
  ui.browse = control(p, ph, 'pushbutton', 'Browse...', [325 ph-40 85 24]);
  ui.planeList = control(p, ph, 'listbox', {'(choose the folder of the plane files)'}, ...
                         [10 ph-160 400 112], 'FontName', 'Monospaced', 'Max', 2, 'Value', [], ...
                         'BackgroundColor', [1 1 1]);
  label(p, 'Width', [10 ph-195 45 22], ph);
  ui.width = control(p, ph, 'edit', '', [55 ph-195 65 24]);
  label(p, 'Height', [130 ph-195 50 22], ph);
  ui.height = control(p, ph, 'edit', '', [180 ph-195 65 24]);
  label(p, 'from the samples', [250 ph-195 155 22], ph);
  label(p, 'Order', [10 ph-230 45 22], ph);
  ui.order = control(p, ph, 'popupmenu', {'2', '3', '4', '5', '6', '7'}, [55 ph-230 65 24], ...
                     'Value', 2, 'TooltipString', ...
                     'coefficients of each pixel''s polynomial in the phase');
  label(p, 'Surface terms', [130 ph-230 100 22], ph);
  ui.intp = control(p, ph, 'popupmenu', {'3', '6', '10', '15', '21', '28', '36'}, ...
                    [230 ph-230 65 24], 'Value', 4, 'TooltipString', ...
                    'terms of each plane''s phase surface');
  label(p, 'Table file', [10 ph-265 70 22], ph);
  ui.table = control(p, ph, 'edit', 'surfaces.cof', [80 ph-265 330 24], ...
                     'HorizontalAlignment', 'left', 'TooltipString', ...
                     'the coefficient file; a relative name lies in the plane folder');
  ui.build = control(p, ph, 'pushbutton', 'Build tables', [10 ph-318 160 38], ...
                     'FontWeight', 'bold', 'FontSize', 11);
  ui.buildStatus = label(p, 'no tables yet', [180 ph-320 230 40], ph);

  % --- Quality ---
  p = ui.qualityPanel;
  ph = 135;
  ui.validate = control(p, ph, 'pushbutton', 'Validate', [10 ph-42 120 32], ...
                        'FontWeight', 'bold', 'TooltipString', ...
                        'held-out plane errors and a sweep of the settings (coftool)');
  ui.qualityText = label(p, sprintf('Leaves each plane out in turn\nand measures it as a flat object.'), ...
                         [140 ph-92 265 80], ph);
  ui.useBest = control(p, ph, 'pushbutton', 'Use recommended', [10 ph-127 200 30], ...
                       'Enable', 'off');
  ui.acceptance = control(p, ph, 'pushbutton', 'Acceptance...', [220 ph-127 190 30], ...
                          'TooltipString', ['the figures of an acceptance plan (spheres, ' ...
                                            'ball bars, plates) against its limits (coftool)']);

  % --- Board ---
  p = ui.boardPanel;
  ph = 85;
  ui.board = control(p, ph, 'pushbutton', 'Board...', [10 ph-38 100 30], ...
                     'TooltipString', ...
                     'the lateral calibration: a board manifest (fringecal-board 1) of checkerboard recordings');
  label(p, 'Corners', [120 ph-36 55 22], ph);
  ui.boardCorners = control(p, ph, 'edit', '9x6', [175 ph-36 50 24], 'TooltipString', ...
                            'the board''s inner corners, C x R');
  label(p, 'Square (mm)', [235 ph-36 100 22], ph);
  ui.boardSquare = control(p, ph, 'edit', '20', [335 ph-36 60 24]);
  ui.boardText = label(p, 'no lateral model yet: X and Y of a cloud are not metric without one', ...
                       [10 ph-82 400 38], ph);

  % --- Measurement ---
  p = ui.measurePanel;
  ph = 105;
  ui.openHxf = control(p, ph, 'pushbutton', 'Open HXF...', [10 ph-36 150 28], ...
                       'TooltipString', 'show an HXF image: magnitude, phase and mask');
  ui.apply = control(p, ph, 'pushbutton', 'Apply', [10 ph-69 150 28], ...
                     'TooltipString', ...
                     'turn a phase map (.mat, .npy, float TIFF) into heights with the table');
  ui.saveHeight = control(p, ph, 'pushbutton', 'Save height map...', [10 ph-102 150 28], ...
                          'Enable', 'off');
  ui.savePly = control(p, ph, 'pushbutton', 'Save point cloud...', [170 ph-102 150 28], ...
                       'Enable', 'off', 'TooltipString', ...
                       'a metric PLY cloud (X, Y, Z in mm) through the board''s lateral model');
  ui.measureText = label(p, 'no image yet', [170 ph-69 240 62], ph);

  % --- View and console ---
  ui.viewTitle = uicontrol('Parent', fig, 'Style', 'text', 'Units', 'normalized', ...
                           'Position', inArea(ui, [0 0.95 1 0.05]), 'FontSize', 11, ...
                           'HorizontalAlignment', 'left', ...
                           'Tag', 'ViewTitle', 'BackgroundColor', [0.94 0.94 0.94], ...
                           'String', 'Choose the folder of the plane files, then build the tables.');
  ui.consoleAxes = axes('Parent', ui.consolePanel, 'Units', 'normalized', ...
                        'Position', [0.005 0.02 0.965 0.96], 'XLim', [0 1], 'YLim', [0 1], ...
                        'XTick', [], 'YTick', [], 'Box', 'on', 'Color', [1 1 1], ...
                        'Tag', 'ConsoleAxes');
  ui.consoleScroll = uicontrol('Parent', ui.consolePanel, 'Style', 'slider', ...
                               'Units', 'normalized', 'Position', [0.972 0.02 0.025 0.96], ...
                               'Min', 0, 'Max', 1, 'Value', 1, 'Enable', 'off');

  % The functions the window calls while it is in a plane folder or reads
  % files from elsewhere, bound now: a file of the same name in such a folder
  % is never run in their place.
  calls = struct('mirelund', @Mirelund, 'pendrake', @Pendrake, 'readcof', @readcof, ...
                 'readnpy', @readnpy, 'writenpy', @writenpy, 'readtiffmap', @readtiffmap, ...
                 'cd', @cd, 'load', @load, 'jsondecode', @jsondecode, 'fileread', @fileread);
  setappdata(fig, 'calls', calls);
  state = struct('folder', '', 'planes', [], 'cof', '', 'chisq', [], 'quality', [], ...
                 'best', [], 'height', [], 'phase', [], 'lateral', '', 'busy', false);
  console = struct('lines', {{}}, 'kinds', {{}}, 'visible', 9, 'texts', []);
  setappdata(fig, 'ui', ui);
  setappdata(fig, 'state', state);
  setappdata(fig, 'console', console);
  makeConsoleLines(fig);

  set(ui.folder, 'Callback', @(h, e) guarded(fig, @() setFolder(fig, get(h, 'String'))));
  set(ui.browse, 'Callback', @(h, e) guarded(fig, @() browseFolder(fig)));
  set(ui.recordings, 'Callback', @(h, e) guarded(fig, @() recordingswindow(fig)));
  set(ui.build, 'Callback', @(h, e) guarded(fig, @() build(fig)));
  set(ui.validate, 'Callback', @(h, e) guarded(fig, @() validate(fig)));
  set(ui.useBest, 'Callback', @(h, e) guarded(fig, @() useRecommended(fig)));
  set(ui.acceptance, 'Callback', @(h, e) guarded(fig, @() acceptance(fig, '')));
  set(ui.openHxf, 'Callback', @(h, e) guarded(fig, @() openHxf(fig, '')));
  set(ui.apply, 'Callback', @(h, e) guarded(fig, @() applyPhase(fig, '')));
  set(ui.saveHeight, 'Callback', @(h, e) guarded(fig, @() saveHeight(fig, '')));
  set(ui.board, 'Callback', @(h, e) guarded(fig, @() board(fig, '')));
  set(ui.savePly, 'Callback', @(h, e) guarded(fig, @() savePointCloud(fig, '')));
  set(ui.consoleScroll, 'Callback', @(h, e) renderConsole(fig));
  buttons = [ui.browse ui.build ui.validate ui.useBest ui.acceptance ui.openHxf ui.apply ...
             ui.saveHeight ui.board ui.savePly];
  set(buttons, 'BusyAction', 'cancel', 'Interruptible', 'off');

  actions = struct();
  actions.setFolder = @(folder) guarded(fig, @() setFolder(fig, folder));
  actions.recordings = @() recordingswindow(fig);
  actions.coftoolPath = @coftoolPath;  % for the Recordings step, which runs coftool too
  actions.quoted = @quoted;
  actions.build = @() guarded(fig, @() build(fig));
  actions.validate = @() guarded(fig, @() validate(fig));
  actions.useRecommended = @() guarded(fig, @() useRecommended(fig));
  actions.acceptance = @(plan) guarded(fig, @() acceptance(fig, plan));
  actions.openHxf = @(file) guarded(fig, @() openHxf(fig, file));
  actions.applyPhase = @(file) guarded(fig, @() applyPhase(fig, file));
  actions.saveHeight = @(file) guarded(fig, @() saveHeight(fig, file));
  actions.board = @(manifest) guarded(fig, @() board(fig, manifest));
  actions.savePointCloud = @(file) guarded(fig, @() savePointCloud(fig, file));
  setappdata(fig, 'TorvaneActions', actions);

  say(fig, 'Torvane calibration: choose the folder of the plane files (plane1.txt ...).', 'info');
  if nargout == 0
    clear fig;
  end
end

% ---------------------------------------------------------------- layout

function h = control(parent, innerHeight, style, text, pos, varargin)
  % pos in pixels from the panel's lower left; kept as fractions of the panel.
  panelWidth = 410;
  h = uicontrol('Parent', parent, 'Style', style, 'String', text, 'Units', 'normalized', ...
                'Position', pos ./ [panelWidth innerHeight panelWidth innerHeight], ...
                'FontSize', 10, varargin{:});
end

function h = label(parent, text, pos, innerHeight)
  h = control(parent, innerHeight, 'text', text, pos, 'HorizontalAlignment', 'left', ...
              'BackgroundColor', [0.94 0.94 0.94]);
end

% ---------------------------------------------------------------- console

function makeConsoleLines(fig)
  ui = getappdata(fig, 'ui');
  console = getappdata(fig, 'console');
  n = console.visible;
  texts = zeros(1, n);
  for k = 1:n
    texts(k) = text('Parent', ui.consoleAxes, 'Position', [0.006, 1 - (k - 0.5) / n], ...
                    'String', '', 'Interpreter', 'none', 'FontName', 'Monospaced', ...
                    'FontSize', 9, 'VerticalAlignment', 'middle', 'Tag', 'ConsoleLine');
  end
  console.texts = texts;
  setappdata(fig, 'console', console);
end

% Adds text to the console, one entry a line: kind is 'normal', 'info',
% 'warning' or 'error' (shown in red), or 'auto' to tell by each line.
function say(fig, text, kind)
  if ~ishandle(fig)
    return;
  end
  console = getappdata(fig, 'console');
  lines = regexp(text, '\r?\n', 'split');
  while ~isempty(lines) && isempty(strtrim(lines{end}))
    lines(end) = [];
  end
  for k = 1:numel(lines)
    line = strrep(lines{k}, char(9), '    ');
    lineKind = kind;
    if strcmp(kind, 'auto')
      lineKind = classify(line);
    end
    console.lines{end + 1} = line;
    console.kinds{end + 1} = lineKind;
  end
  setappdata(fig, 'console', console);
  ui = getappdata(fig, 'ui');
  extra = max(0, numel(console.lines) - console.visible);
  if extra > 0
    set(ui.consoleScroll, 'Enable', 'on', 'Max', extra, 'Value', 0, ...
        'SliderStep', [1 / extra, min(1, console.visible / extra)]);
  end
  renderConsole(fig);
end

function kind = classify(line)
  if ~isempty(regexp(line, '^\s*(Error|\[Error\]|\[Fatal\])', 'once')) || ...
     ~isempty(regexp(line, '(^|\s)must(\s|$)', 'once'))
    kind = 'error';
  elseif ~isempty(regexp(line, '^\s*(Warning|\[Warning\])', 'once'))
    kind = 'warning';
  else
    kind = 'normal';
  end
end

% Shows the lines that the scroll bar points at (at its bottom: the newest).
function renderConsole(fig)
  if ~ishandle(fig)
    return;
  end
  ui = getappdata(fig, 'ui');
  console = getappdata(fig, 'console');
  n = console.visible;
  extra = max(0, numel(console.lines) - n);
  first = 1;
  if extra > 0
    first = 1 + extra - round(get(ui.consoleScroll, 'Value'));
  end
  colours = struct('normal', [0.12 0.12 0.12], 'info', [0.05 0.3 0.6], ...
                   'warning', [0.75 0.42 0], 'error', [0.8 0 0]);
  for k = 1:n
    index = first + k - 1;
    if index <= numel(console.lines)
      set(console.texts(k), 'String', console.lines{index}, ...
          'Color', colours.(console.kinds{index}), ...
          'FontWeight', fontWeight(console.kinds{index}));
    else
      set(console.texts(k), 'String', '');
    end
  end
end

function w = fontWeight(kind)
  if strcmp(kind, 'error')
    w = 'bold';
  else
    w = 'normal';
  end
end

% Runs an action; whatever goes wrong is said in red in the console, and the
% window stays usable.  A window closed meanwhile ends the action quietly.
function guarded(fig, action)
  if ~ishandle(fig)
    return;
  end
  state = getappdata(fig, 'state');
  if state.busy
    return;
  end
  try
    action();
  catch err
    setBusy(fig, false, '');
    if ishandle(fig)
      say(fig, err.message, 'error');
    end
  end
end

function setBusy(fig, busy, what)
  if ~ishandle(fig)
    return;
  end
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  state.busy = busy;
  setappdata(fig, 'state', state);
  buttons = [ui.browse ui.build ui.validate ui.acceptance ui.board ui.openHxf ui.apply];
  if busy
    set(buttons, 'Enable', 'off');
    set(fig, 'Pointer', 'watch');
    set(ui.viewTitle, 'String', what);
    say(fig, what, 'info');
  else
    set(buttons, 'Enable', 'on');
    set(fig, 'Pointer', 'arrow');
  end
  drawnow;
end

% ---------------------------------------------------------------- planes

function browseFolder(fig)
  state = getappdata(fig, 'state');
  start = state.folder;
  if isempty(start)
    start = pwd;
  end
  folder = uigetdir(start, 'The folder of plane1.txt ... planeN.txt');
  if ischar(folder)
    setFolder(fig, folder);
  end
end

function setFolder(fig, folder)
  ui = getappdata(fig, 'ui');
  folder = strtrim(folder);
  set(ui.folder, 'String', folder);
  if ~exist(folder, 'dir')
    error('Torvane:folder', 'no such folder: %s', folder);
  end
  planes = readPlanes(folder);
  state = getappdata(fig, 'state');
  state.folder = folder;
  state.planes = planes;
  setappdata(fig, 'state', state);
  if isempty(planes)
    set(ui.planeList, 'String', {'(no plane1.txt in this folder)'}, 'Value', []);
    say(fig, sprintf('No plane files (plane1.txt ...) in %s', folder), 'error');
    return;
  end
  rows = cell(numel(planes) + 1, 1);
  rows{1} = sprintf('%-12s %8s   %s', 'file', 'samples', 'height (mm)');
  for k = 1:numel(planes)
    if planes(k).count == 0
      range = '(no samples)';
    elseif planes(k).zmin == planes(k).zmax
      range = sprintf('%.3f', planes(k).zmin);
    else
      range = sprintf('%.3f to %.3f', planes(k).zmin, planes(k).zmax);
    end
    rows{k + 1} = sprintf('%-12s %8d   %s', planes(k).name, planes(k).count, range);
  end
  set(ui.planeList, 'String', rows, 'Value', []);
  [w, h] = extent(planes);
  set(ui.width, 'String', sprintf('%d', w));
  set(ui.height, 'String', sprintf('%d', h));
  total = sum([planes.count]);
  say(fig, sprintf('%d planes in %s: %d samples; table %d x %d from the samples'' extent', ...
                   numel(planes), folder, total, w, h), 'info');
end

% plane1.txt, plane2.txt, ... until the first missing one, as the builder reads
% them: four numbers a sample (column, row, phase, height).
function planes = readPlanes(folder)
  planes = struct('name', {}, 'count', {}, 'zmin', {}, 'zmax', {}, 'xmax', {}, 'ymax', {}, ...
                  'xstep', {}, 'ystep', {});
  k = 1;
  while true
    name = sprintf('plane%d.txt', k);
    file = fullfile(folder, name);
    if exist(file, 'dir') == 7
      error('Torvane:plane', '%s is a folder, not a plane file', file);
    end
    if exist(file, 'file') ~= 2
      break;
    end
    [fid, msg] = fopen(file, 'r');
    if fid < 0
      error('Torvane:plane', 'cannot read %s: %s', file, msg);
    end
    values = fscanf(fid, '%f');
    fclose(fid);
    n = floor(numel(values) / 4);
    samples = reshape(values(1:4 * n), 4, n);
    entry = struct('name', name, 'count', n, 'zmin', 0, 'zmax', 0, 'xmax', -1, 'ymax', -1, ...
                   'xstep', 1, 'ystep', 1);
    if n > 0
      entry.zmin = min(samples(4, :));
      entry.zmax = max(samples(4, :));
      entry.xmax = max(samples(1, :));
      entry.ymax = max(samples(2, :));
      entry.xstep = spacing(samples(1, :));
      entry.ystep = spacing(samples(2, :));
    end
    planes(end + 1) = entry; %#ok<AGROW>
    k = k + 1;
  end
end

function step = spacing(values)
  gaps = diff(unique(values));
  gaps = gaps(gaps > 0);
  if isempty(gaps)
    step = 1;
  else
    step = max(1, min(gaps));
  end
end

% The table size that the samples span: one sample spacing beyond the last
% sample (samples on a grid leave the last spacing of the image empty).
function [w, h] = extent(planes)
  w = ceil(max([planes.xmax] + [planes.xstep]));
  h = ceil(max([planes.ymax] + [planes.ystep]));
  w = max(w, 1);
  h = max(h, 1);
end

function value = chosen(popup)
  items = get(popup, 'String');
  value = str2double(items{get(popup, 'Value')});
end

function choose(popup, value)
  items = get(popup, 'String');
  numbers = str2double(items);
  at = find(numbers == value, 1);
  if isempty(at)
    numbers = sort([numbers(:); value]);
    items = arrayfun(@(v) sprintf('%d', v), numbers, 'UniformOutput', false);
    at = find(numbers == value, 1);
    set(popup, 'String', items);
  end
  set(popup, 'Value', at);
end

function n = positiveInteger(edit, what)
  n = str2double(get(edit, 'String'));
  if ~isfinite(n) || n < 1 || n ~= round(n)
    error('Torvane:settings', 'the table %s must be a positive whole number, not "%s"', ...
          what, get(edit, 'String'));
  end
end

function cof = tablePath(fig)
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  cof = strtrim(get(ui.table, 'String'));
  if isempty(cof)
    error('Torvane:table', 'name the table file first');
  end
  isAbsolute = cof(1) == '/' || cof(1) == '\' || (numel(cof) > 1 && cof(2) == ':');
  if ~isAbsolute && ~isempty(state.folder)
    cof = fullfile(state.folder, cof);
  end
end

function build(fig)
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  if isempty(state.folder)
    error('Torvane:folder', 'choose the folder of the plane files first');
  end
  planes = readPlanes(state.folder);
  if isempty(planes)
    error('Torvane:planes', 'no plane files (plane1.txt ...) in %s', state.folder);
  end
  w = positiveInteger(ui.width, 'width');
  h = positiveInteger(ui.height, 'height');
  order = chosen(ui.order);
  intp = chosen(ui.intp);
  cof = tablePath(fig);
  n = numel(planes);
  reason = unusablePlanes(planes, w, h, intp);
  if ~isempty(reason)
    refused(ui, reason);
    error('Torvane:build', 'no tables built: %s', reason);
  end
  setBusy(fig, true, sprintf(['Building tables: %d planes, %d x %d, order %d, %d surface ' ...
                              'terms ...'], n, w, h, order, intp));
  calls = getappdata(fig, 'calls');
  mirelund = calls.mirelund;
  goTo = calls.cd;
  here = pwd;
  back = onCleanup(@() goTo(here));
  started = tic;
  chisq = [];
  % Mirelund reads the plane files from the current folder.
  output = evalc('goTo(state.folder); chisq = mirelund(cof, w, h, n, order, intp); goTo(here);');
  seconds = toc(started);
  clear back;
  setBusy(fig, false, '');
  if ~ishandle(fig)
    return;
  end
  say(fig, output, 'auto');
  reason = buildFailure(output);
  if isempty(reason) && (isempty(chisq) || exist(cof, 'file') ~= 2)
    reason = 'no table was written';
  end
  if ~isempty(reason)
    refused(ui, reason);
    error('Torvane:build', 'Mirelund built no tables: %s', reason);
  end
  state = getappdata(fig, 'state');
  state.cof = cof;
  state.chisq = chisq;
  state.planes = planes;
  setappdata(fig, 'state', state);
  [~, name, ext] = fileparts(cof);
  set(ui.buildStatus, 'String', sprintf('%s%s built in %.2f s', name, ext, seconds), ...
      'ForegroundColor', [0 0.45 0], 'TooltipString', '');
  say(fig, sprintf('Tables written to %s (%.2f s); chi-square mean %.3g, max %.3g mm²', ...
                   cof, seconds, mean(chisq(:)), max(chisq(:))), 'info');
  showChiSquare(fig, chisq, sprintf('%s%s, %d x %d, order %d, %d surface terms', name, ext, ...
                                    w, h, order, intp));
end

% The build status in red: why, in a few words (the whole reason in the
% console and the tooltip).
function refused(ui, reason)
  if ~isempty(strfind(reason, ' gave '))
    short = [strtok(reason) ': too few samples'];
  elseif ~isempty(strfind(reason, 'beyond the'))
    short = 'table too small or sides swapped';
  elseif ~isempty(strfind(reason, 'cover only'))
    short = 'table too large or sides swapped';
  else
    short = 'see the console';
  end
  set(ui.buildStatus, 'String', sprintf('no tables:\n%s', short), 'ForegroundColor', [0.8 0 0], ...
      'TooltipString', reason);
end

% Why a table cannot be built from these planes, or '': a plane with fewer
% samples than its surfaces have terms (0 included: commas, a header or a
% comment read as no samples), or samples that do not fit the table's size.
function reason = unusablePlanes(planes, w, h, intp)
  reason = '';
  terms = max(intp, 3);
  for k = 1:numel(planes)
    if planes(k).count < terms
      reason = sprintf('%s gave %d samples, fewer than the %d terms of its surfaces', ...
                       planes(k).name, planes(k).count, terms);
      return;
    end
  end
  xmax = max([planes.xmax]);
  ymax = max([planes.ymax]);
  if floor(xmax + 0.5) >= w || floor(ymax + 0.5) >= h
    reason = sprintf(['the samples reach column %g, row %g, beyond the %d x %d table ' ...
                      '(too small, or its sides swapped)'], xmax, ymax, w, h);
  elseif (xmax + 1) * (ymax + 1) < 0.5 * w * h
    reason = sprintf(['the samples cover only %.0f %% of the %d x %d table (larger than ' ...
                      'the camera image, or its sides swapped)'], ...
                     100 * (xmax + 1) * (ymax + 1) / (w * h), w, h);
  end
end

% Why Mirelund's console shows a failed build, or '': an Error line, a plane
% read with fewer samples than its surface has terms, or a build that ended
% before it wrote its table (the rule mexrun applies).
function reason = buildFailure(output)
  reason = '';
  lines = regexp(output, '\r?\n', 'split');
  points = -1;
  for k = 1:numel(lines)
    line = lines{k};
    if ~isempty(regexp(line, '^(\[Error\]|\[Fatal\]|Error )', 'once'))
      reason = strtrim(line);
      return;
    end
    read = regexp(line, '^Successfully read (\d+) points from file (\S+)', 'tokens', 'once');
    if ~isempty(read)
      points = str2double(read{1});
      name = read{2};
    end
    fit = regexp(line, '^Polynomial surface of order (\d+) fit to (\S+) values', 'tokens', 'once');
    if ~isempty(fit) && points >= 0 && points < str2double(fit{1})
      reason = sprintf('%s gave %d samples, fewer than the %s terms of its %s surface', ...
                       name, points, fit{1}, fit{2});
      return;
    end
  end
  if isempty(strfind(output, 'Writing coefficients to file: '))
    last = lines(~cellfun(@isempty, strtrim(lines)));
    reason = 'the build ended before it wrote a table';
    if ~isempty(last)
      reason = [reason ': ' strtrim(last{end})];
    end
  end
end

% ---------------------------------------------------------------- views

% A rectangle given as fractions of the view area, as fractions of the figure.
function pos = inArea(ui, rel)
  a = ui.viewArea;
  pos = [a(1) + rel(1) * a(3), a(2) + rel(2) * a(4), rel(3) * a(3), rel(4) * a(4)];
end

% Clears the view and gives it count axes side by side.
function ax = freshView(fig, title, count)
  ui = getappdata(fig, 'ui');
  % Everything of the view has a tag that starts with "View".
  old = findall(fig, '-regexp', 'Tag', '^View');
  old = old(ishandle(old) & old ~= ui.viewTitle);
  delete(old);
  delete(findall(fig, 'Tag', 'Colorbar'));
  set(ui.viewTitle, 'String', title);
  ax = zeros(1, count);
  each = 1 / max(count, 1);
  for k = 1:count
    % Room on the left for the row numbers, below for the columns, and on the
    % right of a single map for its colour bar.
    if count == 1
      inner = [0.08, 0.08, 0.78, 0.8];
    else
      inner = [(k - 1) * each + 0.07 * each, 0.1, 0.88 * each, 0.76];
    end
    ax(k) = axes('Parent', fig, 'Units', 'normalized', 'Tag', 'ViewAxes', ...
                 'Position', inArea(ui, inner));
  end
end

function showMap(ax, data, tag, heading, unit, map)
  im = imagesc(data, 'Parent', ax);
  set(im, 'Tag', tag);
  if any(isnan(data(:)))
    set(im, 'AlphaData', double(~isnan(data)));
  end
  axis(ax, 'image');
  set(ax, 'FontSize', 10);
  colormap(ax, map);
  title(ax, heading, 'FontSize', 11);
  xlabel(ax, 'column');
  ylabel(ax, 'row');
  if ~isempty(unit)
    scale = colorbar(ax);
    ylabel(scale, unit);
  end
end

function showChiSquare(fig, chisq, what)
  ax = freshView(fig, ['Chi-square map: ' what], 1);
  showMap(ax, chisq, 'ChiSquareImage', 'Per-pixel chi-square (mm^2)', 'mm^2', viridisMap());
end

function map = viridisMap()
  % A perceptually even map from dark blue through green to yellow.
  anchors = [0.267 0.005 0.329; 0.283 0.141 0.458; 0.254 0.265 0.530; 0.207 0.372 0.553; ...
             0.164 0.471 0.558; 0.128 0.567 0.551; 0.135 0.659 0.518; 0.267 0.749 0.441; ...
             0.478 0.821 0.318; 0.741 0.873 0.150; 0.993 0.906 0.144];
  t = linspace(0, 1, size(anchors, 1));
  map = interp1(t, anchors, linspace(0, 1, 256));
end

% ---------------------------------------------------------------- quality

function tool = coftoolPath()
  here = fileparts(mfilename('fullpath'));
  tool = fullfile(fileparts(here), 'coftool');
  if ispc
    tool = [tool '.exe'];
  end
end

function text = quoted(text)
  if ispc
    text = ['"' text '"'];
  else
    text = ['''' strrep(text, '''', '''\''''') ''''];
  end
end

% Runs coftool with the arguments; its JSON output file is read back.  An exit
% status among verdicts (default: none) is a result, not a failure, when the
% JSON file was written.
function result = runCoftool(fig, verb, arguments, json, verdicts)
  if nargin < 5
    verdicts = [];
  end
  tool = coftoolPath();
  if exist(tool, 'file') ~= 2
    error('Torvane:coftool', 'coftool is missing: %s', tool);
  end
  command = [quoted(tool) ' ' verb ' ' arguments ' 2>&1'];
  if ~isempty(json)
    if exist(json, 'file') == 2
      delete(json);
    end
    command = [quoted(tool) ' ' verb ' ' arguments ' --json ' quoted(json) ' 2>&1'];
  end
  [status, output] = system(command);
  if status ~= 0 && ~(any(status == verdicts) && exist(json, 'file') == 2)
    if ~isempty(strfind(output, 'unknown command'))
      error('Torvane:coftool', 'coftool has no "%s" command yet (%s)', verb, ...
            strtrim(regexprep(output, '\s+', ' ')));
    end
    say(fig, output, 'error');
    error('Torvane:coftool', 'coftool %s failed (exit status %d)', verb, status);
  end
  say(fig, output, 'auto');
  result = [];
  if isempty(json)
    return;
  end
  if exist(json, 'file') ~= 2
    error('Torvane:coftool', 'coftool %s wrote no %s', verb, json);
  end
  calls = getappdata(fig, 'calls');
  result = calls.jsondecode(calls.fileread(json));
end

function validate(fig)
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  if isempty(state.folder)
    error('Torvane:folder', 'choose the folder of the plane files first');
  end
  order = chosen(ui.order);
  intp = chosen(ui.intp);
  folder = state.folder;
  setBusy(fig, true, sprintf('Validating order %d with %d surface terms, sweeping the settings ...', ...
                             order, intp));
  cleanup = onCleanup(@() setBusy(fig, false, ''));
  held = runCoftool(fig, 'validate', sprintf('%s --order %d --intp %d', quoted(folder), ...
                                             order, intp), fullfile(folder, 'validate.json'));
  orders = unique([2:5, order]);
  intps = unique([6 10 15 21 intp]);
  sweep = runCoftool(fig, 'sweep', sprintf('%s --orders %s --intp %s', quoted(folder), ...
                                           commaList(orders), commaList(intps)), ...
                     fullfile(folder, 'sweep.json'));
  clear cleanup;
  if ~ishandle(fig)
    return;
  end
  state = getappdata(fig, 'state');
  state.quality = struct('validate', held, 'sweep', sweep);
  state.best = recommended(sweep);
  setappdata(fig, 'state', state);
  showQuality(fig, held, sweep);
end

% The sweep's recommendation (the one-standard-error rule), or its best
% setting where the sweep gives none.
function setting = recommended(sweep)
  if isfield(sweep, 'recommended') && isstruct(sweep.recommended)
    setting = [sweep.recommended.order, sweep.recommended.intp];
  else
    setting = [sweep.best.order, sweep.best.intp];
  end
end

function text = commaList(values)
  text = sprintf('%d,', values);
  text = text(1:end - 1);
end

function items = asCell(value)
  if iscell(value)
    items = value(:)';
  else
    items = num2cell(value(:)');
  end
end

function text = micrometres(value)
  if isempty(value) || ~isnumeric(value) || ~isfinite(value)
    text = '-';
  else
    text = sprintf('%.1f', 1000 * value);
  end
end

function showQuality(fig, held, sweep)
  ui = getappdata(fig, 'ui');
  planes = asCell(held.planes);
  rows = cell(numel(planes) + 1, 7);
  for k = 1:numel(planes)
    q = planes{k};
    rows(k, :) = {sprintf('plane%d', q.plane), q.role, q.count, micrometres(q.rms), ...
                  micrometres(q.p99), micrometres(q.max), micrometres(q.mean)};
  end
  h = held.heldout;
  rows(end, :) = {'interior', 'all', h.count, micrometres(h.rms), micrometres(h.p99), ...
                  micrometres(h.max), micrometres(h.mean)};

  orders = [];
  intps = [];
  settings = asCell(sweep.settings);
  for k = 1:numel(settings)
    orders(end + 1) = settings{k}.order; %#ok<AGROW>
    intps(end + 1) = settings{k}.intp; %#ok<AGROW>
  end
  orders = unique(orders);
  intps = unique(intps);
  grid = repmat({'not fitted'}, numel(orders), numel(intps));
  for k = 1:numel(settings)
    s = settings{k};
    entry = 'not fitted';
    if isfield(s, 'heldout') && isstruct(s.heldout) && isfield(s.heldout, 'rms')
      entry = micrometres(s.heldout.rms);
    end
    pick = recommended(sweep);
    if s.order == sweep.best.order && s.intp == sweep.best.intp
      entry = [entry ' (best)'];
    end
    if s.order == pick(1) && s.intp == pick(2)
      entry = [entry ' (recommended)'];
    end
    grid{orders == s.order, intps == s.intp} = entry;
  end

  freshView(fig, sprintf(['Quality: held-out plane errors at order %d with %d surface terms, ' ...
                          'and the sweep of the settings (lengths in µm)'], held.order, ...
                         held.intp), 0);
  note(fig, 'Each plane left out of the fit and measured as a flat object (µm)', ...
       inArea(ui, [0 0.87 1 0.05]));
  uitable('Parent', fig, 'Units', 'normalized', 'Position', inArea(ui, [0 0.45 1 0.41]), ...
          'Data', rows, 'Tag', 'ViewHeldOutTable', 'ColumnName', ...
          {'plane', 'role', 'samples', 'rms', 'p99', 'max', 'mean'}, 'RowName', [], ...
          'ColumnWidth', {110, 90, 90, 110, 110, 110, 110});
  note(fig, 'Sweep: interior held-out rms (µm) by order (rows) and surface terms (columns)', ...
       inArea(ui, [0 0.37 1 0.05]));
  uitable('Parent', fig, 'Units', 'normalized', 'Position', inArea(ui, [0 0 1 0.36]), ...
          'Data', grid, 'Tag', 'ViewSweepTable', ...
          'ColumnName', arrayfun(@(v) sprintf('%d terms', v), intps, 'UniformOutput', false), ...
          'RowName', arrayfun(@(v) sprintf('order %d', v), orders, 'UniformOutput', false), ...
          'ColumnWidth', repmat({170}, 1, numel(intps)));
  pick = recommended(sweep);
  why = '';
  if isfield(sweep, 'recommended') && isstruct(sweep.recommended)
    why = [' (' sweep.recommended.reason ')'];
  end
  summary = sprintf(['Held-out rms %s µm, p99 %s µm over %d interior samples; ' ...
                     'best: order %d with %d surface terms; recommended: order %d with %d ' ...
                     'surface terms%s'], micrometres(h.rms), micrometres(h.p99), h.count, ...
                    sweep.best.order, sweep.best.intp, pick(1), pick(2), why);
  set(ui.qualityText, 'String', sprintf(['held-out rms %s µm\np99 %s µm\nrecommended: order %d, ' ...
                                         '%d terms\nbest: order %d, %d terms'], ...
                                        micrometres(h.rms), micrometres(h.p99), pick(1), ...
                                        pick(2), sweep.best.order, sweep.best.intp));
  set(ui.useBest, 'Enable', 'on', 'String', sprintf('Use order %d, %d terms', pick(1), pick(2)));
  say(fig, summary, 'info');
end

function note(parent, text, pos)
  uicontrol('Parent', parent, 'Style', 'text', 'Units', 'normalized', 'Position', pos, ...
            'String', text, 'HorizontalAlignment', 'left', 'Tag', 'ViewNote', ...
            'BackgroundColor', [0.94 0.94 0.94], 'FontSize', 10);
end

function useRecommended(fig)
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  if isempty(state.best)
    error('Torvane:quality', 'validate first: the sweep recommends the setting');
  end
  choose(ui.order, state.best(1));
  choose(ui.intp, state.best(2));
  say(fig, sprintf('Settings: order %d, %d surface terms (recommended by the sweep)', ...
                   state.best(1), state.best(2)), 'info');
end

% The acceptance figures of a plan: every position's figures against the
% plan's limits, and the verdict (coftool acceptance).
function acceptance(fig, plan)
  if isempty(plan)
    [name, folder] = uigetfile({'*.plan;*.txt', 'Acceptance plans (*.plan, *.txt)'; ...
                                '*', 'All files'}, 'The acceptance plan (fringecal-plan 1)');
    if ~ischar(name)
      return;
    end
    plan = fullfile(folder, name);
  end
  [folder, name, ext] = fileparts(plan);
  json = fullfile(folder, [name '-acceptance.json']);
  setBusy(fig, true, sprintf('Measuring the acceptance plan %s ...', plan));
  cleanup = onCleanup(@() setBusy(fig, false, ''));
  result = runCoftool(fig, 'acceptance', quoted(plan), json, 1);
  clear cleanup;
  if ~ishandle(fig)
    return;
  end
  ui = getappdata(fig, 'ui');
  positions = asCell(result.positions);
  rows = cell(0, 7);
  for k = 1:numel(positions)
    p = positions{k};
    figures = asCell(p.figures);
    if isempty(figures)
      rows(end + 1, :) = {p.line, p.artefact, p.cloud, '-', '-', '-', ...
                          ['not measured: ' p.problem]}; %#ok<AGROW>
    end
    for f = 1:numel(figures)
      entry = figures{f};
      verdict = 'no limit';
      if ~isempty(entry.limit)
        verdict = 'within';
        if ~entry.within
          verdict = 'BEYOND';
        end
      end
      rows(end + 1, :) = {p.line, p.artefact, p.cloud, entry.name, millimetres(entry.value), ...
                          millimetres(entry.limit), verdict}; %#ok<AGROW>
    end
  end
  if result.pass
    verdict = 'PASS: every figure within its limit';
    colour = [0 0.45 0.1];
  else
    verdict = 'FAIL: a figure beyond its limit, or a position not measured';
    colour = [0.8 0 0];
  end
  freshView(fig, sprintf('Acceptance of %s%s: the figures of every position against the plan''s limits', ...
                         name, ext), 0);
  uicontrol('Parent', fig, 'Style', 'text', 'Units', 'normalized', ...
            'Position', inArea(ui, [0 0.86 1 0.07]), 'String', verdict, ...
            'HorizontalAlignment', 'left', 'Tag', 'ViewAcceptanceVerdict', ...
            'BackgroundColor', [0.94 0.94 0.94], 'ForegroundColor', colour, ...
            'FontSize', 14, 'FontWeight', 'bold');
  uitable('Parent', fig, 'Units', 'normalized', 'Position', inArea(ui, [0 0 1 0.85]), ...
          'Data', rows, 'Tag', 'ViewAcceptanceTable', 'ColumnName', ...
          {'line', 'artefact', 'cloud', 'figure', 'value (mm)', 'limit (mm)', 'verdict'}, ...
          'RowName', [], 'ColumnWidth', {50, 80, 250, 60, 100, 100, 150});
  say(fig, sprintf('Acceptance of %s: %s', plan, verdict), ifelse(result.pass, 'info', 'error'));
end

function text = millimetres(value)
  if isempty(value) || ~isnumeric(value) || ~isfinite(value)
    text = '-';
  else
    text = sprintf('%.4f', value);
  end
end

function value = ifelse(condition, a, b)
  if condition
    value = a;
  else
    value = b;
  end
end

% ---------------------------------------------------------------- measurement

function openHxf(fig, file)
  if isempty(file)
    [name, folder] = uigetfile({'*.hxf', 'HXF images (*.hxf)'; '*', 'All files'}, ...
                               'Open an HXF image');
    if ~ischar(name)
      return;
    end
    file = fullfile(folder, name);
  end
  ui = getappdata(fig, 'ui');
  calls = getappdata(fig, 'calls');
  [img, mask] = calls.pendrake(file);
  [~, name, ext] = fileparts(file);
  ax = freshView(fig, sprintf('HXF image %s%s: %d x %d', name, ext, size(img, 2), ...
                              size(img, 1)), 3);
  showMap(ax(1), abs(img), 'HxfMagnitude', 'Magnitude', '', gray(256));
  showMap(ax(2), angle(img), 'HxfPhase', 'Phase (rad)', '', hsv(256));
  set(ax(2), 'CLim', [-pi pi]);
  showMap(ax(3), double(mask), 'HxfMask', 'Mask', '', gray(2));
  set(ax(3), 'CLim', [0 1]);
  set(ui.measureText, 'String', sprintf('%s%s\n%d x %d pixels\n%d pixels in the mask', ...
                                       name, ext, size(img, 2), size(img, 1), nnz(mask)));
  say(fig, sprintf('Read %s: %d x %d, magnitude %.3g to %.3g, %d pixels in the mask', file, ...
                   size(img, 2), size(img, 1), min(abs(img(:))), max(abs(img(:))), ...
                   nnz(mask)), 'info');
end

% A phase map: the one matrix of a .mat file, a .npy file or a float TIFF.
function phase = readPhaseMap(calls, file)
  [~, ~, ext] = fileparts(file);
  switch lower(ext)
    case '.mat'
      content = calls.load(file);
      names = fieldnames(content);
      matrices = {};
      for k = 1:numel(names)
        value = content.(names{k});
        if isnumeric(value) && ismatrix(value) && numel(value) > 1
          matrices{end + 1} = value; %#ok<AGROW>
        end
      end
      if numel(matrices) ~= 1
        error('Torvane:phase', '%s holds %d matrices; a phase map file holds one', file, ...
              numel(matrices));
      end
      phase = double(matrices{1});
    case '.npy'
      phase = calls.readnpy(file);
    case {'.tif', '.tiff'}
      phase = calls.readtiffmap(file);
    otherwise
      error('Torvane:phase', 'a phase map is a .mat, .npy or .tif file, not %s', file);
  end
  if ~isreal(phase)
    error('Torvane:phase', '%s: the phase map must be real', file);
  end
end

function applyPhase(fig, file)
  if isempty(file)
    [name, folder] = uigetfile({'*.mat;*.npy;*.tif;*.tiff', 'Phase maps (*.mat, *.npy, *.tif)'; ...
                                '*', 'All files'}, 'Apply the table to a phase map');
    if ~ischar(name)
      return;
    end
    file = fullfile(folder, name);
  end
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  cof = tablePath(fig);
  if exist(cof, 'file') ~= 2
    error('Torvane:table', 'no table to apply: build the tables first (%s is missing)', cof);
  end
  calls = getappdata(fig, 'calls');
  phase = readPhaseMap(calls, file);
  M = calls.readcof(cof);
  if size(M, 1) ~= size(phase, 1) || size(M, 2) ~= size(phase, 2)
    error('Torvane:phase', 'the phase map is %d x %d but the table %s is %d x %d', ...
          size(phase, 2), size(phase, 1), cof, size(M, 2), size(M, 1));
  end
  % Each pixel's polynomial, from its highest coefficient down.
  height = zeros(size(phase));
  for k = size(M, 3):-1:1
    height = height .* phase + double(M(:, :, k));
  end
  state.height = height;
  state.phase = phase;
  setappdata(fig, 'state', state);
  [~, name, ext] = fileparts(file);
  [~, tname, text] = fileparts(cof);
  ax = freshView(fig, sprintf('Height map of %s%s with %s%s', name, ext, tname, text), 1);
  showMap(ax, height, 'HeightImage', 'Height (mm)', 'mm', viridisMap());
  valid = height(isfinite(height));
  if isempty(valid)
    range = 'no finite heights';
  else
    range = sprintf('%.3f to %.3f mm', min(valid), max(valid));
  end
  set(ui.measureText, 'String', sprintf('heights of %s%s\n%d x %d pixels\n%s', name, ext, ...
                                       size(height, 2), size(height, 1), range));
  set(ui.saveHeight, 'Enable', 'on');
  if ~isempty(state.lateral)
    set(ui.savePly, 'Enable', 'on');
  end
  say(fig, sprintf('Applied %s to %s: %d x %d, %s', cof, file, size(height, 2), ...
                   size(height, 1), range), 'info');
end

function saveHeight(fig, file)
  state = getappdata(fig, 'state');
  if isempty(state.height)
    error('Torvane:height', 'apply the table to a phase map first');
  end
  if isempty(file)
    [name, folder] = uiputfile({'*.npy', 'NumPy array (*.npy)'; '*.mat', 'MAT file (*.mat)'}, ...
                               'Save the height map', 'height.npy');
    if ~ischar(name)
      return;
    end
    file = fullfile(folder, name);
  end
  [~, ~, ext] = fileparts(file);
  height = state.height;
  switch lower(ext)
    case '.npy'
      calls = getappdata(fig, 'calls');
      calls.writenpy(file, height);
    case '.mat'
      save(file, 'height', '-v7');
    otherwise
      error('Torvane:height', 'save the height map as .npy or .mat, not %s', file);
  end
  say(fig, sprintf('Height map saved to %s', file), 'info');
end

% ---------------------------------------------------------------- board

% The lateral calibration: coftool lateral on a board manifest, the corners it
% found shown on each height's magnitude image.  The model goes beside the
% manifest (lateral.lat) and serves "Save point cloud...".
function board(fig, manifest)
  if isempty(manifest)
    [name, folder] = uigetfile({'*.txt', 'Board manifests (*.txt)'; '*', 'All files'}, ...
                               'Choose a board manifest (fringecal-board 1)');
    if ~ischar(name)
      return;
    end
    manifest = fullfile(folder, name);
  end
  ui = getappdata(fig, 'ui');
  corners = strtrim(get(ui.boardCorners, 'String'));
  if isempty(regexp(corners, '^[0-9]+x[0-9]+$', 'once'))
    error('Torvane:board', 'the corners are C x R, two whole numbers such as 9x6, not "%s"', corners);
  end
  square = str2double(get(ui.boardSquare, 'String'));
  if ~(isfinite(square) && square > 0)
    error('Torvane:board', 'the square size must be a positive number of millimetres');
  end
  folder = fileparts(manifest);
  model = fullfile(folder, 'lateral.lat');
  report = runCoftool(fig, 'lateral', sprintf('%s --corners %s --square-mm %.9g --out %s', ...
                                              quoted(manifest), corners, square, ...
                                              quoted(model)), ...
                      fullfile(folder, 'lateral.json'));
  heights = asCell(report.heights);
  [~, name, ext] = fileparts(manifest);
  ax = freshView(fig, sprintf(['Board %s%s: %s inner corners at %d heights; reprojection ' ...
                               '%.3f px, residual %.4f mm'], name, ext, corners, numel(heights), ...
                              report.reprojection_px, report.residual_mm), numel(heights));
  calls = getappdata(fig, 'calls');
  for k = 1:numel(heights)
    h = heights{k};
    img = calls.pendrake(h.file);
    showMap(ax(k), abs(img), 'BoardImage', sprintf('%g mm: %d corners', h.height, ...
                                                  size(h.corners, 1)), '', gray(256));
    hold(ax(k), 'on');
    % Corner (0, 0), the board frame's origin, in its own colour.
    line(h.corners(:, 1) + 1, h.corners(:, 2) + 1, 'Parent', ax(k), 'LineStyle', 'none', ...
         'Marker', '+', 'Color', [1 0.2 0.2], 'MarkerSize', 6, 'Tag', 'BoardCorners');
    line(h.corners(1, 1) + 1, h.corners(1, 2) + 1, 'Parent', ax(k), 'LineStyle', 'none', ...
         'Marker', 'o', 'Color', [0.2 0.6 1], 'MarkerSize', 9, 'LineWidth', 2);
    hold(ax(k), 'off');
  end
  state = getappdata(fig, 'state');
  state.lateral = model;
  setappdata(fig, 'state', state);
  set(ui.boardText, 'String', sprintf(['lateral.lat from %d heights: reprojection %.3f px,\n' ...
                                       'residual %.4f mm; the origin: the blue circle'], ...
                                      numel(heights), report.reprojection_px, report.residual_mm));
  if ~isempty(state.height)
    set(ui.savePly, 'Enable', 'on');
  end
end

% The last phase map as a metric cloud: coftool apply with the lateral model.
function savePointCloud(fig, file)
  state = getappdata(fig, 'state');
  if isempty(state.lateral)
    error('Torvane:cloud', 'make the lateral model first (Board...)');
  end
  if isempty(state.phase)
    error('Torvane:cloud', 'apply the table to a phase map first');
  end
  if isempty(file)
    [name, folder] = uiputfile({'*.ply', 'PLY point cloud (*.ply)'}, 'Save the point cloud', ...
                               'cloud.ply');
    if ~ischar(name)
      return;
    end
    file = fullfile(folder, name);
  end
  [~, ~, ext] = fileparts(file);
  if ~strcmpi(ext, '.ply')
    error('Torvane:cloud', 'a point cloud is a .ply file, not %s', file);
  end
  calls = getappdata(fig, 'calls');
  phaseFile = [tempname() '.npy'];
  calls.writenpy(phaseFile, state.phase);
  cleanup = onCleanup(@() delete(phaseFile));
  runCoftool(fig, 'apply', sprintf('%s %s %s --lateral %s', quoted(tablePath(fig)), ...
                                   quoted(phaseFile), quoted(file), quoted(state.lateral)), '');
  say(fig, sprintf('Metric point cloud saved to %s (X, Y, Z in mm, the board''s frame)', file), ...
      'info');
end
