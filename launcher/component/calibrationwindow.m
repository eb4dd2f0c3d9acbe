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
%   saveHeight(file), board(manifest), savePointCloud(file), saveSettings(),
%   stop(), report(file), and recordings(), which opens the Recordings step
%   (recordingswindow); uncertaintystep adds uncertaintyMaps(),
%   drift(folder, tolerance) and measure(recordings, fringes, folder).
%   Building over an existing table asks first.
%
%   Octave stays in the component's folder: a plane folder is current only
%   for the programs that the window starts there (windowjob), so no file of
%   a user's folder is ever taken for code.  Long work (builds, validations,
%   sweeps) runs in such a program while the window draws its progress; Stop
%   ends it.  The last folder and settings are remembered in the user's
%   configuration folder (windowsettings).

  % The layout below is drawn for 1280 x 800 pixels; on a smaller screen the
  % window shrinks to fit (with room for its title and tool bars).
  width = 1280;
  height = 800;
  screen = get(0, 'ScreenSize');
  shown = [min(width, screen(3) - 40), min(height, screen(4) - 120)];
  shown = max(shown, [800 500]);
  corner = max(1, round((screen(3:4) - shown) / 2));
  % The texts shrink with the window's height, so that none is cut in the
  % smaller controls (never below 7 points).
  setappdata(0, 'TorvaneFontScale', min(1, shown(2) / height));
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
                                'FontWeight', 'bold', 'FontSize', points(11), ...
                                'BackgroundColor', [0.94 0.94 0.94]);
  ui.planesPanel = panel('Planes', [10 440 420 350]);
  ui.qualityPanel = panel('Quality', [10 245 420 185]);
  ui.boardPanel = panel('Board', [10 148 420 90]);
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
                         [10 ph-138 400 92], 'FontName', 'Monospaced', 'Max', 2, 'Value', [], ...
                         'BackgroundColor', [1 1 1]);
  label(p, 'Width', [10 ph-170 45 22], ph);
  ui.width = control(p, ph, 'edit', '', [55 ph-170 65 24]);
  label(p, 'Height', [130 ph-170 50 22], ph);
  ui.height = control(p, ph, 'edit', '', [180 ph-170 65 24]);
  label(p, 'from the samples', [250 ph-170 155 22], ph);
  label(p, 'Order', [10 ph-202 45 22], ph);
  ui.order = control(p, ph, 'popupmenu', {'2', '3', '4', '5', '6', '7'}, [55 ph-202 65 24], ...
                     'Value', 2, 'TooltipString', ...
                     'coefficients of each pixel''s polynomial in the phase');
  label(p, 'Surface terms', [130 ph-202 100 22], ph);
  ui.intp = control(p, ph, 'popupmenu', {'3', '6', '10', '15', '21', '28', '36'}, ...
                    [230 ph-202 65 24], 'Value', 4, 'TooltipString', ...
                    'terms of each plane''s phase surface');
  ui.screen = control(p, ph, 'pushbutton', 'Screen...', [305 ph-202 105 24], 'Enable', 'off', ...
                      'TooltipString', ['repair or drop the samples that would spoil the table ' ...
                                        '(coftool screen), into a folder you choose']);
  label(p, 'Table file', [10 ph-234 70 22], ph);
  ui.table = control(p, ph, 'edit', 'surfaces.cof', [80 ph-234 330 24], ...
                     'HorizontalAlignment', 'left', 'TooltipString', ...
                     'the coefficient file; a relative name lies in the plane folder');
  ui.build = control(p, ph, 'pushbutton', 'Build tables', [10 ph-274 130 34], ...
                     'FontWeight', 'bold', 'FontSize', points(11), 'Enable', 'off');
  ui.stop = control(p, ph, 'pushbutton', 'Stop', [145 ph-274 80 34], 'Enable', 'off', ...
                    'TooltipString', 'end the running work; a table being built is not replaced');
  ui.saveSettings = control(p, ph, 'pushbutton', 'Save settings', [230 ph-274 180 34], ...
                            'Enable', 'off', 'TooltipString', ...
                            'write fringecal.settings beside the plane files');
  ui.buildStatus = label(p, 'no folder yet', [10 ph-300 400 22], ph);
  % The progress of the running work: a bar and its stage.
  ui.progressAxes = axes('Parent', p, 'Units', 'normalized', ...
                         'Position', [10 ph-322 400 19] ./ [410 ph 410 ph], 'XLim', [0 1], ...
                         'YLim', [0 1], 'XTick', [], 'YTick', [], 'Box', 'on', ...
                         'Color', [1 1 1], 'Tag', 'ProgressAxes');
  ui.progressBar = patch('Parent', ui.progressAxes, 'XData', [0 0 0 0], 'YData', [0 0 1 1], ...
                         'FaceColor', [0.55 0.75 0.95], 'EdgeColor', 'none', 'Tag', 'ProgressBar');
  ui.progressText = text('Parent', ui.progressAxes, 'Position', [0.01 0.5], 'String', 'idle', ...
                         'Interpreter', 'none', 'FontSize', points(9), ...
                         'VerticalAlignment', 'middle', 'Tag', 'ProgressText');

  % --- Quality ---
  p = ui.qualityPanel;
  ph = 160;
  ui.validate = control(p, ph, 'pushbutton', 'Validate', [10 ph-42 120 32], ...
                        'FontWeight', 'bold', 'TooltipString', ...
                        'held-out plane errors and a sweep of the settings (coftool)');
  ui.qualityText = label(p, sprintf('Leaves each plane out in turn\nand measures it as a flat object.'), ...
                         [140 ph-92 265 80], ph);
  % The fringe-locked ripple (ripplestep): its size, and its correction.
  ui.ripple = control(p, ph, 'pushbutton', 'Ripple', [10 36 75 26], 'Enable', 'off', ...
                      'TooltipString', ['the phase ripple locked to the fringe (coftool ripple); ' ...
                                        'nothing is written']);
  ui.rippleText = label(p, 'not measured', [90 36 220 24], ph, 'TooltipString', ...
                        'the largest significant harmonic of the ripple');
  ui.correctRipple = control(p, ph, 'pushbutton', 'Correct...', [315 36 90 26], ...
                             'Enable', 'off', 'TooltipString', ...
                             ['take the ripple out of the plane files, into a folder you ' ...
                              'choose, and build from them']);
  ui.useBest = control(p, ph, 'pushbutton', 'Use recommended', [10 5 165 28], ...
                       'Enable', 'off');
  ui.acceptance = control(p, ph, 'pushbutton', 'Acceptance...', [180 5 115 28], ...
                          'TooltipString', ['the figures of an acceptance plan (spheres, ' ...
                                            'ball bars, plates) against its limits (coftool)']);
  ui.report = control(p, ph, 'pushbutton', 'Report...', [300 5 105 28], 'Enable', 'off', ...
                      'TooltipString', 'write the calibration report: one HTML page, fit to print');

  % --- Board ---
  p = ui.boardPanel;
  ph = 65;
  ui.board = control(p, ph, 'pushbutton', 'Board...', [10 ph-30 100 27], ...
                     'TooltipString', ...
                     'the lateral calibration: a board manifest (fringecal-board 1) of checkerboard recordings');
  label(p, 'Corners', [120 ph-29 55 22], ph);
  ui.boardCorners = control(p, ph, 'edit', '9x6', [175 ph-29 50 24], 'TooltipString', ...
                            'the board''s inner corners, C x R');
  label(p, 'Square (mm)', [235 ph-29 100 22], ph);
  ui.boardSquare = control(p, ph, 'edit', '20', [335 ph-29 60 24]);
  ui.boardText = label(p, sprintf('no lateral model yet:\nX and Y of a cloud are not metric without one'), ...
                       [10 1 400 34], ph);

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
  ui.profile = control(p, ph, 'pushbutton', 'Profile', [325 ph-102 80 28], 'Enable', 'off', ...
                       'TooltipString', 'click two points of the height map: the heights between');
  ui.measureText = label(p, 'no image yet', [170 ph-52 150 48], ph);
  ui.readout = label(p, '', [170 ph-72 150 18], ph, 'FontSize', 9, 'TooltipString', ...
                     'the height map under the pointer: row, column: height');

  % --- View and console ---
  ui.viewTitle = uicontrol('Parent', fig, 'Style', 'text', 'Units', 'normalized', ...
                           'Position', inArea(ui, [0 0.95 1 0.05]), 'FontSize', points(11), ...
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

  % The functions that read the user's files, bound now.
  calls = struct('mirelund', @Mirelund, 'pendrake', @Pendrake, 'readcof', @readcof, ...
                 'readnpy', @readnpy, 'writenpy', @writenpy, 'readtiffmap', @readtiffmap, ...
                 'load', @load, 'jsondecode', @jsondecode, 'fileread', @fileread);
  setappdata(fig, 'calls', calls);
  state = struct('folder', '', 'planes', [], 'cof', '', 'chisq', [], 'quality', [], ...
                 'best', [], 'height', [], 'busy', false, 'stopRequested', false, ...
                 'start', startFolder(), 'phaseFile', '', 'heightTable', '', 'built', [], ...
                 'phase', [], 'lateral', '');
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
  set(ui.saveSettings, 'Callback', @(h, e) guarded(fig, @() saveSettings(fig)));
  set(ui.profile, 'Callback', @(h, e) guarded(fig, @() startProfile(fig)));
  set(ui.report, 'Callback', @(h, e) guarded(fig, @() writeReport(fig, '')));
  set(ui.screen, 'Callback', @(h, e) guarded(fig, @() screenstep(fig, '')));
  set(ui.ripple, 'Callback', @(h, e) guarded(fig, @() ripplestep(fig, 'measure')));
  set(ui.correctRipple, 'Callback', @(h, e) guarded(fig, @() ripplestep(fig, 'correct', '')));
  set(fig, 'WindowButtonMotionFcn', @(h, e) showReadout(fig));
  set(fig, 'WindowButtonDownFcn', @(h, e) profilePoint(fig));
  set(ui.stop, 'Callback', @(h, e) requestStop(fig));
  set(ui.consoleScroll, 'Callback', @(h, e) renderConsole(fig));
  % The long work waits in its callback while the window draws: Stop (and the
  % scroll bar) may run meanwhile; every other action waits for it to end.
  buttons = [ui.browse ui.recordings ui.build ui.validate ui.useBest ui.acceptance ui.openHxf ...
             ui.apply ui.saveHeight ui.board ui.savePly ui.saveSettings ui.profile ui.report ...
             ui.screen ui.ripple ui.correctRipple];
  set(buttons, 'BusyAction', 'cancel');
  set(fig, 'CloseRequestFcn', @(h, e) closeWindow(fig));

  actions = struct();
  actions.setFolder = @(folder) guarded(fig, @() setFolder(fig, folder));
  actions.recordings = @() recordingswindow(fig);
  actions.coftoolPath = @() programPath('coftool');  % for the Recordings step, which runs coftool too
  actions.quoted = @quoted;
  % For the uncertainty step (uncertaintystep.m): long work, the view, the console.
  actions.runJob = @(argv, folder, onPoll) runJob(fig, argv, folder, false, onPoll);
  actions.busy = @(busy, what) setBusy(fig, busy, what);
  actions.progress = @(share, stage) showProgress(fig, share, stage);
  actions.freshView = @(title, count) freshView(fig, title, count);
  actions.showMap = @showMap;
  actions.viridis = @viridisMap;
  actions.tablePath = @() tablePath(fig);
  actions.startFolder = @startFolder;
  actions.points = @points;
  actions.rippleArgs = @rippleArgs;
  actions.build = @() guarded(fig, @() build(fig));
  actions.validate = @() guarded(fig, @() validate(fig));
  actions.useRecommended = @() guarded(fig, @() useRecommended(fig));
  actions.acceptance = @(plan) guarded(fig, @() acceptance(fig, plan));
  actions.openHxf = @(file) guarded(fig, @() openHxf(fig, file));
  actions.applyPhase = @(file) guarded(fig, @() applyPhase(fig, file));
  actions.saveHeight = @(file) guarded(fig, @() saveHeight(fig, file));
  actions.board = @(manifest) guarded(fig, @() board(fig, manifest));
  actions.savePointCloud = @(file) guarded(fig, @() savePointCloud(fig, file));
  actions.saveSettings = @() guarded(fig, @() saveSettings(fig));
  actions.stop = @() requestStop(fig);
  actions.report = @(file) guarded(fig, @() writeReport(fig, file));
  actions.screen = @(folder) guarded(fig, @() screenstep(fig, folder));
  actions.ripple = @() guarded(fig, @() ripplestep(fig, 'measure'));
  actions.correctRipple = @(folder) guarded(fig, @() ripplestep(fig, 'correct', folder));
  % For the steps in files of their own (screenstep, ripplestep): coftool as
  % long work, the view, the console and the question in a window of its own.
  actions.work = @(verb, args, stage, folder) coftoolWork(fig, verb, args, stage, folder);
  actions.view = @(title) freshView(fig, title, 0);
  actions.area = @(rel) inArea(ui, rel);
  actions.say = @(text, kind) say(fig, text, kind);
  actions.ask = @(question, onYes, kept) askReplace(fig, question, onYes, kept);
  actions.guarded = @(action) guarded(fig, action);
  setappdata(fig, 'TorvaneActions', actions);

  say(fig, 'Torvane calibration: choose the folder of the plane files (plane1.txt ...).', 'info');
  restoreSettings(fig);
  uncertaintystep(fig, 'controls');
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
                'FontSize', points(10), varargin{:});
