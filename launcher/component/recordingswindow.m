function rec = recordingswindow(main)
%RECORDINGSWINDOW The Recordings step of the calibration: from the camera's
%recordings to plane files, and an object's recordings to heights.
%   REC = RECORDINGSWINDOW(MAIN) opens the step's window beside the
%   calibration window MAIN (or brings it forward when it is open).  Choose a
%   recordings manifest ('fringecal-recordings 1', then one 'HEIGHT FRINGES
%   FILE' line a recording); "Write plane files" decodes every position with
%   coftool planes into the plane folder (default: planes/ beside the
%   manifest), lists each position's valid share and the fringe orders the
%   neighbours repaired or refused, shows the chosen position's phase, and
%   hands the folder to MAIN's Planes step, where "Build tables" builds the
%   table.  "Object recordings..." decodes the recordings of an object (coarsest
%   fringe count first) with coftool phase and hands the phase map to MAIN's
%   Apply.  The decoding is the recordings library's (through coftool), not
%   the HXF plug-in's, whose mask of a file without a mask block is all zero.
%
%   The actions are also in the figure's application data
%   'TorvaneRecordingsActions': readManifest(file), writePlanes(folder),
%   showPosition(k), openObject(files, fringes).  coftool is found and quoted
%   through MAIN's actions coftoolPath() and quoted(text).

  open = findall(0, 'Type', 'figure', 'Tag', 'TorvaneRecordings');
  if ~isempty(open)
    rec = open(1);
    figure(rec);
    return;
  end
  width = 760;
  height = 520;
  mainPos = get(main, 'Position');
  corner = max(1, mainPos(1:2) + [40 40]);
  rec = figure('Name', 'Torvane recordings', 'NumberTitle', 'off', 'MenuBar', 'none', ...
               'ToolBar', 'none', 'Tag', 'TorvaneRecordings', 'Units', 'pixels', ...
               'Position', [corner width height], 'Color', [0.94 0.94 0.94], ...
               'HandleVisibility', 'callback', 'IntegerHandle', 'off');
  at = @(pos) pos ./ [width height width height];
  ctl = @(style, text, pos, varargin) uicontrol('Parent', rec, 'Style', style, 'String', text, ...
                                                 'Units', 'normalized', 'Position', at(pos), ...
                                                 'FontSize', 10, varargin{:});
  ui = struct();
  ctl('text', 'Manifest', [10 480 70 22], 'HorizontalAlignment', 'left', ...
      'BackgroundColor', [0.94 0.94 0.94]);
  ui.manifest = ctl('edit', '', [80 480 560 24], 'HorizontalAlignment', 'left', ...
                    'BackgroundColor', [1 1 1], 'TooltipString', ...
                    'a recordings manifest (fringecal-recordings 1); Enter reads it');
  ui.browse = ctl('pushbutton', 'Browse...', [650 480 100 24]);
  ctl('text', 'Plane folder', [10 448 85 22], 'HorizontalAlignment', 'left', ...
      'BackgroundColor', [0.94 0.94 0.94]);
  ui.folder = ctl('edit', '', [95 448 455 24], 'HorizontalAlignment', 'left', ...
                  'BackgroundColor', [1 1 1], 'TooltipString', ...
                  'where plane1.txt ... planeN.txt go (made when missing)');
  ctl('text', 'Step', [560 448 40 22], 'HorizontalAlignment', 'left', ...
      'BackgroundColor', [0.94 0.94 0.94]);
  ui.step = ctl('edit', '8', [600 448 50 24], 'BackgroundColor', [1 1 1], 'TooltipString', ...
                'a sample every S pixels, at S/2 + k S');
  ui.write = ctl('pushbutton', 'Write plane files', [10 405 180 34], 'FontWeight', 'bold');
  ui.object = ctl('pushbutton', 'Object recordings...', [200 405 180 34], 'TooltipString', ...
                  'decode an object''s recordings (coarsest first) and apply the table');
  ui.fringes = ctl('edit', '1,8,64', [450 410 100 24], 'BackgroundColor', [1 1 1], ...
                   'TooltipString', 'the fringe counts of the object''s recordings, coarsest first');
  ctl('text', 'counts', [390 410 55 22], 'HorizontalAlignment', 'right', ...
      'BackgroundColor', [0.94 0.94 0.94]);
  ui.positions = ctl('listbox', {'(choose a recordings manifest)'}, [10 10 360 385], ...
                     'FontName', 'Monospaced', 'BackgroundColor', [1 1 1]);
  ui.status = ctl('text', '', [380 8 370 40], 'HorizontalAlignment', 'left', ...
                  'BackgroundColor', [0.94 0.94 0.94]);
  ui.axes = axes('Parent', rec, 'Units', 'normalized', 'Position', at([420 75 260 305]), ...
                 'Tag', 'RecordingsPhaseAxes');
  title(ui.axes, 'Phase (rad)');
  state = struct('main', main, 'manifest', '', 'folder', '', 'reports', {{}});
  setappdata(rec, 'ui', ui);
  setappdata(rec, 'state', state);

  guard = @(action) guardedStep(rec, action);
  set(ui.manifest, 'Callback', @(h, e) guard(@() readManifest(rec, get(h, 'String'))));
  set(ui.browse, 'Callback', @(h, e) guard(@() browseManifest(rec)));
  set(ui.write, 'Callback', @(h, e) guard(@() writePlanes(rec, get(ui.folder, 'String'))));
  set(ui.positions, 'Callback', @(h, e) guard(@() showPosition(rec, get(h, 'Value') - 1)));
  set(ui.object, 'Callback', @(h, e) guard(@() openObject(rec, {}, get(ui.fringes, 'String'))));

  actions = struct();
  actions.readManifest = @(file) guard(@() readManifest(rec, file));
  actions.writePlanes = @(folder) guard(@() writePlanes(rec, folder));
  actions.showPosition = @(k) guard(@() showPosition(rec, k));
  actions.openObject = @(files, fringes) guard(@() openObject(rec, files, fringes));
  setappdata(rec, 'TorvaneRecordingsActions', actions);
  if nargout == 0
    clear rec;
  end
end

function guardedStep(rec, action)
  if ~ishandle(rec)
    return;
  end
  ui = getappdata(rec, 'ui');
  try
    action();
  catch err
    set(ui.status, 'String', err.message, 'ForegroundColor', [0.75 0 0]);
  end
end

function say(rec, text, bad)
  ui = getappdata(rec, 'ui');
  colour = [0 0.45 0];
  if bad
    colour = [0.75 0 0];
  end
  set(ui.status, 'String', text, 'ForegroundColor', colour);
  drawnow;
end

function browseManifest(rec)
  [name, folder] = uigetfile({'*.txt', 'Recordings manifests (*.txt)'; '*', 'All files'}, ...
                             'Choose a recordings manifest');
  if ischar(name)
    readManifest(rec, fullfile(folder, name));
  end
end

% Takes the manifest; its plane folder defaults to planes/ beside it.
function readManifest(rec, file)
  ui = getappdata(rec, 'ui');
  file = strtrim(file);
  set(ui.manifest, 'String', file);
  if exist(file, 'file') ~= 2
    error('Torvane:recordings', 'no such manifest: %s', file);
  end
  state = getappdata(rec, 'state');
  state.manifest = file;
  setappdata(rec, 'state', state);
  if isempty(strtrim(get(ui.folder, 'String')))
    set(ui.folder, 'String', fullfile(fileparts(file), 'planes'));
  end
  set(ui.positions, 'String', {'(Write plane files decodes the positions)'}, 'Value', 1);
  say(rec, 'Manifest chosen: write the plane files.', false);
end

% Runs coftool, found and quoted as the calibration window does it.
function output = coftool(rec, arguments)
  state = getappdata(rec, 'state');
  main = getappdata(state.main, 'TorvaneActions');
  tool = main.coftoolPath();
  if exist(tool, 'file') ~= 2
    error('Torvane:coftool', 'coftool is missing: %s', tool);
  end
  command = main.quoted(tool);
  for k = 1:numel(arguments)
    command = [command ' ' main.quoted(arguments{k})]; %#ok<AGROW>
  end
  [status, output] = system([command ' 2>&1']);
  if status ~= 0
    error('Torvane:coftool', '%s', strtrim(output));
  end
end

% coftool planes into the folder, with each position's phase map; the list
% shows each position's line of its report.
function writePlanes(rec, folder)
  ui = getappdata(rec, 'ui');
  state = getappdata(rec, 'state');
  if isempty(state.manifest)
    error('Torvane:recordings', 'choose a recordings manifest first');
  end
  folder = strtrim(folder);
  if isempty(folder)
    folder = fullfile(fileparts(state.manifest), 'planes');
  end
  set(ui.folder, 'String', folder);
  step = str2double(get(ui.step, 'String'));
  if ~(isfinite(step) && step >= 1 && step == round(step))
    error('Torvane:recordings', 'the step must be a whole number of at least 1');
  end
  say(rec, 'Decoding the recordings ...', false);
  output = coftool(rec, {'planes', state.manifest, folder, '--step', sprintf('%d', step), '--phase-maps'});
  lines = strsplit(strtrim(output), "\n");
  reports = lines(strncmp(lines, 'plane', 5));
  rows = cell(numel(reports) + 1, 1);
  rows{1} = sprintf('%-11s %-9s %s', 'file', 'height', 'valid, orders repaired/refused');
  for k = 1:numel(reports)
    t = regexp(reports{k}, ['^(\S+)\s+height (\S+) mm: \d+ samples; ([0-9.]+ %) valid .*?' ...
                            '(\d+) fringe orders repaired, (\d+) pixels refused'], 'tokens', 'once');
    if numel(t) == 5
      rows{k + 1} = sprintf('%-11s %-9s %s, %s/%s', t{1}, t{2}, t{3}, t{4}, t{5});
    else
      rows{k + 1} = reports{k};
    end
  end
  set(ui.positions, 'String', rows, 'Value', 2);
  state.folder = folder;
  state.reports = reports;
  setappdata(rec, 'state', state);
  showPosition(rec, 1);
  % The plane folder goes to the Planes step, where the table is built.
  actions = getappdata(state.main, 'TorvaneActions');
  actions.setFolder(folder);
  % The table has the recordings' size (the samples' extent falls short of it
  % by half a step).
  phase = getappdata(rec, 'shownPhase');
  mainUi = getappdata(state.main, 'ui');
  set(mainUi.width, 'String', sprintf('%d', size(phase, 2)));
  set(mainUi.height, 'String', sprintf('%d', size(phase, 1)));
  say(rec, sprintf('%d plane files in %s: build the tables.', numel(reports), folder), false);