end

% A font size of the layout, shrunk with the window (see calibrationwindow).
function size = points(size)
  scale = getappdata(0, 'TorvaneFontScale');
  if ~isempty(scale)
    size = max(7, round(2 * size * scale) / 2);
  end
end

function h = label(parent, text, pos, innerHeight, varargin)
  h = control(parent, innerHeight, 'text', text, pos, 'HorizontalAlignment', 'left', ...
              'BackgroundColor', [0.94 0.94 0.94], varargin{:});
end

% ---------------------------------------------------------------- console

function makeConsoleLines(fig)
  ui = getappdata(fig, 'ui');
  console = getappdata(fig, 'console');
  n = console.visible;
  texts = zeros(1, n);
  for k = 1:n
    % The lines keep a margin from the frame, so that none is cut off.
    texts(k) = text('Parent', ui.consoleAxes, 'Position', [0.006, 0.97 - 0.94 * (k - 0.5) / n], ...
                    'String', '', 'Interpreter', 'none', 'FontName', 'Monospaced', ...
                    'FontSize', points(9), 'VerticalAlignment', 'middle', 'Tag', 'ConsoleLine');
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
  state.stopRequested = false;
  setappdata(fig, 'state', state);
  buttons = [ui.browse ui.recordings ui.validate ui.acceptance ui.board ui.openHxf ui.apply ...
             ui.folder ui.table ui.width ui.height ui.order ui.intp];
  folderWork = [ui.build ui.saveSettings ui.screen ui.ripple ui.correctRipple];
  if busy
    set([buttons folderWork ui.useBest ui.report], 'Enable', 'off');
    set(ui.stop, 'Enable', 'on');
    set(fig, 'Pointer', 'watch');
    set(ui.viewTitle, 'String', what);
    showProgress(fig, 0, what);
    say(fig, what, 'info');
  else
    set(buttons, 'Enable', 'on');
    set(ui.stop, 'Enable', 'off');
    hasFolder = ~isempty(state.folder) && ~isempty(state.planes);
    set(folderWork, 'Enable', onOff(hasFolder));
    set(ui.report, 'Enable', onOff(hasFolder && ~isempty(state.cof) && exist(state.cof, 'file') == 2));
    set(ui.useBest, 'Enable', onOff(~isempty(state.best)));
    set(fig, 'Pointer', 'arrow');
  end
  drawnow;
end

function text = onOff(value)
  if value
    text = 'on';
  else
    text = 'off';
  end
end

% The bar of the running work: share done (0 to 1, or NaN while unknown) and
% the stage.
function showProgress(fig, share, stage)
  ui = getappdata(fig, 'ui');
  if ~isfinite(share)
    share = 0;
  end
  share = min(max(share, 0), 1);
  set(ui.progressBar, 'XData', [0 share share 0]);
  set(ui.progressText, 'String', stage);
end

function requestStop(fig)
  if ~ishandle(fig)
    return;
  end
  state = getappdata(fig, 'state');
  if state.busy
    state.stopRequested = true;
    setappdata(fig, 'state', state);
    set(getfield(getappdata(fig, 'ui'), 'stop'), 'Enable', 'off');
    say(fig, 'Stopping ...', 'warning');
  end
end

% Runs ARGV in FOLDER as a program of its own (windowjob) and waits for it
% while the window draws; onPoll(job) is called with what it printed so far.
% Returns the finished job; job.stopped when Stop ended it.  The job's private
% folder is removed by the caller (windowjob('finish', job)).
function job = runJob(fig, argv, folder, terminal, onPoll)
  job = windowjob('start', argv, folder, terminal);
  cleanup = onCleanup(@() stopIfRunning(job));
  while true
    pause(0.1);
    job = windowjob('poll', job);
    if ~ishandle(fig)
      job = windowjob('stop', job);
      break;
    end
    onPoll(job);
    if job.done
      break;
    end
    state = getappdata(fig, 'state');
    if state.stopRequested
      job = windowjob('stop', job);
      break;
    end
  end
  job.seconds = toc(job.started);
  clear cleanup;
end

% After an error in the waiting: the program is ended too.
function stopIfRunning(job)
  if exist(job.folder, 'dir') && exist(fullfile(job.folder, 'rc'), 'file') ~= 2 && ...
     exist(fullfile(job.folder, 'stopped'), 'file') ~= 2
    windowjob('stop', job);
  end
end

function folder = startFolder()
  folder = getappdata(0, 'McrStartFolder');
  if ~ischar(folder) || isempty(folder)
    folder = getenv('HOME');
  end
end

% The remembered settings (the last folder among them) are restored; a start
% in a folder with plane files opens that folder instead.
function restoreSettings(fig)
  state = getappdata(fig, 'state');
  file = windowsettings('remembered');
  remembered = struct();
  if ~isempty(file) && exist(file, 'file') == 2
    [remembered, problem] = windowsettings('read', file);
    if ~isempty(problem)
      say(fig, ['The remembered settings are not used: ' problem], 'warning');
      remembered = struct();
    end
  end
  applySettings(fig, remembered);
  folder = '';
  if exist(fullfile(state.start, 'plane1.txt'), 'file') == 2
    folder = state.start;
  elseif isfield(remembered, 'folder') && exist(remembered.folder, 'dir')
    folder = remembered.folder;
  end
  if ~isempty(folder)
    guarded(fig, @() setFolder(fig, folder));
    applySettings(fig, remembered);
  end
end

function applySettings(fig, s)
  ui = getappdata(fig, 'ui');
  if isfield(s, 'width'), set(ui.width, 'String', sprintf('%d', s.width)); end
  if isfield(s, 'height'), set(ui.height, 'String', sprintf('%d', s.height)); end
  if isfield(s, 'order'), choose(ui.order, s.order); end
  if isfield(s, 'intp_order'), choose(ui.intp, s.intp_order); end
  if isfield(s, 'table'), set(ui.table, 'String', s.table); end
end

function s = currentSettings(fig)
  ui = getappdata(fig, 'ui');
  s = struct('order', chosen(ui.order), 'intp_order', chosen(ui.intp), ...
             'table', strtrim(get(ui.table, 'String')));
  w = str2double(get(ui.width, 'String'));
  h = str2double(get(ui.height, 'String'));
  if isfinite(w) && w >= 1, s.width = round(w); end
  if isfinite(h) && h >= 1, s.height = round(h); end
end

% Into the user's own configuration folder, never a plane folder.
function rememberSettings(fig)
  file = windowsettings('remembered');
  if isempty(file)
    return;
  end
  s = currentSettings(fig);
  state = getappdata(fig, 'state');
  if ~isempty(state.folder)
    s.folder = state.folder;
  end
  problem = windowsettings('write', file, s, true);
  if ~isempty(problem)
    say(fig, ['The settings cannot be remembered: ' problem], 'warning');
  end
end

% "Save settings": fringecal.settings beside the plane files, on this click
% only.
function saveSettings(fig)
  state = getappdata(fig, 'state');
  if isempty(state.folder)
    error('Torvane:folder', 'choose the folder of the plane files first');
  end
  file = fullfile(state.folder, 'fringecal.settings');
  problem = windowsettings('write', file, currentSettings(fig));
  if ~isempty(problem)
    error('Torvane:settings', '%s', problem);
  end
  rememberSettings(fig);
  say(fig, sprintf('Settings saved to %s', file), 'info');
end

function closeWindow(fig)
  state = getappdata(fig, 'state');
  if state.busy
    requestStop(fig);
  end
  try
    rememberSettings(fig);
  catch
  end
  delete(fig);
end

% ---------------------------------------------------------------- planes

function browseFolder(fig)
  state = getappdata(fig, 'state');
  start = state.folder;
  if isempty(start)
    start = state.start;
  end
  folder = uigetdir(start, 'The folder of plane1.txt ... planeN.txt');
  if ischar(folder)
    setFolder(fig, folder);
  end
end

% A folder that cannot be used leaves no trace of the one before: the list is
% cleared and Build waits for a folder with plane files.
function forgetFolder(fig, why)
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  state.folder = '';
  state.planes = [];
  state.cof = '';
  state.chisq = [];
  state.quality = [];
  state.best = [];
  setappdata(fig, 'state', state);
  set(ui.planeList, 'String', {why}, 'Value', []);
  set([ui.build ui.saveSettings ui.useBest ui.report ui.screen ui.ripple ui.correctRipple], ...
      'Enable', 'off');
  set(ui.rippleText, 'String', 'not measured', 'ForegroundColor', [0.12 0.12 0.12]);
  set(ui.buildStatus, 'String', 'no folder with plane files', 'ForegroundColor', [0.8 0 0]);
end