end

function showPosition(rec, k)
  ui = getappdata(rec, 'ui');
  state = getappdata(rec, 'state');
  if k < 1 || k > numel(state.reports)
    return;
  end
  calls = getappdata(state.main, 'calls');
  phase = calls.readnpy(fullfile(state.folder, sprintf('plane%d-phase.npy', k)));
  setappdata(rec, 'shownPhase', phase);
  cla(ui.axes);
  img = imagesc(ui.axes, double(phase));
  set(img, 'Tag', 'RecordingsPhaseImage');
  set(img, 'AlphaData', double(isfinite(phase)));
  axis(ui.axes, 'image');
  colormap(ui.axes, jet(256));
  colorbar(ui.axes);
  title(ui.axes, sprintf('plane%d: phase of the finest count (rad)', k));
  set(ui.positions, 'Value', k + 1);
end

% Decodes an object's recordings (coarsest first) and applies the table.
function openObject(rec, files, fringes)
  state = getappdata(rec, 'state');
  if isempty(files)
    [names, folder] = uigetfile({'*.hxf', 'Recordings (*.hxf)'; '*', 'All files'}, ...
                                'The object''s recordings, coarsest count first', 'MultiSelect', 'on');
    if isequal(names, 0)
      return;
    end
    files = fullfile(folder, cellstr(names));
  end
  phase = [tempname() '.npy'];
  output = coftool(rec, [{'phase', '--fringes', fringes, phase}, files(:)']);
  t = regexp(output, '([0-9.]+ %) valid .*?(\d+) fringe orders repaired, (\d+) pixels refused', 'tokens', 'once');
  if numel(t) == 3
    say(rec, sprintf('Object: %s valid, %s orders repaired, %s refused;\nits heights are in the main window', t{:}), false);
  end
  actions = getappdata(state.main, 'TorvaneActions');
  try
    actions.applyPhase(phase);
  catch err
    delete(phase);
    rethrow(err);
  end
  delete(phase);
end