function setFolder(fig, folder)
  ui = getappdata(fig, 'ui');
  folder = strtrim(folder);
  set(ui.folder, 'String', folder);
  if isempty(folder) || ~exist(folder, 'dir')
    forgetFolder(fig, '(no such folder)');
    error('Torvane:folder', 'no such folder: %s', folder);
  end
  folder = canonicalFolder(folder);
  set(ui.folder, 'String', folder);
  try
    planes = readPlanes(fig, folder);
  catch err
    forgetFolder(fig, '(the plane files cannot be read)');
    rethrow(err);
  end
  if isempty(planes)
    forgetFolder(fig, '(no plane1.txt in this folder)');
    say(fig, sprintf('No plane files (plane1.txt ...) in %s', folder), 'error');
    return;
  end
  state = getappdata(fig, 'state');
  state.folder = folder;
  state.planes = planes;
  state.cof = '';
  state.chisq = [];
  state.built = [];
  state.quality = [];
  state.best = [];
  setappdata(fig, 'state', state);
  set(ui.report, 'Enable', 'off');
  set(ui.qualityText, 'String', sprintf('Leaves each plane out in turn\nand measures it as a flat object.'));
  set(ui.useBest, 'String', 'Use recommended');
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
    rows{k + 1} = sprintf('%-12s %8s   %s', planes(k).name, grouped(planes(k).count), range);
  end
  set(ui.planeList, 'String', rows, 'Value', []);
  [w, h] = extent(planes);
  set(ui.width, 'String', sprintf('%d', w));
  set(ui.height, 'String', sprintf('%d', h));
  set([ui.build ui.saveSettings ui.screen ui.ripple ui.correctRipple], 'Enable', 'on');
  set(ui.useBest, 'Enable', 'off');
  set(ui.rippleText, 'String', 'not measured', 'ForegroundColor', [0.12 0.12 0.12], ...
      'TooltipString', 'the largest significant harmonic of the ripple');
  freshView(fig, sprintf('%d plane files in %s: build the tables, or validate the settings', ...
                         numel(planes), folder), 0);
  total = sum([planes.count]);
  say(fig, sprintf('%d planes in %s: %s samples; table %d x %d from the samples'' extent', ...
                   numel(planes), folder, grouped(total), w, h), 'info');
  settingsFile = fullfile(folder, 'fringecal.settings');
  if exist(settingsFile, 'file') == 2
    [saved, problem] = windowsettings('read', settingsFile);
    if isempty(problem)
      applySettings(fig, saved);
      say(fig, sprintf('Settings of %s used', settingsFile), 'info');
    else
      say(fig, ['The folder''s settings are not used: ' problem], 'warning');
    end
  end
  showExistingTable(fig);
  rememberSettings(fig);
end

function folder = canonicalFolder(folder)
  [ok, info] = fileattrib(folder);
  if ok && isfield(info, 'Name') && ~isempty(info.Name)
    folder = info.Name;
  end
end

% A whole number with its thousands apart: 78 340 rather than 7.834e+04.
function text = grouped(n)
  text = sprintf('%d', round(n));
  negative = text(1) == '-';
  digits = text(1 + negative:end);
  for at = numel(digits) - 3:-3:1
    digits = [digits(1:at) ' ' digits(at + 1:end)];
  end
  text = [repmat('-', 1, negative) digits];
end

% A table already in the folder, and its run log, are shown as they are.
function showExistingTable(fig)
  ui = getappdata(fig, 'ui');
  cof = tablePath(fig);
  if exist(cof, 'file') ~= 2
    set(ui.buildStatus, 'String', 'no tables yet', 'ForegroundColor', [0.12 0.12 0.12]);
    return;
  end
  [header, problem] = tableHeader(cof);
  [~, name, ext] = fileparts(cof);
  if ~isempty(problem)
    set(ui.buildStatus, 'String', sprintf('%s%s is not a usable table', name, ext), ...
        'ForegroundColor', [0.8 0 0]);
    say(fig, problem, 'error');
    return;
  end
  info = dir(cof);
  set(ui.buildStatus, 'String', sprintf('%s%s: %d x %d, %d matrices, %s', name, ext, ...
                                        header.width, header.height, header.count, ...
                                        datestr(info.datenum, 'yyyy-mm-dd HH:MM')), ...
      'ForegroundColor', [0 0.45 0]);
  say(fig, sprintf('Table %s (%d x %d, %d matrices) from %s', cof, header.width, ...
                   header.height, header.count, datestr(info.datenum, 'yyyy-mm-dd HH:MM:SS')), ...
      'info');
  runLog = [cof(1:end - 3) 'err'];
  if exist(runLog, 'file') == 2
    text = fileread(runLog);
    if numel(text) > 20000
      text = [text(1:20000) sprintf('\n...')];
    end
    say(fig, sprintf('Run log %s:', runLog), 'info');
    say(fig, text, 'auto');
  end
  state = getappdata(fig, 'state');
  state.cof = cof;
  setappdata(fig, 'state', state);
  set(ui.report, 'Enable', 'on');
  showSavedQuality(fig, fileparts(cof));
end

% Quality computed before (coftool validate and sweep --json, validate.json
% and sweep.json in the folder) is shown with the table; a file that does not
% read as such results is said and left alone.
function showSavedQuality(fig, folder)
  held = fullfile(folder, 'validate.json');
  swept = fullfile(folder, 'sweep.json');
  if exist(held, 'file') ~= 2 || exist(swept, 'file') ~= 2
    return;
  end
  calls = getappdata(fig, 'calls');
  try
    quality = struct('validate', calls.jsondecode(calls.fileread(held)), ...
                     'sweep', calls.jsondecode(calls.fileread(swept)));
    showQuality(fig, quality.validate, quality.sweep, {});
  catch err
    say(fig, sprintf('The saved quality of %s is not shown: %s', folder, err.message), 'warning');
    return;
  end
  state = getappdata(fig, 'state');
  state.quality = quality;
  state.best = recommended(quality.sweep);
  setappdata(fig, 'state', state);
  say(fig, sprintf('Quality from %s and %s', held, swept), 'info');
end

% The header of a coefficient file: width, height and matrix count.
function [header, problem] = tableHeader(cof)
  header = struct('width', 0, 'height', 0, 'count', 0);
  problem = '';
  [fid, msg] = fopen(cof, 'r', 'ieee-le');
  if fid < 0
    problem = sprintf('cannot read %s: %s', cof, msg);
    return;
  end
  magic = fread(fid, 4, 'uint8=>char')';
  fields = fread(fid, 5, 'int32')';
  fclose(fid);
  if numel(fields) ~= 5 || ~strcmp(magic(1:3), 'COF') || fields(1) ~= 1 || fields(5) ~= 4
    problem = sprintf('%s is not a coefficient file', cof);
    return;
  end
  header = struct('width', fields(3), 'height', fields(4), 'count', fields(2));
end

% plane1.txt, plane2.txt, ... until the first missing one, read by coftool
% listplanes with the builder's reader, in a program of its own.
function planes = readPlanes(fig, folder)
  planes = struct('name', {}, 'count', {}, 'zmin', {}, 'zmax', {}, 'xmax', {}, 'ymax', {}, ...
                  'xstep', {}, 'ystep', {});
  if exist(fullfile(folder, 'plane1.txt'), 'file') ~= 2
    return;
  end
  setBusy(fig, true, sprintf('Reading the plane files of %s ...', folder));
  idle = onCleanup(@() setBusy(fig, false, ''));
  listed = runCoftool(fig, 'listplanes', {folder}, 'reading the plane files', folder, false);
  if isempty(listed)
    error('Torvane:folder', 'reading the plane files of %s was stopped', folder);
  end
  items = asCell(listed.planes);
  for k = 1:numel(items)
    q = items{k};
    planes(end + 1) = struct('name', sprintf('plane%d.txt', q.plane), 'count', q.count, ...
                             'zmin', q.zmin, 'zmax', q.zmax, 'xmax', q.xmax, 'ymax', q.ymax, ...
                             'xstep', q.xstep, 'ystep', q.ystep); %#ok<AGROW>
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

function tool = programPath(name)
  here = fileparts(mfilename('fullpath'));
  tool = fullfile(fileparts(here), name);
  if ispc
    tool = [tool '.exe'];
  end
end

% Asks before a table (or other files) are replaced, in a small window of its
% own (tags ReplaceQuestion, ReplaceYes, ReplaceNo) that does not hold up the
% calibration window: "Replace" calls onReplace, "Keep it" says kept.
function askReplace(fig, question, onReplace, kept)
  if nargin < 4
    kept = 'Nothing was replaced';
  end
  delete(findall(0, 'Tag', 'ReplaceQuestion'));
  where = get(fig, 'Position');
  size = [460 130];
  ask = figure('Name', 'Replace the table?', 'NumberTitle', 'off', 'MenuBar', 'none', ...
               'ToolBar', 'none', 'Tag', 'ReplaceQuestion', 'Units', 'pixels', ...
               'Color', [0.94 0.94 0.94], 'IntegerHandle', 'off', ...
               'HandleVisibility', 'callback', ...
               'Position', [round(where(1:2) + (where(3:4) - size) / 2), size]);
  uicontrol('Parent', ask, 'Style', 'text', 'Units', 'pixels', 'Position', [15 60 430 55], ...
            'HorizontalAlignment', 'left', 'FontSize', 10, 'BackgroundColor', [0.94 0.94 0.94], ...
            'String', question);
  uicontrol('Parent', ask, 'Style', 'pushbutton', 'String', 'Replace', 'Tag', 'ReplaceYes', ...
            'Units', 'pixels', 'Position', [220 15 110 34], 'FontSize', 10, ...
            'Callback', @(h, e) answer(ask, onReplace));
  uicontrol('Parent', ask, 'Style', 'pushbutton', 'String', 'Keep it', 'Tag', 'ReplaceNo', ...
            'Units', 'pixels', 'Position', [340 15 105 34], 'FontSize', 10, ...
            'Callback', @(h, e) answer(ask, @() say(fig, kept, 'info')));
end

function answer(ask, then)
  delete(ask);
  then();
end

% The build: Mirelund run by mexrun in the plane folder, in a program of its
% own; its text goes to the console, its progress bar to the window's.
function build(fig, replace)
  if nargin < 2
    replace = false;
  end
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  if isempty(state.folder) || isempty(state.planes)
    error('Torvane:folder', 'choose a folder with plane files first');
  end
  planes = state.planes;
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
  if exist(cof, 'file') == 2 && ~replace
    askReplace(fig, sprintf('%s already exists.\nReplace it (and its run log) with a new build?', ...
                            cof), @() guarded(fig, @() build(fig, true)), ...
               sprintf('The table %s was kept', cof));
    return;
  end
  mexrun = programPath('mexrun');
  if exist(mexrun, 'file') ~= 2
    error('Torvane:build', 'mexrun is missing: %s', mexrun);
  end
  what = sprintf('Building tables: %d planes, %d x %d, order %d, %d surface terms ...', n, w, ...
                 h, order, intp);
  % The view shows nothing of an earlier build under the new one's title.
  freshView(fig, what, 0);
  setBusy(fig, true, what);
  idle = onCleanup(@() setBusy(fig, false, ''));
  makeArgv = @(folder) {mexrun, '--nargout', '1', '--out', folder, 'Mirelund', '--str', cof, ...
                        sprintf('%d', w), sprintf('%d', h), sprintf('%d', n), ...
                        sprintf('%d', order), sprintf('%d', intp)};
  setappdata(fig, 'buildRows', false);
  job = runJob(fig, makeArgv, state.folder, true, @(job) buildProgress(fig, job, n));
  done = onCleanup(@() windowjob('finish', job));
  if ~ishandle(fig)
    return;
  end
  % mexrun's own summary of the outputs (also where it follows a message of
  % Mirelund's without a line end) and the terminal's farewell on a Stop are
  % left out: the text is Mirelund's.
  text = regexprep(job.output, 'out\d+ = [^\n]*-> [^\n]*out\d+\.npy', '');
  lines = regexp(text, '\n', 'split');
  output = strjoin(lines(cellfun(@isempty, regexp(lines, ...
                                                  '^(out\d+ = |Session terminated, killing)', ...
                                                  'once'))), sprintf('\n'));
  say(fig, output, 'auto');
  if job.stopped
    set(ui.buildStatus, 'String', 'stopped: the table was not replaced', ...
        'ForegroundColor', [0.75 0.42 0]);
    showProgress(fig, 0, 'stopped');
    set(ui.viewTitle, 'String', sprintf('Build stopped: %s was not replaced', cof));
    say(fig, sprintf('Build stopped after %.1f s; %s was not replaced', job.seconds, cof), ...
        'warning');
    return;
  end
  chisq = [];
  result = fullfile(job.folder, 'out1.npy');
  if exist(result, 'file') == 2
    calls = getappdata(fig, 'calls');
    chisq = calls.readnpy(result);
  end
  reason = buildFailure(output);
  if isempty(reason) && (job.status ~= 0 || isempty(chisq) || exist(cof, 'file') ~= 2)
    reason = 'no table was written';
  end
  if ~isempty(reason)
    refused(ui, reason);
    showProgress(fig, 0, 'failed');
    set(ui.viewTitle, 'String', 'The build failed: the console says why');
    error('Torvane:build', 'Mirelund built no tables: %s', reason);
  end
  state = getappdata(fig, 'state');
  state.cof = cof;
  state.chisq = chisq;
  state.built = [order intp];
  setappdata(fig, 'state', state);
  set(ui.report, 'Enable', 'on');
  [~, name, ext] = fileparts(cof);
  set(ui.buildStatus, 'String', sprintf('%s%s built in %.2f s', name, ext, job.seconds), ...
      'ForegroundColor', [0 0.45 0], 'TooltipString', '');
  showProgress(fig, 1, sprintf('built in %.2f s', job.seconds));
  say(fig, sprintf('Tables written to %s (%.2f s); chi-square mean %.3g, max %.3g mm²', ...
                   cof, job.seconds, mean(chisq(:)), max(chisq(:))), 'info');
  showChiSquare(fig, chisq, sprintf('%s%s, %d x %d, order %d, %d surface terms', name, ext, ...
                                    w, h, order, intp));
  rememberSettings(fig);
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
  set(ui.buildStatus, 'String', sprintf('no tables: %s', short), 'ForegroundColor', [0.8 0 0], ...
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

% The stage of a build from what Mirelund has printed: the planes read, then
% its bar of the rows, then the save.
function buildProgress(fig, job, planes)
  read = numel(regexp(job.output, 'Successfully read', 'start'));
  rows = regexp(job.bar, '(\d+)/(\d+) rows\s+(\S+) left', 'tokens', 'once');
  if ~isempty(rows)
    done = str2double(rows{1});
    total = str2double(rows{2});
    showProgress(fig, done / total, sprintf('fitting the pixels: %s of %s rows, %s left', ...
                                            grouped(done), grouped(total), rows{3}));
    setappdata(fig, 'buildRows', true);
  elseif read < planes
    showProgress(fig, 0, sprintf('reading the planes: %d of %d', read, planes));
  elseif getappdata(fig, 'buildRows')
    showProgress(fig, 1, 'saving the table');
  else
    showProgress(fig, 0, 'fitting the pixels');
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
      % Side by side, each map leaves a third of its share for the row
      % numbers on its left and its colour bar with their labels on its right.
      inner = [(k - 1) * each + 0.12 * each, 0.1, 0.6 * each, 0.76];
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

function text = quoted(text)
  if ispc
    text = ['"' text '"'];
  else
    text = ['''' strrep(text, '''', '''\''''') ''''];
  end
end

% Runs coftool with the arguments in a program of its own; its JSON output
% goes to the job's private folder (never the plane folder) and is read back.
% Empty when Stop ended it.
function args = plotArgs(folder, withPlot)
  args = {};
  if withPlot
    args = {'--plot', fullfile(folder, 'plot.png')};
  end
end

% With withPlot, picture is the chart that coftool drew (--plot).
% An exit status among verdicts (default: none) is a result, not a failure,
% when the JSON file was written.
% args may be a function of the work's private folder, for outputs that go there.
function [result, picture, output] = runCoftool(fig, verb, args, stage, folder, echo, withPlot, ...
                                                verdicts)
  tool = programPath('coftool');
  if exist(tool, 'file') ~= 2
    error('Torvane:coftool', 'coftool is missing: %s', tool);
  end
  if nargin < 5
    state = getappdata(fig, 'state');
    folder = state.folder;
  end
  if nargin < 6
    echo = true;
  end
  if nargin < 7
    withPlot = false;
  end
  if nargin < 8
    verdicts = [];
  end
  picture = [];
  output = '';
  if ~is_function_handle(args)
    given = args;
    args = @(folder) given;
  end
  makeArgv = @(folder) [{tool, verb}, args(folder), {'--json', fullfile(folder, 'result.json')}, ...
                        plotArgs(folder, withPlot)];
  job = runJob(fig, makeArgv, folder, false, ...
               @(job) showProgress(fig, NaN, sprintf('%s (%.0f s)', stage, toc(job.started))));
  done = onCleanup(@() windowjob('finish', job));
  result = [];
  if job.stopped || ~ishandle(fig)
    return;
  end
  output = job.output;
  json = fullfile(job.folder, 'result.json');
  if job.status ~= 0 && ~(any(job.status == verdicts) && exist(json, 'file') == 2)
    if ~isempty(strfind(output, 'unknown command'))
      error('Torvane:coftool', 'coftool has no "%s" command yet (%s)', verb, ...
            strtrim(regexprep(output, '\s+', ' ')));
    end
    say(fig, output, 'error');
    error('Torvane:coftool', 'coftool %s failed (exit status %d)', verb, job.status);
  end
  if echo
    say(fig, output, 'auto');
  end
  showProgress(fig, 1, sprintf('%s: done in %.1f s', stage, job.seconds));
  if exist(json, 'file') ~= 2
    error('Torvane:coftool', 'coftool %s wrote no JSON results', verb);
  end
  calls = getappdata(fig, 'calls');
  result = calls.jsondecode(calls.fileread(json));
  if withPlot && exist(fullfile(job.folder, 'plot.png'), 'file') == 2
    picture = imread(fullfile(job.folder, 'plot.png'));
  end
end

% coftool as long work of a step in a file of its own: the window busy while
% it runs; its result (empty when stopped) and what it printed.
function [result, output] = coftoolWork(fig, verb, args, stage, folder)
  setBusy(fig, true, sprintf('%s%s ...', upper(stage(1)), stage(2:end)));
  idle = onCleanup(@() setBusy(fig, false, ''));
  [result, ~, output] = runCoftool(fig, verb, args, stage, folder, false);
end

function validate(fig)
  ui = getappdata(fig, 'ui');
  state = getappdata(fig, 'state');
  if isempty(state.folder) || isempty(state.planes)
    error('Torvane:folder', 'choose a folder with plane files first');
  end
  order = chosen(ui.order);
  intp = chosen(ui.intp);
  folder = state.folder;
  setBusy(fig, true, sprintf('Validating order %d with %d surface terms, sweeping the settings ...', ...
                             order, intp));
  idle = onCleanup(@() setBusy(fig, false, ''));
  [held, heldPlot] = runCoftool(fig, 'validate', {folder, '--order', sprintf('%d', order), ...
                                                  '--intp', sprintf('%d', intp)}, ...
                                sprintf('validating order %d with %d surface terms', order, ...
                                        intp), folder, true, true);
  if isempty(held)
    say(fig, 'Validation stopped', 'warning');
    return;
  end
  orders = unique([2:5, order]);
  intps = unique([6 10 15 21 intp]);
  [sweep, sweepPlot] = runCoftool(fig, 'sweep', {folder, '--orders', commaList(orders), ...
                                                  '--intp', commaList(intps)}, ...
                                  'sweeping the settings', folder, true, true);
  if isempty(sweep)
    say(fig, 'Sweep stopped', 'warning');
    return;
  end
  clear idle;
  if ~ishandle(fig)
    return;
  end
  showProgress(fig, 1, 'validated');
  state = getappdata(fig, 'state');
  state.quality = struct('validate', held, 'sweep', sweep);
  state.quality.plots = {heldPlot, sweepPlot};
  state.best = recommended(sweep);
  setappdata(fig, 'state', state);
  showQuality(fig, held, sweep, {heldPlot, sweepPlot});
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

function showQuality(fig, held, sweep, plots)
  ui = getappdata(fig, 'ui');
  planes = asCell(held.planes);
  rows = cell(numel(planes) + 1, 7);
  for k = 1:numel(planes)
    q = planes{k};
    rows(k, :) = {sprintf('plane%d', q.plane), q.role, grouped(q.count), micrometres(q.rms), ...
                  micrometres(q.p99), micrometres(q.max), micrometres(q.mean)};
  end
  h = held.heldout;
  rows(end, :) = {'interior', 'all', grouped(h.count), micrometres(h.rms), micrometres(h.p99), ...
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
      entry = [entry ' *'];
    end
    if s.order == pick(1) && s.intp == pick(2)
      entry = [entry ' +'];
    end
    grid{orders == s.order, intps == s.intp} = entry;
  end

  % Tables on the left, the charts that coftool draws beside them.
  freshView(fig, sprintf('Quality of order %d with %d surface terms (lengths in µm)', ...
                         held.order, held.intp), 0);
  note(fig, 'Each plane left out of the fit, measured as a flat object', ...
       inArea(ui, [0 0.88 0.5 0.05]));
  uitable('Parent', fig, 'Units', 'normalized', 'Position', inArea(ui, [0 0.46 0.5 0.42]), ...
          'Data', rows, 'Tag', 'ViewHeldOutTable', 'ColumnName', ...
          {'plane', 'role', 'samples', 'rms', 'p99', 'max', 'mean'}, 'RowName', [], ...
          'ColumnWidth', {62, 58, 62, 50, 50, 50, 50});
  note(fig, 'Sweep: held-out rms (* the best, + recommended)', ...
       inArea(ui, [0 0.38 0.5 0.05]));
  uitable('Parent', fig, 'Units', 'normalized', 'Position', inArea(ui, [0 0 0.5 0.38]), ...
          'Data', grid, 'Tag', 'ViewSweepTable', ...
          'ColumnName', arrayfun(@(v) sprintf('%d', v), intps, 'UniformOutput', false), ...
          'RowName', arrayfun(@(v) sprintf('order %d', v), orders, 'UniformOutput', false), ...
          'ColumnWidth', repmat({68}, 1, numel(intps)));
  tags = {'ViewValidatePlot', 'ViewSweepPlot'};
  for k = 1:min(2, numel(plots))
    if isempty(plots{k})
      continue;
    end
    ax = axes('Parent', fig, 'Units', 'normalized', 'Tag', 'ViewPlotAxes', ...
              'Position', inArea(ui, [0.51, 1 - 0.5 * k, 0.49, 0.49]));
    im = image(plots{k}, 'Parent', ax);
    set(im, 'Tag', tags{k});
    axis(ax, 'image');
    axis(ax, 'off');
  end
  pick = recommended(sweep);
  why = '';
  if isfield(sweep, 'recommended') && isstruct(sweep.recommended)
    why = [' (' sweep.recommended.reason ')'];
  end
  summary = sprintf(['Held-out rms %s µm, p99 %s µm over %s interior samples; ' ...
                     'best: order %d with %d surface terms; recommended: order %d with %d ' ...
                     'surface terms%s'], micrometres(h.rms), micrometres(h.p99), grouped(h.count), ...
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

% "Report...": coftool report of the folder and its table into the HTML file
% that the dialog names (the chi-square map of this session's build with it).
function writeReport(fig, file)
  state = getappdata(fig, 'state');
  if isempty(state.folder) || isempty(state.cof) || exist(state.cof, 'file') ~= 2
    error('Torvane:report', 'build the tables (or open a folder with a table) first');
  end
  if isempty(file)
    [name, folder] = uiputfile({'*.html', 'HTML page (*.html)'}, 'Write the calibration report', ...
                               fullfile(state.folder, 'report.html'));
    if ~ischar(name)
      return;
    end
    file = chosenFile(folder, name);
  end
  [~, ~, ext] = fileparts(file);
  if ~strcmpi(ext, '.html')
    file = [file '.html'];
  end
  tool = programPath('coftool');
  ui = getappdata(fig, 'ui');
  title = get(ui.viewTitle, 'String');
  setBusy(fig, true, sprintf('Writing the report %s ...', file));
  idle = onCleanup(@() restoreTitle(fig, title));
  makeArgv = @(folder) [{tool, 'report', state.folder, state.cof, file}, ...
                        reportExtras(fig, folder, state)];
  job = runJob(fig, makeArgv, state.folder, false, ...
               @(job) showProgress(fig, NaN, sprintf('writing the report (%.0f s)', ...
                                                     toc(job.started))));
  done = onCleanup(@() windowjob('finish', job));
  if job.stopped
    say(fig, 'The report was stopped', 'warning');
    return;
  end
  if job.status ~= 0
    say(fig, job.output, 'error');
    error('Torvane:report', 'coftool report failed (exit status %d)', job.status);
  end
  showProgress(fig, 1, 'report written');
  say(fig, sprintf('Report written to %s', file), 'info');
end

% The build's own settings and chi-square map, when this session built the
% table, and the lateral model of the Board step.
function args = reportExtras(fig, folder, state)
  args = {};
  if ~isempty(state.lateral) && exist(state.lateral, 'file') == 2
    args = {'--lateral', state.lateral};
  end
  if isempty(state.built) || isempty(state.chisq)
    return;
  end
  calls = getappdata(fig, 'calls');
  chisq = fullfile(folder, 'chisq.npy');
  calls.writenpy(chisq, state.chisq);
  args = [args, {'--order', sprintf('%d', state.built(1)), '--intp', ...
                 sprintf('%d', state.built(2)), '--chisq', chisq}];
end

% The acceptance figures of a plan: every position's figures against the
% plan's limits, and the verdict (coftool acceptance).
function acceptance(fig, plan)
  if isempty(plan)
    plan = pickFile({'*.plan;*.txt', 'Acceptance plans (*.plan, *.txt)'; '*', 'All files'}, ...
                    'The acceptance plan (fringecal-plan 1)');
    if isempty(plan)
      return;
    end
  end
  [folder, name, ext] = fileparts(plan);
  setBusy(fig, true, sprintf('Measuring the acceptance plan %s ...', plan));
  cleanup = onCleanup(@() setBusy(fig, false, ''));
  % The results go to the work's private folder, not beside the plan.
  result = runCoftool(fig, 'acceptance', {plan}, 'measuring the acceptance plan', folder, true, ...
                      false, 1);
  clear cleanup;
  if isempty(result)
    say(fig, 'The acceptance measurement was stopped', 'warning');
    return;
  end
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
    file = pickFile({'*.hxf', 'HXF images (*.hxf)'; '*', 'All files'}, 'Open an HXF image');
    if isempty(file)
      return;
    end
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
    file = pickFile({'*.mat;*.npy;*.tif;*.tiff', 'Phase maps (*.mat, *.npy, *.tif)'; ...
                     '*', 'All files'}, 'Apply the table to a phase map');
    if isempty(file)
      return;
    end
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
  state.phase = phase;
  state.phaseFile = file;
  state.heightTable = cof;
  % A table built from plane files without the ripple (Correct...) has its
  % ripple.json beside it: the phase map's ripple is taken out the same way.
  if ~isempty(rippleArgs(cof))
    height = saveThroughCoftool(fig, state, '', {});
    say(fig, sprintf('The ripple of %s taken out of the phase map', rippleArgs(cof){2}), 'info');
  end
  state.height = height;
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
  set([ui.saveHeight ui.profile], 'Enable', 'on');
  if ~isempty(state.lateral)
    set(ui.savePly, 'Enable', 'on');
  end
  say(fig, sprintf('Applied %s to %s: %d x %d, %s', cof, file, size(height, 2), ...
                   size(height, 1), range), 'info');
  uncertaintystep(fig, 'afterApply');
end

% A file to read, from the dialog; empty when it was cancelled.
function file = pickFile(filters, title)
  file = '';
  [name, folder] = uigetfile(filters, title);
  if ischar(name)
    file = chosenFile(folder, name);
  end
end

% The file a dialog gave: a full path typed into its name field is that path,
% not a name in the dialog's folder.
function file = chosenFile(folder, name)
  if ~isempty(name) && (name(1) == '/' || name(1) == '~' || ...
                        (numel(name) > 2 && name(2) == ':' && any(name(3) == '/\')))
    file = name;
  else
    file = fullfile(folder, name);
  end
end

% The height map of the last Apply: .npy and .mat as they are (double), a
% float TIFF and a PLY point cloud (x, y in pixels) by coftool apply from the
% same phase map and table.
function saveHeight(fig, file)
  state = getappdata(fig, 'state');
  if isempty(state.height)
    error('Torvane:height', 'apply the table to a phase map first');
  end
  if isempty(file)
    [name, folder] = uiputfile({'*.tif', 'Float TIFF (*.tif)'; '*.npy', 'NumPy array (*.npy)'; ...
                                '*.mat', 'MAT file (*.mat)'; '*.ply', 'PLY point cloud (*.ply)'}, ...
                               'Save the height map', 'height.tif');
    if ~ischar(name)
      return;
    end
    file = chosenFile(folder, name);
  end
  [~, ~, ext] = fileparts(file);
  height = state.height;
  calls = getappdata(fig, 'calls');
  switch lower(ext)
    case '.npy'
      calls.writenpy(file, height);
    case '.mat'
      save(file, 'height', '-v7');
    case {'.tif', '.tiff'}
      saveThroughCoftool(fig, state, file, {});
    case '.ply'
      saveThroughCoftool(fig, state, file, {'--pixel-size', '1'});
    otherwise
      error('Torvane:height', 'save the height map as .tif, .npy, .mat or .ply, not %s', file);
  end
  say(fig, sprintf('Height map saved to %s', file), 'info');
end

% The ripple of the table's plane files, when they were corrected (Correct...).
function args = rippleArgs(cof)
  args = {};
  ripple = fullfile(fileparts(cof), 'ripple.json');
  if exist(ripple, 'file') == 2
    args = {'--ripple', ripple};
  end
end

% coftool apply of the last phase map with its table (and the ripple of the
% table's plane files) into file; with file '' into the work's own folder,
% and the heights are returned.
function height = saveThroughCoftool(fig, state, file, extra)
  height = [];
  private = isempty(file);
  extra = [extra, rippleArgs(state.heightTable)];
  if exist(state.heightTable, 'file') ~= 2
    error('Torvane:height', 'the table %s is gone', state.heightTable);
  end
  phase = state.phaseFile;
  [~, ~, phaseExt] = fileparts(phase);
  tool = programPath('coftool');
  ui = getappdata(fig, 'ui');
  title = get(ui.viewTitle, 'String');
  if private
    setBusy(fig, true, sprintf('Applying %s and the ripple of its plane files ...', ...
                               state.heightTable));
  else
    setBusy(fig, true, sprintf('Saving the height map to %s ...', file));
  end
  idle = onCleanup(@() restoreTitle(fig, title));
  output = @(folder) file;
  if private
    output = @(folder) fullfile(folder, 'height.npy');
  end
  if strcmpi(phaseExt, '.mat')
    % coftool reads .npy and TIFF maps: the .mat's map goes through a private copy.
    makeArgv = @(folder) [{tool, 'apply', state.heightTable, privatePhase(fig, folder, phase), ...
                           output(folder)}, extra];
  else
    makeArgv = @(folder) [{tool, 'apply', state.heightTable, phase, output(folder)}, extra];
  end
  job = runJob(fig, makeArgv, fileparts(state.heightTable), false, ...
               @(job) showProgress(fig, NaN, 'saving the height map'));
  done = onCleanup(@() windowjob('finish', job));
  if job.stopped
    error('Torvane:height', 'saving %s was stopped', file);
  end
  if job.status ~= 0
    say(fig, job.output, 'error');
    error('Torvane:height', 'coftool apply could not save %s (exit status %d)', file, job.status);
  end
  if private
    calls = getappdata(fig, 'calls');
    height = calls.readnpy(output(job.folder));
    showProgress(fig, 1, 'applied');
  else
    showProgress(fig, 1, 'saved');
  end
end

function restoreTitle(fig, title)
  setBusy(fig, false, '');
  if ishandle(fig)
    set(getfield(getappdata(fig, 'ui'), 'viewTitle'), 'String', title);
  end
end

function copy = privatePhase(fig, folder, file)
  calls = getappdata(fig, 'calls');
  copy = fullfile(folder, 'phase.npy');
  calls.writenpy(copy, readPhaseMap(calls, file));
end

% The height under the pointer, while a height map is shown.
function showReadout(fig)
  if ~ishandle(fig)
    return;
  end
  ui = getappdata(fig, 'ui');
  im = findall(fig, 'Tag', 'HeightImage');
  if numel(im) ~= 1
    if ~isempty(get(ui.readout, 'String'))
      set(ui.readout, 'String', '');
    end
    return;
  end
  [r, c, value] = pointedPixel(im);
  if isempty(r)
    set(ui.readout, 'String', '');
  else
    set(ui.readout, 'String', sprintf('%d, %d: %.4f mm', r, c, value));
  end
end

function [r, c, value] = pointedPixel(im)
  ax = ancestor(im, 'axes');
  data = get(im, 'CData');
  point = get(ax, 'CurrentPoint');
  c = round(point(1, 1));
  r = round(point(1, 2));
  value = [];
  if r < 1 || c < 1 || r > size(data, 1) || c > size(data, 2)
    r = [];
    c = [];
    return;
  end
  value = data(r, c);
end

% "Profile": the next two clicks on the height map are the line's ends.
function startProfile(fig)
  if numel(findall(fig, 'Tag', 'HeightImage')) ~= 1
    error('Torvane:profile', 'apply the table to a phase map first');
  end
  setappdata(fig, 'profileEnds', zeros(0, 2));
  setappdata(fig, 'profiling', true);
  say(fig, 'Profile: click the two ends of the line on the height map', 'info');
end

function profilePoint(fig)
  if ~ishandle(fig) || ~isappdata(fig, 'profiling') || ~getappdata(fig, 'profiling')
    return;
  end
  im = findall(fig, 'Tag', 'HeightImage');
  if numel(im) ~= 1
    return;
  end
  [r, c] = pointedPixel(im);
  if isempty(r)
    return;
  end
  ends = [getappdata(fig, 'profileEnds'); c r];
  setappdata(fig, 'profileEnds', ends);
  if size(ends, 1) < 2
    return;
  end
  setappdata(fig, 'profiling', false);
  showProfile(fig, im, ends);
end

% The heights along the line between two pixels, one sample a pixel of
% length, drawn under the map.
function showProfile(fig, im, ends)
  ui = getappdata(fig, 'ui');
  data = get(im, 'CData');
  n = max(2, 1 + ceil(hypot(ends(2, 1) - ends(1, 1), ends(2, 2) - ends(1, 2))));
  cs = linspace(ends(1, 1), ends(2, 1), n);
  rs = linspace(ends(1, 2), ends(2, 2), n);
  values = interp2(data, cs, rs, 'linear');
  distance = hypot(cs - cs(1), rs - rs(1));
  ax = ancestor(im, 'axes');
  delete(findall(fig, 'Tag', 'ProfileOnMap'));
  line('Parent', ax, 'XData', ends(:, 1), 'YData', ends(:, 2), 'Color', [1 0.2 0.2], ...
       'LineWidth', 2, 'Tag', 'ProfileOnMap');
  % The map makes room for the profile, its colour bar with it (a colour bar
  % deleted gives its axes their old place back: it goes first).
  delete(findall(fig, 'Tag', 'Colorbar'));
  set(ax, 'Position', inArea(ui, [0.08, 0.42, 0.78, 0.46]));
  scale = colorbar(ax);
  ylabel(scale, 'mm');
  delete(findall(fig, 'Tag', 'ViewProfileAxes'));
  pa = axes('Parent', fig, 'Units', 'normalized', 'Tag', 'ViewProfileAxes', ...
            'Position', inArea(ui, [0.08, 0.07, 0.78, 0.25]), 'FontSize', 9);
  plot(pa, distance, values, 'Color', [0.1 0.3 0.7], 'LineWidth', 1.5, 'Tag', 'ProfileLine');
  grid(pa, 'on');
  xlabel(pa, 'distance along the line (pixels)');
  ylabel(pa, 'height (mm)');
  title(pa, sprintf('Profile from (row %d, col %d) to (row %d, col %d)', ends(1, 2), ...
                    ends(1, 1), ends(2, 2), ends(2, 1)), 'FontSize', 10);
  set(pa, 'Tag', 'ViewProfileAxes');
  setappdata(fig, 'profile', struct('distance', distance, 'height', values, 'ends', ends));
  finite = values(isfinite(values));
  if ~isempty(finite)
    say(fig, sprintf('Profile over %d pixels: %.4f to %.4f mm', n, min(finite), max(finite)), ...
        'info');
  end
end

% ---------------------------------------------------------------- board

% The lateral calibration: coftool lateral on a board manifest, the corners it
% found shown on each height's magnitude image.  The model goes beside the
% manifest (lateral.lat) and serves "Save point cloud...".
function board(fig, manifest)
  if isempty(manifest)
    manifest = pickFile({'*.txt', 'Board manifests (*.txt)'; '*', 'All files'}, ...
                        'Choose a board manifest (fringecal-board 1)');
    if isempty(manifest)
      return;
    end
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
  setBusy(fig, true, sprintf('The lateral calibration of %s ...', manifest));
  idle = onCleanup(@() setBusy(fig, false, ''));
  % The model goes beside the manifest; the report, to the work's own folder.
  report = runCoftool(fig, 'lateral', {manifest, '--corners', corners, '--square-mm', ...
                                       sprintf('%.9g', square), '--out', model}, ...
                      'the lateral calibration', folder);
  clear idle;
  if isempty(report)
    say(fig, 'The lateral calibration was stopped', 'warning');
    return;
  end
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

% The last phase map as a metric cloud: coftool apply with the lateral model
% (from the phase map's own file, as Save height map does).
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
    file = chosenFile(folder, name);
  end
  [~, ~, ext] = fileparts(file);
  if ~strcmpi(ext, '.ply')
    error('Torvane:cloud', 'a point cloud is a .ply file, not %s', file);
  end
  saveThroughCoftool(fig, state, file, {'--lateral', state.lateral});
  say(fig, sprintf('Metric point cloud saved to %s (X, Y, Z in mm, the board''s frame)', file), ...
      'info');
end
